// The scheduler's decisions with a manual clock and recording hooks: when a job is due, once per
// window, refused runs made up, and what it takes from (and remembers of) the watched folder.
// The runs themselves are the app layer's (tests/app drives them for real).
#include "platform/os/clock.h"
#include "platform/ui/timer_list.h"
#include "platform/zip/zipper.h"
#include "src/core/job_table.h"
#include "src/core/scheduler.h"
#include "src/core/settings.h"
#include "tests/support/app_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <memory>

namespace zeltor {
namespace {

// 14 December 2026 is a Monday.
const QDate kMonday(2026, 12, 14);

class SchedulerCoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        jobs.mmdBackup.setFields(jobFields());
        jobs.mmdBackup.open();
    }

    // Adds a job (active, with its timer event) and refreshes the copy the scheduler reads.
    void addJob(const QString& name, const QTime& time, const QList<int>& days,
                const QString& prefix = {}, bool autoRestore = false)
    {
        TJobEditorValues v;
        v.Name = name;
        v.BackTime = time;
        bool* flags[] = {&v.Po, &v.Ut, &v.St, &v.Ct, &v.Pa, &v.So, &v.Ne};
        for (int day : days)
            *flags[day - 1] = true;
        v.Prefix = prefix;
        v.JeAktivni = true;
        v.AutoRestore = autoRestore;
        jobs.mmdBackup.append();
        jobs.StoreEditorFields(v);
        ASSERT_TRUE(jobs.mmdBackup.post());
        jobs.RefreshCopy();
        timers.setActive(true);
    }
    void tickJob(const QString& name, const QDateTime& at)
    {
        clock.set(at);
        const int row = rowOfJob(jobs.mmdBackupCopy, name);
        ASSERT_GE(row, 0);
        scheduler->onTimer(timers.find(JobProfileAt(jobs.mmdBackupCopy, row).TName));
    }

    test::AppEnvironment env;
    os::ManualClock clock{QDateTime(kMonday, QTime(12, 0))};
    os::ScopedClock clockScope{&clock};
    ui::TimerList timers;
    JobTable jobs{timers};

    bool running = false;
    bool ending = false;
    QStringList backups;  // names of the jobs handed to runBackup
    QStringList restores; // "<job> <file name>"
    Scheduler::RestoreOutcome outcome = Scheduler::RestoreOutcome::Restored;
    QStringList log;
    QStringList mails;
    QStringList failures;
    QList<bool> timersOnDuringRuns;

    std::unique_ptr<Scheduler> scheduler = std::make_unique<Scheduler>(
        jobs.mmdBackupCopy, timers,
        Scheduler::Hooks{[this] { return running; }, [this] { return ending; },
                         [this](const TJobProfile& job) {
                             backups << job.Name;
                             timersOnDuringRuns << timers.isActive();
                         },
                         [this](const TJobProfile& job, const QString& file) {
                             restores << job.Name + QLatin1Char(' ') + QFileInfo(file).fileName();
                             timersOnDuringRuns << timers.isActive();
                             return outcome;
                         },
                         [this](const QStringList& lines) { log << lines; },
                         [this](const QString& subject, const QStringList&) { mails << subject; },
                         [this](const QString& text) { failures << text; }});
};

