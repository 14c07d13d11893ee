/*
 * Drives the main window and checks what its user would meet: the job grid, the commands, the tray
 * balloon, the board columns and the saved files. The fixture writes a three-job file,
 * makeWindow() builds a window over it, and the tests trigger actions or emit Qt signals, then
 * read the result from the grid, the table in logic.jobs or the disk. Preparation has to come
 * first: files and clock before makeWindow(), a dialog's answer before the command that asks for
 * it.
 */
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/locale_formats.h"
#include "src/app/fmMain.h"
#include "src/core/settings.h"
#include "tests/support/app_environment.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// The editor the window's commands get: answers OK with the given values.
class FixedEditor : public TJobEditor
{
public:
    explicit FixedEditor(TJobEditorValues v) : values_(std::move(v)) {}
    bool NewBck(TJobEditorValues& values) override
    {
        values = values_;
        return true;
    }
    // Takes over the server alone. The edited job keeps its name, so a test can still find it by
    // name, and a changed server is the sign that the editor ran.
    bool ChangeBck(TJobEditorValues& values) override
    {
        values.Server = values_.Server;
        return true;
    }

private:
    TJobEditorValues values_;
};

// "Noční" is active and succeeded, "Denní" is switched off and failed, "Týdenní" is active and has
// never run. In 42283,9375 the whole part is the day, 6 October 2015, and the fraction is 0.9375 x
// 24 = 22.5 hours, that is 22:30. The servers zeta, alfa, Beta are out of order and mix upper and
// lower case for the sorting test.
const QByteArray kJobs = "[Noční]\r\nServer=zeta\r\nBackTime=22:30:00\r\nActive=1\r\nPo=1\r\n"
                         "LastBackupResult=1\r\nLastBackupTS=42283,9375\r\n\r\n"
                         "[Denní]\r\nServer=alfa\r\nActive=0\r\nLastBackupResult=2\r\n\r\n"
                         "[Týdenní]\r\nServer=Beta\r\nActive=1\r\n\r\n";

// env is a member, so it exists before SetUp() and is destroyed after the test body. A window
// local to a test is therefore gone before the folder and the message boxes it uses.
class MainWindowTest : public ::testing::Test
{
protected:
    // Runs before the test body, so a test that needs other jobs overwrites the file before it
    // calls makeWindow().
    void SetUp() override { env.dir.writeFile(QStringLiteral("Rodarari.ini"), kJobs); }

    std::unique_ptr<TfrmMain> makeWindow()
    {
        auto w = std::make_unique<TfrmMain>(false);
        TJobEditorValues v;
        v.Name = QStringLiteral("Nová");
        v.Server = QStringLiteral("nový@127.0.0.1");
        v.BackupDir = env.dir.path();
        v.JeAktivni = true;
        // v is captured by copy because the factory is called after this function has returned.
        // Each call hands out a new editor with the same values.
        w->makeJobEditor = [v](QWidget*) { return std::make_unique<FixedEditor>(v); };
        return w;
    }
    // Reads the file afresh instead of asking the window, so it shows what was really saved. The
    // names come in file order, which the sorting test relies on.
    QStringList sectionsOnDisk() const
    {
        os::IniFile ini;
        ini.load(env.dir.filePath(QStringLiteral("Rodarari.ini")));
        return ini.sectionNames();
    }
    QString cellText(TfrmMain& w, int row, const QString& field)
    {
        const int column = w.grdBackup->columnOfField(field);
        return w.grdBackup->model()->index(row, column).data().toString();
    }
    // The commands that need a current job. btnAddBackup is not among them, since it stays enabled
    // when the table is empty.
    QList<QAction*> jobActions(TfrmMain& w)
    {
        return {w.btnDelBackup, w.btnEditBackup, w.mniDelBackup,   w.mniEditBackup,
                w.btnBackupNow, w.btnRestoreNow, w.mniStartBackup, w.mniStartRestore};
    }

    test::AppEnvironment env;
};

