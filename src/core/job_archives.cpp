/*
 * Finds a job's archives by name, marks those a retention rule keeps and deletes the rest.
 * JobArchives builds the list from the names JobArchiveDate accepts and sorts it newest first.
 * ApplyRetention relies on that order and only sets the Kept marks, and PruneJobArchives then acts
 * on them.
 */
#include "src/core/job_archives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <utility>

namespace zeltor {

// For the prefix "Ucto", "Ucto240229.zip" has 4 + 10 characters and gives 2024-02-29, while
// "Ucto230229.zip" gives an invalid date. A null prefix matches nothing, but an empty one that is
// not null matches bare names such as "240229.ZIP".
QDate JobArchiveDate(const QString& fileName, const QString& prefix)
{
    // prefix + yymmdd + ".ZIP" in any case; the prefix exactly as in the job.
    if (prefix.isNull() || fileName.size() != prefix.size() + 10 || !fileName.startsWith(prefix) ||
        fileName.right(4).compare(QLatin1String(".ZIP"), Qt::CaseInsensitive) != 0)
        return {};
    const QStringView digits = QStringView(fileName).mid(prefix.size(), 6);
    // toInt would also take a sign, as in "+1", so each character must be an ASCII digit.
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return {};
    return QDate(2000 + digits.mid(0, 2).toInt(), digits.mid(2, 2).toInt(),
                 digits.mid(4, 2).toInt());
}

QList<TJobArchive> JobArchives(const QString& folder, const QString& prefix)
{
    QList<TJobArchive> archives;
    // QDir takes an empty path as the current directory, whose files must not pass for the job's.
    if (folder.isEmpty())
        return archives;
    const QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        const QDate date = JobArchiveDate(entry.fileName(), prefix);
        if (!date.isValid() || entry.isSymLink() || !entry.isFile())
            continue;
        archives.append({entry.absoluteFilePath(), entry.fileName(), date, entry.size(),
                         entry.lastModified(), true});
    }
    // The name decides last, so the order does not depend on how the folder lists its files.
    std::sort(archives.begin(), archives.end(), [](const TJobArchive& a, const TJobArchive& b) {
        if (a.Date != b.Date)
            return a.Date > b.Date;
        if (a.Modified != b.Modified)
            return a.Modified > b.Modified;
        return a.FileName < b.FileName;
    });
    return archives;
}

void ApplyRetention(QList<TJobArchive>& archives, const TRetention& rule, const QString& keep)
{
    for (TJobArchive& a : archives)
        a.Kept = rule.KeepsEverything();
    if (rule.KeepsEverything() || archives.isEmpty())
        return;
    // The list is newest first, so the first archive of a date, week or month met is its newest.
    // Each part keeps the newest archive of its newest periods that have one.
    const auto keepNewestOf = [&](int count, auto periodOf) {
        // A period already met is skipped before the count is tested. With count 2 and archives of
        // the 5th, 5th, 4th and 3rd, the first of the 5th and the one of the 4th are marked, and
        // the 3rd ends the loop. A count of 0 or less ends it at the first archive.
        QSet<qint64> periods;
        for (TJobArchive& a : archives) {
            const qint64 period = periodOf(a.Date);
            if (periods.contains(period))
                continue;
            if (periods.size() >= count)
                break;
            periods.insert(period);
            a.Kept = true;
        }
    };
    keepNewestOf(rule.KeepDaily, [](const QDate& d) { return d.toJulianDay(); });
    keepNewestOf(rule.KeepWeekly, [](const QDate& d) {
        // The year must be the ISO week's own: 2024-12-30 lies in week 1 of 2025 and gives 202501,
        // the same as 2025-01-01.
        int year = 0;
        const int week = d.weekNumber(&year);
        return qint64(year) * 100 + week;
    });
    keepNewestOf(rule.KeepMonthly,
                 [](const QDate& d) { return qint64(d.year()) * 100 + d.month(); });
    // Never the archive just written, never none at all.
    archives.first().Kept = true;
    if (!keep.isEmpty()) {
        // Path is absolute, so keep is made absolute before the texts are compared.
        const QString kept = QFileInfo(keep).absoluteFilePath();
        for (TJobArchive& a : archives)
            if (a.Path == kept)
                a.Kept = true;
    }
}

TPruneResult PruneJobArchives(const QString& folder, const QString& prefix, const TRetention& rule,
                              const QString& justWritten, bool dryRun)
{
    TPruneResult result;
    if (rule.KeepsEverything())
        return result;
    QList<TJobArchive> archives = JobArchives(folder, prefix);
    ApplyRetention(archives, rule, justWritten);
    for (const TJobArchive& a : std::as_const(archives)) {
        if (a.Kept)
            continue;
        if (dryRun) {
            result.Removed << a.Path;
            continue;
        }
        // A file that cannot be removed is reported and the loop goes on with the others.
        QFile file(a.Path);
        if (file.remove())
            result.Removed << a.Path;
        else
            result.Failures << a.Path + QStringLiteral(": ") + file.errorString();
    }
    return result;
}

} // namespace zeltor
