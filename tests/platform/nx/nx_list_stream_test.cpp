/*
 * Checks the tagged value encoding of ListStreamWriter and ListStreamReader byte for byte. Each
 * value is a tag byte, then for some tags a length, then little-endian data; the writer picks the
 * tag from the value, and the reader accepts several tags for the same kind. Writer and reader are
 * tested separately against literal bytes, so an error made the same way in both would still be
 * seen. Reader failures fall into two kinds: a tag or length that cannot be valid, and input that
 * ends too early.
 */
#include "platform/nx/nx_list_stream.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "tests/support/errors.h"
#include "tests/support/list_stream_bytes.h"

#include <functional>
#include <gtest/gtest.h>

namespace zeltor::nx {
namespace {

using namespace zeltor::test::list_stream;
using zeltor::test::errorOf;

TEST(ListStream, WriterPicksTheTags)
{
    // Takes a function instead of a value because the rows call different Write methods, and the
    // method matters: WriteInt64(5) must give the same two bytes as a small WriteInteger.
    struct Case
    {
        std::function<void(ListStreamWriter&)> write;
        QByteArray expected;
    };
    // 255 characters is the most that the one-byte length of tag 6 can hold; one more moves the
    // text to tag 12 with a four-byte length, 256 being 0, 1, 0, 0.
    const QString ascii255(255, u'a');
    const QString ascii256(256, u'a');
    // Integers sit on both sides of each width limit: 127 takes one data byte, 128 takes two
    // because 0x80 alone would read as -128. For text that is not ASCII, UTF-8 wins only when
    // shorter: "Zálohování" is 13 bytes against 20 in UTF-16. The length after tag 20 counts
    // bytes, the one after tag 18 counts UTF-16 units.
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
        // Starting with content shows that the writer appends and leaves earlier bytes alone.
        QByteArray out("prefix");
        ListStreamWriter writer(out);
        cases[i].write(writer);
        EXPECT_EQ(out, "prefix" + cases[i].expected) << "case " << i;
    }
}

TEST(ListStream, ReaderAcceptsTheTagsOfEachKind)
{
    // Each call makes a new reader over the given bytes, so one value is read from the start and
    // no position carries over between checks.
    auto readInt = [](const QByteArray& b) { return ListStreamReader(b).ReadInteger(); };
    auto readInt64 = [](const QByteArray& b) { return ListStreamReader(b).ReadInt64(); };
    auto readText = [](const QByteArray& b) { return ListStreamReader(b).ReadText(); };

    // Short integers are sign-extended: 0xFE in one byte is -2, not 254.
    EXPECT_EQ(readInt(bytes({2, 0xFE})), -2);
    EXPECT_EQ(readInt(bytes({3, 0x00, 0x80})), -32768);
    EXPECT_EQ(readInt(bytes({4, 0x78, 0x56, 0x34, 0x12})), 0x12345678);
    EXPECT_EQ(readInt64(bytes({2, 0x7F})), 127);
    // A 1 in the fifth data byte is 2^32, so this fails if the upper half is dropped.
    EXPECT_EQ(readInt64(bytes({19, 1, 0, 0, 0, 1, 0, 0, 0})), 0x100000001LL);
    EXPECT_TRUE(ListStreamReader(bytes({9})).ReadBoolean());
    EXPECT_FALSE(ListStreamReader(bytes({8})).ReadBoolean());
    // Tags 6 and 12 carry code-page bytes, which come back as they are.
    EXPECT_EQ(readText(bytes({6, 3, 'a', 0xE8, 0xFF})), bytes({'a', 0xE8, 0xFF}));
    EXPECT_EQ(readText(bytes({12, 2, 0, 0, 0, 'h', 'i'})), "hi");
    // Unicode text is converted to the code page on reading, so tags 18 and 20 give the same kind
    // of bytes as tags 6 and 12.
    EXPECT_EQ(readText(bytes({18, 2, 0, 0, 0, 0x0D, 0x01, 'x', 0})), cp(u"čx"));
    EXPECT_EQ(readText(bytes({20, 2, 0, 0, 0, 0xC4, 0x8D})), cp(u"č"));
    EXPECT_EQ(readText(bytes({18, 0, 0, 0, 0})), "");

    const std::pair<std::function<void()>, QString> failures[] = {
        {[&] {
             // Tag 19 is refused by ReadInteger even though the value 0 would fit; the tag
             // decides, not the value.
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
             // Lengths are signed 32-bit values, so these four bytes mean -1 and are invalid, not
             // merely longer than the input.
             readText(bytes({20, 0xFF, 0xFF, 0xFF, 0xFF}));
         },
         kInvalidValue}, // negative
        {[&] {
             readText(bytes({18, 0, 0, 0, 0x80}));
         },
         kInvalidValue},
        {[&] { readInt({}); }, kReadError},
        {[&] {
             // Tag 4 needs four data bytes and three are there.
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
             // The largest positive length, 2147483647, is a valid number, so the error is the
             // missing data.
             readText(bytes({12, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}));
         },
         kReadError},
        {[&] {
             // 0x40000000 units are 0x80000000 bytes, one more than a signed 32-bit integer holds;
             // the doubled size must still count as too long for the input.
             readText(bytes({18, 0, 0, 0, 0x40, 'a', 0}));
         },
         kReadError},
        {[&] {
             // Two units need four bytes; with three, the complete first unit is not returned as a
             // partial result.
             readText(bytes({18, 2, 0, 0, 0, 'a', 0, 'b'}));
         },
         kReadError},
    };
    for (std::size_t i = 0; i < std::size(failures); ++i)
        EXPECT_EQ(errorOf(failures[i].first), failures[i].second) << "case " << i;
}

} // namespace
} // namespace zeltor::nx
