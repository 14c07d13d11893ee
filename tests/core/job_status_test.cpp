/*
 * Checks how a job's row turns into a status word and a next due time, how its last success is
 * found, and which of several jobs is due first. The tests build job tables in memory, so no job
 * file or timer takes part, and hand the current moment in, so the results do not depend on the
 * clock. The dates hang on one fixed Saturday, which makes both midnight and the end of the week
 * easy to cross.
 */
#include "platform/ui/memory_table.h"
#include "src/core/job_status.h"
#include "src/core/job_table.h"

#include <gtest/gtest.h>

namespace zeltor {
namespace {

// A Saturday: the week ends tomorrow.
const QDate kSaturday(2026, 12, 19);

// The defaults describe an active, idle job that has no result yet, so a case spells out only what
// matters to it.
struct Job
{
    QTime time;
    QString days; // "1" for each ticked weekday, Monday first
    bool active = true;
    TBackupState state = TBackupState::bsActive;
    int lastResult = 0;
};

// A job table holding one job.
void fill(ui::MemoryTable& t, const Job& j)
{
    t.setFields(jobFields());
    t.open();
    t.append();
    t.setValue(job::Name, QStringLiteral("J"));
    t.setValue(job::BackTime, j.time);
    const QString* const days[] = {&job::Po, &job::Ut, &job::St, &job::Ct,
                                   &job::Pa, &job::So, &job::Ne};
    // A string shorter than seven characters leaves the remaining days unticked, so "" ticks none.
    // "0000010" ticks the sixth day, Saturday, which is the day of kSaturday.
    for (int i = 0; i < 7; ++i)
        t.setValue(*days[i], i < j.days.size() && j.days[i] == u'1');
    t.setValue(job::JeAktivni, j.active);
    t.setValue(job::State, int(j.state));
    t.setValue(job::LastBackupResult, j.lastResult);
    // A result comes with a time, here Friday 22:00. A job with result 0 gets no timestamp and
    // must read as one that has not run yet.
    if (j.lastResult != 0)
        t.setValue(job::LastBackupTS, QDateTime(kSaturday.addDays(-1), QTime(22, 0)));
    // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
    ASSERT_TRUE(t.post());
}

// The word and the next due time of one job at one moment.
TEST(JobStatus, WordAndNextDueFollowTheSchedulersRule)
{
    const QDateTime saturdayEvening(kSaturday, QTime(21, 0));
    // A due time equal to the present moment still counts: at 21:00:00 a job set for 21:00 is due
    // now, while five seconds later the same Saturday job is due in seven days. The state decides
    // the word before the last result does, so a running job whose last run failed shows
    // "Probíhá", not "Chyba".
    const struct
    {
        const char* what;
        Job job;
        QDateTime now;
        const char* word;
        QDateTime next; // invalid: none
    } cases[] = {
        {"later today",
         {QTime(22, 30), "0000010", true, TBackupState::bsActive, 1},
         saturdayEvening,
         "OK",
         QDateTime(kSaturday, QTime(22, 30))},
        {"exactly now",
         {QTime(21, 0), "0000010", true, TBackupState::bsActive, 2},
         saturdayEvening,
         "Chyba",
         saturdayEvening},
        {"time already passed today: the next ticked day",
         {QTime(20, 0), "0000011"},
         saturdayEvening,
         "Ještě neproběhla",
         QDateTime(kSaturday.addDays(1), QTime(20, 0))},
        {"only today ticked, time passed: a week later",
         {QTime(20, 0), "0000010"},
         saturdayEvening,
         "Ještě neproběhla",
         QDateTime(kSaturday.addDays(7), QTime(20, 0))},
        {"across midnight",
         {QTime(0, 0, 10), "1111111"},
         QDateTime(kSaturday, QTime(23, 59, 50)),
         "Ještě neproběhla",
         QDateTime(kSaturday.addDays(1), QTime(0, 0, 10))},
        {"across the week end",
         {QTime(6, 0), "1000000", true, TBackupState::bsActive, 1},
         saturdayEvening,
         "OK",
         QDateTime(kSaturday.addDays(2), QTime(6, 0))},
        {"no weekday ticked",
         {QTime(6, 0), "0000000", true, TBackupState::bsActive, 1},
         saturdayEvening,
         "OK",
         QDateTime()},
        {"inactive: no next time",
         {QTime(22, 0), "1111111", false, TBackupState::bsNonActive, 2},
         saturdayEvening,
         "Neaktivní",
         QDateTime()},
        {"running, even when its last run failed",
         {QTime(21, 0), "0000010", true, TBackupState::bsRunning, 2},
         saturdayEvening.addSecs(5),
         "Probíhá",
         QDateTime(kSaturday.addDays(7), QTime(21, 0))},
        {"a manual run of an inactive job",
         {QTime(21, 0), "", false, TBackupState::bsRunning, 1},
         saturdayEvening,
         "Probíhá",
         QDateTime()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ui::MemoryTable t;
        fill(t, c.job);
        const JobBoardRow r = jobBoardRow(t, 0, {}, c.now);
        EXPECT_EQ(r.name, QStringLiteral("J"));
        EXPECT_EQ(jobStatusText(r.status), QString::fromUtf8(c.word));
        EXPECT_EQ(r.nextDue, c.next);
        // With a single job in the table both functions must agree. An empty optional stands for
        // "never due" and is turned into an invalid QDateTime, the value such cases expect.
        const auto next = nextDueJob(t, c.now);
        EXPECT_EQ(next ? next->nextDue : QDateTime(), c.next);
    }
}

// The last success: the row's attempt when it succeeded, otherwise the run record's; the later
// one when both tell one.
TEST(JobStatus, TheLastSuccessComesFromTheRowOrTheRunRecord)
{
    const QDateTime older(kSaturday, QTime(1, 0));
    const QDateTime newer(kSaturday, QTime(2, 0));
    RunRecord record;
    record.LastSuccess = older;
    // Result 1 is a success, so the row's own time counts; with result 2 that time belongs to a
    // failed attempt and only the record can tell the last success.
    EXPECT_EQ(lastSuccess(newer, 1, &record), newer);
    EXPECT_EQ(lastSuccess(newer, 2, &record), older) << "failed after an earlier success";
    EXPECT_EQ(lastSuccess(newer, 2, nullptr), QDateTime()) << "no record: not known";
    EXPECT_EQ(lastSuccess(older, 1, nullptr), older);
    record.LastSuccess = newer;
    EXPECT_EQ(lastSuccess(older, 1, &record), newer);
    EXPECT_EQ(lastSuccess(QDateTime(), 0, nullptr), QDateTime()) << "never ran";
}

// Among several jobs the active one due first counts; jobs never due or switched off do not.
TEST(JobStatus, TheNextDueJobIsTheActiveOneDueFirst)
{
    ui::MemoryTable t;
    t.setFields(jobFields());
    t.open();
    const auto add = [&](const QString& name, QTime time, bool active, const QString& day) {
        t.append();
        t.setValue(job::Name, name);
        t.setValue(job::BackTime, time);
        t.setValue(job::JeAktivni, active);
        t.setValue(day, true);
        ASSERT_TRUE(t.post());
    };
    // Seen from Saturday 21:00, the three times are Monday 06:00, the same evening 21:30 and
    // Sunday 23:00. The earliest belongs to the job that is switched off, and the first row is the
    // latest of all, so neither row order nor time alone gives the right answer.
    add(QStringLiteral("Pondělí"), QTime(6, 0), true, job::Po);
    add(QStringLiteral("Vypnutá"), QTime(21, 30), false, job::So);
    add(QStringLiteral("Neděle"), QTime(23, 0), true, job::Ne);
    const auto next = nextDueJob(t, QDateTime(kSaturday, QTime(21, 0)));
    // The optional is dereferenced below, so the test has to stop here when it is empty.
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->name, QStringLiteral("Neděle"));
    EXPECT_EQ(next->nextDue, QDateTime(kSaturday.addDays(1), QTime(23, 0)));
}

} // namespace
} // namespace zeltor
