#include "platform/os/clock.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/timer_list.h"
#include "src/core/job_table.h"
#include "src/core/stale_alarm.h"
#include "tests/support/app_environment.h"

#include <QFile>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

using Reason = StaleAlarm::Reason;

const QDateTime kNow(QDate(2026, 3, 10), QTime(9, 0));

StaleAlarmJob job(const QString& name, bool active, const QDateTime& last, int result,
                  const QDateTime& firstDue = {})
{
    return {name, active, last, result, firstDue};
}

QStringList names(const std::vector<StaleAlarm>& alarms)
{
    QStringList out;
    for (const StaleAlarm& a : alarms)
        out << a.job;
    return out;
}

// Which jobs alarm at one moment, with AlarmAfterDays 2 unless said otherwise.
TEST(StaleAlarm, ActiveStaleFailedAndNeverRunJobsAlarmOthersDoNot)
{
    const struct
    {
        const char* what;
        StaleAlarmJob job;
        int days;
        bool alarms;
        Reason reason;
    } cases[] = {
        {"stale success", job("A", true, kNow.addDays(-2).addSecs(-1), 1), 2, true,
         Reason::NoRecentSuccess},
        {"success exactly at the limit", job("A", true, kNow.addDays(-2), 1), 2, false, {}},
        {"fresh success", job("A", true, kNow.addSecs(-3600), 1), 2, false, {}},
        {"inactive and stale", job("A", false, kNow.addDays(-30), 1), 2, false, {}},
        {"inactive and failed", job("A", false, kNow.addSecs(-60), 2), 2, false, {}},
        {"failed last run, recent", job("A", true, kNow.addSecs(-60), 2), 2, true,
         Reason::LastRunFailed},
        {"never ran, its first due time long past",
         job("A", true, QDateTime(), 0, kNow.addDays(-1)), 2, true, Reason::NeverRan},
        {"never ran, its first due window just over",
         job("A", true, QDateTime(), 0, kNow.addSecs(-14)), 2, true, Reason::NeverRan},
        {"never ran, within its first due window",
         job("A", true, QDateTime(), 0, kNow.addSecs(-13)),
         2,
         false,
         {}},
        {"never ran, first due tonight",
         job("A", true, QDateTime(), 0, kNow.addSecs(3600)),
         2,
         false,
         {}},
        {"never ran, never due (no weekday)", job("A", true, QDateTime(), 0), 2, false, {}},
        {"switched off, stale", job("A", true, kNow.addDays(-30), 1), 0, false, {}},
        {"switched off, failed", job("A", true, kNow.addSecs(-60), 2), 0, false, {}},
        {"longer limit", job("A", true, kNow.addDays(-5), 1), 7, false, {}},
    };
    const os::ManualClock clock(kNow);
    for (const auto& c : cases) {
        AlarmDays days;
        const std::vector<StaleAlarm> alarms = dueStaleAlarms({c.job}, c.days, clock, days);
        ASSERT_EQ(alarms.size(), c.alarms ? 1u : 0u) << c.what;
        if (c.alarms) {
            EXPECT_EQ(alarms[0].reason, c.reason) << c.what;
            EXPECT_EQ(alarms[0].since, c.job.lastBackup) << c.what;
            EXPECT_EQ(days.at(QStringLiteral("A")), kNow.date()) << c.what;
        } else {
            EXPECT_TRUE(days.empty()) << c.what;
        }
    }
}

// Once per local calendar day per job; the next day again; not after a successful run.
TEST(StaleAlarm, OncePerDayPerJobAndNotAfterASuccess)
{
    os::ManualClock clock(QDateTime(QDate(2026, 3, 10), QTime(0, 5)));
    std::vector<StaleAlarmJob> jobs{job("A", true, kNow.addDays(-10), 1),
                                    job("B", true, kNow.addDays(-1), 2)};
    AlarmDays days;
    EXPECT_EQ(names(dueStaleAlarms(jobs, 2, clock, days)), (QStringList{"A", "B"}));
    clock.set(QDateTime(QDate(2026, 3, 10), QTime(23, 59, 59)));
    EXPECT_TRUE(dueStaleAlarms(jobs, 2, clock, days).empty());

    // A remembered day from the file counts the same as one from this session.
    AlarmDays fromFile{{QStringLiteral("A"), QDate(2026, 3, 10)}};
    EXPECT_EQ(names(dueStaleAlarms(jobs, 2, clock, fromFile)), QStringList{"B"});

    clock.set(QDateTime(QDate(2026, 3, 11), QTime(0, 0)));
    EXPECT_EQ(names(dueStaleAlarms(jobs, 2, clock, days)), (QStringList{"A", "B"}));

    // B then backs up successfully: it no longer alarms, on the same day or the next.
    jobs[1] = job("B", true, clock.now().addSecs(-60), 1);
    clock.set(QDateTime(QDate(2026, 3, 12), QTime(8, 0)));
    EXPECT_EQ(names(dueStaleAlarms(jobs, 2, clock, days)), QStringList{"A"});
}

