// The zeltor executable's commands for scripts and monitoring, run as a script runs them: no
// display, settings and jobs from a prepared folder.
#include "platform/zip/zipper.h"
#include "src/run/backup_verify.h"
#include "tests/app/process_support.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// Gives each test its own program copy, settings, job file and run record, so a test may damage or
// extend them freely.
class ZeltorCommandLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        exe = test::copyProgram(dir);
        // A fatal failure here keeps the test body from running without a program.
        ASSERT_FALSE(exe.isEmpty());
        env = test::programEnvironment(dir);
        // These come from the environment of whoever runs the tests; without them the commands
        // must manage with no display.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        // The settings file beside the program points at a separate config folder.
        const QString config = dir.makeDir(QStringLiteral("cfg"));
        dir.writeFile(QStringLiteral("zeltor.ini"),
                      "[MAIN]\r\nConfigDir=" + config.toUtf8() + "\r\n");
        // Relative to `dir`, as writeFile and makeDir take it; reading it back goes through
        // dir.filePath.
        jobFile = QStringLiteral("cfg/Rodarari.ini");
        dir.writeFile(jobFile, "[Noční]\r\nServer=a@127.0.0.1\r\nBackTime=22:30:00\r\n"
                               "Active=1\r\nPo=1\r\nSt=1\r\nLastBackupTS=46000\r\n"
                               "LastBackupResult=2\r\n\r\n"
                               "[Off \"x\"]\r\nActive=0\r\nNe=1\r\n\r\n");
        // The run record of "Noční" (UTF-8 in hexadecimal).
        dir.writeFile(QStringLiteral("cfg/zeltor-runs.ini"),
                      "[4e6fc48d6ec3ad]\r\nStart=2026-12-14T21:30:00Z\r\n"
                      "End=2026-12-14T21:31:00Z\r\nResult=1\r\nArchive=/b/N%C3%AD.ZIP\r\n"
                      "ArchiveBytes=777\r\nLastSuccess=2026-12-14T21:31:00Z\r\n");
    }

    using Outcome = test::ProgramOutcome;
    // A run over 60 seconds or a crash gives exit code -1, which fails the exit code checks of the
    // tests.
    Outcome run(const QStringList& args)
    {
        return test::runProgram(exe, args, env, dir.path(), 60000);
    }

    test::TempDir dir;
    QString exe;
    QString jobFile;
    QProcessEnvironment env;
};