TEST_F(MainWindowTest, TheGridShowsTheJobsWithTheirColumns)
{
    auto w = makeWindow();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Zálohování databáze"));
    TJobGrid& grid = *w->grdBackup;
    ASSERT_EQ(grid.model()->rowCount(), 3);
    QStringList titles;
    const QHeaderView* header = grid.horizontalHeader();
    // Walks the header in the order the user sees; logicalIndex() turns each position into the
    // model's column number. Hidden columns are skipped.
    for (int visual = 0; visual < header->count(); ++visual) {
        const int column = header->logicalIndex(visual);
        if (!grid.isColumnHidden(column))
            titles << grid.model()->headerData(column, Qt::Horizontal).toString();
    }
    // The outer parentheses keep the macro from splitting the list at its commas. The first two
    // titles are one space each, not empty strings.
    EXPECT_EQ(titles, (QStringList{" ",
                                   " ",
                                   "Název zálohy",
                                   "Čas ",
                                   "Po",
                                   "Út",
                                   "St",
                                   "Čt",
                                   "Pá",
                                   "So",
                                   "Ne",
                                   "Cílová složka",
                                   "Server",
                                   "Databáze",
                                   "Archiv",
                                   "Poslední záloha",
                                   "Stav",
                                   "Poslední úspěšná",
                                   "Poslední pokus",
                                   "Příští záloha"}));
    EXPECT_EQ(grid.columnWidth(grid.columnOfField(job::BackupDir)), 150);
    EXPECT_EQ(cellText(*w, 0, job::Name), QStringLiteral("Noční"));
    EXPECT_EQ(cellText(*w, 0, job::BackTime), QStringLiteral("22:30:00"));
    EXPECT_EQ(cellText(*w, 0, job::LastBackupTS), QStringLiteral("06.10.2015 22:30:00"));
    EXPECT_EQ(cellText(*w, 0, job::Po), QString()) << "check marks are drawn, not written";
    const QImage shot = w->grab().toImage();
    EXPECT_FALSE(shot.isNull());
}

TEST_F(MainWindowTest, ATitleClickSortsAndTheNextSaveKeepsThatOrder)
{
    auto w = makeWindow();
    Q_EMIT w->grdBackup->horizontalHeader()->sectionClicked(
        w->grdBackup->columnOfField(job::Server));
    // The order ignores case: alfa, Beta, zeta. A comparison by character code would put Beta
    // first, because capital B comes before small a.
    EXPECT_EQ(cellText(*w, 0, job::Name), QStringLiteral("Denní"));
    ASSERT_TRUE(w->logic.SaveJobs());
    EXPECT_EQ(sectionsOnDisk(), (QStringList{"Denní", "Týdenní", "Noční"}));
}

