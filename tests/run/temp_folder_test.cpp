#include "src/core/settings.h"
#include "src/run/utBkMsg.h"
#include "tests/support/app_environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace zeltor {
namespace {

TEST(TempFolder, NormalizeFolder)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {{"", ""}, {"/", "/"}, {"/tmp", "/tmp/"}, {"/tmp/", "/tmp/"}, {"D", "D/"},
                 {"rel/dir", "rel/dir/"}};
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeFolder(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(TempFolder, RunNumbersStayInRange)
{
    for (int i = 0; i < 1000; ++i) {
        const int n = RandomRunNumber();
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 99999998);
    }
}

TEST(TempFolder, DefaultBaseIsTheSystemTemporaryFolder)
{
    test::AppEnvironment env;
    QString folder, error;
    const QString id = QStringLiteral("ID") + QString::number(RandomRunNumber());
    PrepareTempFolder(folder, id, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(folder, NormalizeFolder(QDir::tempPath()) + id);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    QDir(folder).removeRecursively();
}

TEST(TempFolder, AnExistingFolderIsEmptiedOfFilesAndReused)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    env.dir.writeFile(QStringLiteral("ID42/a.nx1"), "a");
    env.dir.writeFile(QStringLiteral("ID42/.hidden"), "h");
    env.dir.writeFile(QStringLiteral("ID42/sub/keep.txt"), "k");
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID42"), error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(folder, env.dir.path() + QStringLiteral("/ID42"));
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("sub")});
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/sub/keep.txt")));

    PrepareTempFolder(folder, QStringLiteral("ID42"), error); // empty: reused as well
    EXPECT_TRUE(error.isEmpty());
}

TEST(TempFolder, OnlyTheRunsOwnFolderIsCreated)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.filePath(QStringLiteral("missing"));
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID7"), error);
    EXPECT_EQ(error, QStringLiteral("Chyba při pokusu o vytvoření dočasného adresáře ") + folder +
                         QStringLiteral(" !"));
    EXPECT_FALSE(QFileInfo::exists(settings().TmpDir));
    EXPECT_TRUE(env.boxes.shown().empty());
}

// A file that even root cannot delete: the immutable attribute (skipped where the file system
// or the sandbox does not allow setting it).
TEST(TempFolder, AFileThatCannotBeDeletedGivesTheDeletionMessage)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    const QString stuck = env.dir.writeFile(QStringLiteral("ID9/stuck.nx1"), "x");
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), stuck}) != 0)
        GTEST_SKIP() << "cannot make a file immutable here";
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID9"), error);
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), stuck});
    EXPECT_EQ(error, QStringLiteral("Chyba při pokusu o mazání souborů v dočasném adresáři ") +
                         folder + QStringLiteral(" !"));
}

} // namespace
} // namespace zeltor
