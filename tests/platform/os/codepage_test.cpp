#include "platform/os/codepage.h"

#include <gtest/gtest.h>

namespace zeltor::os {
namespace {

const QString kCzech = QStringLiteral("Příliš žluťoučký kůň úpěl ďábelské ódy");
// The same text in windows-1250.
const QByteArray kCzech1250 = QByteArrayLiteral(
    "P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2 \xfap\xecl \xef\xe1\x62\x65lsk\xe9 \xf3\x64y");

// Each test pins the code page it checks; the process keeps the last one pinned.
class CodePageTest : public ::testing::Test
{
protected:
    void TearDown() override { setCodePageForTesting(QStringLiteral("UTF-8")); }
};

TEST_F(CodePageTest, Utf8RoundTripAndWindows1250Fallback)
{
    ASSERT_TRUE(setCodePageForTesting(QStringLiteral("utf-8")));
    EXPECT_EQ(codePageName(), QStringLiteral("UTF-8"));
    EXPECT_EQ(toCodePage(kCzech), kCzech.toUtf8());
    EXPECT_EQ(fromCodePage(kCzech.toUtf8()), kCzech);
    // Not valid UTF-8: the whole line is windows-1250, even its valid UTF-8 parts.
    EXPECT_EQ(fromCodePage(kCzech1250), kCzech);
    EXPECT_EQ(fromCodePage(QByteArrayLiteral("\xc5\xa1 \x9a")), QStringLiteral("Ĺˇ š"));
    // A byte-order mark in front is dropped.
    EXPECT_EQ(fromCodePage(QByteArrayLiteral("\xef\xbb\xbf[A]")), QStringLiteral("[A]"));
    EXPECT_EQ(fromCodePage(QByteArray()), QString());
}

// Each line is read in its own code page: a stray byte garbles its line only, and a file of
// windows-1250 lines edited in UTF-8 keeps both readable. The reading says what was seen.
TEST_F(CodePageTest, EachLineChoosesItsCodePage)
{
    ASSERT_TRUE(setCodePageForTesting(QStringLiteral("UTF-8")));
    const QByteArray utf8Line = QStringLiteral("Účetnictví\r\n").toUtf8();
    const QByteArray damagedLine = QByteArrayLiteral("\xc5\xbd\xff\n"); // "Ž" and a stray byte
    const QByteArray lastLine = QStringLiteral("ďábel").toUtf8();
    CodePageReading reading;
    EXPECT_EQ(fromCodePage(utf8Line + kCzech1250 + "\r" + damagedLine + lastLine, &reading),
              QStringLiteral("Účetnictví\r\n") + kCzech + QStringLiteral("\rĹ˝˙\nďábel"));
    EXPECT_TRUE(reading.utf8BeyondAscii);
    EXPECT_TRUE(reading.windows1250);
    EXPECT_FALSE(reading.lossy);

    reading = {};
    EXPECT_EQ(fromCodePage(QByteArrayLiteral("plain\r\nascii"), &reading),
              QStringLiteral("plain\r\nascii"));
    EXPECT_FALSE(reading.utf8BeyondAscii || reading.windows1250 || reading.lossy);

    // A byte windows-1250 leaves undefined has no character.
    reading = {};
    EXPECT_EQ(fromCodePage(QByteArrayLiteral("ok\na\x98z"), &reading),
              QStringLiteral("ok\na\uFFFDz"));
    EXPECT_TRUE(reading.lossy);
    // A byte-order mark is dropped at the start only.
    EXPECT_EQ(fromCodePage(QByteArrayLiteral("\xef\xbb\xbf[A]\n\xef\xbb\xbf[B]")),
              QStringLiteral("[A]\n\uFEFF[B]"));
}

TEST_F(CodePageTest, PinnedWindows1250)
{
    ASSERT_TRUE(setCodePageForTesting(QStringLiteral("WINDOWS-1250")));
    EXPECT_EQ(codePageName(), QStringLiteral("WINDOWS-1250"));
    EXPECT_EQ(toCodePage(kCzech), kCzech1250);
    EXPECT_EQ(fromCodePage(kCzech1250), kCzech);
    // Characters the code page lacks become "?", one per character (also outside the BMP).
    EXPECT_EQ(toCodePage(QStringLiteral("a€\u4e2d\U0001F600b")), QByteArrayLiteral("a\x80??b"));
    // Bytes the code page leaves undefined decode to U+FFFD, the rest goes on.
    CodePageReading reading;
    EXPECT_EQ(fromCodePage(QByteArrayLiteral("a\x98z"), &reading), QStringLiteral("a\uFFFDz"));
    EXPECT_TRUE(reading.lossy);
    EXPECT_FALSE(reading.windows1250) << "the code page itself, no fallback";
}

TEST_F(CodePageTest, UnknownNameChangesNothing)
{
    ASSERT_TRUE(setCodePageForTesting(QStringLiteral("ISO-8859-2")));
    EXPECT_FALSE(setCodePageForTesting(QStringLiteral("NO-SUCH-CHARSET")));
    EXPECT_FALSE(setCodePageForTesting(QString()));
    EXPECT_EQ(codePageName(), QStringLiteral("ISO-8859-2"));
    EXPECT_EQ(toCodePage(QStringLiteral("š")), QByteArrayLiteral("\xb9"));
}

} // namespace
} // namespace zeltor::os