TEST_F(MainWindowTest, CommandsFollowTheTableAndManualPermission)
{
    auto w = makeWindow();
    for (QAction* a : jobActions(*w))
        EXPECT_TRUE(a->isEnabled()) << a->objectName().toStdString();

    // Add through the toolbar: grid, copy and file.
    w->btnAddBackup->trigger();
    EXPECT_EQ(w->grdBackup->model()->rowCount(), 4);
    EXPECT_EQ(w->logic.jobs.mmdBackupCopy.rowCount(), 4);
    EXPECT_TRUE(sectionsOnDisk().contains(QStringLiteral("Nová")));
    // text() without a row reads the current one, so this also shows that the new job became
    // current. It is the fourth row yet carries TMR5, so the number is not the row count.
    EXPECT_EQ(w->logic.jobs.mmdBackup.text(job::TName), QStringLiteral("TMR5"));

    // Edit through the menu changes the current job.
    w->mniEditBackup->trigger();
    EXPECT_EQ(w->logic.jobs.mmdBackup.text(job::Server), QStringLiteral("nový@127.0.0.1"));

    // Deleting every job leaves the job commands disabled.
    for (int i = 0; i < 4; ++i) {
        // Each deletion asks its own question, so an answer is queued before each trigger. Four
        // rounds cover the three loaded jobs and the added one.
        env.boxes.nextAnswer(ui::Answer::Yes);
        w->btnDelBackup->trigger();
    }
    EXPECT_EQ(w->grdBackup->model()->rowCount(), 0);
    EXPECT_TRUE(sectionsOnDisk().isEmpty());
    for (QAction* a : jobActions(*w))
        EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
    EXPECT_TRUE(w->btnAddBackup->isEnabled());

    // Forbidden manual commands: menus, the five buttons and the double click.
    w->btnAddBackup->trigger();
    // A job was added again just before this, so the commands below are disabled by the missing
    // permission and not by an empty table.
    w->AllowManual(false);
    EXPECT_FALSE(w->mnuBackup->isEnabled());
    EXPECT_FALSE(w->mnuRestore->isEnabled());
    for (QAction* a :
         {w->btnAddBackup, w->btnDelBackup, w->btnEditBackup, w->btnBackupNow, w->btnRestoreNow})
        EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
    // This factory sets a flag when an editor is asked for, which tells a refused double click
    // from one that opened an editor.
    bool editorAsked = false;
    w->makeJobEditor = [&](QWidget*) {
        editorAsked = true;
        return std::make_unique<FixedEditor>(TJobEditorValues{});
    };
    // A double click is not a QAction, so disabling the actions does not stop it; the permission
    // has to be checked on this path as well.
    Q_EMIT w->grdBackup->doubleClicked(w->grdBackup->model()->index(0, 2));
    EXPECT_FALSE(editorAsked);
    w->AllowManual(true);
    EXPECT_TRUE(w->btnEditBackup->isEnabled());
    Q_EMIT w->grdBackup->doubleClicked(w->grdBackup->model()->index(0, 2));
    EXPECT_TRUE(editorAsked);
}

// The job is found by its name, here the second row. The states are read from the table by row
// number, so the current row plays no part.
TEST_F(MainWindowTest, SetStateRedrawsOnlyTheNamedJob)
{
    auto w = makeWindow();
    w->SetState(TBackupState::bsRunning, QStringLiteral("Denní"));
    const ui::MemoryTable& t = w->logic.jobs.mmdBackup;
    const int state = t.fieldIndex(job::State);
    EXPECT_EQ(t.valueAt(0, state).toInt(), int(TBackupState::bsActive));
    EXPECT_EQ(t.valueAt(1, state).toInt(), int(TBackupState::bsRunning));
    EXPECT_EQ(t.valueAt(2, state).toInt(), int(TBackupState::bsActive));
}

TEST_F(MainWindowTest, ClosingIsRefusedWhileABackupRuns)
{
    auto w = makeWindow();
    w->show();
    w->logic.backupRunning = [] { return true; };
    EXPECT_FALSE(w->close());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(env.boxes.shownTexts().last(),
              QStringLiteral("Právě probíhá záloha ! Program nelze ukončit !"));
    w->logic.backupRunning = [] { return false; };
    EXPECT_TRUE(w->close());
}

TEST_F(MainWindowTest, ASecondBackupIsRefusedWhileOneRuns)
{
    auto w = makeWindow();
    EXPECT_TRUE(w->btnBackupNow->isEnabled());
    EXPECT_TRUE(w->mniStartBackup->isEnabled());
    // Marks a backup as running without opening a run window. The refusal then comes from the
    // command itself when it is triggered, not from a disabled button.
    w->logic.RunStarted(TRunKind::Backup);
    w->btnBackupNow->trigger();
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList{QStringLiteral("Záloha nebyla spuštěna. Právě probíhá jiná záloha !")});
    EXPECT_FALSE(w->close()) << "closing is refused while a backup runs";
    w->logic.RunEnded(TRunKind::Backup);
}

