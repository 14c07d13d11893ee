/*
 * Checks the metrics text by reading it back instead of comparing strings: parse() turns it into
 * maps, and the tests compare those with expected numbers. The first test goes by way of the disk,
 * where an ini file of jobs, a saved run record and a few archives feed WriteMetricsFile. The
 * second hands a job straight to MetricsText to try an awkward label. The last leaves the text
 * aside and asks NextDueTime under a manual clock, so its results do not depend on the day the
 * test runs.
 */
#include "platform/os/clock.h"
#include "src/core/metrics.h"
#include "tests/support/app_environment.h"

#include <QDir>
#include <gtest/gtest.h>
#include <map>

namespace zeltor {
namespace {

// A small reader of the text exposition format: "# HELP" / "# TYPE" lines and samples
// `name{label="value",...} number`, label values unescaped (\\, \", \n).
struct Exposition
{
    std::map<QString, QString> help, type;
    std::map<QString, std::map<QString, double>> samples; // metric -> job label -> value
    // Bad lines are collected here while parsing goes on, so a failing test can print them
    // together.
    QStringList errors;
};

// Accepts a sample only with exactly one label, named job; any other sample line lands in errors.
Exposition parse(const QByteArray& text)
{
    Exposition e;
    const QString all = QString::fromUtf8(text);
    if (!all.endsWith(u'\n'))
        e.errors << QStringLiteral("no final line break");
    // Skipping empty parts drops the empty piece after the final line break, which was checked
    // above.
    for (const QString& line : all.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("# "))) {
            const QStringList parts = line.split(u' ');
            // A help text may contain spaces, so its words are joined again from the fourth on. A
            // type is a single word: "# TYPE x gauge" splits into exactly four parts.
            if (parts.size() >= 4 && parts[1] == QLatin1String("HELP"))
                e.help[parts[2]] = parts.mid(3).join(u' ');
            else if (parts.size() == 4 && parts[1] == QLatin1String("TYPE"))
                e.type[parts[2]] = parts[3];
            else
                e.errors << line;
            continue;
        }
        qsizetype i = 0;
        while (i < line.size() && (line[i].isLetterOrNumber() || line[i] == u'_'))
            ++i;
        const QString name = line.left(i);
        std::map<QString, QString> labels;
        if (i < line.size() && line[i] == u'{') {
            ++i;
            while (i < line.size() && line[i] != u'}') {
                const qsizetype eq = line.indexOf(u'=', i);
                if (eq < 0 || eq + 1 >= line.size() || line[eq + 1] != u'"') {
                    e.errors << line;
                    break;
                }
                const QString label = line.mid(i, eq - i);
                QString value;
                i = eq + 2;
                // Stops at the first unescaped quote. A backslash takes the next character with
                // it, so a\"b reads as a"b and does not end the value early.
                for (; i < line.size() && line[i] != u'"'; ++i) {
                    if (line[i] == u'\\' && i + 1 < line.size()) {
                        const QChar c = line[++i];
                        value += c == u'n' ? QChar(u'\n') : c;
                    } else {
                        value += line[i];
                    }
                }
                labels[label] = value;
                ++i; // the closing quote
                if (i < line.size() && line[i] == u',')
                    ++i;
            }
            ++i; // the closing brace
        }
        bool ok = false;
        const double value = line.mid(i).trimmed().toDouble(&ok);
        // The bounds check must come before line[i], since i can be past the end after an unclosed
        // label.
        if (name.isEmpty() || !ok || i >= line.size() || line[i] != u' ' || labels.size() != 1 ||
            !labels.count(QStringLiteral("job")))
            e.errors << line;
        else
            e.samples[name][labels[QStringLiteral("job")]] = value;
    }
    return e;
}

const QString kSuccess = QStringLiteral("zeltor_backup_last_success_timestamp_seconds");
const QString kDuration = QStringLiteral("zeltor_backup_last_duration_seconds");
const QString kBytes = QStringLiteral("zeltor_backup_last_archive_bytes");
const QString kResult = QStringLiteral("zeltor_backup_last_result");
const QString kActive = QStringLiteral("zeltor_backup_job_active");

