/*
 * Checks how the record of a job's last run is stored and how it is carried from one run to the
 * next. Records are saved under job names and loaded back as a map, from a file in the test's own
 * folder. Damaged content has to load as nothing or as unknown values. RecordOfRun is tested
 * without that file, each result being passed in as the previous record of the next call.
 */
#include "src/core/run_history.h"
#include "tests/support/app_environment.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zeltor {
namespace {

// The 250 ms make a comparison fail if saving cuts times to whole seconds.
QDateTime at(int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute, second, 250));
}

void expectSame(const RunRecord& actual, const RunRecord& expected)
{
    EXPECT_EQ(actual.Start, expected.Start);
    EXPECT_EQ(actual.End, expected.End);
    EXPECT_EQ(actual.Result, expected.Result);
    EXPECT_EQ(actual.Archive, expected.Archive);
    EXPECT_EQ(actual.ArchiveBytes, expected.ArchiveBytes);
    EXPECT_EQ(actual.LastSuccess, expected.LastSuccess);
}

TEST(RunHistoryTest, RecordsOfAnyJobNameSurviveASaveAndLoadInAPrivateFile)
{
    test::AppEnvironment env;
    // The size does not fit in 32 bits, and the path has accents, a space and a percent sign.
    const RunRecord ok{
        at(14, 22, 0), at(14, 22, 5, 30), 1, QStringLiteral("/zálohy/Noční 50%/Nocni261214.ZIP"),
        123456789012,  at(14, 22, 5, 30)};
    // No archive, size -1 and a null time stand for unknown and must survive the round trip too.
    const RunRecord failed{at(15, 1, 0), at(15, 1, 1), 2, QString(), -1, QDateTime()};
    // These characters have a meaning of their own in ini files or paths.
    const QStringList names = {QStringLiteral("a=b"), QStringLiteral("x/y]"),
                               QStringLiteral("[Účetnictví] čtvrtek"), QStringLiteral("; #")};
    for (const QString& name : names)
        ASSERT_TRUE(SaveRunRecord(name, name == names[1] ? failed : ok));
    ASSERT_TRUE(SaveRunRecord(names[0], failed)) << "replaces the job's record";

    const auto records = LoadRunRecords();
    ASSERT_EQ(records.size(), size_t(names.size()));
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(records.count(name), 1u);
        expectSame(records.at(name), name == names[0] || name == names[1] ? failed : ok);
    }
    struct stat info
    {};
    ASSERT_EQ(::stat(QFile::encodeName(RunRecordsFileName()).constData(), &info), 0);
    // Only the owner may read and write; the mask removes the file type bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(QFileInfo(RunRecordsFileName()).absolutePath(), env.dir.path());
}

TEST(RunHistoryTest, AMissingOrCorruptFileLoadsAsNoRecords)
{
    test::AppEnvironment env;
    EXPECT_TRUE(LoadRunRecords().empty());
    // The length is given because the data begins with a zero byte, which would otherwise end it.
    // The sections below are not hex, an odd number of digits, and half of a two-byte UTF-8
    // character.
    for (const QByteArray& junk :
         {QByteArray("\x00\xff\x13[\x01]\r\nStart=\x02", 14),
          QByteArray("[zz]\r\nResult=1\r\n[616]\r\nResult=1\r\n[c3]\r\nResult=1\r\n")}) {
        env.dir.writeFile(QStringLiteral("zeltor-runs.ini"), junk);
        EXPECT_TRUE(LoadRunRecords().empty());
    }
    // Values that make no sense read as unknown.
    env.dir.writeFile(QStringLiteral("zeltor-runs.ini"),
                      "[61]\r\nStart=yesterday\r\nResult=7\r\nArchiveBytes=-5\r\n");
    const auto records = LoadRunRecords();
    // 61 is the hex code of "a": the section counts although none of its values do.
    ASSERT_EQ(records.count(QStringLiteral("a")), 1u);
    expectSame(records.at(QStringLiteral("a")), RunRecord());
}

TEST(RunHistoryTest, AFailedRunKeepsTheLastArchiveAndSuccess)
{
    test::AppEnvironment env;
    const QString archive = env.dir.writeFile(QStringLiteral("Z261214.ZIP"), "12345");
    // The size of 5 is not passed in; it comes from the file itself.
    const RunRecord first = RecordOfRun(RunRecord(), at(14, 22, 0), at(14, 22, 1), true, archive);
    expectSame(first, {at(14, 22, 0), at(14, 22, 1), 1, archive, 5, at(14, 22, 1)});
    const RunRecord second =
        RecordOfRun(first, at(15, 22, 0), at(15, 22, 2), false, QStringLiteral("/nothing"));
    expectSame(second, {at(15, 22, 0), at(15, 22, 2), 2, archive, 5, at(14, 22, 1)});
    // A success that wrote no archive (nothing to archive) keeps the last one too.
    const RunRecord third = RecordOfRun(second, at(16, 22, 0), at(16, 22, 1), true, QString());
    // The last success moves on to day 16, while archive and size still date from the first run.
    expectSame(third, {at(16, 22, 0), at(16, 22, 1), 1, archive, 5, at(16, 22, 1)});
}

} // namespace
} // namespace zeltor