// While the settings file is damaged, the backup and restore commands say why and open no run
// window.
TEST_F(MainWindowTest, ADamagedSettingsFileRefusesInteractiveRuns)
{
    // The literal holds a NUL byte inside the path. A conversion from a plain C string would stop
    // there, so the array's size is used, less one for the terminating NUL.
    const char settingsText[] = "[MAIN]\r\nTlsCaFile=/etc/ca\0pem\r\n";
    env.dir.writeFile(QStringLiteral("zeltor.ini"),
                      QByteArray(settingsText, sizeof settingsText - 1));
    auto w = makeWindow();
    const QString refusal = w->logic.RunRefusal();
    ASSERT_FALSE(refusal.isEmpty());
    EXPECT_EQ(env.boxes.shownTexts(), QStringList{refusal}) << "said at start";
    EXPECT_TRUE(w->btnBackupNow->isEnabled()) << "the jobs are there";
    bool windowOpened = false;
    // A modal window runs its own event loop, in which this zero timer would fire, note the window
    // and close it. A wrongly opened one then fails the test instead of blocking it.
    QTimer::singleShot(0, [&] {
        if (QWidget* window = QApplication::activeModalWidget()) {
            windowOpened = true;
            window->close();
        }
    });
    w->btnBackupNow->trigger();
    w->btnRestoreNow->trigger();
    EXPECT_EQ(env.boxes.shownTexts(), (QStringList{refusal, refusal, refusal}));
    EXPECT_FALSE(windowOpened);
}

TEST_F(MainWindowTest, TheRegisteredMessagesShowAndClose)
{
    auto w = makeWindow();
    w->trayAvailable = [] { return false; };
    w->ShowAtStart();
    EXPECT_TRUE(w->isMinimized());
    w->HandleMessage(QStringLiteral("ZeltorShowMainForm"));
    EXPECT_FALSE(w->isMinimized());
    EXPECT_TRUE(w->isVisible());
    w->HandleMessage(QStringLiteral("TaskbarCreated"));
    EXPECT_TRUE(w->tmrTry.isActive());
    w->HandleMessage(QStringLiteral("ZeltorServiceStoped"));
    EXPECT_FALSE(w->isVisible());
}

// The stale-backup alarm raises the tray's error balloon; without a tray icon it waits until the
// icon appears.
TEST_F(MainWindowTest, AStaleJobRaisesTheErrorBalloonOnceTheTrayIconIsThere)
{
    auto w = makeWindow();
    // The icon is hidden and the tray reported missing before events are processed, since the
    // start-up check runs there and must find no place for its balloon.
    w->TrayIcon->hide();
    w->trayAvailable = [] { return false; };
    QStringList balloons;
    w->showBalloon = [&](const QString& title, const QString& text) {
        balloons << title + QLatin1Char('|') + text;
    };
    QCoreApplication::processEvents(); // the check after start-up: "Noční" is years old
    EXPECT_TRUE(w->ErrorBalloonPending());
    EXPECT_TRUE(balloons.isEmpty());

    w->trayAvailable = [] { return true; };
    // Showing the form looks for the tray again, and the waiting balloon goes out then. One
    // balloon is expected, and the pending mark must be cleared.
    w->ShowMainForm();
    EXPECT_EQ(balloons, QStringList{QStringLiteral(
                            "Zálohování databáze Zeltor|Při zálohování databáze došlo k chybě.\n\r"
                            "Podrobné informace najdete v log. souboru.")});
    EXPECT_FALSE(w->ErrorBalloonPending());

    // Shown once (then dismissed or timed out), it does not come back with a new taskbar; a new
    // failure raises it again, with its detail.
    w->hide();
    w->TrayIcon->hide();
    w->ShowMainForm(); // the tray icon comes back
    EXPECT_TRUE(w->TrayIcon->isVisible());
    EXPECT_EQ(balloons.size(), 1);
    // The signal is emitted by hand. With the icon visible the balloon comes at once, and the
    // detail follows the general text on a new line.
    Q_EMIT w->logic.unattendedFailure(QStringLiteral("Záloha \"Noční\" : chyba"));
    ASSERT_EQ(balloons.size(), 2);
    EXPECT_TRUE(balloons[1].endsWith(QStringLiteral("souboru.\nZáloha \"Noční\" : chyba")));
}