TEST_F(ZeltorCommandLineTest, StatusAsJsonListsEveryJobAndWritesNothing)
{
    // Kept to show at the end that --status did not rewrite the job file.
    const QByteArray jobsBefore = test::readFile(dir.filePath(jobFile));
    const Outcome o = run({QStringLiteral("--status"), QStringLiteral("--json")});
    ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(o.out, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << o.out.toStdString();
    const QJsonArray jobs = doc.object().value(QStringLiteral("jobs")).toArray();
    // Fatal, because both entries are read by index below.
    ASSERT_EQ(jobs.size(), 2);

    const QStringList fields = {"name",        "active",  "state",        "lastRun", "lastResult",
                                "lastSuccess", "archive", "archiveBytes", "nextDue",
                                "archives",    "archivesBytes"};
    // A script may count on each key being there, also for the job that has never run; what is
    // unknown is null, not left out.
    for (const QJsonValue& job : jobs)
        for (const QString& field : fields)
            EXPECT_TRUE(job.toObject().contains(field)) << field.toStdString();

    const QJsonObject night = jobs[0].toObject();
    EXPECT_EQ(night.value(QStringLiteral("name")).toString(), QStringLiteral("Noční"));
    EXPECT_EQ(night.value(QStringLiteral("state")).toString(), QStringLiteral("active"));
    EXPECT_EQ(night.value(QStringLiteral("lastResult")).toString(), QStringLiteral("ok"))
        << "the run record is newer than the job file";
    // The run record holds this path percent-encoded: N%C3%AD.ZIP must come back as Ní.ZIP.
    EXPECT_EQ(night.value(QStringLiteral("archive")).toString(), QStringLiteral("/b/Ní.ZIP"));
    EXPECT_EQ(night.value(QStringLiteral("archiveBytes")).toDouble(), 777);
    const QDateTime lastRun =
        QDateTime::fromString(night.value(QStringLiteral("lastRun")).toString(), Qt::ISODate);
    // This is the record's End, 21:31, not its Start, 21:30. Comparing date-times rather than
    // texts allows any UTC offset in the output.
    EXPECT_EQ(lastRun, QDateTime::fromString(QStringLiteral("2026-12-14T21:31:00Z"), Qt::ISODate));
    const QDateTime due =
        QDateTime::fromString(night.value(QStringLiteral("nextDue")).toString(), Qt::ISODate);
    ASSERT_TRUE(due.isValid());
    // The program worked out the due time a moment ago, so it may just have passed; a minute of
    // slack covers that.
    EXPECT_GE(due, QDateTime::currentDateTime().addSecs(-60));
    // time() gives the clock time as written in the text, so nextDue has to be stated in the zone
    // in which BackTime is meant.
    EXPECT_EQ(due.time(), QTime(22, 30));
    // The job file sets Po and St, Monday and Wednesday, which are days 1 and 3 in Qt.
    EXPECT_TRUE(due.date().dayOfWeek() == 1 || due.date().dayOfWeek() == 3);

    const QJsonObject off = jobs[1].toObject();
    EXPECT_EQ(off.value(QStringLiteral("name")).toString(), QStringLiteral("Off \"x\""));
    EXPECT_EQ(off.value(QStringLiteral("active")), QJsonValue(false));
    EXPECT_EQ(off.value(QStringLiteral("state")).toString(), QStringLiteral("inactive"));
    // isNull() is false for a key that is missing, so this asks for an explicit null.
    for (const char* unknown : {"lastRun", "lastResult", "lastSuccess", "archiveBytes", "nextDue"})
        EXPECT_TRUE(off.value(QString::fromLatin1(unknown)).isNull()) << unknown;

    EXPECT_EQ(test::readFile(dir.filePath(jobFile)), jobsBefore);
    // A status query must not leave a log beside the program either.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("ZeltorLog.txt"))));
}

// A job that keeps two daily archives, with four in its folder (the newest with a manifest):
// --list shows them newest first with what the rule keeps; --prune --dry-run only names the two
// that would go, --prune removes them; other files stay.
TEST_F(ZeltorCommandLineTest, ListAndPruneTheJobsArchives)
{
    const QString folder = dir.makeDir(QStringLiteral("zalohy"));
    // The third job is appended, so the two from SetUp stay as they are. It needs no schedule,
    // since it is only listed and pruned here.
    dir.writeFile(jobFile, test::readFile(dir.filePath(jobFile)) + "[Účetní]\r\nBackupDir=" +
                               folder.toUtf8() + "\r\nPrefix=Ucto\r\nKeepDaily=2\r\n\r\n");
    // Lies outside the archive folder, so it does not count among the files checked there.
    const QString table = dir.writeFile(QStringLiteral("Orders.nx1"), QByteArray(1000, 'o'));
    zip::Zipper zipper;
    zipper.setFileName(QDir(folder).filePath(QStringLiteral("Ucto261218.ZIP")));
    zipper.setFileSpecs({table});
    // Must be set before Add(), which writes the archive. The 5 records are made up here and not
    // read from the table, so finding 5 in the listing proves that it comes from the manifest.
    zipper.setNoteMaker([](const QList<zip::Zipper::TEntryDigest>& entries) {
        return WriteBackupManifest(ManifestOf(entries, {{QStringLiteral("Orders"), 5}}));
    });
    zipper.Add();
    // These files hold a single byte and are no ZIP archives, so the listing has to go by their
    // names. UctoX261201.ZIP begins with the prefix too, but an X follows where the date should
    // be: it must be neither listed nor pruned.
    for (const char* name :
         {"Ucto261217.ZIP", "Ucto261210.ZIP", "Ucto261201.ZIP", "UctoX261201.ZIP"})
        dir.writeFile(QStringLiteral("zalohy/") + QString::fromLatin1(name), "x");

    const Outcome listed =
        run({QStringLiteral("--list"), QStringLiteral("Účetní"), QStringLiteral("--json")});
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const QJsonArray archives =
        QJsonDocument::fromJson(listed.out).object().value(QStringLiteral("archives")).toArray();
    ASSERT_EQ(archives.size(), 4) << listed.out.toStdString();
    QStringList files;
    QList<bool> kept;
    for (const QJsonValue& a : archives) {
        files << a[QStringLiteral("file")].toString();
        kept << a[QStringLiteral("kept")].toBool();
    }
    EXPECT_EQ(files, (QStringList{"Ucto261218.ZIP", "Ucto261217.ZIP", "Ucto261210.ZIP",
                                  "Ucto261201.ZIP"}));
    // KeepDaily=2 keeps the two newest days that have an archive, 261218 and 261217. Days without
    // one do not use up the count, and 261210 and 261201 are left over.
    EXPECT_EQ(kept, (QList<bool>{true, true, false, false}));
    const QJsonObject newest = archives[0].toObject();
    EXPECT_TRUE(newest[QStringLiteral("manifest")].toBool());
    EXPECT_EQ(newest[QStringLiteral("tables")][0][QStringLiteral("name")].toString(),
              QStringLiteral("Orders"));
    EXPECT_EQ(newest[QStringLiteral("tables")][0][QStringLiteral("records")].toInt(), 5);
    EXPECT_FALSE(archives[1][QStringLiteral("manifest")].toBool());

    const Outcome dry =
        run({QStringLiteral("--prune"), QStringLiteral("Účetní"), QStringLiteral("--dry-run")});
    EXPECT_EQ(dry.exitCode, 0);
    EXPECT_EQ(dry.out, QByteArray("Ucto261210.ZIP\nUcto261201.ZIP\n"));
    // Four archives and UctoX261201.ZIP: the dry run removed nothing.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 5);
    const Outcome pruned = run({QStringLiteral("--prune"), QStringLiteral("Účetní")});
    EXPECT_EQ(pruned.exitCode, 0) << pruned.err.toStdString();
    // The real run names the same files in the same order, so a dry run can be relied on as its
    // preview.
    EXPECT_EQ(pruned.out, dry.out);
    // entryList sorts by name, hence the older archive comes first here, unlike in --list.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files),
              (QStringList{"Ucto261217.ZIP", "Ucto261218.ZIP", "UctoX261201.ZIP"}));
    // An unknown job is a failure of the command, 1, and not a usage error, 2.
    EXPECT_EQ(run({QStringLiteral("--list"), QStringLiteral("Nikdo")}).exitCode, 1);
}

