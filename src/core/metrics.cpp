/*
 * Joins the job file's rows with the run records, works out when a job is next due and renders
 * everything as Prometheus gauges. LoadJobOverviews parses the file through its own JobTable and
 * timer list, so the running scheduler's events stay untouched. WriteMetricsFile passes the
 * resulting vector to MetricsText, which takes result and last success from the JobOverview
 * methods, where the run record wins over the job file. No state survives a call; the files are
 * read afresh.
 */
#include "src/core/metrics.h"

#include "platform/os/atomic_file.h"
#include "platform/os/clock.h"
#include "platform/os/error.h"
#include "platform/ui/timer_list.h"
#include "src/core/job_table.h"

#include <algorithm>
#include <exception>
#include <functional>

namespace zeltor {

namespace {

// A label value with backslash, double quote and line feed escaped.
QByteArray labelValue(const QString& text)
{
    // Byte-wise work on UTF-8 is enough: bytes of multi-byte characters are 0x80 or above and
    // cannot match the three escaped ones.
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray seconds(const QDateTime& time)
{
    return time.isValid() ? QByteArray::number(time.toSecsSinceEpoch()) : QByteArray("0");
}

} // namespace

QDateTime JobOverview::LastRun() const
{
    return Record.End.isValid() ? Record.End : LastBackup;
}

int JobOverview::LastResult() const
{
    if (Record.Result != 0)
        return Record.Result;
    return LastBackupResult == 1 || LastBackupResult == 2 ? LastBackupResult : 0;
}

QDateTime JobOverview::LastSuccess() const
{
    if (Record.LastSuccess.isValid())
        return Record.LastSuccess;
    // The job file counts only while the record has no result: a record with Result 2 and no
    // LastSuccess gives an invalid time, even if LastBackupResult is 1.
    return Record.Result == 0 && LastBackupResult == 1 ? LastBackup : QDateTime();
}

bool LoadJobOverviews(std::vector<JobOverview>& jobs, QString* error)
{
    jobs.clear();
    // Declared before the table, which keeps a reference to it and so must be destroyed first.
    ui::TimerList timers;
    JobTable table(timers);
    try {
        table.LoadJobs();
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
    // LoadJobs switched the list on; these events exist only as a by-product of loading and must
    // not fire.
    timers.setActive(false);
    const auto records = LoadRunRecords();
    ui::MemoryTable& t = table.mmdBackup;
    const QString dayFields[] = {job::Po, job::Ut, job::St, job::Ct, job::Pa, job::So, job::Ne};
    for (t.first(); !t.eof(); t.next()) {
        JobOverview j;
        j.Name = t.text(job::Name);
        j.Active = t.boolean(job::JeAktivni);
        j.BackTime = t.time(job::BackTime);
        // Index 0 is Monday, as NextDueTime expects when it subtracts 1 from Qt's dayOfWeek().
        for (int d = 0; d < 7; ++d)
            j.Days[d] = t.boolean(dayFields[d]);
        j.LastBackup = t.dateTime(job::LastBackupTS);
        j.LastBackupResult = t.integer(job::LastBackupResult);
        if (const auto r = records.find(j.Name); r != records.end())
            j.Record = r->second;
        j.Profile = JobProfileAt(t, t.currentRow());
        // Jobs that share folder and prefix each count the same archives.
        for (const TJobArchive& a : JobArchives(j.Profile.BackupDir, j.Profile.Prefix)) {
            ++j.ArchiveCount;
            j.ArchiveTotalBytes += a.Size;
        }
        jobs.push_back(j);
    }
    return true;
}

std::optional<QDateTime> NextDueTime(const JobOverview& job, const QDateTime& now)
{
    if (!job.Active)
        return std::nullopt;
    // Eight days, so that today's weekday is tried again a week later. A job for Mondays at 08:00,
    // asked on Monday at 09:00, fails at d = 0, skips d = 1 to 6 and returns next Monday at d = 7.
    for (int d = 0; d <= 7; ++d) {
        const QDate date = now.date().addDays(d);
        if (!job.Days[date.dayOfWeek() - 1])
            continue;
        const QDateTime due(date, job.BackTime.isValid() ? job.BackTime : QTime(0, 0));
        if (due >= now)
            return due;
    }
    return std::nullopt;
}

std::optional<QDateTime> NextDueTime(const JobOverview& job)
{
    return NextDueTime(job, os::clock().now());
}

QByteArray MetricsText(const std::vector<JobOverview>& jobs)
{
    struct Metric
    {
        const char* name;
        const char* help;
        std::function<QByteArray(const JobOverview&)> value;
    };
    const Metric metrics[] = {
        {"zeltor_backup_last_success_timestamp_seconds",
         "Unix time of the end of the job's last successful backup (0: never).",
         [](const JobOverview& j) { return seconds(j.LastSuccess()); }},
        {"zeltor_backup_last_duration_seconds",
         "Duration of the job's last backup run in seconds (0: unknown).",
         [](const JobOverview& j) {
             const RunRecord& r = j.Record;
             if (!r.Start.isValid() || !r.End.isValid())
                 return QByteArray("0");
             // A clock set back during the run would give a negative duration, hence the floor of
             // 0. 1500 ms becomes "1.500".
             return QByteArray::number(std::max<qint64>(0, r.Start.msecsTo(r.End)) / 1000.0, 'f',
                                       3);
         }},
        {"zeltor_backup_last_archive_bytes",
         "Size of the job's last archive in bytes (0: unknown).",
         [](const JobOverview& j) {
             return QByteArray::number(std::max<qint64>(0, j.Record.ArchiveBytes));
         }},
        {"zeltor_backup_last_result",
         "Result of the job's last backup: 1 ok, 2 failed, 0 never ran.",
         [](const JobOverview& j) { return QByteArray::number(j.LastResult()); }},
        {"zeltor_backup_job_active", "Whether the job is active (scheduled): 1 yes, 0 no.",
         [](const JobOverview& j) { return QByteArray(j.Active ? "1" : "0"); }},
        {"zeltor_backup_archives", "Number of the job's archives in its target folder.",
         [](const JobOverview& j) { return QByteArray::number(j.ArchiveCount); }},
        {"zeltor_backup_archives_bytes", "Total size of the job's archives in bytes.",
         [](const JobOverview& j) { return QByteArray::number(j.ArchiveTotalBytes); }},
    };
    QByteArray out;
    // Metrics form the outer loop because the format wants all samples of one metric together
    // under its HELP and TYPE lines. Without jobs only these headings are written.
    for (const Metric& m : metrics) {
        out += QByteArray("# HELP ") + m.name + ' ' + m.help + '\n';
        out += QByteArray("# TYPE ") + m.name + " gauge\n";
        for (const JobOverview& j : jobs)
            out += QByteArray(m.name) + "{job=\"" + labelValue(j.Name) + "\"} " + m.value(j) + '\n';
    }
    return out;
}

bool WriteMetricsFile(const QString& path, QString* error)
{
    std::vector<JobOverview> jobs;
    // Returns before path is touched, so the previous metrics stay. A missing job file is no
    // failure here: it loads as an empty list.
    if (!LoadJobOverviews(jobs, error))
        return false;
    return os::writeFileAtomically(path, MetricsText(jobs), os::FileAccess::Default, error);
}

} // namespace zeltor
