/*
 * Decides which backup jobs deserve an alarm and persists what that decision depends on. The job
 * table is flattened into StaleAlarmJob records, which are then tested against the clock. Two maps
 * keyed by job name shape the outcome: the day of the last report limits repeats, and the first
 * sighting dates jobs without a run. noteFirstSeen has to run before staleAlarmJobs, or a new
 * job's due time is reckoned from now. No state is kept here; the caller owns both maps and passes
 * them to the load and save functions.
 */
#include "src/core/stale_alarm.h"

#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/memory_table.h"
#include "src/core/job_status.h"
#include "src/core/job_table.h"
#include "src/core/scheduler.h"
#include "src/core/settings.h"

namespace zeltor {

namespace {

const QString kLastAlarmKey = QStringLiteral("LastAlarm");
const QString kFirstSeenKey = QStringLiteral("FirstSeen");

// The order of the tests sets their precedence. The reason is written even when the result is
// false, so it means something only after true.
bool isStale(const StaleAlarmJob& job, int alarmAfterDays, const QDateTime& now,
             StaleAlarm::Reason& reason)
{
    if (!job.lastBackup.isValid()) {
        // Stale once it has missed its first run.
        reason = StaleAlarm::Reason::NeverRan;
        // An invalid first due time means never due. Qt orders invalid date-times before valid
        // ones, so without the validity test such a job would count as stale.
        return job.firstDue.isValid() && job.firstDue.addSecs(Scheduler::kDueWindowSecs) < now;
    }
    if (job.lastResult == 2) {
        reason = StaleAlarm::Reason::LastRunFailed;
        return true;
    }
    reason = StaleAlarm::Reason::NoRecentSuccess;
    // With 3 days, a backup from 1 March 20:00 turns stale just after 4 March 20:00, not at that
    // instant.
    return job.lastBackup.addDays(alarmAfterDays) < now;
}

} // namespace

QString StaleAlarm::text() const
{
    const QString head = QStringLiteral("Záloha ") + job;
    switch (reason) {
    case Reason::NeverRan:
        return head + QStringLiteral(" zatím nikdy neproběhla");
    case Reason::LastRunFailed:
        return head + QStringLiteral(" - poslední záloha selhala ") + os::formatDateTime(since);
    case Reason::NoRecentSuccess:
        break;
    }
    return head + QStringLiteral(" neproběhla úspěšně od ") + os::formatDateTime(since);
}

QString StaleAlarm::mailSubject() const
{
    return QStringLiteral("zeltor db backup - zaloha ") + job + QStringLiteral(" - CHYBA");
}

QStringList StaleAlarm::mailBody() const
{
    return {text() + QLatin1Char('.'), QString(),
            QStringLiteral("Podrobné informace najdete v log. souboru.")};
}

void noteFirstSeen(const ui::MemoryTable& jobs, const QDateTime& now, FirstSeen& firstSeen)
{
    // Returning before the map is replaced keeps the known sightings while the table is closed.
    if (!jobs.isActive())
        return;
    FirstSeen seen;
    const int name = jobs.fieldIndex(job::Name);
    const int ts = jobs.fieldIndex(job::LastBackupTS);
    for (int row = 0; row < jobs.rowCount(); ++row) {
        if (jobs.valueAt(row, ts).toDateTime().isValid())
            continue;
        const QString job = jobs.valueAt(row, name).toString();
        const auto known = firstSeen.find(job);
        // A job first seen on Monday keeps Monday's time at Wednesday's check; otherwise its due
        // time would keep moving ahead.
        seen[job] = known != firstSeen.end() ? known->second : now;
    }
    firstSeen = std::move(seen);
}

std::vector<StaleAlarmJob> staleAlarmJobs(const ui::MemoryTable& jobs, const FirstSeen& firstSeen,
                                          const QDateTime& now)
{
    std::vector<StaleAlarmJob> out;
    if (!jobs.isActive())
        return out;
    const int result = jobs.fieldIndex(job::LastBackupResult);
    const int ts = jobs.fieldIndex(job::LastBackupTS);
    for (int row = 0; row < jobs.rowCount(); ++row) {
        const TJobProfile profile = JobProfileAt(jobs, row);
        // The values follow the member order of StaleAlarmJob. Inactive jobs are listed too;
        // dueStaleAlarms skips them.
        StaleAlarmJob j{profile.Name,
                        profile.JeAktivni,
                        jobs.valueAt(row, ts).toDateTime(),
                        jobs.valueAt(row, result).toInt(),
                        {}};
        if (!j.lastBackup.isValid()) {
            const auto seen = firstSeen.find(j.name);
            j.firstDue = nextDue(profile, seen != firstSeen.end() ? seen->second : now)
                             .value_or(QDateTime());
        }
        out.push_back(j);
    }
    return out;
}

std::vector<StaleAlarm> dueStaleAlarms(const std::vector<StaleAlarmJob>& jobs, int alarmAfterDays,
                                       const os::Clock& clock, AlarmDays& days)
{
    std::vector<StaleAlarm> out;
    if (alarmAfterDays <= 0)
        return out;
    // Read once, so all jobs are judged at the same instant and today's date matches it even
    // around midnight.
    const QDateTime now = clock.now();
    const QDate today = now.date();
    for (const StaleAlarmJob& job : jobs) {
        StaleAlarm::Reason reason;
        if (!job.active || !isStale(job, alarmAfterDays, now, reason))
            continue;
        // A name not yet in the map gets an invalid date here, which never equals today, so its
        // first alarm passes.
        QDate& last = days[job.name];
        if (last == today)
            continue;
        last = today;
        out.push_back({job.name, reason, job.lastBackup});
    }
    return out;
}

QString AlarmDaysFileName()
{
    return ConfigFilePath(QStringLiteral("zeltor-alarms.ini"));
}

AlarmDays loadAlarmDays(const QString& path, FirstSeen* firstSeen)
{
    AlarmDays days;
    os::IniFile ini;
    if (!ini.load(path))
        return days;
    for (const QString& section : ini.sectionNames()) {
        const QDate day = QDate::fromString(ini.readString(section, kLastAlarmKey), Qt::ISODate);
        if (day.isValid())
            days[section] = day;
        const QDateTime seen =
            QDateTime::fromString(ini.readString(section, kFirstSeenKey), Qt::ISODateWithMs);
        // Sightings are merged into the caller's map; entries under other names stay.
        if (firstSeen && seen.isValid())
            (*firstSeen)[section] = seen.toLocalTime();
    }
    return days;
}

bool saveAlarmDays(const QString& path, const AlarmDays& days, QString* error,
                   const FirstSeen& firstSeen)
{
    // Starts empty instead of loading the old file, so jobs absent from both maps lose their
    // section.
    os::IniFile ini;
    for (const auto& [name, day] : days) {
        if (day.isValid())
            ini.writeString(name, kLastAlarmKey, day.toString(Qt::ISODate));
    }
    for (const auto& [name, seen] : firstSeen) {
        if (seen.isValid())
            ini.writeString(name, kFirstSeenKey, seen.toUTC().toString(Qt::ISODateWithMs));
    }
    return ini.save(path, error, os::FileAccess::Private);
}

} // namespace zeltor
