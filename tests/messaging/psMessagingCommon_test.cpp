#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "src/messaging/psMessagingCommon.h"
#include "tests/support/errors.h"

#include <functional>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out += char(v);
    return out;
}

QByteArray cp(const char16_t* text)
{
    return os::toCodePage(QString::fromUtf16(text));
}

using zeltor::test::errorOf;

const QString kInvalidValue = QStringLiteral("Invalid property value");
const QString kReadError = QStringLiteral("Stream read error");

TEST(ListStream, WriterPicksTheTags)
{
    struct Case
    {
        std::function<void(ListStreamWriter&)> write;
        QByteArray expected;
    };
    const QString ascii255(255, u'a');
    const QString ascii256(256, u'a');
    const Case cases[] = {
        {[](auto& w) { w.WriteInteger(0); }, bytes({2, 0})},
        {[](auto& w) { w.WriteInteger(-1); }, bytes({2, 0xFF})},
        {[](auto& w) { w.WriteInteger(127); }, bytes({2, 0x7F})},
        {[](auto& w) { w.WriteInteger(-128); }, bytes({2, 0x80})},
        {[](auto& w) { w.WriteInteger(128); }, bytes({3, 0x80, 0})},
        {[](auto& w) { w.WriteInteger(-32768); }, bytes({3, 0, 0x80})},
        {[](auto& w) { w.WriteInteger(32768); }, bytes({4, 0, 0x80, 0, 0})},
        {[](auto& w) { w.WriteInt64(2147483647); }, bytes({4, 0xFF, 0xFF, 0xFF, 0x7F})},
        {[](auto& w) { w.WriteInt64(5); }, bytes({2, 5})},
        {[](auto& w) { w.WriteInt64(2147483648LL); }, bytes({19, 0, 0, 0, 0x80, 0, 0, 0, 0})},
        {[](auto& w) { w.WriteInt64(-2147483649LL); },
         bytes({19, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF})},
        {[](auto& w) { w.WriteBoolean(true); }, bytes({9})},
        {[](auto& w) { w.WriteBoolean(false); }, bytes({8})},
        {[](auto& w) { w.WriteString({}); }, bytes({18, 0, 0, 0, 0})},
        {[](auto& w) { w.WriteString(QStringLiteral("0123456789")); },
         bytes({6, 10}) + "0123456789"},
        {[&](auto& w) { w.WriteString(ascii255); }, bytes({6, 255}) + ascii255.toLatin1()},
        {[&](auto& w) { w.WriteString(ascii256); }, bytes({12, 0, 1, 0, 0}) + ascii256.toLatin1()},
        {[](auto& w) { w.WriteString(QStringLiteral("Zálohování")); },
         bytes({20, 13, 0, 0, 0}) + QStringLiteral("Zálohování").toUtf8()},
        // Two UTF-8 bytes per code unit are not shorter than UTF-16: tag 18.
        {[](auto& w) { w.WriteString(QStringLiteral("čř")); },
         bytes({18, 2, 0, 0, 0, 0x0D, 0x01, 0x59, 0x01})},
        {[](auto& w) { w.WriteText(cp(u"Zálohování")); },
         bytes({20, 13, 0, 0, 0}) + QStringLiteral("Zálohování").toUtf8()},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        QByteArray out("prefix");
        ListStreamWriter writer(out);
        cases[i].write(writer);
        EXPECT_EQ(out, "prefix" + cases[i].expected) << "case " << i;
    }
}