// A double click changes the job without saving the job file.
TEST_F(MainWindowTest, ADoubleClickEditsWithoutSaving)
{
    auto w = makeWindow();
    const QByteArray before = test::readFile(env.dir.filePath(QStringLiteral("Rodarari.ini")));
    const QModelIndex cell = w->grdBackup->model()->index(0, 2);
    Q_EMIT w->grdBackup->doubleClicked(cell);
    EXPECT_EQ(w->logic.jobs.mmdBackup.text(job::Server), QStringLiteral("nový@127.0.0.1"));
    EXPECT_EQ(test::readFile(env.dir.filePath(QStringLiteral("Rodarari.ini"))), before);
}

// A Monday.
const QDate kMonday(2026, 12, 14);

// The board's words and times, the status bar's summary, and their refresh by the minute, by a
// run's progress and by its end.
TEST_F(MainWindowTest, TheBoardTellsStateTimesAndTheNextBackup)
{
    // Installed before the window is built, because the board computes its texts from this clock.
    // Being declared earlier, both objects also outlive the window.
    os::ManualClock clock(QDateTime(kMonday, QTime(12, 0)));
    os::ScopedClock useClock(&clock);
    // "Noční" failed after an earlier success the run records remember.
    const QDateTime success(kMonday.addDays(-7), QTime(22, 31));
    // The job file below tells of the last attempt, a failure. The earlier success comes from this
    // separate record, which must be saved before the window is built.
    RunRecord record;
    record.Result = 2;
    record.LastSuccess = success;
    ASSERT_TRUE(SaveRunRecord(QStringLiteral("Noční"), record));
    // Replaces the first section: Noční now has failed and is due on Monday and Wednesday. The
    // rest is cut from kJobs at the byte offset of "[Denní]".
    env.dir.writeFile(QStringLiteral("Rodarari.ini"),
                      "[Noční]\r\nBackTime=22:30:00\r\nActive=1\r\nPo=1\r\nSt=1\r\n"
                      "LastBackupResult=2\r\nLastBackupTS=42283,9375\r\n\r\n" +
                          QByteArray(kJobs).mid(kJobs.indexOf("[Denní]")));
    auto w = makeWindow();
    const auto column = [&](const QString& key) {
        QStringList texts;
        for (int row = 0; row < w->grdBackup->model()->rowCount(); ++row)
            texts << cellText(*w, row, key);
        return texts;
    };
    const QString mondayNight = os::formatDateTime(QDateTime(kMonday, QTime(22, 30)));
    // Being switched off outweighs a failed result: Denní has LastBackupResult=2 and still reads
    // "Neaktivní". Týdenní has no result at all.
    EXPECT_EQ(column(board::Status), (QStringList{"Chyba", "Neaktivní", "Ještě neproběhla"}));
    EXPECT_EQ(column(board::LastSuccess), (QStringList{os::formatDateTime(success), "", ""}));
    EXPECT_EQ(column(board::LastAttempt), (QStringList{"06.10.2015 22:30:00", "", ""}));
    // Denní is switched off and Týdenní has no weekday set, so neither has a next time. At Monday
    // noon Noční is due the same evening.
    EXPECT_EQ(column(board::NextDue), (QStringList{mondayNight, "", ""}));
    EXPECT_EQ(w->barBoard->text(), QStringLiteral("Příští záloha: Noční ") + mondayNight);

    // A minute after its time, the next one is Wednesday's.
    clock.set(QDateTime(kMonday, QTime(22, 31)));
    // The manual clock does not drive Qt's timers, so the signal is invoked by hand after the
    // clock was set.
    QMetaObject::invokeMethod(&w->tmrBoard, "timeout"); // the minute's tick
    // Noční is due on Po and St, so after Monday 22:30 the next date is two days later, 16
    // December at 22:30.
    const QString wednesday = os::formatDateTime(QDateTime(kMonday.addDays(2), QTime(22, 30)));
    EXPECT_EQ(column(board::NextDue).first(), wednesday);
    EXPECT_EQ(w->barBoard->text(), QStringLiteral("Příští záloha: Noční ") + wednesday);
    EXPECT_TRUE(w->tmrBoard.isActive());
    EXPECT_EQ(w->tmrBoard.interval(), 60 * 1000);

    // A run: its job and progress; its end brings the next backup back.
    w->SetState(TBackupState::bsRunning, QStringLiteral("Noční"));
    EXPECT_EQ(column(board::Status).first(), QStringLiteral("Probíhá"));
    EXPECT_EQ(w->barBoard->text(), QStringLiteral("Probíhá záloha Noční"));
    w->logic.ShowRunProgress(QStringLiteral("Noční"), 42);
    EXPECT_EQ(w->barBoard->text(), QStringLiteral("Probíhá záloha Noční \u2013 42 %"));
    w->logic.RunStarted(TRunKind::Backup);
    w->SetState(TBackupState::bsActive, QStringLiteral("Noční"));
    w->logic.RunEnded(TRunKind::Backup);
    EXPECT_EQ(w->barBoard->text(), QStringLiteral("Příští záloha: Noční ") + wednesday);
    // A restore marks its job running as well.
    w->logic.RunStarted(TRunKind::Restore);
    // bsRunning is the same for both kinds of run. RunStarted(TRunKind::Restore) comes first, as
    // it is what lets the bar say "obnova dat" instead of "záloha".
    w->SetState(TBackupState::bsRunning, QStringLiteral("Noční"));
    EXPECT_EQ(w->barBoard->text(), QStringLiteral("Probíhá obnova dat Noční"));
    w->SetState(TBackupState::bsActive, QStringLiteral("Noční"));
    w->logic.RunEnded(TRunKind::Restore);

    // The picture columns explain their pictures.
    for (const QString& field : {job::JeAktivni, job::LastBackupResult})
        EXPECT_FALSE(
            w->grdBackup->model()
                ->headerData(w->grdBackup->columnOfField(field), Qt::Horizontal, Qt::ToolTipRole)
                .toString()
                .isEmpty());
}

