#include "src/core/settings.h"
#include "src/run/utBkMsg.h"
#include "tests/support/app_environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zeltor {
namespace {

const QString kJob = QStringLiteral("Denní");

QString deletionMessage(const QString& folder)
{
    return QStringLiteral("Chyba při pokusu o mazání souborů v dočasném adresáři ") + folder +
           QStringLiteral(" !");
}

// A folder of someone else's files that no run may touch.
struct Victim
{
    explicit Victim(const test::TempDir& dir)
        : folder(dir.makeDir(QStringLiteral("victim"))),
          file(dir.writeFile(QStringLiteral("victim/data.txt"), "precious"))
    {
        dir.writeFile(QStringLiteral("victim/.hidden"), "h");
    }
    void expectIntact() const
    {
        EXPECT_EQ(test::readFile(file), QByteArray("precious"));
        EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/.hidden")));
    }
    QString folder;
    QString file;
};

TEST(TempFolder, NormalizeFolder)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},           {"/", "/"},  {"/tmp", "/tmp/"},
                 {"/tmp/", "/tmp/"}, {"D", "D/"}, {"rel/dir", "rel/dir/"}};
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
    PrepareTempFolder(folder, id, kJob, error);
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
    PrepareTempFolder(folder, QStringLiteral("ID42"), kJob, error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(folder, env.dir.path() + QStringLiteral("/ID42"));
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{RunMarkerName(), QStringLiteral("sub")}));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/sub/keep.txt")));

    PrepareTempFolder(folder, QStringLiteral("ID42"), kJob, error); // empty: reused as well
    EXPECT_TRUE(error.isEmpty());
}

TEST(TempFolder, OnlyTheRunsOwnFolderIsCreated)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.filePath(QStringLiteral("missing"));
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID7"), kJob, error);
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
    PrepareTempFolder(folder, QStringLiteral("ID9"), kJob, error);
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), stuck});
    EXPECT_EQ(error, QStringLiteral("Chyba při pokusu o mazání souborů v dočasném adresáři ") +
                         folder + QStringLiteral(" !"));
}

TEST(TempFolder, TheRunsFolderIsPrivate)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID3"), kJob, error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(QFile::permissions(folder), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}

// Someone plants "ID<n>" in the shared temporary folder as a symbolic link: the run refuses it
// and never deletes through it, whatever it points at.
TEST(TempFolder, ASymbolicLinkAsTheRunsFolderIsRefused)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    const Victim victim(env.dir);
    const struct
    {
        const char* id;
        QString target;
    } cases[] = {{"ID5", victim.folder},
                 {"ID6", victim.file},
                 {"ID7", env.dir.filePath(QStringLiteral("nowhere"))}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QString link = env.dir.filePath(QLatin1String(c.id));
        ASSERT_TRUE(QFile::link(c.target, link));
        QString folder, error;
        PrepareTempFolder(folder, QLatin1String(c.id), kJob, error);
        EXPECT_EQ(folder, link);
        EXPECT_EQ(error, deletionMessage(folder));
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        victim.expectIntact();
    }

    // DeleteFolderFiles refuses a link as the folder, with or without a trailing "/".
    const QString link = env.dir.filePath(QStringLiteral("ID5"));
    EXPECT_FALSE(DeleteFolderFiles(link));
    EXPECT_FALSE(DeleteFolderFiles(link + QStringLiteral("/")));
    victim.expectIntact();
    EXPECT_TRUE(env.boxes.shown().empty());
}

TEST(TempFolder, SymbolicLinksInsideTheFolderAreRemovedAsLinks)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    const Victim victim(env.dir);
    env.dir.writeFile(QStringLiteral("ID8/own.nx1"), "x");
    ASSERT_TRUE(QFile::link(victim.folder, env.dir.filePath(QStringLiteral("ID8/toFolder"))));
    ASSERT_TRUE(QFile::link(victim.file, env.dir.filePath(QStringLiteral("ID8/toFile"))));
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID8"), kJob, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                     QDir::NoDotAndDotDot),
              QStringList{RunMarkerName()});
    victim.expectIntact();
}

TEST(TempFolder, AFolderOfAnotherUserIsRefused)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    const QString theirs = env.dir.writeFile(QStringLiteral("ID11/theirs.nx1"), "x");
    const QString other = env.dir.filePath(QStringLiteral("ID11"));
    const uid_t nobody = 65534;
    if (geteuid() == nobody || ::chown(other.toLocal8Bit().constData(), nobody, nobody) != 0)
        GTEST_SKIP() << "cannot give a folder to another user here";
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID11"), kJob, error);
    EXPECT_EQ(error, deletionMessage(folder));
    EXPECT_TRUE(QFile::exists(theirs));
}

} // namespace
} // namespace zeltor
