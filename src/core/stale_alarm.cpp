#include "src/core/stale_alarm.h"

#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/memory_table.h"
#include "src/core/job_table.h"
#include "src/core/settings.h"

namespace zeltor {

namespace {

const QString kLastAlarmKey = QStringLiteral("LastAlarm");

bool isStale(const StaleAlarmJob& job, int alarmAfterDays, const QDateTime& now,
             StaleAlarm::Reason& reason)
{
    if (!job.lastBackup.isValid()) {
        reason = StaleAlarm::Reason::NeverRan;
        return true;
    }
    if (job.lastResult == 2) {
        reason = StaleAlarm::Reason::LastRunFailed;
        return true;
    }
    reason = StaleAlarm::Reason::NoRecentSuccess;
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

std::vector<StaleAlarmJob> staleAlarmJobs(const ui::MemoryTable& jobs)
{
    std::vector<StaleAlarmJob> out;
    if (!jobs.isActive())
        return out;
    const int name = jobs.fieldIndex(job::Name);
    const int active = jobs.fieldIndex(job::JeAktivni);
    const int ts = jobs.fieldIndex(job::LastBackupTS);
    const int result = jobs.fieldIndex(job::LastBackupResult);
    for (int row = 0; row < jobs.rowCount(); ++row) {
        out.push_back({jobs.valueAt(row, name).toString(), jobs.valueAt(row, active).toBool(),
                       jobs.valueAt(row, ts).toDateTime(), jobs.valueAt(row, result).toInt()});
    }
    return out;
}

std::vector<StaleAlarm> dueStaleAlarms(const std::vector<StaleAlarmJob>& jobs, int alarmAfterDays,
                                       const os::Clock& clock, AlarmDays& days)
{
    std::vector<StaleAlarm> out;
    if (alarmAfterDays <= 0)
        return out;
    const QDateTime now = clock.now();
    const QDate today = now.date();
    for (const StaleAlarmJob& job : jobs) {
        StaleAlarm::Reason reason;
        if (!job.active || !isStale(job, alarmAfterDays, now, reason))
            continue;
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

AlarmDays loadAlarmDays(const QString& path)
{
    AlarmDays days;
    os::IniFile ini;
    if (!ini.load(path))
        return days;
    for (const QString& section : ini.sectionNames()) {
        const QDate day = QDate::fromString(ini.readString(section, kLastAlarmKey), Qt::ISODate);
        if (day.isValid())
            days[section] = day;
    }
    return days;
}

bool saveAlarmDays(const QString& path, const AlarmDays& days, QString* error)
{
    os::IniFile ini;
    for (const auto& [name, day] : days) {
        if (day.isValid())
            ini.writeString(name, kLastAlarmKey, day.toString(Qt::ISODate));
    }
    return ini.save(path, error, os::FileAccess::Private);
}

} // namespace zeltor