// Column widths come back with the window's placement, also those the grid would otherwise fit
// to their content.
TEST_F(MainWindowTest, ColumnWidthsAreRememberedWithThePlacement)
{
    {
        // The inner block closes and destroys the first window, so the second can get the widths
        // only from what was stored.
        auto w = makeWindow();
        w->grdBackup->setColumnWidth(w->grdBackup->columnOfField(job::Server), 77);
        w->grdBackup->setColumnWidth(w->grdBackup->columnOfField(board::Status), 91);
        w->grdBackup->setColumnWidth(w->grdBackup->columnOfField(job::LastBackupTS), 133);
        EXPECT_FALSE(w->grdBackup->saveColumnWidths().contains("Archiv"))
            << "a column the user left alone keeps fitting its content";
        ASSERT_TRUE(w->close());
    }
    auto w = makeWindow();
    EXPECT_EQ(w->grdBackup->columnWidth(w->grdBackup->columnOfField(job::Server)), 77);
    EXPECT_EQ(w->grdBackup->columnWidth(w->grdBackup->columnOfField(board::Status)), 91);
    EXPECT_EQ(w->grdBackup->columnWidth(w->grdBackup->columnOfField(job::LastBackupTS)), 133);
    // Sorting reloads the rows; the widths stay.
    Q_EMIT w->grdBackup->horizontalHeader()->sectionClicked(
        w->grdBackup->columnOfField(job::Server));
    EXPECT_EQ(w->grdBackup->columnWidth(w->grdBackup->columnOfField(job::LastBackupTS)), 133);
}

