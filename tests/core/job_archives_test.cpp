// A job's archives and the retention rule over a synthetic year of names: daily archives for 400
// days up to Friday 18 December 2026, without 16 December and without the ISO week 50 (7–13
// December); 17 December twice (".ZIP" and an older ".zip"); and files that are not the job's: a
// longer prefix, the prefix in another case, a date that does not exist, a folder named like an
// archive, a link.
#include "src/core/job_archives.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

const QDate kToday(2026, 12, 18);

QString nameOf(const QDate& d, const QString& extension = QStringLiteral(".ZIP"))
{
    return QStringLiteral("Ucto") + d.toString(QStringLiteral("yyMMdd")) + extension;
}

class JobArchivesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < 400; ++i) {
            const QDate d = kToday.addDays(-i);
            if (d == QDate(2026, 12, 16) || (d >= QDate(2026, 12, 7) && d <= QDate(2026, 12, 13)))
                continue;
            write(nameOf(d), QDateTime(d, QTime(22, 0)));
        }
        write(nameOf(QDate(2026, 12, 17), QStringLiteral(".zip")),
              QDateTime(QDate(2026, 12, 17), QTime(21, 0)));
        for (const char* other : {"UctoTest261218.ZIP", "ucto261215.ZIP", "Ucto261332.ZIP",
                                  "Ucto261218.ZIP.tmp", "poznamky.txt"})
            write(QString::fromLatin1(other), QDateTime(kToday, QTime(23, 0)));
        dir.makeDir(nameOf(QDate(2026, 12, 16)));
        QFile::link(dir.filePath(QStringLiteral("poznamky.txt")),
                    dir.filePath(nameOf(QDate(2026, 12, 12))));
    }

    void write(const QString& name, const QDateTime& modified)
    {
        QFile f(dir.writeFile(name, name.toUtf8()));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(modified, QFileDevice::FileModificationTime);
    }

    QStringList namesIn() const
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    }

    test::TempDir dir;
};

TEST_F(JobArchivesTest, OnlyTheJobsOwnFilesAreItsArchivesNewestFirst)
{
    const QList<TJobArchive> archives = JobArchives(dir.path(), QStringLiteral("Ucto"));
    ASSERT_EQ(archives.size(), 400 - 8 + 1);
    EXPECT_EQ(archives[0].FileName, QStringLiteral("Ucto261218.ZIP"));
    // One date twice: the newer file first.
    EXPECT_EQ(archives[1].FileName, QStringLiteral("Ucto261217.ZIP"));
    EXPECT_EQ(archives[2].FileName, QStringLiteral("Ucto261217.zip"));
    EXPECT_EQ(archives[3].Date, QDate(2026, 12, 15));
    EXPECT_EQ(archives.last().Date, kToday.addDays(-399));
    for (const TJobArchive& a : archives)
        EXPECT_FALSE(a.FileName.startsWith(QStringLiteral("UctoTest")) || a.Date.month() == 13);
    EXPECT_FALSE(
        JobArchiveDate(QStringLiteral("Ucto261332.ZIP"), QStringLiteral("Ucto")).isValid());
    EXPECT_FALSE(
        JobArchiveDate(QStringLiteral("ucto261215.ZIP"), QStringLiteral("Ucto")).isValid());
    EXPECT_EQ(JobArchiveDate(QStringLiteral("Ucto261215.Zip"), QStringLiteral("Ucto")),
              QDate(2026, 12, 15));
}

TEST_F(JobArchivesTest, TheRuleKeepsWhatEachPartSaysAndPruningRemovesOnlyTheRest)
{
    const auto d = [](int m, int day) {
        return QDate(m > 12 ? 2025 : 2026, m > 12 ? m - 12 : m, day);
    };
    struct Case
    {
        const char* what;
        TRetention rule;
        QList<QDate> kept; // newest first; empty: count only
        int keptCount;
    };
    const Case cases[] = {
        {"three days: gaps do not count", {3, 0, 0}, {d(12, 18), d(12, 17), d(12, 15)}, 3},
        {"two weeks: week 50 has none", {0, 2, 0}, {d(12, 18), d(12, 6)}, 2},
        {"two months", {0, 0, 2}, {d(12, 18), d(11, 30)}, 2},
        {"all three together",
         {3, 2, 2},
         {d(12, 18), d(12, 17), d(12, 15), d(12, 6), d(11, 30)},
         5},
        // 400 days reach back into November 2025: 14 months have an archive.
        {"more months than there are", {0, 0, 24}, {}, 14},
        {"a week of days and a year of months", {7, 0, 12}, {}, 7 + 12 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QList<TJobArchive> archives = JobArchives(dir.path(), QStringLiteral("Ucto"));
        ApplyRetention(archives, c.rule);
        QList<QDate> kept;
        for (const TJobArchive& a : archives)
            if (a.Kept)
                kept << a.Date;
        EXPECT_EQ(kept.size(), c.keptCount);
        if (!c.kept.isEmpty()) {
            EXPECT_EQ(kept, c.kept);
        }
        // Of 17 December only the newer file.
        for (const TJobArchive& a : archives) {
            if (a.FileName == QStringLiteral("Ucto261217.zip")) {
                EXPECT_FALSE(a.Kept);
            }
        }
    }

    // A dry run lists and removes nothing; the real one removes exactly that, nothing else.
    const QStringList before = namesIn();
    const TRetention rule{3, 2, 2};
    const TPruneResult dry = PruneJobArchives(dir.path(), QStringLiteral("Ucto"), rule, {}, true);
    EXPECT_EQ(dry.Removed.size(), 401 - 8 - 5);
    EXPECT_EQ(namesIn(), before);
    const TPruneResult done = PruneJobArchives(dir.path(), QStringLiteral("Ucto"), rule,
                                               dir.filePath(QStringLiteral("Ucto261218.ZIP")));
    EXPECT_EQ(done.Removed, dry.Removed);
    EXPECT_TRUE(done.Failures.isEmpty());
    QStringList left = namesIn();
    for (const char* name :
         {"Ucto261218.ZIP", "Ucto261217.ZIP", "Ucto261215.ZIP", "Ucto261206.ZIP", "Ucto261130.ZIP",
          // not the job's: untouched
          "UctoTest261218.ZIP", "ucto261215.ZIP", "Ucto261332.ZIP", "Ucto261218.ZIP.tmp",
          "poznamky.txt", "Ucto261216.ZIP", "Ucto261212.ZIP"})
        EXPECT_TRUE(left.removeOne(QString::fromLatin1(name))) << name;
    EXPECT_EQ(left, QStringList());

    // Keep everything: nothing goes.
    EXPECT_TRUE(PruneJobArchives(dir.path(), QStringLiteral("Ucto"), {}).Removed.isEmpty());
}

} // namespace
} // namespace zeltor
