/*
 * Works out what the status board shows for a job. jobBoardRow copies the row into a profile, then
 * combines the state word, the last success and the next due moment. nextDueJob builds such a row
 * for each job in the table and keeps the earliest. Nothing here changes the table or keeps state
 * between calls.
 */
#include "src/core/job_status.h"

#include "platform/ui/memory_table.h"
#include "src/core/job_table.h"

namespace zeltor {

JobStatus jobStatus(bool active, TBackupState state, int lastResult)
{
    // The order of the tests is the priority: a running job that was switched off meanwhile still
    // shows as running.
    if (state == TBackupState::bsRunning)
        return JobStatus::Running;
    if (!active)
        return JobStatus::Inactive;
    if (lastResult == 2)
        return JobStatus::Failed;
    // A result other than 1 or 2, such as 0 from a row without one, counts as never ran.
    return lastResult == 1 ? JobStatus::Ok : JobStatus::NeverRan;
}

QString jobStatusText(JobStatus status)
{
    switch (status) {
    case JobStatus::Ok:
        return QStringLiteral("OK");
    case JobStatus::Failed:
        return QStringLiteral("Chyba");
    case JobStatus::Running:
        return QStringLiteral("Probíhá");
    case JobStatus::Inactive:
        return QStringLiteral("Neaktivní");
    case JobStatus::NeverRan:
        break;
    }
    return QStringLiteral("Ještě neproběhla");
}

std::optional<QDateTime> nextDue(const TJobProfile& job, const QDateTime& from)
{
    // Today and the seven days after it: a week later for a job whose only weekday is today
    // and whose time has passed.
    for (int day = 0; day <= 7; ++day) {
        const QDate date = from.date().addDays(day);
        if (!job.RunsOn(date.dayOfWeek()))
            continue;
        // For a Monday-only job at 02:00, asked on Monday at 10:00, day 0 gives a moment already
        // past, days 1 to 6 are not ticked, and day 7 gives next Monday at 02:00.
        const QDateTime due(date, job.BackTime);
        if (due >= from)
            return due;
    }
    return std::nullopt;
}

QDateTime lastSuccess(const QDateTime& lastAttempt, int lastResult, const RunRecord* record)
{
    // A failed attempt adds nothing: with result 2 on Tuesday and a record from Monday, the answer
    // is Monday.
    QDateTime success = lastResult == 1 ? lastAttempt : QDateTime();
    if (record && record->LastSuccess.isValid() &&
        (!success.isValid() || record->LastSuccess > success))
        success = record->LastSuccess;
    return success;
}

JobBoardRow jobBoardRow(const ui::MemoryTable& jobs, int row,
                        const std::map<QString, RunRecord>& records, const QDateTime& now)
{
    const TJobProfile job = JobProfileAt(jobs, row);
    const auto value = [&](const QString& field) {
        return jobs.valueAt(row, jobs.fieldIndex(field));
    };
    JobBoardRow r;
    r.name = job.Name;
    const int result = value(job::LastBackupResult).toInt();
    r.status = jobStatus(job.JeAktivni, TBackupState(value(job::State).toInt()), result);
    r.lastAttempt = value(job::LastBackupTS).toDateTime();
    const auto record = records.find(job.Name);
    r.lastSuccess =
        lastSuccess(r.lastAttempt, result, record != records.end() ? &record->second : nullptr);
    if (job.JeAktivni)
        r.nextDue = nextDue(job, now).value_or(QDateTime());
    return r;
}

std::optional<JobBoardRow> nextDueJob(const ui::MemoryTable& jobs, const QDateTime& now)
{
    std::optional<JobBoardRow> first;
    if (!jobs.isActive())
        return first;
    // The records only affect lastSuccess, which plays no part in choosing the row, so an empty
    // map will do.
    const std::map<QString, RunRecord> none;
    for (int row = 0; row < jobs.rowCount(); ++row) {
        JobBoardRow r = jobBoardRow(jobs, row, none, now);
        if (r.nextDue.isValid() && (!first || r.nextDue < first->nextDue))
            first = std::move(r);
    }
    return first;
}

} // namespace zeltor