// A scheduled backup that fails for real (its server is not there) raises the error balloon at
// once with the job and the reason and marks the tray icon; a click on the balloon opens the
// window on that job's row.
TEST_F(MainWindowTest, AFailedScheduledBackupRaisesTheBalloonAndMarksTheTray)
{
    quint16 port = 0;
    {
        // Listening without a port number lets the system choose one. The block must end before
        // the run, since the probe's destructor is what closes the port.
        QTcpServer probe; // a free loopback port; nothing listens on it afterwards
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    // Adds a fourth job whose target folder exists, so that the unreachable server is what makes
    // it fail.
    env.dir.writeFile(
        QStringLiteral("Rodarari.ini"),
        QByteArray(kJobs) + "[Pryč]\r\nServer=127.0.0.1\r\nPort=" + QByteArray::number(port) +
            "\r\nDatabase=Data\r\nBackTime=22:30:00\r\nActive=1\r\nPo=1\r\nBackupDir=" +
            env.dir.path().toUtf8() + "\r\n\r\n");
    os::ManualClock clock(QDateTime(kMonday, QTime(12, 0)));
    os::ScopedClock useClock(&clock);
    auto w = makeWindow();
    // Set before events are processed, since the stale check waits for the event loop. Noční last
    // ran in 2015 and would otherwise raise a balloon of its own.
    settings().AlarmAfterDays = 0; // only the run speaks
    QStringList balloons;
    w->showBalloon = [&](const QString&, const QString& text) { balloons << text; };
    w->TrayIcon->show(); // as on a desktop with a tray
    QCoreApplication::processEvents();
    EXPECT_FALSE(w->TrayShowsFailure()) << "Denní failed, but it is switched off";
    EXPECT_TRUE(balloons.isEmpty());

    clock.set(QDateTime(kMonday, QTime(22, 30, 1)));
    ui::MemoryTable& t = w->logic.jobs.mmdBackup;
    const int row = rowOfJob(t, QStringLiteral("Pryč"));
    // The timer is ticked by hand: the row gives its name, find() turns that into a handle, and
    // deliver() calls the handler. The run takes place inside this call, so its result can be read
    // right after it.
    ASSERT_TRUE(w->logic.tlsTimers_.deliver(
        w->logic.tlsTimers_.find(t.valueAt(row, t.fieldIndex(job::TName)).toString())));
    EXPECT_EQ(t.valueAt(row, t.fieldIndex(job::LastBackupResult)).toInt(), 2);
    ASSERT_EQ(balloons.size(), 1);
    EXPECT_EQ(balloons[0], QStringLiteral("Při zálohování databáze došlo k chybě.\n\r"
                                          "Podrobné informace najdete v log. souboru.\n"
                                          "Záloha \"Pryč\" : Záloha skončila chybou: Server není "
                                          "dostupný: zkontrolujte adresu, port a zda server "
                                          "běží."));
    EXPECT_TRUE(w->TrayShowsFailure());
    EXPECT_EQ(cellText(*w, row, board::Status), QStringLiteral("Chyba"));

    // Another row is made current first, so the click on the balloon has to move both the table
    // and the grid to the failed job.
    t.setCurrentRow(0);
    w->hide();
    Q_EMIT w->TrayIcon->messageClicked();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(t.currentRow(), row);
    EXPECT_EQ(w->grdBackup->currentIndex().row(), row);

    // A success clears the mark.
    t.updateRow(row, {{job::LastBackupResult, 1}});
    QCoreApplication::processEvents();
    EXPECT_FALSE(w->TrayShowsFailure());
}

// Insert, Enter and Delete on the grid add, edit and delete; the context menu holds the
// commands of the job under the pointer.
TEST_F(MainWindowTest, GridKeysAndTheContextMenuRunTheJobCommands)
{
    auto w = makeWindow();
    TJobGrid& grid = *w->grdBackup;
    const ui::MemoryTable& t = w->logic.jobs.mmdBackup;
    QTest::keyClick(&grid, Qt::Key_Insert);
    ASSERT_EQ(t.rowCount(), 4);
    EXPECT_EQ(t.text(job::Name), QStringLiteral("Nová"));
    EXPECT_TRUE(sectionsOnDisk().contains(QStringLiteral("Nová")));

    w->logic.jobs.mmdBackup.setCurrentRow(1);
    EXPECT_EQ(t.currentRow(), 1);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        // The server is set back in each round; otherwise the second key would pass on the first
        // one's edit.
        w->logic.jobs.mmdBackup.updateRow(1, {{job::Server, QStringLiteral("jiný")}});
        QTest::keyClick(&grid, key);
        EXPECT_EQ(t.currentRow(), 1) << key;
        EXPECT_EQ(t.text(job::Server), QStringLiteral("nový@127.0.0.1")) << key;
    }

    env.boxes.nextAnswer(ui::Answer::Yes);
    // Read before the deletion, because afterwards text() would give another row's name.
    const QString second = t.text(job::Name);
    QTest::keyClick(&grid, Qt::Key_Delete);
    EXPECT_EQ(t.rowCount(), 3);
    EXPECT_EQ(env.boxes.shownTexts().last(),
              QStringLiteral("Opravdu chcete zrušit zálohu ") + second + QLatin1Char('?'));
    EXPECT_EQ(rowOfJob(t, second), -1);

    // Forbidden commands stay forbidden from the keyboard.
    w->AllowManual(false);
    QTest::keyClick(&grid, Qt::Key_Insert);
    QTest::keyClick(&grid, Qt::Key_Delete);
    EXPECT_EQ(t.rowCount(), 3);
    w->AllowManual(true);

    // The context menu of the last row: that job becomes current.
    w->show();
    // The window is shown first because visualRect() needs a laid-out view. Three rows are left,
    // so row 2 is the last. The rectangle is in viewport coordinates, like the point the signal
    // carries.
    const QRect last = grid.visualRect(grid.model()->index(2, grid.columnOfField(job::Name)));
    Q_EMIT grid.customContextMenuRequested(last.center());
    EXPECT_EQ(t.currentRow(), 2);
    ASSERT_TRUE(w->pumJob->isVisible());
    QStringList texts;
    for (QAction* a : w->pumJob->actions())
        if (!a->isSeparator()) {
            texts << a->text();
            EXPECT_TRUE(a->isEnabled()) << a->text();
        }
    EXPECT_EQ(texts, (QStringList{"&Upravit", "&Smazat", "&Zálohovat nyní", "&Obnovit\u2026"}));
    w->pumJob->hide();
    w->mniJobEdit->trigger();
    EXPECT_EQ(t.text(job::Server), QStringLiteral("nový@127.0.0.1"));
    // Below the rows: no menu.
    Q_EMIT grid.customContextMenuRequested(QPoint(5, grid.viewport()->height() - 2));
    // The point lies two pixels above the bottom of the viewport, past the three rows, so there is
    // no job to offer a menu for.
    EXPECT_FALSE(w->pumJob->isVisible());
}