// A job that never ran counts from when the program first saw it: it is stale only once its
// first due time since then (and the due window after it) has passed. Its sighting survives a
// restart and is forgotten once the job has run.
TEST(StaleAlarm, ANewJobIsStaleOnlyOnceItMissedItsFirstDueTime)
{
    test::AppEnvironment env;
    const QDate monday(2026, 12, 14);
    ui::TimerList timers;
    JobTable jobs(timers);
    env.dir.writeFile(QStringLiteral("Rodarari.ini"),
                      "[Nová]\r\nActive=1\r\nBackTime=22:30:00\r\nPo=1\r\n\r\n"
                      "[Ruční]\r\nActive=1\r\nBackTime=22:30:00\r\n\r\n");
    jobs.LoadJobs();
    FirstSeen seen;
    AlarmDays days;
    const auto alarmsAt = [&](const QDateTime& now) {
        noteFirstSeen(jobs.mmdBackup, now, seen);
        return names(dueStaleAlarms(staleAlarmJobs(jobs.mmdBackup, seen, now), 2,
                                    os::ManualClock(now), days));
    };
    // Seen on Monday at noon: due that evening.
    EXPECT_TRUE(alarmsAt(QDateTime(monday, QTime(12, 0))).isEmpty());
    EXPECT_TRUE(alarmsAt(QDateTime(monday, QTime(22, 30, 13))).isEmpty()) << "its window";
    ASSERT_TRUE(saveAlarmDays(AlarmDaysFileName(), days, nullptr, seen));
    FirstSeen reread;
    loadAlarmDays(AlarmDaysFileName(), &reread);
    EXPECT_EQ(reread, seen);
    EXPECT_EQ(reread.at(QStringLiteral("Nová")), QDateTime(monday, QTime(12, 0)));
    // The window passed without a run (the program was not running, say); "Ruční" has no
    // weekday and is never due.
    EXPECT_EQ(alarmsAt(QDateTime(monday, QTime(22, 30, 14))), QStringList{"Nová"});

    // Seen first after its time on Monday: next Monday is its first due time.
    seen.clear();
    days.clear();
    EXPECT_TRUE(alarmsAt(QDateTime(monday, QTime(23, 0))).isEmpty());
    EXPECT_TRUE(alarmsAt(QDateTime(monday.addDays(6), QTime(23, 0))).isEmpty());
    EXPECT_EQ(alarmsAt(QDateTime(monday.addDays(7), QTime(22, 31))), QStringList{"Nová"});

    // Once it has run, its sighting is forgotten.
    jobs.mmdBackup.updateRow(
        0, {{job::LastBackupTS, QDateTime(monday, QTime(22, 31))}, {job::LastBackupResult, 1}});
    noteFirstSeen(jobs.mmdBackup, QDateTime(monday.addDays(8), QTime(0, 0)), seen);
    EXPECT_EQ(seen.count(QStringLiteral("Nová")), 0u);
    EXPECT_EQ(seen.count(QStringLiteral("Ruční")), 1u);
}

TEST(StaleAlarm, TextsNameTheJobAndSinceWhen)
{
    test::AppEnvironment env; // Czech formats
    const QDateTime since(QDate(2026, 3, 7), QTime(22, 30));
    const QString date = os::formatDateTime(since);
    const StaleAlarm stale{QStringLiteral("Denní"), Reason::NoRecentSuccess, since};
    EXPECT_EQ(stale.text(), QStringLiteral("Záloha Denní neproběhla úspěšně od ") + date);
    EXPECT_EQ(stale.mailSubject(), QStringLiteral("zeltor db backup - zaloha Denní - CHYBA"));
    EXPECT_EQ(stale.mailBody().first(), stale.text() + QStringLiteral("."));
    EXPECT_EQ((StaleAlarm{QStringLiteral("Denní"), Reason::LastRunFailed, since}.text()),
              QStringLiteral("Záloha Denní - poslední záloha selhala ") + date);
    EXPECT_EQ((StaleAlarm{QStringLiteral("Denní"), Reason::NeverRan, {}}.text()),
              QStringLiteral("Záloha Denní zatím nikdy neproběhla"));
}

// The remembered days survive a restart; the file is the owner's only.
TEST(StaleAlarm, RememberedDaysRoundTripThroughAPrivateFile)
{
    test::AppEnvironment env;
    const QString path = AlarmDaysFileName();
    EXPECT_EQ(path, env.exeDir() + QStringLiteral("zeltor-alarms.ini"));
    EXPECT_TRUE(loadAlarmDays(path).empty());

    const AlarmDays days{{QStringLiteral("Denní [hlavní]"), QDate(2026, 3, 10)},
                         {QStringLiteral("Týdenní"), QDate(2026, 2, 28)}};
    ASSERT_TRUE(saveAlarmDays(path, days));
    EXPECT_EQ(loadAlarmDays(path), days);
    EXPECT_EQ(QFile::permissions(path),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    env.dir.writeFile(QStringLiteral("zeltor-alarms.ini"),
                      "[A]\r\nLastAlarm=10.3.2026\r\n[B]\r\nLastAlarm=2026-03-09\r\n");
    EXPECT_EQ(loadAlarmDays(path), (AlarmDays{{QStringLiteral("B"), QDate(2026, 3, 9)}}));
}

} // namespace
} // namespace zeltor