TEST(ListStream, ReaderAcceptsTheTagsOfEachKind)
{
    auto readInt = [](const QByteArray& b) { return ListStreamReader(b).ReadInteger(); };
    auto readInt64 = [](const QByteArray& b) { return ListStreamReader(b).ReadInt64(); };
    auto readText = [](const QByteArray& b) { return ListStreamReader(b).ReadText(); };

    EXPECT_EQ(readInt(bytes({2, 0xFE})), -2);
    EXPECT_EQ(readInt(bytes({3, 0x00, 0x80})), -32768);
    EXPECT_EQ(readInt(bytes({4, 0x78, 0x56, 0x34, 0x12})), 0x12345678);
    EXPECT_EQ(readInt64(bytes({2, 0x7F})), 127);
    EXPECT_EQ(readInt64(bytes({19, 1, 0, 0, 0, 1, 0, 0, 0})), 0x100000001LL);
    EXPECT_TRUE(ListStreamReader(bytes({9})).ReadBoolean());
    EXPECT_FALSE(ListStreamReader(bytes({8})).ReadBoolean());
    // Tags 6 and 12 carry code-page bytes, which come back as they are.
    EXPECT_EQ(readText(bytes({6, 3, 'a', 0xE8, 0xFF})), bytes({'a', 0xE8, 0xFF}));
    EXPECT_EQ(readText(bytes({12, 2, 0, 0, 0, 'h', 'i'})), "hi");
    EXPECT_EQ(readText(bytes({18, 2, 0, 0, 0, 0x0D, 0x01, 'x', 0})), cp(u"čx"));
    EXPECT_EQ(readText(bytes({20, 2, 0, 0, 0, 0xC4, 0x8D})), cp(u"č"));
    EXPECT_EQ(readText(bytes({18, 0, 0, 0, 0})), "");

    const std::pair<std::function<void()>, QString> failures[] = {
        {[&] {
             readInt(bytes({19, 0, 0, 0, 0, 0, 0, 0, 0}));
         },
         kInvalidValue},
        {[&] { readInt(bytes({9})); }, kInvalidValue},
        {[&] {
             readInt64(bytes({6, 0}));
         },
         kInvalidValue},
        {[] { ListStreamReader(bytes({2})).ReadBoolean(); }, kInvalidValue},
        {[&] {
             readText(bytes({2, 0}));
         },
         kInvalidValue},
        {[&] {
             readText(bytes({20, 0xFF, 0xFF, 0xFF, 0xFF}));
         },
         kInvalidValue}, // negative
        {[&] {
             readText(bytes({18, 0, 0, 0, 0x80}));
         },
         kInvalidValue},
        {[&] { readInt({}); }, kReadError},
        {[&] {
             readInt(bytes({4, 1, 2, 3}));
         },
         kReadError},
        {[&] {
             readInt64(bytes({19, 1, 2, 3, 4, 5, 6, 7}));
         },
         kReadError},
        {[&] {
             readText(bytes({6, 5, 'a'}));
         },
         kReadError},
        {[&] {
             readText(bytes({12, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}));
         },
         kReadError},
        {[&] {
             readText(bytes({18, 0, 0, 0, 0x40, 'a', 0}));
         },
         kReadError},
        {[&] {
             readText(bytes({18, 2, 0, 0, 0, 'a', 0, 'b'}));
         },
         kReadError},
    };
    for (std::size_t i = 0; i < std::size(failures); ++i)
        EXPECT_EQ(errorOf(failures[i].first), failures[i].second) << "case " << i;
}

TpsnxRegisteredClientList sampleClients()
{
    TpsnxRegisteredClientList list;
    list.Add({7, cp(u"Záložní stanice"), true});
    list.Add({2147483648u, {}, false});
    list.Add({0xFFFFFFFFu, QByteArray(300, 'd'), true});
    return list;
}

TnxRegisteredSWList sampleSoftware()
{
    TnxRegisteredSWList list;
    list.Add({1, "Zeltor", cp(u"Jiří"), "PC-01", "127.0.0.1"});
    list.Add({4000000000u, {}, {}, {}, {}});
    return list;
}

template <typename List>
void expectSameItems(const List& a, const List& b)
{
    ASSERT_EQ(a.Count(), b.Count());
    for (qsizetype i = 0; i < a.Count(); ++i)
        EXPECT_EQ(a.GetItem(i), b.GetItem(i)) << "item " << i;
}

TEST(RegisteredLists, StreamLayoutAndRoundTrip)
{
    QByteArray empty;
    TpsnxRegisteredClientList().SaveToStream(empty);
    EXPECT_EQ(empty, bytes({2, 0}));

    TpsnxRegisteredClientList one;
    one.Add({1, {}, false, &one}); // the transport is not streamed
    QByteArray stream;
    one.SaveToStream(stream);
    EXPECT_EQ(stream, bytes({2, 1, 2, 1, 18, 0, 0, 0, 0, 8}));
    TpsnxRegisteredClientList read;
    read.LoadFromStream(stream);
    ASSERT_EQ(read.Count(), 1);
    EXPECT_EQ(read.GetItem(0).Transport, nullptr);

    // Both lists back to back in one stream, each read from where the other ended.
    const TpsnxRegisteredClientList clients = sampleClients();
    const TnxRegisteredSWList software = sampleSoftware();
    QByteArray both;
    clients.SaveToStream(both);
    software.SaveToStream(both);
    ListStreamReader reader(both);
    TpsnxRegisteredClientList clientsRead;
    TnxRegisteredSWList softwareRead;
    clientsRead.LoadFromStream(reader);
    softwareRead.LoadFromStream(reader);
    EXPECT_TRUE(reader.AtEnd());
    expectSameItems(clientsRead, clients);
    expectSameItems(softwareRead, software);
}

