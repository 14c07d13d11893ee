// A job's status as the main window's status board shows it: one word for its state, when it
// last succeeded, when it was last tried and when it is due next. Widget-free, so the rules can
// be tested without a window; the job grid and the status bar show what it computes, the
// stale-backup alarm uses the same due rule.
//
// The state word: "Probíhá" while the job's backup runs (its State is bsRunning, whatever else
// holds), otherwise "Neaktivní" for a job that is switched off, "Chyba" when its last run failed
// (LastBackupResult 2), "OK" when it succeeded (1), "Ještě neproběhla" when it never ran.
//
// When a job is due: the scheduler (src/core/scheduler.h) runs a job on a day whose weekday is
// ticked, from its BackTime on that local date (for kDueWindowSecs). The next due moment is the
// first such date and BackTime at or after a given moment, today included; a job without a
// ticked weekday is never due, and the board gives an inactive job no next time at all.
//
// The last success: the job row holds only the last attempt (LastBackupTS, LastBackupResult);
// after a failure, the run records (src/core/run_history.h, LastSuccess) tell the success
// before it. The later of the two counts, so a row whose record was lost (a renamed job) still
// shows its own success.
//
// Values and pure functions, any thread; those that read a job table, in the table's thread
// (the main thread).
#pragma once

#include "src/core/backup_state.h"
#include "src/core/job_profile.h"
#include "src/core/run_history.h"

#include <QDateTime>
#include <QString>
#include <map>
#include <optional>

namespace zeltor {

namespace ui {
class MemoryTable;
}

enum class JobStatus
{
    Ok,
    Failed,
    Running,
    Inactive,
    NeverRan,
};

JobStatus jobStatus(bool active, TBackupState state, int lastResult);
// "OK", "Chyba", "Probíhá", "Neaktivní", "Ještě neproběhla".
QString jobStatusText(JobStatus status);

// The first due moment of the job's weekdays and time at or after `from` (whether the job is
// active is not asked); nothing when no weekday is ticked.
std::optional<QDateTime> nextDue(const TJobProfile& job, const QDateTime& from);

// The end of the job's last successful run: the row's last attempt when it succeeded, or the
// run record's last success, whichever is later; invalid when neither tells one.
QDateTime lastSuccess(const QDateTime& lastAttempt, int lastResult, const RunRecord* record);

// One row of the board.
struct JobBoardRow
{
    QString name;
    JobStatus status = JobStatus::NeverRan;
    QDateTime lastSuccess; // invalid: never (or not known)
    QDateTime lastAttempt; // invalid: never ran
    QDateTime nextDue;     // invalid: inactive, or no weekday ticked
};

// The board row of a job table's row (mmdBackup), with the run records by job name, at `now`.
JobBoardRow jobBoardRow(const ui::MemoryTable& jobs, int row,
                        const std::map<QString, RunRecord>& records, const QDateTime& now);

// The active job due first after `now` (the first in table order on a tie); nothing when no
// active job is ever due.
std::optional<JobBoardRow> nextDueJob(const ui::MemoryTable& jobs, const QDateTime& now);

} // namespace zeltor