// The menus have distinct mnemonics; Alt+S and F10 open "Systém".
TEST_F(MainWindowTest, MenusOpenFromTheKeyboard)
{
    auto w = makeWindow();
    QStringList keys;
    for (QAction* menu : w->menuBar()->actions()) {
        const QString title = menu->text();
        // The letter after "&" is the menu's mnemonic. Without one indexOf() gives -1, and mid(0,
        // 1) would pass off the title's first letter as the key, so the test stops instead.
        const qsizetype amp = title.indexOf(u'&');
        ASSERT_GE(amp, 0) << title;
        keys << title.mid(amp + 1, 1).toLower();
    }
    EXPECT_EQ(keys, (QStringList{"s", "z", "o", "n"}));

    w->show();
    // The menu keys need an active window, and show() alone does not promise that.
    QApplication::setActiveWindow(w.get());
    for (const auto& [key, modifiers] :
         {std::pair{Qt::Key_S, Qt::AltModifier}, std::pair{Qt::Key_F10, Qt::NoModifier}}) {
        QTest::keyClick(w.get(), key, modifiers);
        EXPECT_TRUE(w->mnuSystem->isVisible()) << key;
        // The popup and the menu bar's active entry are both reset, so F10 starts from a closed
        // menu and not from the state Alt+S left.
        w->mnuSystem->hide();
        w->menuBar()->setActiveAction(nullptr);
    }
}

} // namespace
} // namespace zeltor