TEST(RegisteredLists, LoadingAppends)
{
    QByteArray stream;
    sampleSoftware().SaveToStream(stream);
    TnxRegisteredSWList list;
    list.LoadFromStream(stream);
    list.LoadFromStream(stream);
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.GetItem(2), list.GetItem(0));
    EXPECT_EQ(list.GetItem(3).SessionID, 4000000000u);
}

TEST(RegisteredLists, DamagedStreamsKeepTheItemsReadBeforeTheError)
{
    // Every cut of a three-item stream: the complete records stay, then "Stream read error".
    const TpsnxRegisteredClientList full = sampleClients();
    std::vector<qsizetype> recordEnds;
    for (qsizetype k = 0; k <= full.Count(); ++k) {
        TpsnxRegisteredClientList first;
        for (qsizetype i = 0; i < k; ++i)
            first.Add(full.GetItem(i));
        QByteArray s;
        first.SaveToStream(s);
        recordEnds.push_back(s.size()); // the count takes the same two bytes for 0..3
    }
    QByteArray stream;
    full.SaveToStream(stream);
    for (qsizetype cut = 0; cut < stream.size(); ++cut) {
        TpsnxRegisteredClientList list;
        EXPECT_EQ(errorOf([&] { list.LoadFromStream(QByteArrayView(stream).first(cut)); }),
                  kReadError)
            << "cut " << cut;
        const auto kept = std::count_if(recordEnds.begin() + 1, recordEnds.end(),
                                        [&](qsizetype end) { return end <= cut; });
        EXPECT_EQ(list.Count(), kept) << "cut " << cut;
    }

    QByteArray record;
    ListStreamWriter writer(record);
    writer.WriteInt64(9);
    writer.WriteString(QStringLiteral("ok"));
    writer.WriteBoolean(true);
    struct Case
    {
        QByteArray stream;
        QString error;
        qsizetype kept;
    };
    const Case cases[] = {
        {bytes({2, 2}) + record + bytes({7}), kInvalidValue, 1},          // unknown tag
        {bytes({2, 2}) + record + bytes({2, 1, 2}), kInvalidValue, 1},    // integer as text
        {bytes({19, 1, 0, 0, 0, 0, 0, 0, 0}) + record, kInvalidValue, 0}, // 64-bit count
        {bytes({4, 0xFF, 0xFF, 0xFF, 0x7F}) + record, kReadError, 1},     // huge count
        {bytes({2, 1, 2, 1, 12, 0xFF, 0xFF, 0xFF, 0x7F}), kReadError, 0}, // huge length
        {bytes({2, 0xFF}) + record, QString(), 0}, // negative count: no records
        {bytes({2, 0}), QString(), 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        TpsnxRegisteredClientList list;
        EXPECT_EQ(errorOf([&] { list.LoadFromStream(cases[i].stream); }), cases[i].error)
            << "case " << i;
        EXPECT_EQ(list.Count(), cases[i].kept) << "case " << i;
    }
}

TEST(RegisteredLists, DeleteSessionAndIndexOfSessionId)
{
    TnxRegisteredSWList software;
    for (std::uint32_t id : {5u, 6u, 5u, 5u})
        software.Add({id, "sw"});
    software.DeleteSession(5);
    ASSERT_EQ(software.Count(), 1);
    EXPECT_EQ(software.GetItem(0).SessionID, 6u);

    TpsnxRegisteredClientList clients;
    EXPECT_EQ(clients.IndexOfSessionId(1), -1);
    clients.Add({3, "a"});
    clients.Add({1, "first"});
    clients.Add({1, "second"});
    EXPECT_EQ(clients.IndexOfSessionId(1), 1);
    clients.DeleteSession(1);
    ASSERT_EQ(clients.Count(), 2);
    EXPECT_EQ(clients.GetItem(1).Description, "second");
    clients.DeleteSession(42);
    EXPECT_EQ(clients.Count(), 2);

    EXPECT_EQ(errorOf([&] { clients.GetItem(2); }), QStringLiteral("List index out of bounds (2)"));
    EXPECT_EQ(errorOf([&] { clients.SetItem(-1, {}); }),
              QStringLiteral("List index out of bounds (-1)"));
}

} // namespace
} // namespace zeltor
