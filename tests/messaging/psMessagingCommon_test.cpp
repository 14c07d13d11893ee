/*
 * Checks two lists of registered sessions: how they are written to a byte stream, read back,
 * searched and trimmed. Items carry a session id and some texts, and a stream is a tagged count
 * followed by the tagged fields of each record. Loading adds to what a list already holds and
 * works record by record, so an error halfway keeps the complete records before it. Errors are
 * raised as exceptions, whose text the tests compare.
 */
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "src/messaging/psMessagingCommon.h"
#include "tests/support/errors.h"
#include "tests/support/list_stream_bytes.h"

#include <functional>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

using namespace zeltor::test::list_stream;
using zeltor::test::errorOf;

// The ids cover a small value, the first beyond the signed 32-bit range and the largest unsigned
// one. The 300-byte description is too long for a one-byte length.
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
    // A difference in count leaves this helper at once, so the loop never asks the shorter list
    // for an item it lacks.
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
    // In order: the count 1 as 2 1, the id 1 as 2 1, the empty text as 18 with four zeros, and 8
    // for false.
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
    // Nothing may be left over: a single unread byte after the first list would have shifted the
    // second.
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
    // Entry k is the stream size with the first k records, so entry 0 is just the two bytes of the
    // count.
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
        // Skips entry 0, which marks no record, and counts the records that end at or before the
        // cut. A cut exactly at a record's end keeps that record.
        const auto kept = std::count_if(recordEnds.begin() + 1, recordEnds.end(),
                                        [&](qsizetype end) { return end <= cut; });
        EXPECT_EQ(list.Count(), kept) << "cut " << cut;
    }

    // One valid record that the cases below combine with damaged counts and followers.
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
    // The count is not trusted: 2147483647 announced records still yield the one that is there
    // before the read error. A count byte of 0xFF is read as -1 and gives an empty list without
    // error.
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
    // The two neighbouring fives at the end would expose a removal loop that skips the item moving
    // up into the freed place.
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
    // Unlike the software list, which drops every match, this one removes only the first, so
    // "second" stays.
    clients.DeleteSession(1);
    ASSERT_EQ(clients.Count(), 2);
    EXPECT_EQ(clients.GetItem(1).Description, "second");
    clients.DeleteSession(42);
    EXPECT_EQ(clients.Count(), 2);

    // With two items, index 2 is the first invalid one.
    EXPECT_EQ(errorOf([&] { clients.GetItem(2); }), QStringLiteral("List index out of bounds (2)"));
    EXPECT_EQ(errorOf([&] { clients.SetItem(-1, {}); }),
              QStringLiteral("List index out of bounds (-1)"));
}

} // namespace
} // namespace zeltor