TEST_F(SchedulerCoreTest, AJobIsDueOnItsWeekdaysFromItsTimeForThirteenSeconds)
{
    struct Case
    {
        QTime time;
        QList<int> days;
        QDateTime tick;
        bool runs;
    };
    const QDate tuesday = kMonday.addDays(1);
    const Case cases[] = {
        {QTime(22, 30), {1}, QDateTime(kMonday, QTime(22, 29, 59)), false},
        {QTime(22, 30), {1}, QDateTime(kMonday, QTime(22, 30, 0)), true},
        {QTime(22, 30), {1}, QDateTime(kMonday, QTime(22, 30, 13)), true},
        {QTime(22, 30), {1}, QDateTime(kMonday, QTime(22, 30, 14)), false},
        {QTime(22, 30), {1}, QDateTime(tuesday, QTime(22, 30, 5)), false},
        {QTime(22, 30), {2}, QDateTime(tuesday, QTime(22, 30, 5)), true},
        {QTime(22, 30), {7}, QDateTime(kMonday.addDays(6), QTime(22, 30, 5)), true},
        // The last seconds of a day: the window ends at midnight.
        {QTime(23, 59, 55), {1, 2}, QDateTime(kMonday, QTime(23, 59, 59)), true},
        {QTime(23, 59, 55), {1, 2}, QDateTime(tuesday, QTime(0, 0, 3)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tick.toString(Qt::ISODate).toStdString());
        TJobProfile job;
        job.Name = QStringLiteral("J");
        job.BackTime = c.time;
        for (int day : c.days)
            job.Days[std::size_t(day - 1)] = true;
        Scheduler fresh(jobs.mmdBackupCopy, timers,
                        {[] { return false; }, [] { return false; },
                         [&](const TJobProfile& j) { backups << j.Name; }, nullptr, nullptr,
                         nullptr, nullptr});
        backups.clear();
        clock.set(c.tick);
        fresh.runIfDue(job);
        EXPECT_EQ(backups.size(), c.runs ? 1 : 0);
    }
}

TEST_F(SchedulerCoreTest, AJobRunsOncePerWindowAsTheJobOfItsEventWhereverTheRowsAre)
{
    addJob(QStringLiteral("A"), QTime(22, 30), {1});
    addJob(QStringLiteral("B"), QTime(22, 30), {1});
    jobs.mmdBackupCopy.setCurrentRow(0); // the current row says nothing about the job due
    for (int s : {1, 5, 13})
        tickJob(QStringLiteral("B"), QDateTime(kMonday, QTime(22, 30, s)));
    tickJob(QStringLiteral("A"), QDateTime(kMonday, QTime(22, 30, 2)));
    EXPECT_EQ(backups, (QStringList{QStringLiteral("B"), QStringLiteral("A")}));
    EXPECT_EQ(timersOnDuringRuns, (QList<bool>{false, false}));
    EXPECT_TRUE(timers.isActive());

    // The next week's window runs again; a run while the program ends leaves the list off.
    ending = true;
    tickJob(QStringLiteral("B"), QDateTime(kMonday.addDays(7), QTime(22, 30, 1)));
    EXPECT_EQ(backups.size(), 3);
    EXPECT_FALSE(timers.isActive());
}

TEST_F(SchedulerCoreTest, ARefusedRunIsMadeUpTheSameDayAndReportedWhenItCannotBe)
{
    addJob(QStringLiteral("A"), QTime(22, 30), {1, 2});
    addJob(QStringLiteral("B"), QTime(23, 0), {1, 2});

    // A is due while a run exists: the run hook is asked (it logs the refusal), A is
    // remembered, and runs once the run has ended and the event loop turns.
    running = true;
    tickJob(QStringLiteral("A"), QDateTime(kMonday, QTime(22, 30, 1)));
    EXPECT_EQ(backups, QStringList{QStringLiteral("A")});
    EXPECT_TRUE(scheduler->hasRefusedRuns());
    running = false;
    scheduler->runEnded();
    EXPECT_EQ(backups.size(), 1) << "not inside the run that ends";
    QCoreApplication::processEvents();
    EXPECT_EQ(backups.size(), 2);
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].endsWith(QStringLiteral(
        "Záloha \"A\" odmítnutá v 14.12.2026 22:30:00 (probíhala jiná záloha) se spouští "
        "dodatečně.")))
        << log[0].toStdString();
    // Its window is used up: a later tick of it does not run it a third time.
    tickJob(QStringLiteral("A"), QDateTime(kMonday, QTime(22, 30, 9)));
    EXPECT_EQ(backups.size(), 2);

    // B is refused on Monday and the run ends on Tuesday: said, not run.
    running = true;
    tickJob(QStringLiteral("B"), QDateTime(kMonday, QTime(23, 0, 1)));
    clock.set(QDateTime(kMonday.addDays(1), QTime(0, 10)));
    running = false;
    scheduler->makeUpRefusedRuns();
    EXPECT_EQ(backups.size(), 3);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0], QStringLiteral("Záloha \"B\" odmítnutá v 14.12.2026 23:00:00 "
                                          "(probíhala jiná záloha) nebyla ten den spuštěna."));

    // One still waiting when the program ends is a line of its own.
    running = true;
    tickJob(QStringLiteral("B"), QDateTime(kMonday.addDays(1), QTime(23, 0, 1)));
    const QStringList never = scheduler->takeNeverRunLines();
    ASSERT_EQ(never.size(), 1);
    EXPECT_TRUE(never[0].endsWith(QStringLiteral("nebyla ten den spuštěna.")));
    EXPECT_FALSE(scheduler->hasRefusedRuns());
}

