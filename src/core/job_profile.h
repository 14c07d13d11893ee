// A job as a value: what a run, the scheduler or a command needs to know of one job, copied out
// of a row of the job table. Runs and the scheduler take a TJobProfile instead of reading "the
// current row" of a table, so that a row moved in the grid, a job edited or deleted meanwhile
// never makes them act on another job; they find the job's row again by its name only to record
// a result.
//
// A plain value; copy it freely between threads.
#pragma once

#include "src/core/job_archives.h"

#include <QString>
#include <QTime>
#include <array>

namespace zeltor {

namespace ui {
class MemoryTable;
}

struct TJobProfile
{
    QString Name;
    QString Server;
    int Protocol = 0; // as stored: the TnxProtocolType ordinal (0 TCP/IP, 1 named pipe, 2 COM)
    int Port = 16000;
    QString Database;
    QString Login; // the stored login as the job file holds it (sealed, hexadecimal)
    QString BackupDir;
    QString Prefix;
    QTime BackTime;
    // The weekdays it runs on, Monday first (QDate::dayOfWeek() - 1).
    std::array<bool, 7> Days{};
    bool JeAktivni = false;
    bool Archiv = false;
    bool AutoRestore = false;
    QString TName;        // its event in the scheduler's timer list
    TRetention Retention; // which of its archives it keeps

    // Whether it runs on the day of the week dayOfWeek (1 Monday .. 7 Sunday).
    bool RunsOn(int dayOfWeek) const
    {
        return dayOfWeek >= 1 && dayOfWeek <= 7 && Days[std::size_t(dayOfWeek - 1)];
    }
};

// The job in one row of a job table (mmdBackup or mmdBackupCopy); the row must exist.
TJobProfile JobProfileAt(const ui::MemoryTable& jobs, int row);

} // namespace zeltor
