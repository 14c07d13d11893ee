/*
 * Checks a file write that either replaces the whole content or leaves the old file as it was. The
 * tests write into a temporary folder, then look at the mode bits, the content and the folder
 * listing. Failures are produced in two ways: by a hook that lives as long as its scope, and by a
 * target that is a folder.
 */
#include "platform/os/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zeltor::os {
namespace {

mode_t modeOf(const QString& path)
{
    struct stat st = {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // The mask drops the file type and keeps the permission and special bits. If stat fails, the
    // zeroed struct gives mode 0, which none of the expectations accepts.
    return st.st_mode & 07777;
}

TEST(AtomicFileTest, PermissionsOfNewAndExistingFiles)
{
    test::TempDir dir;
    const QString secret = dir.filePath(QStringLiteral("secret"));
    ASSERT_TRUE(writeFileAtomically(secret, QByteArrayLiteral("a"), nullptr, 0640));
    EXPECT_EQ(modeOf(secret), mode_t(0640));

    const QString existing = dir.writeFile(QStringLiteral("existing"), QByteArrayLiteral("old"));
    ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), 0604), 0);
    // The mode argument counts for new files only: 0600 is passed here, yet the existing file
    // keeps its 0604.
    ASSERT_TRUE(writeFileAtomically(existing, QByteArrayLiteral("new"), nullptr, 0600));
    EXPECT_EQ(modeOf(existing), mode_t(0604));
    EXPECT_EQ(test::readFile(existing), QByteArrayLiteral("new"));

    // Empty content is a valid file too.
    ASSERT_TRUE(writeFileAtomically(existing, QByteArray()));
    EXPECT_TRUE(QFile::exists(existing));
    EXPECT_EQ(QFileInfo(existing).size(), 0);
}

// A private file (stored logins, the protected mail password) is the owner's alone: a new one is
// 0600, an existing one loses every group and other bit, and a stricter mode stays.
TEST(AtomicFileTest, PrivateFilesAreForTheOwnerOnly)
{
    // For an existing file the result is its old mode & 0600. So 0755 becomes 0600, losing the
    // owner's execute bit as well, while 0400 stays 0400 and does not gain the write bit.
    const struct
    {
        int existing; // -1: no file yet
        mode_t after;
    } cases[] = {
        {-1, 0600},   {0644, 0600}, {0666, 0600}, {0640, 0600},
        {0600, 0600}, {0400, 0400}, {0200, 0200}, {0755, 0600},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing);
        const QString path = dir.filePath(QStringLiteral("private-%1").arg(c.existing));
        if (c.existing >= 0) {
            dir.writeFile(QFileInfo(path).fileName(), QByteArrayLiteral("old"));
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(c.existing)), 0);
        }
        QString error;
        ASSERT_TRUE(
            writeFileAtomically(path, QByteArrayLiteral("new"), FileAccess::Private, &error))
            << error.toStdString();
        // The mode is compared before chmod opens the file up; a file left at 0200 could not be
        // read back by an ordinary user.
        EXPECT_EQ(modeOf(path), c.after);
        ::chmod(QFile::encodeName(path).constData(), 0600);
        EXPECT_EQ(test::readFile(path), QByteArrayLiteral("new"));
    }
}

TEST(AtomicFileTest, FailuresLeaveTheOldFileAndNoTemporary)
{
    test::TempDir dir;
    const QString path = dir.writeFile(QStringLiteral("job.ini"), QByteArrayLiteral("old"));
    QString seenPath;
    QString error;
    {
        // The hook is given the target path, and the text it returns becomes the error of the
        // write.
        WriteFaultInjection fault([&](const QString& p) {
            seenPath = p;
            return QStringLiteral("injected");
        });
        EXPECT_FALSE(writeFileAtomically(path, QByteArray(100000, 'x'), &error));
    }
    EXPECT_EQ(seenPath, path);
    EXPECT_EQ(error, QStringLiteral("injected"));
    EXPECT_EQ(test::readFile(path), QByteArrayLiteral("old"));
    // Hidden files are listed too, so a leftover temporary whose name starts with a dot would show
    // up here.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({QStringLiteral("job.ini")}));

    // Without the hook, the same write goes through.
    EXPECT_TRUE(writeFileAtomically(path, QByteArrayLiteral("new"), &error));
    EXPECT_EQ(test::readFile(path), QByteArrayLiteral("new"));

    EXPECT_FALSE(writeFileAtomically(dir.path(), QByteArrayLiteral("x"), &error));
    EXPECT_EQ(error, dir.path() + QStringLiteral(": Is a directory"));
}

} // namespace
} // namespace zeltor::os
