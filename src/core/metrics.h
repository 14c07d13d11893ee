// What scripts and monitoring see of the jobs: an overview of each job of the job file joined
// with its run record (see run_history.h), the moment it is next due, and the metrics file in
// the Prometheus text exposition format (for a node exporter's textfile collector):
//
//   zeltor_backup_last_success_timestamp_seconds{job="..."}  Unix time of the last success, 0:
//   never zeltor_backup_last_duration_seconds{job="..."}           duration of the last run, 0:
//   unknown zeltor_backup_last_archive_bytes{job="..."}              size of the last archive, 0:
//   unknown zeltor_backup_last_result{job="..."}                     1 ok, 2 failed, 0 never ran
//   zeltor_backup_job_active{job="..."}                      1 active, 0 inactive
//
// The file is replaced as a whole (a temporary file in the same folder renamed over it), so a
// collector never reads half of it. Setting MetricsFile names it; every backup run rewrites it.
//
// Main thread only.
#pragma once

#include "src/core/job_profile.h"
#include "src/core/run_history.h"

#include <QDateTime>
#include <QString>
#include <QTime>
#include <array>
#include <optional>
#include <vector>

namespace zeltor {

struct JobOverview
{
    QString Name;
    bool Active = false;
    QTime BackTime{0, 0};
    std::array<bool, 7> Days{}; // Monday .. Sunday
    QDateTime LastBackup;       // the job file's LastBackupTS; invalid: never
    int LastBackupResult = 0;   // the job file's LastBackupResult
    RunRecord Record;           // default when the job has none
    TJobProfile Profile;        // the job's row as a value (target folder, prefix, retention)
    int ArchiveCount = 0;       // the job's archives in its target folder (job_archives.h)
    qint64 ArchiveTotalBytes = 0;

    // The last run's end and result: the run record's, else the job file's.
    QDateTime LastRun() const;
    int LastResult() const; // 1 ok, 2 failed, 0 never ran
    // The last success: the record's, else the job file's last backup when it succeeded.
    QDateTime LastSuccess() const;
};

// Every job of the job file, in its order, loaded as the program loads it, with its run record.
// False with *error set when the job file exists but cannot be read. Never writes anything.
bool LoadJobOverviews(std::vector<JobOverview>& jobs, QString* error = nullptr);

// The first moment at or after `now` when the job is due: its BackTime on a day whose flag is
// set. None for an inactive job or one without days.
std::optional<QDateTime> NextDueTime(const JobOverview& job, const QDateTime& now);
// The same from the process's clock.
std::optional<QDateTime> NextDueTime(const JobOverview& job);

// The metrics of the jobs in the text exposition format.
QByteArray MetricsText(const std::vector<JobOverview>& jobs);

// Loads the overviews and writes their metrics to `path` atomically. False with *error set when
// the job file cannot be read or the file cannot be written (an old file is then unchanged).
bool WriteMetricsFile(const QString& path, QString* error = nullptr);

} // namespace zeltor
