/*
 * Checks how the job file is read into the job table and written back. Most tests put exact bytes
 * into the file, load them, look at rows and timers, and often save and compare the bytes again.
 * They pin down the text format with its defaults and older variants, the refusal of damaged
 * files, the backup copy, and the file's permissions. Field reads go to the table's current row,
 * so a test selects a job with locate before it reads or edits one, unless the row it wants is
 * already current.
 */
#include "platform/os/atomic_file.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/timer_list.h"
#include "src/core/backup_state.h"
#include "src/core/job_profile.h"
#include "src/core/job_table.h"
#include "src/core/settings.h"
#include "tests/support/app_environment.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zeltor {
namespace {

// Each test gets its own folder, timer list and job table. Tests that need a clean load build a
// further JobTable on the same timer list.
class JobTableTest : public ::testing::Test
{
protected:
    test::AppEnvironment env;
    ui::TimerList timers;
    // Members are built in the order they are declared and destroyed in reverse, so the timer list
    // must stay above the table that is constructed with it.
    JobTable jobs{timers};

    QString jobFile() const { return env.dir.filePath(QStringLiteral("Rodarari.ini")); }
    void writeJobFile(const QByteArray& bytes)
    {
        env.dir.writeFile(QStringLiteral("Rodarari.ini"), bytes);
    }
    QByteArray savedFile() const { return test::readFile(jobFile()); }
    // Besides telling whether the job exists, this moves the current row to it, and the reads that
    // follow depend on that.
    bool locate(const QString& name) { return jobs.mmdBackup.locate({job::Name}, {name}); }
};

// One complete job section as the program writes it under a Czech locale.
const QByteArray kFullSection = "[Noční]\r\n"
                                "Server=alfa@127.0.0.1\r\n"
                                "Protocol=1\r\n"
                                "Database=Účetnictví\r\n"
                                "Port=16001\r\n"
                                "BackTime=22:30:00\r\n"
                                "Active=1\r\n"
                                "Archiv=0\r\n"
                                "Po=1\r\n"
                                "Ut=1\r\n"
                                "St=0\r\n"
                                "Ct=1\r\n"
                                "Pa=1\r\n"
                                "So=0\r\n"
                                "Ne=1\r\n"
                                "BackupDir=/srv/zálohy\r\n"
                                "Prefix=Ucto\r\n"
                                "AutoRestore=1\r\n"
                                "LastBackupTS=42283,9375\r\n"
                                "LastBackupResult=2\r\n"
                                "Login=3132\r\n"
                                "\r\n";

TEST_F(JobTableTest, AFullSectionRoundTripsByteForByte)
{
    // The second job is the opposite of the first: empty texts, all days off, zero for the
    // timestamp. It shows that empty values are written as empty keys rather than dropped or
    // replaced by defaults.
    writeJobFile(kFullSection +
                 "[Ranní]\r\nServer=local server\r\nProtocol=0\r\nDatabase=\r\n"
                 "Port=16000\r\nBackTime=08:05:00\r\nActive=0\r\nArchiv=1\r\nPo=0\r\nUt=0\r\n"
                 "St=0\r\nCt=0\r\nPa=0\r\nSo=0\r\nNe=0\r\nBackupDir=\r\nPrefix=Zeltor\r\n"
                 "AutoRestore=0\r\nLastBackupTS=0\r\nLastBackupResult=0\r\nLogin=\r\n\r\n");
    const QByteArray before = test::readFile(jobFile());
    jobs.LoadJobs();
    ASSERT_EQ(jobs.mmdBackup.rowCount(), 2);
    ASSERT_TRUE(locate(QStringLiteral("Noční")));
    const ui::MemoryTable& t = jobs.mmdBackup;
    EXPECT_EQ(t.text(job::Database), QStringLiteral("Účetnictví"));
    EXPECT_EQ(t.text(job::calProtocol), QStringLiteral("NP"));
    EXPECT_EQ(t.time(job::BackTime), QTime(22, 30));
    // The number counts days from 30 December 1899, with the time of day as the fraction: 42283 is
    // 6 October 2015, and 0.9375 of 24 hours is 22.5 hours, that is 22:30.
    EXPECT_EQ(t.dateTime(job::LastBackupTS), QDateTime(QDate(2015, 10, 6), QTime(22, 30)));
    EXPECT_EQ(t.integer(job::State), int(TBackupState::bsActive));
    // Loading fills the second table too, with as many rows as the first.
    EXPECT_EQ(jobs.mmdBackupCopy.rowCount(), 2);
    ASSERT_TRUE(jobs.SaveJobs());
    // Comparing whole files also covers what single fields would not show: key order, CRLF line
    // ends, the blank line after each section and the decimal comma.
    EXPECT_EQ(savedFile(), before);
}

// The retention keys: written after the twenty when a job keeps less than every archive, read
// back; a section without them (an older program's) keeps everything and is written without them.
TEST_F(JobTableTest, RetentionKeysFollowTheTwentyOnlyWhenTheJobKeepsLess)
{
    // Cutting two bytes removes the blank line that closes the section, so the retention keys
    // still belong to "[Noční]" and follow its Login key.
    writeJobFile(
        QByteArray(kFullSection.chopped(2)) +
        "KeepDaily=7\r\nKeepWeekly=4\r\nKeepMonthly=12\r\n\r\n[Ranní]\r\nServer=x\r\n\r\n");
    const QByteArray before = test::readFile(jobFile());
    jobs.LoadJobs();
    ASSERT_TRUE(locate(QStringLiteral("Noční")));
    EXPECT_EQ(JobProfileAt(jobs.mmdBackup, jobs.mmdBackup.currentRow()).Retention,
              (TRetention{7, 4, 12}));
    ASSERT_TRUE(locate(QStringLiteral("Ranní")));
    EXPECT_TRUE(
        JobProfileAt(jobs.mmdBackup, jobs.mmdBackup.currentRow()).Retention.KeepsEverything());
    ASSERT_TRUE(jobs.SaveJobs());
    const QByteArray saved = savedFile();
    // The comparison stops at the second header because that section had a single key in the file
    // and is saved with its defaults filled in.
    const QByteArray expected =
        kFullSection.chopped(2) + "KeepDaily=7\r\nKeepWeekly=4\r\nKeepMonthly=12\r\n\r\n[Ranní]";
    EXPECT_TRUE(saved.startsWith(expected)) << saved.toStdString();
    // One occurrence in the whole file means that the job which keeps everything got no retention
    // keys, not even zeros.
    EXPECT_EQ(saved.count("KeepDaily"), 1);
}

// Keys a section lacks are keys an older version (or a hand) did not write: they take their
// defaults. A section without any key is damage (see DamagedFilesAreRefusedWithTheirLine).
TEST_F(JobTableTest, SectionWithOneKeyGetsDefaults)
{
    // Each section has one key, and not the same one. The checks below look at the second, where
    // even the server has to come from the defaults.
    writeJobFile("[A]\r\nServer=x\r\n\r\n[B]\r\nActive=1\r\n\r\n");
    jobs.LoadJobs();
    ASSERT_EQ(jobs.SecList, QStringList({QStringLiteral("A"), QStringLiteral("B")}));
    ASSERT_TRUE(locate(QStringLiteral("B")));
    const ui::MemoryTable& t = jobs.mmdBackup;
    EXPECT_EQ(t.text(job::Server), QStringLiteral("local server"));
    EXPECT_EQ(t.integer(job::Port), 16000);
    EXPECT_EQ(t.text(job::Prefix), QStringLiteral("Zeltor"));
    EXPECT_EQ(t.time(job::BackTime), QTime(0, 0));
    for (const QString& day : {job::Po, job::Ut, job::St, job::Ct, job::Pa, job::So, job::Ne})
        EXPECT_FALSE(t.boolean(day));
    EXPECT_EQ(t.integer(job::State), int(TBackupState::bsActive));
    // The number in the timer's name follows the order of loading: "[B]" is the second section and
    // gets TMR2. The row holds both the name and the handle, and the timer list must know that
    // handle under the same name.
    EXPECT_EQ(t.text(job::TName), QStringLiteral("TMR2"));
    const int handleB = t.integer(job::THandle);
    EXPECT_EQ(timers.name(handleB), QStringLiteral("TMR2"));
    EXPECT_TRUE(timers.isEnabled(handleB));

    // Besides the timers of the jobs, the list holds one for the automatic restore after loading;
    // its handle is kept in the table object, not in a row.
    EXPECT_NE(jobs.AutoRestoreHandle, 0);
    EXPECT_EQ(timers.name(jobs.AutoRestoreHandle), QStringLiteral("AutoRestore"));
    EXPECT_TRUE(timers.isEnabled(jobs.AutoRestoreHandle));
    EXPECT_TRUE(timers.isActive());

    ASSERT_TRUE(jobs.SaveJobs());
    const QByteArray saved = savedFile();
    // Saving writes the defaults out, so a section that came with one key leaves with the full
    // set. The keys are checked as one run of text because their order matters as well.
    EXPECT_TRUE(saved.contains("[B]\r\nServer=local server\r\nProtocol=0\r\nDatabase=\r\n"
                               "Port=16000\r\nBackTime=00:00:00\r\nActive=1\r\nArchiv=0\r\n"))
        << saved.constData();
    EXPECT_TRUE(saved.contains("Prefix=Zeltor\r\nAutoRestore=0\r\nLastBackupTS=0\r\n"));
}

TEST_F(JobTableTest, TimestampReadsWithEitherSeparatorUnderAnyLocale)
{
    // Czech writes the decimal part with a comma and US English with a point. Each locale has to
    // read both forms, since a file may have been written under another locale than the one it is
    // opened with.
    for (const QLocale& locale : {QLocale(QLocale::Czech, QLocale::CzechRepublic),
                                  QLocale(QLocale::English, QLocale::UnitedStates)}) {
        os::ScopedLocale pinned(locale);
        writeJobFile("[D]\r\nLastBackupTS=42283.9375\r\n[C]\r\nLastBackupTS=42283,9375\r\n"
                     "[N]\r\nLastBackupTS=0\r\n");
        // The table is built and loaded inside the loop, while the locale of this round is in
        // force.
        JobTable table(timers);
        table.LoadJobs();
        for (const QString& name : {QStringLiteral("D"), QStringLiteral("C")}) {
            ASSERT_TRUE(table.mmdBackup.locate({job::Name}, {name}));
            EXPECT_EQ(table.mmdBackup.dateTime(job::LastBackupTS),
                      QDateTime(QDate(2015, 10, 6), QTime(22, 30)))
                << locale.name().toStdString() << " " << name.toStdString();
        }
        ASSERT_TRUE(table.mmdBackup.locate({job::Name}, {QStringLiteral("N")}));
        // Zero means that the job never ran. It must give an invalid date-time and not day zero of
        // the count, which would look like a very old backup.
        EXPECT_FALSE(table.mmdBackup.dateTime(job::LastBackupTS).isValid()) << "never";
        // A text that is no date-time is damage (DamagedFilesAreRefusedWithTheirLine).
    }
}

TEST_F(JobTableTest, LongNamesAreCutAndLaterRowsOfTheSameNameWin)
{
    // A name holds 30 characters. The 40 here are cut when the file is loaded, and the job is then
    // found under the shortened name.
    const QByteArray longName(40, 'N');
    writeJobFile(QByteArray("[" + longName + "]\r\nServer=one\r\n[Dup]\r\nServer=first\r\n"));
    jobs.LoadJobs();
    ASSERT_TRUE(locate(QString::fromLatin1(longName.left(30))));
    jobs.mmdBackup.append(); // a second job whose name differs only in case
    jobs.mmdBackup.setValue(job::Name, QStringLiteral("dup"));
    jobs.mmdBackup.setValue(job::Server, QStringLiteral("second"));
    ASSERT_TRUE(jobs.mmdBackup.post());
    // Section names are compared without regard to case, so the two rows share one section. The
    // header keeps the spelling of the first row, "[Dup]", while the values are those of the later
    // row.
    ASSERT_TRUE(jobs.SaveJobs());
    const QByteArray saved = savedFile();
    EXPECT_TRUE(saved.startsWith(QByteArray("[" + longName.left(30) + "]\r\n")));
    // Finding no run of 31 letters proves that the long name was not written anywhere, for example
    // as a section left over from the old file.
    EXPECT_FALSE(saved.contains(longName.left(31)));
    EXPECT_TRUE(saved.contains("[Dup]\r\nServer=second\r\n"));
    EXPECT_FALSE(saved.contains("[dup]"));
}

TEST_F(JobTableTest, TimerNamesComeFromTheCounter)
{
    writeJobFile("[A]\r\nActive=1\r\n[B]\r\nActive=0\r\n[C]\r\nActive=1\r\n");
    jobs.LoadJobs();
    // Three jobs leave the counter at 4, yet the next job added gets TMR5, so no timer is called
    // TMR4. The inactive job counts too. Code that works out a timer's name from the counter has
    // to respect this step.
    EXPECT_EQ(jobs.AutoIncNo, 4);
    jobs.mmdBackup.append();
    jobs.mmdBackup.setValue(job::Name, QStringLiteral("D"));
    jobs.mmdBackup.setValue(job::JeAktivni, true);
    // The call stands between append and post because it puts the timer's name and handle into the
    // row being entered; they are stored together with the other fields.
    jobs.AddTimerForCurrentRow();
    ASSERT_TRUE(jobs.mmdBackup.post());
    EXPECT_EQ(jobs.mmdBackup.text(job::TName), QStringLiteral("TMR5"));
    EXPECT_TRUE(timers.isEnabled(jobs.mmdBackup.integer(job::THandle)));
}

TEST_F(JobTableTest, SavingAfterSortingWritesTheSortedOrder)
{
    writeJobFile("[A]\r\nServer=zulu\r\n[B]\r\nServer=Alpha\r\n[C]\r\nServer=mike\r\n");
    jobs.LoadJobs();
    // By server the order is Alpha, mike, zulu, so the sections must come out as B, C, A. Saving
    // follows the rows as they stand, not the order of the old file.
    jobs.mmdBackup.sortBy(job::Server);
    ASSERT_TRUE(jobs.SaveJobs());
    const QByteArray saved = savedFile();
    EXPECT_LT(saved.indexOf("[B]"), saved.indexOf("[C]"));
    EXPECT_LT(saved.indexOf("[C]"), saved.indexOf("[A]"));
}

TEST_F(JobTableTest, MissingFileGivesNoJobsAndJunkNeverCrashes)
{
    // A file that does not exist is the normal state of a first start: loading gives no rows and
    // raises nothing, unlike a file that exists but cannot be read.
    jobs.LoadJobs();
    EXPECT_EQ(jobs.mmdBackup.rowCount(), 0);

    // Junk is refused, never taken for jobs with defaults.
    QByteArray junk = QByteArray::fromHex("00fffe");
    junk += "[\r\n]]=\x01\x02\r\n[ok]\r\nPort=99999999999999999999\r\n"
            "Protocol=$zz\r\nBackTime=25:99\r\n=novalue\r\n[";
    junk += QByteArray(100000, 'x');
    writeJobFile(junk);
    JobTable table(timers);
    try {
        table.LoadJobs();
        // FAIL records the failure and returns from the test; it throws nothing, so the handler
        // below cannot swallow it.
        FAIL() << "junk was loaded";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Soubor úloh ") + jobFile() +
                                           QStringLiteral(" je poškozený: řádek 1:")))
            << e.what();
    }
    EXPECT_EQ(table.mmdBackup.rowCount(), 0);
}

