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
    ASSERT_TRUE(writeFileAtomically(existing, QByteArrayLiteral("new"), nullptr, 0600));
    EXPECT_EQ(modeOf(existing), mode_t(0604));
    EXPECT_EQ(test::readFile(existing), QByteArrayLiteral("new"));

    // Empty content is a valid file too.
    ASSERT_TRUE(writeFileAtomically(existing, QByteArray()));
    EXPECT_TRUE(QFile::exists(existing));
    EXPECT_EQ(QFileInfo(existing).size(), 0);
}

TEST(AtomicFileTest, FailuresLeaveTheOldFileAndNoTemporary)
{
    test::TempDir dir;
    const QString path = dir.writeFile(QStringLiteral("job.ini"), QByteArrayLiteral("old"));
    QString seenPath;
    QString error;
    {
        WriteFaultInjection fault([&](const QString& p) {
            seenPath = p;
            return QStringLiteral("injected");
        });
        EXPECT_FALSE(writeFileAtomically(path, QByteArray(100000, 'x'), &error));
    }
    EXPECT_EQ(seenPath, path);
    EXPECT_EQ(error, QStringLiteral("injected"));
    EXPECT_EQ(test::readFile(path), QByteArrayLiteral("old"));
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
