// The run records: what each backup run leaves behind that the job file does not hold (the job
// file keeps only the end time and result of the last run). Per job: when the last run started
// and ended, its result, the archive it wrote and that archive's size, and when the job last
// succeeded. The command line (--status, --metrics) and the metrics file read them.
//
// They live in "zeltor-runs.ini" beside the job file (the same folder rule, see ConfigFilePath).
// One section per job, named by the hexadecimal digits of the job name's UTF-8 bytes, so any
// name (brackets, "=", line breaks, letters of any script) makes a safe section; every value is
// ASCII: times in ISO 8601 UTC, the archive path percent-encoded UTF-8. The file is replaced as
// a whole (temporary file renamed over it), readable by its owner only (0600). Format and keys:
// docs/run-records.md.
//
// Main thread only.
#pragma once

#include <QDateTime>
#include <QString>
#include <map>

namespace zeltor {

struct RunRecord
{
    QDateTime Start;          // start of the last run; invalid: unknown
    QDateTime End;            // end of the last run; invalid: unknown
    int Result = 0;           // 1 ok, 2 failed, 0 never ran
    QString Archive;          // the last archive written (kept through failed runs)
    qint64 ArchiveBytes = -1; // its size in bytes; -1: unknown
    QDateTime LastSuccess;    // end of the last successful run; invalid: never
};

// The full path of the run record file.
QString RunRecordsFileName();

// Every record of the file, by job name. A missing file, or one that cannot be read, gives no
// records; sections and values that make no sense are skipped or read as unknown.
std::map<QString, RunRecord> LoadRunRecords();

// Stores the record of one job, replacing its previous one and keeping the others. False with
// *error set when the file cannot be written (the old one is then unchanged).
bool SaveRunRecord(const QString& job, const RunRecord& record, QString* error = nullptr);

// The record of a finished run: start, end and result, the archive and its size on success (a
// failed run, and a successful one that wrote no archive (`archive` empty), keep those of the
// previous record), and the last success carried over or set to `end`. `previous` is the job's
// record before the run (a default one when it had none).
RunRecord RecordOfRun(const RunRecord& previous, const QDateTime& start, const QDateTime& end,
                      bool succeeded, const QString& archive);

} // namespace zeltor
