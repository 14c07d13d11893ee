// The stale-backup alarm: once a day per job, an active job whose last backup failed, whose
// last backup is older than the AlarmAfterDays setting, or that has never been backed up is
// reported (the tray's error balloon, a log line and, when mailing is on, a mail). This unit
// decides which jobs to report and remembers the day each job was last reported; the main
// window's logic raises what it returns.
//
// What the job table tells: LastBackupTS is the time of the last run and LastBackupResult its
// outcome (1 success, 2 failure). After a failure the time of the last success is not known, so
// a failed last run alarms by itself. AlarmAfterDays 0 switches the alarm off.
//
// A job that never ran is stale only once it has missed a run: when its first due time (see
// src/core/job_status.h) since the program has known it, and the scheduler's due window after
// it, have passed. The job file does not say when a job was made, so the program remembers when
// it first saw each job that has not run yet (FirstSeen): when it was added or edited, or for a
// job it finds in the job file, the first check that saw it. A job without a ticked weekday is
// never due and so never stale for not having run; a new job due tonight is not reported today.
// Once a job has run, its first sighting is forgotten.
//
// The remembered days and first sightings live in "zeltor-alarms.ini" beside the job file (one
// section per job name, key "LastAlarm" in ISO form "yyyy-MM-dd", key "FirstSeen" as an ISO 8601
// UTC time), written atomically and for the owner only, so that a restart on the same day does
// not report the same job again and a restart does not make an old new job new again.
//
// Main thread only.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <map>
#include <vector>

namespace zeltor {

namespace os {
class Clock;
}
namespace ui {
class MemoryTable;
}

// What the alarm looks at of one job.
struct StaleAlarmJob
{
    QString name;
    bool active = false;
    QDateTime lastBackup; // invalid: never ran
    int lastResult = 0;   // 1 success, 2 failure
    // A job that never ran: its first due time since the program has known it; invalid when it
    // is never due.
    QDateTime firstDue;
};

struct StaleAlarm
{
    enum class Reason
    {
        NeverRan,
        LastRunFailed,
        NoRecentSuccess
    };
    QString job;
    Reason reason = Reason::NeverRan;
    QDateTime since; // the last run's time; invalid when the job never ran

    // "Záloha <job> neproběhla úspěšně od <date>", "Záloha <job> - poslední záloha selhala
    // <date>" or "Záloha <job> zatím nikdy neproběhla" (the date in the locale's form).
    QString text() const;
    // "zeltor db backup - zaloha <job> - CHYBA".
    QString mailSubject() const;
    QStringList mailBody() const;
};

// Per job name: the local calendar day on which it was last reported.
using AlarmDays = std::map<QString, QDate>;
// Per job name of a job that has not run yet: when the program first saw it.
using FirstSeen = std::map<QString, QDateTime>;

// Notes `now` as the first sighting of each job of the table that never ran and has none yet,
// and forgets the sightings of jobs that have run or are gone.
void noteFirstSeen(const ui::MemoryTable& jobs, const QDateTime& now, FirstSeen& firstSeen);

// The jobs of a job table, row by row (the table's current row is not moved), the first due
// time of a job that never ran counted from its first sighting (now when it has none).
std::vector<StaleAlarmJob> staleAlarmJobs(const ui::MemoryTable& jobs, const FirstSeen& firstSeen,
                                          const QDateTime& now);

// The alarms due at clock's now: every active job that is stale (see above) and was not
// reported on today's local date. Each returned job is entered in days with today's date.
// alarmAfterDays <= 0 gives none.
std::vector<StaleAlarm> dueStaleAlarms(const std::vector<StaleAlarmJob>& jobs, int alarmAfterDays,
                                       const os::Clock& clock, AlarmDays& days);

// The file of the remembered days (ConfigDir or the executable's folder).
QString AlarmDaysFileName();
// Reads the remembered days (and the first sightings into *firstSeen, when given); a missing or
// unreadable file, or a date that does not parse, gives no entry.
AlarmDays loadAlarmDays(const QString& path, FirstSeen* firstSeen = nullptr);
// Replaces the file with days and first sightings (0600, through a temporary file). False with
// *error set when it cannot be written; the old file then stays.
bool saveAlarmDays(const QString& path, const AlarmDays& days, QString* error = nullptr,
                   const FirstSeen& firstSeen = {});

} // namespace zeltor
