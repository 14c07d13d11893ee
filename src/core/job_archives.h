// A job's archives and the rule that keeps them. A job writes "<Prefix><yymmdd>.ZIP" into its
// target folder on each day it backs up; this unit finds those files again, says which of them a
// retention rule keeps, and removes the others.
//
// Which files are the job's: regular files (not links, not folders) directly in the target
// folder whose name is exactly the prefix (letter case as in the job) + six digits that form a
// valid date (20yy-mm-dd) + ".ZIP" in any letter case. The archive's date comes from its name,
// never from the file's time. Anything else in the folder ("UctoTest…" for the prefix "Ucto",
// the prefix in another case, a bad date, temporary files) is never touched.
//
// The rule (grandfather-father-son): keep the archives of the newest KeepDaily dates that have
// one, the newest archive of each of the newest KeepWeekly ISO weeks that have one and of each of
// the newest KeepMonthly months that have one; an archive kept by any part stays. Days, weeks and
// months without an archive do not use up a count. All three 0: keep everything (the default).
// Two files of one date (".ZIP" and ".zip") are one day: the newer by modification time stands
// for it, the other goes (unless everything is kept).
//
// Pruning never removes the archive a run has just written, and never leaves the job without an
// archive.
//
// Plain functions over the file system; call them from any thread, one pruning per folder at a
// time.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace zeltor {

struct TRetention
{
    int KeepDaily = 0;
    int KeepWeekly = 0;
    int KeepMonthly = 0;

    bool KeepsEverything() const { return KeepDaily <= 0 && KeepWeekly <= 0 && KeepMonthly <= 0; }
    bool operator==(const TRetention&) const = default;
};

// One archive of a job.
struct TJobArchive
{
    QString Path;     // absolute
    QString FileName; // as in the folder
    QDate Date;       // from the name
    qint64 Size = 0;
    QDateTime Modified;
    bool Kept = true; // by the rule (ApplyRetention)
};

// The date of a job's archive named fileName, or an invalid date when the name is not one of the
// job's archives (see above).
QDate JobArchiveDate(const QString& fileName, const QString& prefix);

// The job's archives in folder, newest first (by date; of one date the newer file first). All
// marked kept. A folder that cannot be read gives none.
QList<TJobArchive> JobArchives(const QString& folder, const QString& prefix);

// Marks each archive of the list (as JobArchives gives it) kept or not by the rule. The archive
// named keep (a path; may be empty) is always kept, and so is the newest one.
void ApplyRetention(QList<TJobArchive>& archives, const TRetention& rule,
                    const QString& keep = QString());

// The outcome of a pruning.
struct TPruneResult
{
    QStringList Removed;  // paths removed (or, in a dry run, that would be)
    QStringList Failures; // "<path>: <reason>" of files that could not be removed
};

// Applies the rule to the job's archives in folder: removes what it does not keep (dryRun: only
// lists it). justWritten is the archive the run has just written (never removed).
TPruneResult PruneJobArchives(const QString& folder, const QString& prefix, const TRetention& rule,
                              const QString& justWritten = QString(), bool dryRun = false);

} // namespace zeltor
