// The scheduler's automatic restore against a running nxserver on loopback: backup files
// dropped into the watched folder are restored into the job with their prefix and moved away,
// in the order of their names; files that are not to be taken (setting off, no such folder, a
// file still being written, a refused or failed restore) stay where they are.
#include "platform/os/codepage.h"
#include "platform/zip/zipper.h"
#include "src/app/main_logic.h"
#include "src/core/settings.h"
#include "src/run/backup_run.h"
#include "src/run/utBkMsg.h"
#include "tests/support/app_environment.h"
#include "tests/support/backup_archive.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/nxserver_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

using namespace nx;

const QString kFileLine = QStringLiteral("Obnova ze souboru  : ");

class AutoRestoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        client.aimAt(server.port());
        live.SetAliasName(QStringLiteral("Data"));
        live.Open();
        nx::test::fillSampleDatabase(live);
        backupZip = makeBackup();
        watched = env.dir.makeDir(QStringLiteral("prijem"));
        moved = env.dir.makeDir(QStringLiteral("hotovo"));
    }

    // A backup archive as the backup run makes it: the controller's copy, zipped.
    QString makeBackup()
    {
        return zeltor::test::makeBackupArchive(live, env.dir.filePath(QStringLiteral("copy")),
                                               env.dir.filePath(QStringLiteral("zaloha.ZIP")));
    }

    // One job restoring into the alias "Restored"; the settings switch the watched folder on.
    void start(const QByteArray& prefix = "zeltor", const QString& alias = "Restored")
    {
        env.dir.writeFile(QStringLiteral("Rodarari.ini"),
                          "[Jiná]\r\nServer=127.0.0.1\r\nDatabase=Data\r\nPrefix=other\r\n"
                          "AutoRestore=1\r\n\r\n"
                          "[Příjem]\r\nServer=127.0.0.1\r\nDatabase=" +
                              alias.toUtf8() + "\r\nPort=" + QByteArray::number(server.port()) +
                              "\r\nPrefix=" + prefix + "\r\nAutoRestore=1\r\n\r\n");
        logic.Start();
        watch();
    }
    void watch()
    {
        settings().TmpDir = env.dir.makeDir(QStringLiteral("tmp"));
        settings().AutoRestore = true;
        settings().AutoRestoreFromDirectory = watched;
        settings().AutoRestoreMoveDirectory = moved;
    }

    bool tick() { return tick(logic); }
    static bool tick(MainLogic& l) { return l.tlsTimers_.deliver(l.jobs.AutoRestoreHandle); }

    QString drop(const QString& name)
    {
        const QString path = QDir(watched).filePath(name);
        EXPECT_TRUE(QFile::copy(backupZip, path));
        return path;
    }

    QStringList logLines() const
    {
        return os::fromCodePage(zeltor::test::readFile(LogFileName()))
            .split(QStringLiteral("\r\n"));
    }
    // The files the restore runs took, in their order.
    QStringList restoredFiles() const
    {
        QStringList files;
        for (const QString& line : logLines())
            if (line.startsWith(kFileLine))
                files << QFileInfo(line.mid(kFileLine.size())).fileName();
        return files;
    }
    bool restoredMatchesLive()
    {
        TnxDatabase restored(&session);
        restored.SetAliasName(QStringLiteral("Restored"));
        restored.Open();
        for (const QString& table : {QStringLiteral("Orders"), QStringLiteral("Customers")})
            if (!(nx::test::contentOf(live, table) == nx::test::contentOf(restored, table)))
                return false;
        return true;
    }
    QStringList watchedFiles() const { return QDir(watched).entryList(QDir::Files); }

    zeltor::test::AppEnvironment env;
    zeltor::test::NxServerProcess server{[] {
        zeltor::test::NxServerOptions o;
        o.aliases = {QStringLiteral("Data"), QStringLiteral("Restored")};
        return o;
    }()};
    zeltor::test::NxClientChain client;
    TnxSession& session = client.session;
    TnxDatabase& live = client.database;
    QString backupZip;
    QString watched;
    QString moved;
    MainLogic logic{false};
};