class WatchedFolderTest : public SchedulerCoreTest
{
protected:
    void SetUp() override
    {
        SchedulerCoreTest::SetUp();
        watched = env.dir.makeDir(QStringLiteral("prijem"));
        moved = env.dir.makeDir(QStringLiteral("hotovo"));
        settings().AutoRestore = true;
        settings().AutoRestoreFromDirectory = watched;
        settings().AutoRestoreMoveDirectory = moved;
        addJob(QStringLiteral("Jiná"), QTime(1, 0), {}, QStringLiteral("Ucto"), false);
        addJob(QStringLiteral("Příjem"), QTime(1, 0), {}, QStringLiteral("Ucto"), true);
    }
    // A small archive dropped into the watched folder under `name`.
    QString drop(const QString& name, const QByteArray& content = "data")
    {
        const QString source = env.dir.makeDir(QStringLiteral("src"));
        QFile file(QDir(source).filePath(QStringLiteral("t.dat")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        zip::Zipper zipper;
        zipper.setFileName(QDir(watched).filePath(name));
        zipper.setBaseDir(source);
        zipper.setFileSpecs({file.fileName()});
        zipper.Add();
        return QDir(watched).filePath(name);
    }
    void tick() { scheduler->restoreWatchedFolder(); }

    QString watched;
    QString moved;
};

TEST_F(WatchedFolderTest, AStableArchiveIsRestoredWithTheJobOfItsPrefixAndMoved)
{
    drop(QStringLiteral("ucto261214.ZIP"));
    drop(QStringLiteral("Jine261214.zip"));
    env.dir.writeFile(QStringLiteral("prijem/Ucto261215.zip"), "no archive");
    tick(); // first seen: waits for a second look
    EXPECT_TRUE(restores.isEmpty());
    tick();
    EXPECT_EQ(restores, QStringList{QStringLiteral("Příjem ucto261214.ZIP")});
    EXPECT_TRUE(QFileInfo::exists(QDir(moved).filePath(QStringLiteral("ucto261214.ZIP"))));
    EXPECT_EQ(timersOnDuringRuns, QList<bool>{false});
    // The file that is no archive is said once, whatever the ticks.
    tick();
    tick();
    EXPECT_EQ(log.filter(QStringLiteral("není čitelný archiv zálohy")).size(), 1);
    EXPECT_EQ(restores.size(), 1);
}

TEST_F(WatchedFolderTest, AFailedRestoreWaitsForAChangeAndARefusedOneForTheNextTick)
{
    const QString file = drop(QStringLiteral("Ucto261214.zip"));
    outcome = Scheduler::RestoreOutcome::Refused;
    tick();
    tick();
    tick();
    EXPECT_EQ(restores.size(), 2) << "a refusal is tried again";
    EXPECT_TRUE(log.isEmpty());

    outcome = Scheduler::RestoreOutcome::Failed;
    tick();
    tick();
    EXPECT_EQ(restores.size(), 3) << "a failure is not";
    EXPECT_EQ(log.filter(QStringLiteral("se nepodařilo obnovit")).size(), 1);
    EXPECT_TRUE(QFileInfo::exists(file));

    // Changed, it is taken again once stable.
    drop(QStringLiteral("Ucto261214.zip"), "other data, longer");
    outcome = Scheduler::RestoreOutcome::Restored;
    tick();
    tick();
    EXPECT_EQ(restores.size(), 4);
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(WatchedFolderTest, ARestoredFileThatCannotBeMovedIsOnlyMovedLaterEvenAfterARestart)
{
    const QString file = drop(QStringLiteral("Ucto261214.zip"));
    // The target is a folder of that name: the move fails.
    QDir(moved).mkdir(QStringLiteral("Ucto261214.zip"));
    tick();
    tick();
    ASSERT_EQ(restores.size(), 1);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(
        failures[0].contains(QStringLiteral("byl obnoven, ale nepodařilo se ho přesunout")));
    EXPECT_EQ(mails, QStringList{QStringLiteral("zeltor db backup - obnova Příjem - CHYBA")});
    EXPECT_TRUE(QFileInfo::exists(Scheduler::restoredFilesName()));

    // A new program start reads the memory: the file is not restored again.
    scheduler = std::make_unique<Scheduler>(
        jobs.mmdBackupCopy, timers,
        Scheduler::Hooks{[] { return false; }, [] { return false; }, nullptr,
                         [this](const TJobProfile&, const QString& f) {
                             restores << f;
                             return Scheduler::RestoreOutcome::Restored;
                         },
                         [this](const QStringList& lines) { log << lines; }, nullptr, nullptr});
    scheduler->loadRestoredFiles();
    tick();
    tick();
    EXPECT_EQ(restores.size(), 1);
    // Once the way is free, only the move happens, and the memory is gone with the file.
    QDir(moved).rmdir(QStringLiteral("Ucto261214.zip"));
    tick();
    EXPECT_EQ(restores.size(), 1);
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(log.filter(QStringLiteral(" byl přesunut do ")).size(), 1);
    tick();
    EXPECT_FALSE(QFileInfo::exists(Scheduler::restoredFilesName()));
}

} // namespace
} // namespace zeltor
