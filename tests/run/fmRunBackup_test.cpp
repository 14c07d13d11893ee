// The backup window: Start asks, runs the backup with the buttons disabled and shows the run's
// detail lines; the labels show the job.
#include "platform/os/clock.h"
#include "src/connect/stored_login.h"
#include "src/run/fmRunBackup.h"
#include "tests/run/run_test_host.h"
#include "tests/support/app_environment.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/nxserver_fixture.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// Each test gets its own server process with a small database, and one job record in the host that
// points at it, so that the window can make a real backup. The job's server name, port and
// database alias must match what was started above it, otherwise the run could not connect.
class FrmRunBackupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The current login outlives a single test, so it is reset here and again in TearDown; a
        // login left by one test would otherwise reach the next.
        ResetCurrentLoginForTesting();
        // A fatal failure here leaves SetUp, and the test body is then skipped, so nothing tries
        // to connect to a server that did not start.
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        settings().TmpDir = env.dir.makeDir(QStringLiteral("tmp"));
        backupDir = env.dir.makeDir(QStringLiteral("zalohy"));
        test::NxClientChain client(server.port());
        nx::TnxDatabase& db = client.database;
        db.SetAliasName(QStringLiteral("Data"));
        db.Open();
        for (const char* table : {"Customers", "Orders"})
            nx::test::createTable(db, QString::fromLatin1(table), nx::test::ordersDictionary(),
                                  {nx::test::orderRecord({}, QStringLiteral("x"), 1)});

        host.jobs.append();
        host.jobs.setValue(job::Name, QStringLiteral("Denní"));
        host.jobs.setValue(job::Server,
                           QString(server.serverName() + QStringLiteral("@127.0.0.1")));
        host.jobs.setValue(job::Database, QStringLiteral("Data"));
        host.jobs.setValue(job::Protocol, int(ptTCPIP));
        host.jobs.setValue(job::Port, int(server.port()));
        host.jobs.setValue(job::BackupDir, backupDir);
        host.jobs.setValue(job::Prefix, QStringLiteral("Zal"));
        // The job is inactive before the run, which is why the last state the test expects for it
        // is 0.
        host.jobs.setValue(job::JeAktivni, false);
        host.jobs.post();
    }
    void TearDown() override { ResetCurrentLoginForTesting(); }

    test::AppEnvironment env;
    // The fixed date decides the archive's name: prefix Zal and 5 March 2026 give Zal260305.ZIP.
    os::ManualClock clock{QDateTime(QDate(2026, 3, 5), QTime(21, 7, 9))};
    // Holds a pointer to the clock, so it is declared after it: members are destroyed in reverse
    // order and the scope ends first.
    os::ScopedClock clockScope{&clock};
    test::NxServerProcess server;
    QString backupDir;
    test::RunTestHost host;
};

// Both clicks use the same window: the first is answered No and must leave no detail line, the
// second is answered Yes and makes the archive.
TEST_F(FrmRunBackupTest, StartWithYesRunsTheBackupAndFillsTheDetailList)
{
    TfrmRunBackup frm(host);
    // The job comes first, because the caption below takes its name from the run.
    frm.run.AssignJob(JobProfileAt(host.jobs, host.jobs.currentRow()));
    frm.ExtendCaption(frm.run.BName);
    frm.show();
    EXPECT_EQ(frm.windowTitle(), QStringLiteral("Zálohování \" Denní \""));
    EXPECT_EQ(frm.size(), QSize(499, 388));
    const QString archive = QDir(backupDir).filePath(QStringLiteral("Zal260305.ZIP"));
    EXPECT_EQ(frm.lblServer->text(), server.serverName() + QStringLiteral("@127.0.0.1"));
    EXPECT_EQ(frm.lblDatabase->text(), QStringLiteral("Data"));
    EXPECT_EQ(frm.lblBackupDir->text(), archive);
    // The host counts the window as a backup run from its opening, before Start is clicked.
    EXPECT_EQ(host.backupRuns, 1);

    // No: nothing runs.
    env.boxes.nextAnswer(ui::Answer::No);
    // The answer has to be queued before the click, which returns only after the question has been
    // answered and any run has ended.
    frm.btnStart->click();
    EXPECT_TRUE(frm.mmoDetail->toPlainText().isEmpty());

    bool disabledWhileRunning = false;
    host.beforeTable = [&](const QString&) {
        // Sampled from inside the run, since both buttons are enabled again by the time the click
        // returns. Each table overwrites the value, so the last one decides.
        disabledWhileRunning = !frm.btnStart->isEnabled() && !frm.btnCancel->isEnabled();
    };
    env.boxes.nextAnswer(ui::Answer::Yes);
    frm.btnStart->click();

    // The list is not cleared between the clicks, so it holds the question twice: once for No,
    // once for Yes.
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList(2, QStringLiteral("Opravdu chcete okamžitě spustit zálohu  Denní  ?")));
    EXPECT_TRUE(QFile::exists(archive));
    EXPECT_TRUE(disabledWhileRunning);
    EXPECT_TRUE(frm.btnStart->isEnabled() && frm.btnCancel->isEnabled());
    EXPECT_EQ(frm.mmoDetail->toPlainText(), frm.run.Details().join(QLatin1Char('\n')));
    EXPECT_TRUE(frm.run.Details().contains(QStringLiteral("Komprimace úspěšně ukončena ! ")));
    // The verdict at the top; Přerušit is gone with the run.
    EXPECT_EQ(frm.lblStatus->text(), QStringLiteral("Záloha dokončena a ověřena"));
    EXPECT_FALSE(frm.btnAbort->isVisible());
    EXPECT_EQ(frm.barProgress->value(), 0);
    // The job goes back to its own state (not active); the status bar is emptied.
    EXPECT_EQ(host.states, (QStringList{"2 Denní", "0 Denní"}));
    EXPECT_EQ(host.statusTexts.last(), QString());

    // A picture of the finished window is saved only when the variable names a file; otherwise
    // this step does nothing.
    const QString shot = qEnvironmentVariable("ZELTOR_SCREENSHOT");
    if (!shot.isEmpty())
        frm.grab().save(shot);
}

} // namespace
} // namespace zeltor