TEST(MetricsTest, JobsAndRunRecordsBecomeOneSamplePerMetricAndJob)
{
    test::AppEnvironment env;
    // The first job's name holds quotes, a backslash and accented letters, which must come through
    // the label unchanged. The second job has no folder and no run.
    env.dir.writeFile(
        QStringLiteral("Rodarari.ini"),
        "[Noční \"hlavní\" \\ záloha]\r\nActive=1\r\nPo=1\r\nBackTime=22:00:00\r\nBackupDir=" +
            env.dir.makeDir(QStringLiteral("zalohy")).toUtf8() + "\r\nPrefix=N\r\n\r\n"
        "[Nikdy]\r\nActive=0\r\n\r\n");
    const QString name = QStringLiteral("Noční \"hlavní\" \\ záloha");
    // Its archives: two of its own, one of another prefix.
    env.dir.writeFile(QStringLiteral("zalohy/N261213.ZIP"), "12345");
    // Together with the file above this makes two archives of 5 + 7 = 12 bytes. The NX file also
    // begins with N but must not be counted.
    env.dir.writeFile(QStringLiteral("zalohy/N261214.ZIP"), "1234567");
    env.dir.writeFile(QStringLiteral("zalohy/NX261214.ZIP"), "123");
    const QDateTime start(QDate(2026, 12, 14), QTime(22, 0, 0));
    // Each value can be told apart in the output: 90500 ms becomes 90.5 s, the 4096 bytes differ
    // from the 12 found on disk, and the last success lies a day before this run.
    ASSERT_TRUE(SaveRunRecord(name, {start, start.addMSecs(90500), 2, QStringLiteral("/a.ZIP"),
                                     4096, start.addDays(-1)}));

    const QString path = env.dir.filePath(QStringLiteral("metrics/zeltor.prom"));
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(WriteMetricsFile(path));
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files),
              QStringList{QStringLiteral("zeltor.prom")})
        << "no temporary file left";

    const Exposition e = parse(test::readFile(path));
    EXPECT_TRUE(e.errors.isEmpty()) << e.errors.join(u'\n').toStdString();
    // The whole maps are compared, so a surplus metric or job fails as well as a missing one. A
    // job that never ran is expected with zeros, not left out.
    const std::map<QString, std::map<QString, double>> expected = {
        {kSuccess, {{name, double(start.addDays(-1).toSecsSinceEpoch())}, {"Nikdy", 0}}},
        {kDuration, {{name, 90.5}, {"Nikdy", 0}}},
        {kBytes, {{name, 4096}, {"Nikdy", 0}}},
        {kResult, {{name, 2}, {"Nikdy", 0}}},
        {kActive, {{name, 1}, {"Nikdy", 0}}},
        {QStringLiteral("zeltor_backup_archives"), {{name, 2}, {"Nikdy", 0}}},
        {QStringLiteral("zeltor_backup_archives_bytes"), {{name, 5 + 7}, {"Nikdy", 0}}},
    };
    EXPECT_EQ(e.samples, expected);
    for (const auto& [metric, samples] : expected) {
        // A missing type yields an empty string and a failed comparison, where at() alone would
        // throw.
        EXPECT_EQ(e.type.count(metric) ? e.type.at(metric) : QString(), QStringLiteral("gauge"));
        EXPECT_TRUE(e.help.count(metric)) << metric.toStdString();
    }
}

TEST(MetricsTest, ALineBreakInALabelIsEscaped)
{
    // Left unescaped, the line break would split the sample into two lines, and parse() would
    // report both.
    JobOverview job;
    job.Name = QStringLiteral("a\nb\"c\\");
    const Exposition e = parse(MetricsText({job}));
    EXPECT_TRUE(e.errors.isEmpty()) << e.errors.join(u'\n').toStdString();
    // Must be an ASSERT, because at() below throws when the metric is missing.
    ASSERT_EQ(e.samples.count(kResult), 1u);
    EXPECT_EQ(e.samples.at(kResult).count(job.Name), 1u);
}

TEST(MetricsTest, NextDueTime)
{
    // Wednesday 16 December 2026, 12:00.
    os::ManualClock clock(QDateTime(QDate(2026, 12, 16), QTime(12, 0)));
    // NextDueTime gets no time as an argument, so the present moment has to come from this clock.
    const os::ScopedClock clockScope(&clock);
    // The values index job.Days directly, so the order counts: Monday is 0 and Wednesday, the day
    // of the test, is 2.
    enum Day
    {
        Po,
        Ut,
        St,
        Ct,
        Pa,
        So,
        Ne
    };
    struct Case
    {
        const char* what;
        bool active;
        QTime time;
        std::vector<Day> days;
        std::optional<QDateTime> due;
    };
    const QDate today(2026, 12, 16);
    // With noon on Wednesday as the present, 08:00 on Tuesday, Wednesday and Friday has passed for
    // today, so Friday, two days on, is next. With Wednesday alone it is seven days on, and Monday
    // 01:00 is five. A time equal to the present still counts as today.
    const Case cases[] = {
        {"later today", true, QTime(22, 30), {St}, QDateTime(today, QTime(22, 30))},
        {"now is due", true, QTime(12, 0), {St}, QDateTime(today, QTime(12, 0))},
        {"earlier today: the next day set",
         true,
         QTime(8, 0),
         {Ut, St, Pa},
         QDateTime(today.addDays(2), QTime(8, 0))},
        {"earlier today, only today set: next week",
         true,
         QTime(8, 0),
         {St},
         QDateTime(today.addDays(7), QTime(8, 0))},
        {"over the week's end", true, QTime(1, 0), {Po}, QDateTime(today.addDays(5), QTime(1, 0))},
        {"no day set", true, QTime(22, 0), {}, std::nullopt},
        {"inactive", false, QTime(22, 0), {St}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobOverview job;
        job.Active = c.active;
        job.BackTime = c.time;
        for (Day d : c.days)
            job.Days[d] = true;
        EXPECT_EQ(NextDueTime(job), c.due);
    }
}

} // namespace
} // namespace zeltor