// Two complete jobs with Czech names; line 1 is "[Noční]", line 23 "[Účetnictví]".
const QByteArray kTwoJobs = kFullSection + "[Účetnictví]\r\n"
                                           "Server=ucto@127.0.0.1\r\n"
                                           "Protocol=0\r\n"
                                           "Database=Účto\r\n"
                                           "Port=16000\r\n"
                                           "BackTime=08:05:00\r\n"
                                           "Active=1\r\n"
                                           "Archiv=1\r\n"
                                           "Po=1\r\n"
                                           "Ut=0\r\n"
                                           "St=0\r\n"
                                           "Ct=0\r\n"
                                           "Pa=1\r\n"
                                           "So=0\r\n"
                                           "Ne=0\r\n"
                                           "BackupDir=/srv/účty\r\n"
                                           "Prefix=Ucty\r\n"
                                           "AutoRestore=0\r\n"
                                           "LastBackupTS=0\r\n"
                                           "LastBackupResult=0\r\n"
                                           "Login=\r\n"
                                           "\r\n";

// Replaces every occurrence in a copy and leaves the input alone. Text found in both jobs
// therefore needs its neighbour to be unique: "Active=1" stands in both, but "Active=1" followed
// by "Archiv=0" only in the first. The check inside catches a pattern that no longer matches,
// which would otherwise leave the file undamaged.
QByteArray replaced(const QByteArray& bytes, const QByteArray& before, const QByteArray& after)
{
    EXPECT_TRUE(bytes.contains(before)) << before.toStdString();
    return QByteArray(bytes).replace(before, after);
}

