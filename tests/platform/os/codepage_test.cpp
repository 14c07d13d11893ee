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
    // Not valid UTF-8: the whole input is windows-1250, even its valid UTF-8 parts.
    EXPECT_EQ(fromCodePage(kCzech1250), kCzech);
    EXPECT_EQ(fromCodePage(QByteArrayLiteral("\xc5\xa1 \x9a")), QStringLiteral("Ĺˇ š"));
    // A byte-order mark in front is dropped.
    EXPECT_EQ(fromCodePage(QByteArrayLiteral("\xef\xbb\xbf[A]")), QStringLiteral("[A]"));
    EXPECT_EQ(fromCodePage(QByteArray()), QString());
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
    EXPECT_EQ(fromCodePage(QByteArrayLiteral("a\x98z")), QStringLiteral("a\uFFFDz"));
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
