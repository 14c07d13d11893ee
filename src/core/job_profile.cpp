/*
 * Copies one job out of a table row into a TJobProfile, looking each field up by name, so the
 * table's column order does not matter. The row is read by index and the table's current row plays
 * no part.
 */
#include "src/core/job_profile.h"

#include "src/core/job_table.h"

namespace zeltor {

TJobProfile JobProfileAt(const ui::MemoryTable& jobs, int row)
{
    const auto value = [&](const QString& field) {
        return jobs.valueAt(row, jobs.fieldIndex(field));
    };
    TJobProfile p;
    p.Name = value(job::Name).toString();
    p.Server = value(job::Server).toString();
    p.Protocol = value(job::Protocol).toInt();
    p.Port = value(job::Port).toInt();
    p.Database = value(job::Database).toString();
    p.Login = value(job::Login).toString();
    p.BackupDir = value(job::BackupDir).toString();
    p.Prefix = value(job::Prefix).toString();
    // A row without a start time gets midnight, so a profile taken from it can still be given a
    // due moment.
    const QVariant time = value(job::BackTime);
    p.BackTime = time.isValid() ? time.toTime() : QTime(0, 0);
    // The order fixes the meaning of Days: index 0 is Po (Monday) and index 6 is Ne (Sunday), as
    // RunsOn expects.
    const QString* const days[] = {&job::Po, &job::Ut, &job::St, &job::Ct,
                                   &job::Pa, &job::So, &job::Ne};
    for (std::size_t i = 0; i < p.Days.size(); ++i)
        p.Days[i] = value(*days[i]).toBool();
    p.JeAktivni = value(job::JeAktivni).toBool();
    p.Archiv = value(job::Archiv).toBool();
    p.AutoRestore = value(job::AutoRestore).toBool();
    p.TName = value(job::TName).toString();
    p.Retention = {value(job::KeepDaily).toInt(), value(job::KeepWeekly).toInt(),
                   value(job::KeepMonthly).toInt()};
    return p;
}

} // namespace zeltor