// A job file that is no well-formed job file loads nothing and says which line is wrong and why:
// it is never taken for jobs with defaults (which a later save would write over it).
TEST_F(JobTableTest, DamagedFilesAreRefusedWithTheirLine)
{
    ASSERT_TRUE(os::setCodePageForTesting(QStringLiteral("UTF-8"))); // lines in UTF-8
    const struct
    {
        const char* what;
        QByteArray file;
        // Random bytes can go wrong on any line, so that case leaves the number out. A missing key
        // set is reported on the line of the section's header, a repeated key or section on the
        // line of the second one.
        int line; // 0: any
        QString says;
    } cases[] = {
        {"random bytes", test::randomBytes(4096), 0, QString()},
        {"one invalid byte in a value",
         replaced(kTwoJobs, "Database=Účetnictví", "Database=Účetnictv\xff"), 4,
         QStringLiteral("(úloha \"Noční\"): není v kódování UTF-8")},
        {"cut inside a line", kTwoJobs.left(kTwoJobs.indexOf("Prefix=Ucto") + 3), 17,
         QStringLiteral("nemá konec řádku, soubor je nejspíš useknutý")},
        {"cut inside a line end", kTwoJobs.left(kTwoJobs.indexOf("Active=1") - 1), 6,
         QStringLiteral("nemá konec řádku, soubor je nejspíš useknutý")},
        {"cut inside a value", kTwoJobs.left(kTwoJobs.indexOf("Prefix=Ucty") + 9), 39,
         QStringLiteral("nemá konec řádku, soubor je nejspíš useknutý")},
        {"cut after a header", kTwoJobs.left(kTwoJobs.indexOf("Server=ucto")), 23,
         QStringLiteral("(úloha \"Účetnictví\"): úloha nemá žádný ze svých klíčů")},
        {"a NUL in a line",
         replaced(kTwoJobs, "Active=1\r\nArchiv=0", QByteArray("Act\0ve=1\r\nArchiv=0", 18)), 7,
         QStringLiteral("obsahuje bajty, které nejsou text")},
        {"a control character", replaced(kTwoJobs, "Prefix=Ucto", "Prefix=Uc\x01to"), 17,
         QStringLiteral("obsahuje bajty, které nejsou text")},
        {"a line that is no key", replaced(kTwoJobs, "Archiv=0", "Archiv 0"), 8,
         QStringLiteral("není hlavička sekce [název], klíč=hodnota ani komentář")},
        {"a key twice", replaced(kTwoJobs, "Archiv=0\r\n", "Archiv=0\r\nARCHIV=1\r\n"), 9,
         QStringLiteral("tento klíč už v sekci je")},
        {"a job twice", kTwoJobs + "[noční]\r\nServer=x\r\n", 45,
         QStringLiteral("sekce tohoto názvu už v souboru je")},
        {"a section of unknown keys", kTwoJobs + "[Jiná]\r\nFoo=1\r\n", 45,
         QStringLiteral("úloha nemá žádný ze svých klíčů")},
        {"a port that is no number", replaced(kTwoJobs, "Port=16001", "Port=16x01"), 5,
         QStringLiteral("hodnota klíče Port (\"16x01\") není celé číslo")},
        {"an unknown protocol", replaced(kTwoJobs, "Protocol=1", "Protocol=3"), 3,
         QStringLiteral("hodnota klíče Protocol (\"3\") není 0, 1 ani 2")},
        {"a flag that is a word",
         replaced(kTwoJobs, "Active=1\r\nArchiv=0", "Active=True\r\nArchiv=0"), 7,
         QStringLiteral("hodnota klíče Active (\"True\") není číslo")},
        {"a time that is none", replaced(kTwoJobs, "BackTime=22:30:00", "BackTime=25:99:00"), 6,
         QStringLiteral("hodnota klíče BackTime (\"25:99:00\") není čas dne")},
        {"a timestamp that is none",
         replaced(kTwoJobs, "LastBackupTS=42283,9375", "LastBackupTS=nonsense"), 19,
         QStringLiteral("hodnota klíče LastBackupTS (\"nonsense\") není datum a čas")},
        {"an unknown result", replaced(kTwoJobs, "LastBackupResult=2", "LastBackupResult=7"), 20,
         QStringLiteral("není 0, 1 ani 2")},
        {"a cut stored login", replaced(kTwoJobs, "Login=3132", "Login=313"), 21,
         QStringLiteral("hodnota klíče Login není uložené přihlášení")},
        {"a text longer than the job holds",
         replaced(kTwoJobs, "Prefix=Ucto", "Prefix=Ucto_Prefix"), 17,
         QStringLiteral("hodnota klíče Prefix (\"Ucto_Prefix\") je delší než 10 znaků")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeJobFile(c.file);
        JobTable table(timers);
        // Stays empty when loading raises nothing, and then the check of the opening fails; that
        // is why the try block needs no FAIL.
        QString message;
        try {
            table.LoadJobs();
        } catch (const Error& e) {
            message = e.message();
        }
        const QString opening = QStringLiteral("Soubor úloh ") + jobFile() +
                                QStringLiteral(" je poškozený: řádek ") +
                                (c.line ? QString::number(c.line) : QString());
        EXPECT_TRUE(message.startsWith(opening)) << message.toStdString();
        EXPECT_TRUE(message.contains(c.says)) << message.toStdString();
        // The damaged login is "313", one digit short of "3132". Its message may name the key and
        // the line but must not quote the value, as the messages for other keys do.
        EXPECT_FALSE(message.contains(QStringLiteral("313"))) << "a stored login is never shown";
        EXPECT_EQ(table.mmdBackup.rowCount(), 0);
    }
}

// What older versions, the old Windows program and hands wrote still loads.
TEST_F(JobTableTest, OlderCarriedOverAndHandWrittenFilesLoad)
{
    ASSERT_TRUE(os::setCodePageForTesting(QStringLiteral("UTF-8"))); // lines in UTF-8
    const struct
    {
        const char* what;
        // In windows-1250 the bytes DA E8 are "Úč". One such line among ASCII ones must still be
        // decoded, so the encoding cannot be judged from the start of the file. The literal is
        // split after \xe8 because the next letter, e, is a hexadecimal digit and would be taken
        // into the escape. Two spaces without a line end are accepted at the end, unlike a key
        // that is cut off.
        QByteArray file;
        QString name;
        QString database;
    } cases[] = {
        {"without the keys newer versions added",
         "[Stará]\r\nServer=s\r\nProtocol=0\r\nDatabase=Data\r\nPort=16000\r\nBackTime=22:30:00\r\n"
         "Active=1\r\nPo=1\r\nUt=1\r\nSt=1\r\nCt=1\r\nPa=1\r\nSo=0\r\nNe=0\r\nBackupDir=/z\r\n"
         "Prefix=P\r\n",
         QStringLiteral("Stará"), QStringLiteral("Data")},
        {"in windows-1250",
         "[Z\xe1loha]\r\nDatabase=\xda\xe8"
         "etnictv\xed\r\n",
         QStringLiteral("Záloha"), QStringLiteral("Účetnictví")},
        {"a windows-1250 line among ASCII ones", "[Zaloha]\r\nServer=s\r\nDatabase=\xda\xe8ty\r\n",
         QStringLiteral("Zaloha"), QStringLiteral("Účty")},
        {"an unknown key, comments and a blank end",
         "; poznámka\r\n[J]\r\n# jiná\r\nDatabase=D\r\nBudouci=1\r\n  ", QStringLiteral("J"),
         QStringLiteral("D")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeJobFile(c.file);
        JobTable table(timers);
        ASSERT_NO_THROW(table.LoadJobs());
        ASSERT_TRUE(table.mmdBackup.locate({job::Name}, {c.name}));
        EXPECT_EQ(table.mmdBackup.text(job::Database), c.database);
        // None of these files has a timestamp or a login, so both must come out as "never" and
        // empty, without an error.
        EXPECT_FALSE(table.mmdBackup.dateTime(job::LastBackupTS).isValid());
        EXPECT_TRUE(table.mmdBackup.text(job::Login).isEmpty());
    }
}

// Before each save the file as it stood goes to "Rodarari.ini.bak", for the owner only; a damaged
// file never replaces the copy it would be mended from.
TEST_F(JobTableTest, EachSaveKeepsTheSoundFileAsTheBackupCopy)
{
    const QString backup = jobFile() + QStringLiteral(".bak");
    EXPECT_EQ(JobTable::BackupFileName(), backup);
    // With no file in place there is nothing to preserve, so the first save creates the job file
    // alone.
    jobs.LoadJobs();
    ASSERT_TRUE(jobs.SaveJobs());
    EXPECT_FALSE(QFile::exists(backup)) << "no file, no copy";

    writeJobFile(kTwoJobs);
    JobTable table(timers);
    table.LoadJobs();
    ASSERT_TRUE(table.mmdBackup.locate({job::Name}, {QStringLiteral("Noční")}));
    table.mmdBackup.edit();
    table.mmdBackup.setValue(job::Server, QStringLiteral("nový"));
    ASSERT_TRUE(table.mmdBackup.post());
    ASSERT_TRUE(table.SaveJobs());
    // The copy holds the bytes from before the save, with the old server name, while the job file
    // already has the new one. Taking the copy after writing would lose the only earlier state.
    EXPECT_EQ(test::readFile(backup), kTwoJobs);
    EXPECT_TRUE(savedFile().contains("Server=nový\r\n"));
    // Qt reports the owner's rights a second time as those of the current user, so mode 0600 shows
    // up as four flags. A flag for the group or for others would break the equality.
    EXPECT_EQ(QFile::permissions(backup),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    // The file is damaged; the jobs come from the copy, and the save writes them over the
    // damaged file while the copy stays the sound one.
    const QByteArray damaged = kTwoJobs.left(kTwoJobs.indexOf("Archiv=0") + 3);
    writeJobFile(damaged);
    JobTable fromCopy(timers);
    EXPECT_THROW(fromCopy.LoadJobs(), Error);
    // The same object is used again after the refusal: a failed load must leave the table fit for
    // loading from another path. Saving still goes to the job file, not to the path the jobs were
    // read from.
    fromCopy.LoadJobs(backup);
    EXPECT_EQ(savedFile(), damaged) << "loading the copy writes nothing";
    ASSERT_TRUE(fromCopy.SaveJobs());
    EXPECT_EQ(test::readFile(backup), kTwoJobs);
    // The jobs from the copy produce the original file byte for byte, so mending this way loses
    // nothing.
    EXPECT_EQ(savedFile(), kTwoJobs);
}

TEST_F(JobTableTest, AnUnreadableFileIsNotTakenForAnEmptyOne)
{
    // A folder with the file's name exists but gives no content. Treating it like a missing file
    // would show an empty job list to a user who does have jobs.
    env.dir.makeDir(QStringLiteral("Rodarari.ini")); // exists, cannot be read as a file
    EXPECT_THROW(jobs.LoadJobs(), Error);
    EXPECT_EQ(jobs.mmdBackup.rowCount(), 0);
}

TEST_F(JobTableTest, SaveIntoAMissingConfigDirRaisesThePlatformError)
{
    // The table was built before this change and still uses the new folder, so the path is taken
    // from the settings when it is needed and not remembered from construction.
    settings().ConfigDir = env.dir.filePath(QStringLiteral("no/such/folder"));
    jobs.LoadJobs();
    try {
        // A folder that does not exist raises an error, whereas a write that fails halfway makes
        // SaveJobs return false. Callers have to deal with both.
        jobs.SaveJobs();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("Rodarari.ini"))) << e.what();
    }
}

TEST_F(JobTableTest, AFailedWriteKeepsTheOldFile)
{
    writeJobFile("[A]\r\nServer=old\r\n");
    const QByteArray before = test::readFile(jobFile());
    jobs.LoadJobs();
    // No locate is needed here: the file has one job, and its row is the current one after
    // loading.
    jobs.mmdBackup.edit();
    jobs.mmdBackup.setValue(job::Server, QStringLiteral("new"));
    ASSERT_TRUE(jobs.mmdBackup.post());
    {
        // The injected failure lasts as long as this object, so the block ends before the save
        // that has to succeed.
        os::WriteFaultInjection fault([](const QString&) { return QStringLiteral("disk full"); });
        EXPECT_FALSE(jobs.SaveJobs());
    }
    EXPECT_EQ(test::readFile(jobFile()), before);
    // Hidden files are listed too, so a temporary file left behind by the failed write would show
    // up, and so would a backup copy.
    EXPECT_EQ(QDir(env.dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({QStringLiteral("Rodarari.ini")}));
    // Saving the same table again succeeds without repeating the edit: the failed save left the
    // change in the rows.
    ASSERT_TRUE(jobs.SaveJobs());
    EXPECT_TRUE(savedFile().contains("Server=new\r\n"));
}

TEST_F(JobTableTest, NamesWithBracketsAndSeparatorsRoundTrip)
{
    // Each name contains something that also has a meaning in the file: a bracket, an equals sign,
    // the start of a comment, or blanks at the edges that trimming would remove.
    const QStringList names{QStringLiteral("Záloha [test]"),   QStringLiteral("[lead"),
                            QStringLiteral("trail]"),          QStringLiteral("a]b[c"),
                            QStringLiteral("klíč=hodnota"),    QStringLiteral("x;y"),
                            QStringLiteral("; jako komentář"), QStringLiteral("#hash"),
                            QStringLiteral("  mezery  ")};
    for (qsizetype i = 0; i < names.size(); ++i) {
        jobs.mmdBackup.append();
        jobs.mmdBackup.setValue(job::Name, names[i]);
        // The port carries the index, so after reading back each name can be matched with its own
        // values and not merely found.
        jobs.mmdBackup.setValue(job::Port, int(i));
        ASSERT_TRUE(jobs.mmdBackup.post());
    }
    ASSERT_TRUE(jobs.SaveJobs());

    // A second table sees nothing but the file, so names still held by the first one cannot make
    // the test pass.
    JobTable back(timers);
    back.LoadJobs();
    // Comparing the lists checks the order and the exact text together, including the two blanks
    // on either side of "  mezery  ".
    EXPECT_EQ(back.SecList, names);
    for (qsizetype i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        ASSERT_TRUE(back.mmdBackup.locate({job::Name}, {names[i]}));
        EXPECT_EQ(back.mmdBackup.integer(job::Port), int(i));
    }
}

// BackTime is written in the 24-hour form whatever the locale, and a file written under any
// locale (the 12-hour form with AM/PM included) reads back the same time of day.
TEST_F(JobTableTest, BackTimeIsWrittenIn24HourFormAndReadInAnyForm)
{
    const QLocale czech(QLocale::Czech, QLocale::CzechRepublic);
    const QLocale englishUs(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    // The forms are deliberately crossed with the locales: AM and PM under Czech and German, 24
    // hours under US English. "12:00:00 AM" is midnight and must be saved as 00:00:00, and a
    // single-digit hour gains its zero, so 8:05:00 becomes 08:05:00.
    const struct
    {
        const QLocale* locale;
        const char* inFile;
        QTime time;
        const char* written;
    } cases[] = {
        {&czech, "22:30:00", QTime(22, 30), "22:30:00"},
        {&czech, "8:05:00", QTime(8, 5), "08:05:00"},
        {&czech, "10:30:00 PM", QTime(22, 30), "22:30:00"},
        {&czech, "12:00:00 AM", QTime(0, 0), "00:00:00"},
        {&englishUs, "10:30:00 PM", QTime(22, 30), "22:30:00"},
        {&englishUs, "22:30:00", QTime(22, 30), "22:30:00"},
        {&englishUs, "8:05:00", QTime(8, 5), "08:05:00"},
        {&german, "08:05:00 AM", QTime(8, 5), "08:05:00"},
        {&german, "0:00:59", QTime(0, 0, 59), "00:00:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.inFile) + " " + c.locale->name().toStdString());
        // The locale covers both loading and saving, because the written form must not depend on
        // it either.
        os::ScopedLocale pinned(*c.locale);
        writeJobFile(QByteArray("[J]\r\nBackTime=") + c.inFile + "\r\n");
        JobTable table(timers);
        table.LoadJobs();
        ASSERT_EQ(table.mmdBackup.rowCount(), 1);
        EXPECT_EQ(table.mmdBackup.time(job::BackTime), c.time);
        ASSERT_TRUE(table.SaveJobs());
        // The line ends on both sides make this match a whole line, so a trailing AM or PM, or a
        // missing leading zero, would not pass.
        const QByteArray line = QByteArray("\r\nBackTime=") + c.written + "\r\n";
        EXPECT_TRUE(savedFile().contains(line)) << savedFile().constData();
    }
}

TEST_F(JobTableTest, AFileWithCarriageReturnLineEndsLoadsEveryJob)
{
    // Here a carriage return alone ends each line, including the last one. If it were not
    // recognised, the whole file would be a single line and the jobs would be lost. In a file with
    // CRLF ends the same lone byte at the end marks a cut.
    writeJobFile("[A]\rServer=alfa\rBackTime=8:05:00\r\r[B]\rServer=beta\rActive=1\r\r"
                 "[C]\rServer=gama\r");
    jobs.LoadJobs();
    ASSERT_EQ(jobs.SecList,
              QStringList({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    ASSERT_TRUE(locate(QStringLiteral("A")));
    EXPECT_EQ(jobs.mmdBackup.text(job::Server), QStringLiteral("alfa"));
    EXPECT_EQ(jobs.mmdBackup.time(job::BackTime), QTime(8, 5));
    ASSERT_TRUE(locate(QStringLiteral("B")));
    EXPECT_EQ(jobs.mmdBackup.text(job::Server), QStringLiteral("beta"));
    EXPECT_TRUE(jobs.mmdBackup.boolean(job::JeAktivni));
    ASSERT_TRUE(locate(QStringLiteral("C")));
    EXPECT_EQ(jobs.mmdBackup.text(job::Server), QStringLiteral("gama"));
}

// The job file holds stored logins: it is the owner's alone, and a stricter mode stays.
TEST_F(JobTableTest, TheJobFileIsPrivate)
{
    // The structure starts as zeros, so if stat fails the mode reads 0 and matches none of the
    // expected values. The mask drops the file type and keeps the permission bits.
    auto modeOf = [&] {
        struct stat st = {};
        ::stat(QFile::encodeName(jobFile()).constData(), &st);
        return st.st_mode & 07777;
    };
    jobs.LoadJobs();
    ASSERT_TRUE(jobs.SaveJobs());
    EXPECT_EQ(modeOf(), mode_t(0600));
    // Saving keeps no more than the owner's read and write bits of the existing mode: 0644 loses
    // the rights of group and others and becomes 0600, while 0400 stays as it is and does not gain
    // the write bit.
    for (const auto& [before, after] : {std::pair<mode_t, mode_t>{0644, 0600}, {0400, 0400}}) {
        ASSERT_EQ(::chmod(QFile::encodeName(jobFile()).constData(), before), 0);
        // With mode 0400 this also requires that saving works although the old file is read-only
        // for its owner.
        ASSERT_TRUE(jobs.SaveJobs());
        EXPECT_EQ(modeOf(), after) << std::oct << before;
    }
}

} // namespace
} // namespace zeltor