TEST_F(AutoRestoreTest, MatchingFilesAreRestoredInNameOrderAndMovedAcrossFileSystems)
{
    // The moved files go to another file system where there is one (tmpfs), so the move is a
    // copy and a delete.
    QTemporaryDir otherFileSystem(QStringLiteral("/dev/shm/zeltor-test-XXXXXX"));
    start();
    if (otherFileSystem.isValid())
        settings().AutoRestoreMoveDirectory = moved = otherFileSystem.path();
    drop(QStringLiteral("Zeltor151006.ZIP"));
    drop(QStringLiteral("Zeltor151005.zip"));
    drop(QStringLiteral("Cizi151005.zip")); // no job has this prefix
    zeltor::test::writeFile(QDir(moved).filePath(QStringLiteral("Zeltor151005.zip")), "older");

    EXPECT_TRUE(tick()); // the files are seen for the first time: not yet taken
    EXPECT_TRUE(restoredFiles().isEmpty());
    EXPECT_TRUE(tick());
    EXPECT_EQ(restoredFiles(), (QStringList{QStringLiteral("Zeltor151005.zip"),
                                            QStringLiteral("Zeltor151006.ZIP")}));
    EXPECT_EQ(watchedFiles(), QStringList{QStringLiteral("Cizi151005.zip")});
    EXPECT_EQ(
        QDir(moved).entryList(QDir::Files),
        (QStringList{QStringLiteral("Zeltor151005.zip"), QStringLiteral("Zeltor151006.ZIP")}));
    EXPECT_EQ(zeltor::test::readFile(QDir(moved).filePath(QStringLiteral("Zeltor151005.zip"))),
              zeltor::test::readFile(backupZip));
    EXPECT_TRUE(restoredMatchesLive());
    EXPECT_FALSE(logLines().join('\n').contains(QStringLiteral("Záloha nebyla spuštěna")));
    EXPECT_TRUE(logic.tlsTimers_.isActive());
    EXPECT_TRUE(logic.manualAllowed());
}

TEST_F(AutoRestoreTest, AShortNameMatchesAnEmptyPrefix)
{
    start("");
    drop(QStringLiteral("abc.zip"));
    tick();
    tick();
    EXPECT_EQ(restoredFiles(), QStringList{QStringLiteral("abc.zip")});
    EXPECT_TRUE(watchedFiles().isEmpty());
}

TEST_F(AutoRestoreTest, NothingIsTakenWithTheSettingOffOrWithoutTheFolder)
{
    start();
    drop(QStringLiteral("Zeltor151005.zip"));
    settings().AutoRestore = false;
    EXPECT_TRUE(tick());
    EXPECT_TRUE(tick());
    settings().AutoRestore = true;
    settings().AutoRestoreFromDirectory = env.dir.filePath(QStringLiteral("neni"));
    EXPECT_TRUE(tick());
    EXPECT_TRUE(tick());
    EXPECT_TRUE(restoredFiles().isEmpty());
    EXPECT_EQ(watchedFiles(), QStringList{QStringLiteral("Zeltor151005.zip")});
}

TEST_F(AutoRestoreTest, ARefusedOrFailedRestoreLeavesTheFileForALaterTick)
{
    start("zeltor", QStringLiteral("Missing"));
    drop(QStringLiteral("Zeltor151005.zip"));
    tick();
    {
        TBackupRun interactive(logic); // a backup window is open
        tick();
    }
    const QStringList lines = logLines();
    const qsizetype at = lines.indexOf(QStringLiteral("Záloha nebyla spuštěna. Právě probíhá "
                                                      "jiná záloha !"));
    ASSERT_GE(at, 5);
    EXPECT_TRUE(
        lines[at - 4].startsWith(QStringLiteral("Start automatické obnovy \" Příjem \"  /")));
    EXPECT_EQ(lines[at - 3], QStringLiteral("Server        : 127.0.0.1"));
    EXPECT_EQ(lines[at - 2], QStringLiteral("Databáze      : Missing"));
    EXPECT_EQ(watchedFiles(), QStringList{QStringLiteral("Zeltor151005.zip")});

    // The refused restore is made at the next tick; into a database that does not exist it
    // fails, and the file stays.
    tick();
    EXPECT_EQ(restoredFiles().size(), 1);
    EXPECT_EQ(watchedFiles(), QStringList{QStringLiteral("Zeltor151005.zip")});
    EXPECT_TRUE(QDir(moved).isEmpty());
}

// A file whose restore failed is not restored again, tick after tick, until it changes; that is
// logged once per failure, and no failed restore leaves its unpacked files behind.
TEST_F(AutoRestoreTest, AFailedRestoreIsNotTriedAgainUntilTheFileChanges)
{
    start("zeltor", QStringLiteral("Missing"));
    const QString path = drop(QStringLiteral("Zeltor151005.zip"));
    const QString waits = QStringLiteral(" Soubor ") + path +
                          QStringLiteral(" se nepodařilo obnovit, další pokus proběhne až po "
                                         "jeho změně.");
    for (int i = 0; i < 5; ++i)
        tick();
    EXPECT_EQ(restoredFiles().size(), 1);
    EXPECT_EQ(logLines().filter(waits).size(), 1) << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(QDir(settings().TmpDir).isEmpty());

    // A new modification time is a change: once stable again, the file is tried once more.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(file.fileTime(QFileDevice::FileModificationTime).addSecs(60),
                                 QFileDevice::FileModificationTime));
    file.close();
    tick();
    EXPECT_EQ(restoredFiles().size(), 1);
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_EQ(restoredFiles().size(), 2);
    EXPECT_EQ(logLines().filter(waits).size(), 2);
    EXPECT_EQ(watchedFiles(), QStringList{QStringLiteral("Zeltor151005.zip")});
    EXPECT_TRUE(QDir(settings().TmpDir).isEmpty());
}

