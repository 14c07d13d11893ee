/*
 * Writes settings through one store and reads them back through another, checking that a value
 * keeps its kind (text, integer or bytes) on disk. Reads return an optional: a missing key, a
 * wrong kind or a malformed number gives nullopt rather than a converted value. The fixture points
 * the stores at a temporary folder, which must happen before a store is constructed.
 */
#include "platform/os/user_settings.h"
#include "tests/support/temp_dir.h"

#include <QFile>
#include <gtest/gtest.h>
#include <type_traits>

namespace zeltor::os {
namespace {

class UserSettingsTest : public ::testing::Test
{
protected:
    // The folder is set by a static call and so outlives a single store; TearDown resets it before
    // dir_ is destroyed.
    void SetUp() override { UserSettingsStore::setFolderForTesting(dir_.path()); }
    void TearDown() override { UserSettingsStore::setFolderForTesting(QString()); }

    QString storeFile() const { return dir_.filePath(QStringLiteral("Morvic/Rodarari.conf")); }

    test::TempDir dir_;
};

TEST_F(UserSettingsTest, KindsSurviveTheFile)
{
    {
        // The inner scope destroys the writing store, so the checks below use a second one.
        UserSettingsStore store;
        ASSERT_TRUE(store.isUsable());
        store.writeText(QStringLiteral("SMTP"), QStringLiteral("123"));
        // The commas and the embedded "int:5" must come back as plain text, neither split into a
        // list nor taken for a kind prefix.
        store.writeText(QStringLiteral("ETo"), QStringLiteral("a@b, int:5, žluť"));
        store.writeText(QStringLiteral("Empty"), QString());
        store.writeInteger(QStringLiteral("SendEmail"), 1);
        // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot
        // be spelled as one negated int literal.
        store.writeInteger(QStringLiteral("Negative"), -2147483647 - 1);
        // The explicit length is needed: the first byte is zero and would end a C string at once.
        store.writeBytes(QStringLiteral("frmMain/Geometry"), QByteArray("\0\1\2", 3));
        store.sync();
    }
    // The kinds are in the file itself, not only in Qt's in-process cache.
    const QByteArray file = test::readFile(storeFile());
    EXPECT_TRUE(file.contains("SMTP=text:123")) << file.constData();
    EXPECT_TRUE(file.contains("SendEmail=int:1")) << file.constData();

    UserSettingsStore store;
    EXPECT_EQ(store.readText(QStringLiteral("SMTP")), QStringLiteral("123"));
    EXPECT_EQ(store.readInteger(QStringLiteral("SMTP")), std::nullopt);
    EXPECT_EQ(store.readText(QStringLiteral("ETo")), QStringLiteral("a@b, int:5, žluť"));
    // An empty text is stored, unlike "Missing" below, which reads as nullopt.
    EXPECT_EQ(store.readText(QStringLiteral("Empty")), QString());
    EXPECT_EQ(store.readInteger(QStringLiteral("SendEmail")), 1);
    EXPECT_EQ(store.readText(QStringLiteral("SendEmail")), std::nullopt);
    EXPECT_EQ(store.readInteger(QStringLiteral("Negative")), -2147483647 - 1);
    EXPECT_EQ(store.readBytes(QStringLiteral("frmMain/Geometry")), QByteArray("\0\1\2", 3));
    EXPECT_EQ(store.readText(QStringLiteral("frmMain/Geometry")), std::nullopt);
    EXPECT_FALSE(store.contains(QStringLiteral("Missing")));
    EXPECT_EQ(store.readText(QStringLiteral("Missing")), std::nullopt);
    EXPECT_EQ(store.readInteger(QStringLiteral("Missing")), std::nullopt);

    store.remove(QStringLiteral("SMTP"));
    EXPECT_FALSE(store.contains(QStringLiteral("SMTP")));
}

TEST_F(UserSettingsTest, HandWrittenFile)
{
    dir_.writeFile(QStringLiteral("Morvic/Rodarari.conf"),
                   QByteArrayLiteral("[General]\nSMTP=mail.example\nSendEmail=1\n"
                                     "AutoRestore=int:x\nETo=a, b\n"));
    UserSettingsStore store;
    EXPECT_EQ(store.readText(QStringLiteral("SMTP")), QStringLiteral("mail.example"));
    // Without a prefix a value is text, even when it looks like a number; only "int:" followed by
    // a valid number reads as an integer.
    EXPECT_EQ(store.readText(QStringLiteral("SendEmail")), QStringLiteral("1"));
    EXPECT_EQ(store.readInteger(QStringLiteral("SendEmail")), std::nullopt);
    EXPECT_EQ(store.readInteger(QStringLiteral("AutoRestore")), std::nullopt);
    EXPECT_EQ(store.readText(QStringLiteral("ETo")), QStringLiteral("a, b"));
}

TEST_F(UserSettingsTest, UnwritableFolderMakesTheStoreUnusable)
{
    // A plain file takes the name the store needs for its folder, so the folder cannot be created;
    // later writes are dropped and reads find nothing.
    dir_.writeFile(QStringLiteral("Morvic"), QByteArrayLiteral("a file, not a folder"));
    UserSettingsStore store;
    EXPECT_FALSE(store.isUsable());
    store.writeText(QStringLiteral("SMTP"), QStringLiteral("x"));
    EXPECT_EQ(store.readText(QStringLiteral("SMTP")), std::nullopt);
}

// Each store owns its backing state alone; a copy would share it and free it twice.
TEST(UserSettingsStoreType, CannotBeCopied)
{
    EXPECT_FALSE(std::is_copy_constructible_v<UserSettingsStore>);
    EXPECT_FALSE(std::is_copy_assignable_v<UserSettingsStore>);
}

} // namespace
} // namespace zeltor::os