// The codes scripts rely on: 0 for success, 1 when the command was understood but failed, 2 when
// the command line itself is wrong.
TEST_F(ZeltorCommandLineTest, ExitCodes)
{
    const QString metrics = dir.filePath(QStringLiteral("zeltor.prom"));
    struct Case
    {
        QStringList args;
        int exitCode;
        // Parts that the output and the error output must contain; an empty one is found in any
        // text and so checks nothing.
        QByteArray inOut, inErr;
    };
    const Case cases[] = {
        {{"--help"}, 0, "--status", ""},
        {{"-h"}, 0, "-INSTALL", ""},
        {{"--status"}, 0, "Noční", ""},
        {{"--metrics", metrics}, 0, "", ""},
        {{"--verify", dir.filePath(QStringLiteral("missing.ZIP"))}, 1, "missing.ZIP", ""},
        {{"--bogus"}, 2, "", "Usage"},
        {{"--u"}, 2, "", "--u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Outcome o = run(c.args);
        EXPECT_EQ(o.exitCode, c.exitCode) << o.err.toStdString();
        EXPECT_TRUE(o.out.contains(c.inOut)) << o.out.toStdString();
        EXPECT_TRUE(o.err.contains(c.inErr)) << o.err.toStdString();
    }
    // The file was written by the --metrics case in the loop; 777 is ArchiveBytes from the run
    // record.
    EXPECT_TRUE(
        test::readFile(metrics).contains("zeltor_backup_last_archive_bytes{job=\"Noční\"} 777\n"));

    // A job file that cannot be read.
    ASSERT_TRUE(QFile::remove(dir.filePath(jobFile)));
    // A folder in the file's place cannot be read by any user, whereas taking away permissions
    // would not stop root.
    dir.makeDir(jobFile);
    const Outcome o = run({QStringLiteral("--status")});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_TRUE(o.err.contains("the job file cannot be read")) << o.err.toStdString();
}

// A damaged job file: --status and --run say which line is wrong and why, exit 1, and leave the
// file byte for byte as it was.
TEST_F(ZeltorCommandLineTest, ADamagedJobFileIsReportedAndLeftAsItIs)
{
    const QByteArray good = test::readFile(dir.filePath(jobFile));
    const struct
    {
        const char* what;
        QByteArray file;
        QByteArray says;
    } cases[] = {
        {"random bytes", test::randomBytes(4096), "je poškozený: řádek "},
        {"one invalid byte in a value", QByteArray(good).replace("Server=a@", "Server=\xe1@"),
         "je poškozený: řádek 2 (úloha \"Noční\"): není v kódování UTF-8"},
        {"truncated", good.left(good.indexOf("Active=0") + 4),
         "je poškozený: řádek 10 (úloha \"Off \"x\"\"): úloha nemá žádný ze svých klíčů"},
        {"a NUL byte in a line", QByteArray(good).replace("Po=1", QByteArray("P\0=1", 4)),
         "je poškozený: řádek 5 (úloha \"Noční\"): obsahuje bajty, které nejsou text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.writeFile(jobFile, c.file);
        for (const QStringList& args :
             {QStringList{QStringLiteral("--status")},
              QStringList{QStringLiteral("--run"), QStringLiteral("Noční")}}) {
            const Outcome o = run(args);
            EXPECT_EQ(o.exitCode, 1) << args.join(u' ').toStdString();
            EXPECT_TRUE(o.err.contains("the job file cannot be read: Soubor úloh "))
                << o.err.toStdString();
            EXPECT_TRUE(o.err.contains(c.says)) << o.err.toStdString();
            // Compared after each command, so that a change made by --status cannot hide behind
            // the --run that follows.
            EXPECT_EQ(test::readFile(dir.filePath(jobFile)), c.file);
        }
    }
    // No backup copy either: the damaged file was not set aside and replaced.
    EXPECT_FALSE(QFile::exists(dir.filePath(jobFile + QStringLiteral(".bak"))));
}

// A settings file that exists but cannot be used stops --status and --run with its reason; the
// commands never go on with the defaults.
TEST_F(ZeltorCommandLineTest, ADamagedSettingsFileStopsTheCommands)
{
    const QByteArray jobs = test::readFile(dir.filePath(jobFile));
    const QByteArray good = test::readFile(dir.filePath(QStringLiteral("zeltor.ini")));
    const struct
    {
        const char* what;
        QByteArray file; // empty: a folder in its place
        QByteArray says;
    } cases[] = {
        {"binary", test::randomBytes(1024), "je poškozený: řádek "},
        {"a folder", {}, "nelze přečíst: "},
        {"a NUL in a line", good + QByteArray("TlsCaFile=/etc/ca\0pem\r\n", 24),
         "je poškozený: řádek 3: obsahuje bajty, které nejsou text"},
    };
    const QString settingsFile = dir.filePath(QStringLiteral("zeltor.ini"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the file left by SetUp or the previous case, since a folder cannot be made where
        // a file stands.
        QFile::remove(settingsFile);
        if (c.file.isEmpty())
            dir.makeDir(QStringLiteral("zeltor.ini"));
        else
            dir.writeFile(QStringLiteral("zeltor.ini"), c.file);
        for (const QStringList& args :
             {QStringList{QStringLiteral("--status")},
              QStringList{QStringLiteral("--run"), QStringLiteral("Noční")}}) {
            const Outcome o = run(args);
            EXPECT_EQ(o.exitCode, 1) << args.join(u' ').toStdString();
            // The message must give the full path, so that the user knows which settings file is
            // meant.
            const QByteArray opening =
                "the settings file cannot be used: Soubor nastavení " + settingsFile.toUtf8();
            EXPECT_TRUE(o.err.contains(opening)) << o.err.toStdString();
            EXPECT_TRUE(o.err.contains(c.says)) << o.err.toStdString();
            // Had the command gone on with the defaults, --status would have had something to
            // print here.
            EXPECT_TRUE(o.out.isEmpty()) << o.out.toStdString();
        }
        // Removes the folder case, which QFile::remove cannot do, so that the next case can write
        // a file there; on a plain file it does nothing.
        QDir(settingsFile).removeRecursively();
    }
    // The failed commands must not have touched the jobs either.
    EXPECT_EQ(test::readFile(dir.filePath(jobFile)), jobs);
}

} // namespace
} // namespace zeltor