TEST_F(AutoRestoreTest, AFileStillBeingWrittenIsLeftUntilItIsStableAndComplete)
{
    start();
    const QByteArray whole = zeltor::test::readFile(backupZip);
    const QString path = QDir(watched).filePath(QStringLiteral("Zeltor151005.zip"));
    ASSERT_TRUE(zeltor::test::writeFile(path, whole.left(whole.size() / 2)));
    tick();
    tick(); // unchanged since the previous tick, but not a whole archive yet
    EXPECT_TRUE(restoredFiles().isEmpty());

    ASSERT_TRUE(zeltor::test::writeFile(path, whole));
    tick(); // it grew since the previous tick
    EXPECT_TRUE(restoredFiles().isEmpty());
    tick();
    EXPECT_EQ(restoredFiles(), QStringList{QStringLiteral("Zeltor151005.zip")});
    EXPECT_TRUE(restoredMatchesLive());
}

TEST_F(AutoRestoreTest, ClosingTheProgramDuringARestoreLeavesTheSchedulerOff)
{
    start();
    drop(QStringLiteral("Zeltor151005.zip"));
    drop(QStringLiteral("Zeltor151006.zip"));
    tick();
    // The main window closes while the first restore lets the event loop run.
    QTimer::singleShot(0, &logic, [this] { logic.Finish(); });
    tick();
    EXPECT_FALSE(logic.tlsTimers_.isActive());
    EXPECT_EQ(restoredFiles().size(), 1);
}

// A file whose restore succeeded is never restored again because it could not be moved: only
// the move is tried again, also after a restart; the failure is logged with its reason once and
// reported as a failure of unattended work.
TEST_F(AutoRestoreTest, ARestoredFileThatCannotBeMovedIsNeverRestoredAgain)
{
    start();
    QStringList failures;
    QObject::connect(&logic, &MainLogic::unattendedFailure,
                     [&](const QString& text) { failures << text; });
    const QString missing = env.dir.filePath(QStringLiteral("chybi"));
    settings().AutoRestoreMoveDirectory = missing;
    drop(QStringLiteral("Zeltor151005.zip"));
    for (int i = 0; i < 4; ++i)
        tick();
    EXPECT_EQ(restoredFiles().size(), 1);
    const QStringList failed =
        logLines().filter(QStringLiteral("byl obnoven, ale nepodařilo se ho přesunout do ") +
                          QDir(missing).filePath(QStringLiteral("Zeltor151005.zip")));
    ASSERT_EQ(failed.size(), 1) << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(failed[0].endsWith(QStringLiteral(" : No such file or directory")))
        << failed[0].toStdString();
    EXPECT_EQ(failures.size(), 1);

    // A restart remembers the file.
    logic.Finish();
    MainLogic again{false};
    again.Start();
    watch();
    settings().AutoRestoreMoveDirectory = missing;
    tick(again);
    tick(again);
    EXPECT_EQ(restoredFiles().size(), 1);

    // Once the folder is there, the file moves without another restore.
    ASSERT_TRUE(QDir().mkpath(missing));
    tick(again);
    EXPECT_TRUE(watchedFiles().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(QDir(missing).filePath(QStringLiteral("Zeltor151005.zip"))));
    EXPECT_EQ(restoredFiles().size(), 1);
    again.Finish();
}

TEST_F(AutoRestoreTest, AStableFileThatIsNoArchiveIsLoggedOnce)
{
    start();
    ASSERT_TRUE(zeltor::test::writeFile(QDir(watched).filePath(QStringLiteral("Zeltor151005.zip")),
                                        "no archive"));
    for (int i = 0; i < 4; ++i)
        tick();
    EXPECT_EQ(logLines().filter(QStringLiteral("není čitelný archiv zálohy")).size(), 1);
    EXPECT_TRUE(restoredFiles().isEmpty());
    EXPECT_EQ(watchedFiles(), QStringList{QStringLiteral("Zeltor151005.zip")});
}

} // namespace
} // namespace zeltor
