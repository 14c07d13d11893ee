#include "platform/os/atomic_file.h"
#include "platform/os/clock.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "platform/os/event_log.h"
#include "platform/os/ini_file.h"
#include "platform/os/locale_formats.h"
#include "src/app/main_logic.h"
#include "src/core/settings.h"
#include "src/run/backup_run.h"
#include "src/run/utBkMsg.h"
#include "tests/notify/smtp_peer_process.h"
#include "tests/support/app_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// An editor that answers as the test says and records what it was shown.
class ScriptedEditor : public TJobEditor
{
public:
    bool ok = true;
    TJobEditorValues answer;
    TJobEditorValues shown;
    bool NewBck(TJobEditorValues& values) override
    {
        shown = values;
        if (ok)
            values = answer;
        return ok;
    }
    bool ChangeBck(TJobEditorValues& values) override { return NewBck(values); }
};

TJobEditorValues jobValues(const QString& name, const QString& server)
{
    TJobEditorValues v;
    v.Name = name;
    v.Server = server;
    v.Database = QStringLiteral("Data");
    v.PortText = QStringLiteral("16000");
    v.BackTime = QTime(22, 30);
    v.Po = v.Pa = true;
    v.BackupDir = QStringLiteral("/srv/zalohy");
    v.JeAktivni = true;
    return v;
}

const QByteArray kThreeJobs = "[A]\r\nServer=c\r\nActive=1\r\n\r\n"
                              "[B]\r\nServer=a\r\nActive=0\r\n\r\n"
                              "[C]\r\nServer=B\r\nActive=1\r\n\r\n";

class MainLogicTest : public ::testing::Test
{
protected:
    test::AppEnvironment env;
    MainLogic logic{false};

    QString jobFile() const { return env.dir.filePath(QStringLiteral("Rodarari.ini")); }
    QByteArray log() const { return test::readFile(LogFileName()); }
    QStringList names() const
    {
        QStringList out;
        const ui::MemoryTable& t = logic.jobs.mmdBackup;
        for (int row = 0; row < t.rowCount(); ++row)
            out << t.valueAt(row, t.fieldIndex(job::Name)).toString();
        return out;
    }
    QStringList sectionsOnDisk() const
    {
        os::IniFile ini;
        ini.load(jobFile());
        return ini.sectionNames();
    }
};

// A stale active job raises its alarm after start-up (balloon signal, log line, mail to a real
// SMTP peer); a restart on the same day stays quiet, the next day alarms again.
TEST_F(MainLogicTest, AStaleJobAlarmsOnceADayThroughBalloonLogAndMail)
{
    test::SmtpPeerProcess peer;
    ASSERT_TRUE(peer.ready()) << peer.problem().toStdString();
    os::ManualClock clock(QDateTime(QDate(2026, 3, 10), QTime(9, 0)));
    os::ScopedClock useClock(&clock);
    const QDateTime lastRun(QDate(2026, 3, 7), QTime(22, 30));
    const QByteArray serial = QByteArray::number(os::toSerialDateTime(lastRun), 'f', 6);
    const QByteArray fresh =
        QByteArray::number(os::toSerialDateTime(clock.now().addSecs(-3600)), 'f', 6);
    env.dir.writeFile(QStringLiteral("Rodarari.ini"),
                      os::toCodePage(QStringLiteral("[Denní]\r\nActive=1\r\nLastBackupResult=1\r\n"
                                                    "LastBackupTS=")) +
                          serial +
                          "\r\n[Vypnutá]\r\nActive=0\r\nLastBackupResult=2\r\n"
                          "LastBackupTS=" +
                          serial +
                          "\r\n[Fresh]\r\nActive=1\r\nLastBackupResult=1\r\n"
                          "LastBackupTS=" +
                          fresh + "\r\n");
    QStringList balloons;
    QObject::connect(&logic, &MainLogic::staleBackupAlarm,
                     [&](const QString& text) { balloons << text; });
    logic.Start();
    settings().SendEmail = true;
    settings().SMTP = peer.server(QStringLiteral("open"));
    settings().EFrom = QStringLiteral("zeltor@example.test");
    settings().ETo = QStringLiteral("admin@example.test");
    QCoreApplication::processEvents();

    const QString text =
        QStringLiteral("Záloha Denní neproběhla úspěšně od ") + os::formatDateTime(lastRun);
    EXPECT_EQ(balloons, QStringList{text});
    const QString logLine = os::formatDateTime(clock.now()) + QLatin1Char(' ') + text;
    EXPECT_EQ(QString::fromUtf8(log()).count(logLine), 1) << log().toStdString();
    const QString mail = os::fromCodePage(QByteArray::fromBase64(
        test::findEvent(peer.session(QStringLiteral("open")), QStringLiteral("DATA"))
            .value(QStringLiteral("content"))
            .toString()
            .toLatin1()));
    EXPECT_TRUE(
        mail.contains(QStringLiteral("\r\nSubject: zeltor db backup - zaloha Denní - CHYBA\r\n")))
        << mail.toStdString();
    EXPECT_TRUE(mail.contains(text)) << mail.toStdString();

    // The periodic check the same day, and a restart the same day: nothing more.
    logic.CheckStaleBackups();
    logic.Finish();
    settings().SendEmail = false;
    MainLogic restarted{false};
    QObject::connect(&restarted, &MainLogic::staleBackupAlarm,
                     [&](const QString& text) { balloons << text; });
    restarted.Start();
    QCoreApplication::processEvents();
    EXPECT_EQ(balloons.size(), 1);
    EXPECT_TRUE(restarted.tmrStaleCheck.isActive());

    clock.set(QDateTime(QDate(2026, 3, 11), QTime(0, 1)));
    restarted.CheckStaleBackups();
    EXPECT_EQ(balloons, (QStringList{text, text}));
    restarted.Finish();
}

// A job added today that has not run is not reported before its first due time has passed; the
// program remembers since when it has known the job over a restart, and a job edited to a new
// schedule counts from the edit.
TEST_F(MainLogicTest, ANewJobIsNotStaleBeforeItsFirstDueTime)
{
    os::ManualClock clock(QDateTime(QDate(2026, 12, 14), QTime(9, 0))); // a Monday
    os::ScopedClock useClock(&clock);
    QStringList alarms;
    QObject::connect(&logic, &MainLogic::staleBackupAlarm,
                     [&](const QString& text) { alarms << text; });
    logic.Start();
    ScriptedEditor editor;
    editor.answer = jobValues(QStringLiteral("Nová"), QStringLiteral("alfa")); // Po, Pá 22:30
    logic.AddJob(editor);
    clock.set(QDateTime(QDate(2026, 12, 14), QTime(22, 30, 13)));
    logic.CheckStaleBackups();
    EXPECT_TRUE(alarms.isEmpty());

    // Edited before it ran: counts from the edit (Friday only; Monday's window has passed).
    clock.set(QDateTime(QDate(2026, 12, 15), QTime(8, 0)));
    editor.answer.Po = false;
    logic.EditJob(editor);
    logic.CheckStaleBackups();
    EXPECT_TRUE(alarms.isEmpty());
    logic.Finish();

    // The program was not running on Friday evening: the restart on Saturday reports it.
    clock.set(QDateTime(QDate(2026, 12, 19), QTime(8, 0)));
    MainLogic restarted{false};
    QObject::connect(&restarted, &MainLogic::staleBackupAlarm,
                     [&](const QString& text) { alarms << text; });
    restarted.Start();
    QCoreApplication::processEvents();
    EXPECT_EQ(alarms, QStringList{QStringLiteral("Záloha Nová zatím nikdy neproběhla")});
    restarted.Finish();
}

TEST_F(MainLogicTest, StartAndFinishWriteTheirLinesAroundTheSession)
{
    env.dir.writeFile(QStringLiteral("Rodarari.ini"), kThreeJobs);
    logic.Start();
    EXPECT_EQ(names(), (QStringList{"A", "B", "C"}));
    EXPECT_TRUE(logic.tlsTimers_.isActive());
    logic.Finish();
    logic.Finish(); // once only
    const QString sep = LogSeparator();
    EXPECT_TRUE(QString::fromUtf8(log()).endsWith(
        QStringLiteral("Spuštění programu - aplikace\r\n") % sep %
        QStringLiteral("\r\nUkončení programu\r\n") % sep % QStringLiteral("\r\n")))
        << log().toStdString();
    EXPECT_EQ(logic.tlsTimers_.count(), 0);
    EXPECT_EQ(MainLogic(true).StartText(), QStringLiteral("Spuštění programu - služba"));
}

TEST_F(MainLogicTest, AnUnreadableJobFileIsReportedAndNeverWrittenOver)
{
    // A folder where the job file should be cannot be read as a file.
    QDir().mkpath(jobFile());
    logic.Start();
    ASSERT_EQ(env.boxes.shown().size(), 1u);
    EXPECT_EQ(env.boxes.shown()[0].kind, ui::BoxKind::Error);
    EXPECT_TRUE(log().contains("Spuštění programu - aplikace")) << "the program still starts";
    EXPECT_FALSE(logic.jobCommandsEnabled());

    // Closing asks whether to end without saving; No keeps the program running.
    env.boxes.clear();
    env.boxes.nextAnswer(ui::Answer::No);
    EXPECT_FALSE(logic.CanClose());
    ASSERT_EQ(env.boxes.shown().size(), 1u);
    EXPECT_EQ(env.boxes.shown()[0].text,
              QStringLiteral("Chyba při uložení konfigurace záloh do souboru \n\r") % jobFile() %
                  QStringLiteral("\n\rVšechny informace o konfiguraci budou ztraceny !\n\r"
                                 "Chcete program přesto ukončit ? "));
    env.boxes.nextAnswer(ui::Answer::Yes);
    EXPECT_TRUE(logic.CanClose());
    EXPECT_TRUE(QFileInfo(jobFile()).isDir());
}

// Two jobs with Czech names; line 3 is Database of "Noční", line 8 the header of "Účetnictví".
const QByteArray kCzechJobs = "[Noční]\r\nServer=a@127.0.0.1\r\nDatabase=Účetnictví\r\n"
                              "BackTime=22:30:00\r\nActive=1\r\nPo=1\r\n\r\n"
                              "[Účetnictví]\r\nServer=b@127.0.0.1\r\nDatabase=Účty\r\n"
                              "Active=1\r\n\r\n";

// A damaged job file is said to be damaged (box and log, with the line) and stays byte for byte
// as it is through start and close: nothing of it is taken for jobs, nothing is written over it.
TEST_F(MainLogicTest, DamagedJobFilesAreReportedAndNeverWrittenOver)
{
    ASSERT_TRUE(os::setCodePageForTesting(QStringLiteral("UTF-8"))); // lines in UTF-8
    const struct
    {
        const char* what;
        QByteArray file;
        QString says;
    } cases[] = {
        {"random bytes", test::randomBytes(4096), QStringLiteral(" je poškozený: řádek ")},
        {"one invalid byte in a value",
         QByteArray(kCzechJobs).replace("Database=Účetnictví", "Database=Účetnictv\xff"),
         QStringLiteral(" je poškozený: řádek 3 (úloha \"Noční\"): není v kódování UTF-8")},
        {"truncated", kCzechJobs.left(kCzechJobs.indexOf("Server=b@") + 3),
         QStringLiteral(" je poškozený: řádek 8 (úloha \"Účetnictví\"): úloha nemá žádný ze "
                        "svých klíčů. Chybných řádků: 2.")},
        {"a NUL byte in a line",
         QByteArray(kCzechJobs).replace("Active=1\r\nPo=1", QByteArray("Act\0ve=1\r\nPo=1", 14)),
         QStringLiteral(
             " je poškozený: řádek 5 (úloha \"Noční\"): obsahuje bajty, které nejsou text")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.dir.writeFile(QStringLiteral("Rodarari.ini"), c.file);
        QFile::remove(LogFileName());
        env.boxes.clear();
        MainLogic fresh{false};
        fresh.Start();
        ASSERT_EQ(env.boxes.shown().size(), 1u);
        EXPECT_EQ(env.boxes.shown()[0].kind, ui::BoxKind::Error);
        const QString opening = QStringLiteral("Soubor úloh ") + jobFile();
        EXPECT_TRUE(env.boxes.shown()[0].text.startsWith(opening + c.says))
            << env.boxes.shown()[0].text.toStdString();
        EXPECT_TRUE(env.boxes.shown()[0].text.endsWith(
            QStringLiteral(" Úlohy nebyly načteny a soubor se nepřepíše.")));
        EXPECT_TRUE(QString::fromUtf8(log()).contains(opening + c.says)) << log().toStdString();
        EXPECT_FALSE(fresh.jobCommandsEnabled());

        env.boxes.nextAnswer(ui::Answer::Yes); // end without saving
        EXPECT_TRUE(fresh.CanClose());
        EXPECT_TRUE(fresh.CanClose(true));
        fresh.Finish();
        EXPECT_EQ(test::readFile(jobFile()), c.file);
        EXPECT_FALSE(QFile::exists(JobTable::BackupFileName()));

        QString error;
        MainLogic headless{false};
        EXPECT_FALSE(headless.LoadForRequestedRun(&error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("the job file cannot be read: ") + opening))
            << error.toStdString();
        EXPECT_FALSE(headless.SaveJobs());
        EXPECT_EQ(test::readFile(jobFile()), c.file);
    }
}

// A save keeps the file as it stood in "Rodarari.ini.bak"; when the file is damaged, the program
// offers the copy (the service does not), and a later save writes the jobs over the damaged file.
TEST_F(MainLogicTest, TheBackupCopyIsKeptBeforeASaveAndOfferedForADamagedFile)
{
    env.dir.writeFile(QStringLiteral("Rodarari.ini"), kCzechJobs);
    const QString backup = JobTable::BackupFileName();
    logic.Start();
    EXPECT_FALSE(QFile::exists(backup)) << "loading writes nothing";
    ASSERT_TRUE(logic.CanClose());
    logic.Finish();
    EXPECT_EQ(test::readFile(backup), kCzechJobs) << "the file as it stood before the save";
    const QByteArray saved = test::readFile(jobFile());

    const QByteArray damaged = saved.left(saved.indexOf("Ne=0") + 2);
    env.dir.writeFile(QStringLiteral("Rodarari.ini"), damaged);
    {
        env.boxes.clear();
        env.boxes.nextAnswer(ui::Answer::No);
        MainLogic declined{false};
        declined.Start();
        ASSERT_EQ(env.boxes.shown().size(), 1u);
        EXPECT_EQ(env.boxes.shown()[0].buttons, ui::Buttons::YesNo);
        EXPECT_TRUE(env.boxes.shown()[0].text.contains(QStringLiteral(" je poškozený: řádek ")));
        EXPECT_TRUE(env.boxes.shown()[0].text.endsWith(
            QStringLiteral("Chcete načíst úlohy ze zálohy ") + backup + QStringLiteral(" ?")));
        EXPECT_FALSE(declined.jobCommandsEnabled());
        EXPECT_FALSE(declined.SaveJobs());
    }
    {
        env.boxes.clear();
        MainLogic service{true}; // nobody to ask: said, and nothing loaded
        service.Start();
        ASSERT_EQ(env.boxes.shown().size(), 1u);
        EXPECT_EQ(env.boxes.shown()[0].buttons, ui::Buttons::Ok);
        EXPECT_FALSE(service.jobCommandsEnabled());
        EXPECT_FALSE(service.SaveJobs());
    }
    EXPECT_EQ(test::readFile(jobFile()), damaged);

    env.boxes.clear();
    env.boxes.nextAnswer(ui::Answer::Yes);
    QFile::remove(LogFileName());
    MainLogic accepted{false};
    accepted.Start();
    ASSERT_EQ(env.boxes.shown().size(), 1u);
    ASSERT_EQ(accepted.jobs.mmdBackup.rowCount(), 2);
    EXPECT_TRUE(accepted.jobs.mmdBackup.locate({job::Name}, {QStringLiteral("Účetnictví")}));
    EXPECT_TRUE(
        QString::fromUtf8(log()).contains(QStringLiteral("Úlohy byly načteny ze zálohy ") + backup))
        << log().toStdString();
    EXPECT_EQ(test::readFile(jobFile()), damaged) << "untouched until the next save";
    ASSERT_TRUE(accepted.CanClose());
    accepted.Finish();
    EXPECT_EQ(test::readFile(jobFile()), saved);
    EXPECT_EQ(test::readFile(backup), kCzechJobs) << "the damaged file never becomes the copy";
}

TEST_F(MainLogicTest, ClosingIsRefusedWhileABackupRunsAndSavesOtherwise)
{
    env.dir.writeFile(QStringLiteral("Rodarari.ini"), kThreeJobs);
    logic.Start();
    bool running = true;
    logic.backupRunning = [&] { return running; };
    EXPECT_FALSE(logic.CanClose());
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList{QStringLiteral("Právě probíhá záloha ! Program nelze ukončit !")});

    running = false;
    QFile::remove(jobFile());
    EXPECT_TRUE(logic.CanClose());
    EXPECT_EQ(sectionsOnDisk(), (QStringList{"A", "B", "C"}));

    // A job file that cannot be created: the error is shown and the program stays.
    settings().ConfigDir = env.dir.filePath(QStringLiteral("missing"));
    env.boxes.clear();
    EXPECT_FALSE(logic.CanClose());
    ASSERT_EQ(env.boxes.shown().size(), 1u);
    EXPECT_EQ(env.boxes.shown()[0].kind, ui::BoxKind::Error);
}

TEST_F(MainLogicTest, JobCommandsUpdateTableCopyTimersAndFile)
{
    env.dir.writeFile(QStringLiteral("Rodarari.ini"), kThreeJobs);
    logic.Start();
    ui::MemoryTable& t = logic.jobs.mmdBackup;

    ScriptedEditor editor;
    editor.answer = jobValues(QStringLiteral("Nová"), QStringLiteral("srv@127.0.0.1"));
    editor.answer.PortText = QStringLiteral("port?");
    logic.AddJob(editor);
    EXPECT_EQ(t.text(job::Name), QStringLiteral("Nová")) << "the new job is current";
    EXPECT_EQ(t.text(job::TName), QStringLiteral("TMR5"));
    EXPECT_EQ(t.integer(job::Port), 16000);
    EXPECT_EQ(t.integer(job::State), int(TBackupState::bsActive));
    EXPECT_TRUE(logic.tlsTimers_.isEnabled(t.integer(job::THandle)));
    EXPECT_EQ(logic.jobs.mmdBackupCopy.rowCount(), 4);
    EXPECT_TRUE(sectionsOnDisk().contains(QStringLiteral("Nová")));

    // A change shows the job's values and gives it a new timer name.
    editor.answer.JeAktivni = false;
    editor.answer.Server = QStringLiteral("jiny@127.0.0.1");
    logic.EditJob(editor);
    EXPECT_EQ(editor.shown.Name, QStringLiteral("Nová"));
    EXPECT_EQ(editor.shown.PortText, QStringLiteral("16000"));
    EXPECT_EQ(t.text(job::TName), QStringLiteral("TMR6"));
    EXPECT_EQ(t.integer(job::State), int(TBackupState::bsNonActive));
    EXPECT_EQ(logic.jobs.mmdBackupCopy.rowCount(), 4);
    os::IniFile ini;
    ini.load(jobFile());
    EXPECT_EQ(ini.readString(QStringLiteral("Nová"), QStringLiteral("Server")),
              QStringLiteral("jiny@127.0.0.1"));

    // Cancel in the editor changes nothing but still saves.
    editor.ok = false;
    logic.AddJob(editor);
    EXPECT_EQ(t.rowCount(), 4);

    // Delete asks; No keeps the job, Yes removes it with its timer event.
    const int handle = t.integer(job::THandle);
    env.boxes.nextAnswer(ui::Answer::No);
    logic.DeleteJob();
    EXPECT_EQ(t.rowCount(), 4);
    EXPECT_EQ(env.boxes.shownTexts().last(), QStringLiteral("Opravdu chcete zrušit zálohu Nová?"));
    env.boxes.nextAnswer(ui::Answer::Yes);
    logic.DeleteJob();
    EXPECT_EQ(names(), (QStringList{"A", "B", "C"}));
    EXPECT_FALSE(logic.tlsTimers_.contains(handle));
    EXPECT_EQ(logic.jobs.mmdBackupCopy.rowCount(), 3);
    EXPECT_EQ(sectionsOnDisk(), (QStringList{"A", "B", "C"}));
}

TEST_F(MainLogicTest, CommandsNeedAJobAndPermission)
{
    logic.Start();
    int changes = 0;
    QObject::connect(&logic, &MainLogic::commandsChanged, [&] { ++changes; });
    EXPECT_FALSE(logic.jobCommandsEnabled()) << "an empty table";
    ScriptedEditor editor;
    editor.answer = jobValues(QStringLiteral("J"), QStringLiteral("s"));
    logic.AddJob(editor);
    EXPECT_TRUE(logic.jobCommandsEnabled());
    EXPECT_GT(changes, 0);

    logic.AllowManual(false);
    EXPECT_FALSE(logic.jobCommandsEnabled());
    logic.AddJob(editor); // refused while forbidden
    EXPECT_EQ(logic.jobs.mmdBackup.rowCount(), 1);
    logic.AllowManual(true);
    env.boxes.nextAnswer(ui::Answer::Yes);
    logic.DeleteJob();
    EXPECT_FALSE(logic.jobCommandsEnabled()) << "the last job deleted";
}

TEST_F(MainLogicTest, SetStateChangesOnlyTheNamedJobAndSortingOrdersTheFile)
{
    env.dir.writeFile(QStringLiteral("Rodarari.ini"), kThreeJobs);
    logic.Start();
    ui::MemoryTable& t = logic.jobs.mmdBackup;
    t.setCurrentRow(2);
    logic.SetState(TBackupState::bsRunning, QStringLiteral("B"));
    logic.SetState(TBackupState::bsRunning, QStringLiteral("c")); // case matters: no job
    EXPECT_EQ(t.currentRow(), 2);
    const int state = t.fieldIndex(job::State);
    EXPECT_EQ(t.valueAt(0, state).toInt(), int(TBackupState::bsActive));
    EXPECT_EQ(t.valueAt(1, state).toInt(), int(TBackupState::bsRunning));
    EXPECT_EQ(t.valueAt(2, state).toInt(), int(TBackupState::bsActive));

    logic.jobs.SortBy(job::Server); // c, a, B -> a, B, c
    ASSERT_TRUE(logic.SaveJobs());
    EXPECT_EQ(sectionsOnDisk(), (QStringList{"B", "C", "A"}));
}

TEST_F(MainLogicTest, TheRunComponentsAreWiredTogether)
{
    EXPECT_EQ(logic.Controller().OriginalDatabase(), &logic.server.nxDbMain);
    EXPECT_EQ(logic.Controller().CloneDatabase(), &logic.local.nxDBBackup);
    // The table inclusion hook belongs to a run, for the run's life: none now.
    EXPECT_FALSE(bool(logic.Controller().OnIncludeTable));
    EXPECT_EQ(logic.MessagingPlugin().Session(), &logic.server.nxSession);
    EXPECT_TRUE(bool(logic.Controller().OnTableProgress));

    // While the controller waits for a table in use, the event loop runs.
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    logic.controllerWaiter.Wait(20);
    EXPECT_TRUE(fired);
    EXPECT_FALSE(logic.backupRunning());
    logic.RunStarted(TRunKind::Backup);
    EXPECT_TRUE(logic.backupRunning());
}

TEST_F(MainLogicTest, DeletingTheLogAsksFirst)
{
    logic.Start();
    ASSERT_TRUE(QFile::exists(LogFileName()));
    logic.DeleteLogCommand(); // unanswered: Cancel
    EXPECT_TRUE(QFile::exists(LogFileName()));
    EXPECT_EQ(env.boxes.shownTexts().last(), QStringLiteral("Opravdu chcete smazat log soubor ? "));
    env.boxes.nextAnswer(ui::Answer::Yes);
    logic.DeleteLogCommand();
    EXPECT_FALSE(QFile::exists(LogFileName()));
}

// --- the scheduler ------------------------------------------------------------------------

// 14 December 2026 is a Monday.
const QDate kMonday(2026, 12, 14);

// One job section. Its target folder does not exist, so a run ends at once with its log block
// ("Konec zálohy") and result 2 without a server.
QByteArray jobSection(const QByteArray& name, const QByteArray& time, const QByteArray& days,
                      bool active = true)
{
    QByteArray s = "[" + name + "]\r\nServer=127.0.0.1\r\nDatabase=Data\r\nBackTime=" + time +
                   "\r\nActive=" + (active ? "1" : "0") +
                   "\r\nBackupDir=/nonexistent/zeltor-target\r\n";
    for (const QByteArray& day : days.split(','))
        if (!day.isEmpty())
            s += day + "=1\r\n";
    return s + "\r\n";
}

class SchedulerTest : public MainLogicTest
{
protected:
    os::ManualClock clock{QDateTime(kMonday, QTime(12, 0))};
    os::ScopedClock clockScope{&clock};

    void start(const QByteArray& jobFileText)
    {
        env.dir.writeFile(QStringLiteral("Rodarari.ini"), jobFileText);
        logic.Start();
    }
    // The job's timer event ticks at the given time; returns whether the handler was called.
    bool tickAt(const QString& jobName, const QDateTime& at)
    {
        clock.set(at);
        const ui::MemoryTable& t = logic.jobs.mmdBackup;
        for (int row = 0; row < t.rowCount(); ++row)
            if (t.valueAt(row, t.fieldIndex(job::Name)).toString() == jobName)
                return logic.tlsTimers_.deliver(
                    logic.tlsTimers_.find(t.valueAt(row, t.fieldIndex(job::TName)).toString()));
        ADD_FAILURE() << "no job " << jobName.toStdString();
        return false;
    }
    QString logText() const { return QString::fromUtf8(log()); }
    int runs(const QString& jobName) const
    {
        return int(logText().count(QStringLiteral("Konec zálohy \" ") + jobName + " \""));
    }
    int refusals() const { return int(logText().count(QStringLiteral("Záloha nebyla spuštěna."))); }
};

TEST_F(SchedulerTest, AJobRunsOnItsWeekdaysWithinThirteenSecondsOfItsTime)
{
    struct Case
    {
        const char* time;
        const char* days;
        QDateTime tick;
        bool runs;
    };
    const QDate tuesday = kMonday.addDays(1);
    const Case cases[] = {
        {"22:30:00", "Po", QDateTime(kMonday, QTime(22, 29, 59)), false},
        {"22:30:00", "Po", QDateTime(kMonday, QTime(22, 30, 0)), true},
        {"22:30:00", "Po", QDateTime(kMonday, QTime(22, 30, 13)), true},
        {"22:30:00", "Po", QDateTime(kMonday, QTime(22, 30, 14)), false},
        {"22:30:00", "Po", QDateTime(tuesday, QTime(22, 30, 5)), false},
        {"22:30:00", "Ut", QDateTime(tuesday, QTime(22, 30, 5)), true},
        // The last seconds of a day: the window ends at midnight.
        {"23:59:55", "Po,Ut", QDateTime(kMonday, QTime(23, 59, 59)), true},
        {"23:59:55", "Po,Ut", QDateTime(tuesday, QTime(0, 0, 3)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2 at %3")
                         .arg(c.time, c.days, c.tick.toString(Qt::ISODate))
                         .toStdString());
        QFile::remove(LogFileName());
        MainLogic fresh{false};
        env.dir.writeFile(QStringLiteral("Rodarari.ini"), jobSection("J", c.time, c.days));
        fresh.Start();
        clock.set(c.tick);
        const int handle = fresh.tlsTimers_.find(fresh.jobs.mmdBackup.text(job::TName));
        ASSERT_TRUE(fresh.tlsTimers_.deliver(handle));
        EXPECT_EQ(runs(QStringLiteral("J")), c.runs ? 1 : 0);
        EXPECT_TRUE(fresh.tlsTimers_.isActive());
        EXPECT_TRUE(fresh.manualAllowed());
        fresh.Finish();
    }
}

// A damaged settings file is reported at start, and no backup or restore starts: scheduled,
// requested and automatic runs are refused with a line naming the file and the problem.
TEST_F(SchedulerTest, ADamagedSettingsFileStopsEveryRun)
{
    const char settingsText[] = "[MAIN]\r\nTlsRequire=1\r\nTlsCaFile=/etc/ca\0pem\r\n";
    env.dir.writeFile(QStringLiteral("zeltor.ini"),
                      QByteArray(settingsText, sizeof settingsText - 1));
    std::vector<QString> failures;
    QObject::connect(&logic, &MainLogic::unattendedFailure,
                     [&](const QString& text) { failures.push_back(text); });
    start(jobSection("J", "22:30:00", "Po"));
    const QString fault =
        QStringLiteral("Soubor nastavení ") + SettingsFileName() +
        QStringLiteral(" je poškozený: řádek 3: obsahuje bajty, které nejsou text.");
    const QString refusal = QStringLiteral("Zálohy ani obnovy se nespouštějí. ") + fault +
                            QStringLiteral(" Opravte ho a spusťte program znovu.");
    EXPECT_EQ(logic.RunRefusal(), refusal);
    ASSERT_EQ(env.boxes.shown().size(), 1u);
    EXPECT_EQ(env.boxes.shown()[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(env.boxes.shown()[0].text, refusal);
    EXPECT_TRUE(logText().contains(refusal));
    EXPECT_EQ(logic.jobs.mmdBackup.rowCount(), 1) << "the jobs are there, only runs stop";

    EXPECT_TRUE(tickAt(QStringLiteral("J"), QDateTime(kMonday, QTime(22, 30, 1))));
    EXPECT_EQ(runs(QStringLiteral("J")), 0);
    EXPECT_EQ(logText().count(QStringLiteral("Start zálohy \" J \"")), 1);
    EXPECT_EQ(logText().count(refusal), 2) << logText().toStdString();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].endsWith(refusal));

    const RunReply reply = logic.RunRequestedBackup(QStringLiteral("J"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.lines, QStringList{refusal});
    EXPECT_EQ(runs(QStringLiteral("J")), 0);

    // A file of the watched folder waits; its refusal is said once.
    const TJobProfile j = JobProfileAt(logic.jobs.mmdBackupCopy, 0);
    EXPECT_FALSE(logic.RunAutoRestore(j, QStringLiteral("/watched/J2612140.zip")));
    EXPECT_FALSE(logic.RunAutoRestore(j, QStringLiteral("/watched/J2612140.zip")));
    EXPECT_EQ(logText().count(QStringLiteral("Start automatické obnovy \" ")), 1);
    EXPECT_TRUE(logic.manualAllowed());

    QString error;
    MainLogic headless{false};
    EXPECT_FALSE(headless.LoadForRequestedRun(&error));
    EXPECT_EQ(error, QStringLiteral("the settings file cannot be used: ") + fault);
}

TEST_F(SchedulerTest, AnUnattendedRunRecordsItsResultAndRunsOncePerWindow)
{
    start(jobSection("J", "22:30:00", "Po") + jobSection("Off", "22:30:00", "Po", false));
    EXPECT_TRUE(tickAt(QStringLiteral("J"), QDateTime(kMonday, QTime(22, 30, 0))));
    // A run that ended within the window does not start the job again.
    tickAt(QStringLiteral("J"), QDateTime(kMonday, QTime(22, 30, 4)));
    tickAt(QStringLiteral("J"), QDateTime(kMonday, QTime(22, 30, 13)));
    EXPECT_EQ(runs(QStringLiteral("J")), 1);
    EXPECT_EQ(logic.jobs.mmdBackup.integer(job::LastBackupResult), 2);
    EXPECT_EQ(logic.jobs.mmdBackup.integer(job::State), int(TBackupState::bsActive));
    // The next day's window is a new one.
    clock.set(QDateTime(kMonday.addDays(7), QTime(22, 30, 1)));
    tickAt(QStringLiteral("J"), clock.now());
    EXPECT_EQ(runs(QStringLiteral("J")), 2);

    // An inactive job's event is disabled: it never ticks and never runs.
    EXPECT_FALSE(tickAt(QStringLiteral("Off"), QDateTime(kMonday, QTime(22, 30, 0))));
    EXPECT_EQ(runs(QStringLiteral("Off")), 0);
}

TEST_F(SchedulerTest, TwoJobsDueTogetherBothRunAndAWindowMissedWhileOffIsNotCaughtUp)
{
    start(jobSection("A", "22:30:00", "Po") + jobSection("B", "22:30:00", "Po") +
          jobSection("C", "22:30:00", "Po"));
    tickAt(QStringLiteral("A"), QDateTime(kMonday, QTime(22, 30, 2)));
    tickAt(QStringLiteral("B"), QDateTime(kMonday, QTime(22, 30, 3)));
    EXPECT_EQ(runs(QStringLiteral("A")), 1);
    EXPECT_EQ(runs(QStringLiteral("B")), 1);

    // C's window passes while the timer list is off (another run lasting long): nothing ticks,
    // and the first tick afterwards is too late.
    logic.tlsTimers_.setActive(false);
    EXPECT_FALSE(tickAt(QStringLiteral("C"), QDateTime(kMonday, QTime(22, 30, 5))));
    logic.tlsTimers_.setActive(true);
    EXPECT_TRUE(tickAt(QStringLiteral("C"), QDateTime(kMonday, QTime(22, 30, 15))));
    EXPECT_EQ(runs(QStringLiteral("C")), 0);
}

TEST_F(SchedulerTest, AJobDueWhileAnInteractiveBackupIsOpenLogsTheRefusal)
{
    start(jobSection("J", "22:30:00", "Po"));
    const QDateTime due(kMonday, QTime(22, 30, 1));
    {
        TBackupRun interactive(logic); // the backup window of another job is open
        tickAt(QStringLiteral("J"), due);
    }
    const QString block = LogSeparator() + "\r\n" + QStringLiteral("Start zálohy \" J \"  /") +
                          os::formatDateTime(due) + "\r\n" +
                          QStringLiteral("Server        : 127.0.0.1\r\n"
                                         "Databáze      : Data\r\n"
                                         "Cílová složka : /nonexistent/zeltor-target\r\n"
                                         "Záloha nebyla spuštěna. Právě probíhá jiná záloha !\r\n"
                                         "\r\n");
    EXPECT_TRUE(logText().contains(block)) << logText().toStdString();
    EXPECT_EQ(runs(QStringLiteral("J")), 0);
    EXPECT_TRUE(logic.manualAllowed());
    // The window closed: a later tick still inside the window starts the job.
    tickAt(QStringLiteral("J"), QDateTime(kMonday, QTime(22, 30, 11)));
    EXPECT_EQ(runs(QStringLiteral("J")), 1);
    EXPECT_EQ(refusals(), 1);
}

TEST_F(SchedulerTest, ARequestedRunIsRefusedWhileAnotherRunExistsAndLeavesTheTimersAsTheyWere)
{
    start(jobSection("J", "22:30:00", "Po"));
    {
        TBackupRun interactive(logic);
        const RunReply reply = logic.RunRequestedBackup(QStringLiteral("J"));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.lines, QStringList{"Záloha nebyla spuštěna. Právě probíhá jiná záloha !"});
    }
    EXPECT_EQ(refusals(), 1);
    EXPECT_EQ(runs(QStringLiteral("J")), 0);

    // It runs as the scheduler runs it: the result in the job row, the lines in the reply.
    const RunReply reply = logic.RunRequestedBackup(QStringLiteral("J"));
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.lines.join(u'\n').contains(QStringLiteral("Konec zálohy \" J \"")));
    EXPECT_EQ(runs(QStringLiteral("J")), 1);
    EXPECT_EQ(logic.jobs.mmdBackup.integer(job::LastBackupResult), 2);
    EXPECT_TRUE(logic.tlsTimers_.isActive());
    EXPECT_TRUE(logic.manualAllowed());
}

// An unattended close (service stop, termination signal) whose job file cannot be saved ends
// at once: the failure and every job's result go to the system log and the log, no box waits.
TEST_F(MainLogicTest, AnUnattendedCloseEndsWhenTheJobFileCannotBeSaved)
{
    env.dir.writeFile(QStringLiteral("Rodarari.ini"), kThreeJobs);
    logic.Start();
    std::vector<os::CapturedEvent> events;
    const os::ScopedEventLogCapture capture(
        [&](const os::CapturedEvent& event) { events.push_back(event); });
    const os::WriteFaultInjection fault([](const QString&) { return QStringLiteral("disk full"); });
    EXPECT_TRUE(logic.CanClose(true));
    EXPECT_TRUE(env.boxes.shown().empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, os::EventType::Error);
    EXPECT_TRUE(events[0].message.startsWith(
        QStringLiteral("Chyba při uložení konfigurace záloh do souboru ") + jobFile()));
    EXPECT_TRUE(events[0].message.contains(QStringLiteral("\nA: LastBackupTS= LastBackupResult=0")))
        << events[0].message.toStdString();
    EXPECT_TRUE(log().contains("Chyba při uložení konfigurace záloh do souboru "));

    // Asked by a user, the question stays.
    env.boxes.nextAnswer(ui::Answer::No);
    EXPECT_FALSE(logic.CanClose());
    EXPECT_EQ(env.boxes.shown().size(), 1u);
}

// A command acts on the job that was current when it began, though a scheduled run moves the
// current row while its question or editor is open.
TEST_F(SchedulerTest, DeleteAndEditActOnTheJobChosenWhenTheCommandBegan)
{
    start(jobSection("A", "22:30:00", "Po") + jobSection("B", "22:30:00", "Po") +
          jobSection("C", "22:30:00", "Ut"));
    ui::MemoryTable& t = logic.jobs.mmdBackup;
    t.setCurrentRow(0);
    env.boxes.nextAnswer(ui::Answer::Yes);
    env.boxes.whileNextShown(
        [&] { tickAt(QStringLiteral("B"), QDateTime(kMonday, QTime(22, 30, 1))); });
    logic.DeleteJob();
    EXPECT_EQ(runs(QStringLiteral("B")), 1);
    EXPECT_EQ(names(), (QStringList{"B", "C"}));
    EXPECT_EQ(sectionsOnDisk(), (QStringList{"B", "C"}));

    // The editor of C is open when B's run ends.
    class RunningEditor : public TJobEditor
    {
    public:
        std::function<void()> meanwhile;
        bool NewBck(TJobEditorValues&) override { return false; }
        bool ChangeBck(TJobEditorValues& values) override
        {
            meanwhile();
            values.Server = QStringLiteral("změněný");
            return true;
        }
    } editor;
    editor.meanwhile = [&] {
        tickAt(QStringLiteral("B"), QDateTime(kMonday.addDays(7), QTime(22, 30, 1)));
    };
    t.setCurrentRow(1);
    logic.EditJob(editor);
    EXPECT_EQ(runs(QStringLiteral("B")), 2);
    EXPECT_EQ(t.valueAt(0, t.fieldIndex(job::Server)).toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(t.valueAt(1, t.fieldIndex(job::Server)).toString(), QStringLiteral("změněný"));
    EXPECT_EQ(t.currentRow(), 1);
}

// A backup refused because a run window was open runs as soon as the window closes the same
// day; one whose window closes only the next day is reported, not run.
TEST_F(SchedulerTest, ABackupRefusedByAnOpenWindowRunsWhenTheWindowCloses)
{
    start(jobSection("J", "22:30:00", "Po,Ut"));
    QStringList failures;
    QObject::connect(&logic, &MainLogic::unattendedFailure,
                     [&](const QString& text) { failures << text; });
    const QDateTime due(kMonday, QTime(22, 30, 0));
    {
        TBackupRun interactive(logic);
        tickAt(QStringLiteral("J"), due.addSecs(1));
        clock.set(due.addSecs(15 * 60));
    }
    EXPECT_EQ(runs(QStringLiteral("J")), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs(QStringLiteral("J")), 1);
    EXPECT_TRUE(
        logText().contains(QStringLiteral("Záloha \"J\" odmítnutá v ") + os::formatDateTime(due) +
                           QStringLiteral(" (probíhala jiná záloha) se spouští dodatečně.")))
        << logText().toStdString();
    EXPECT_TRUE(logic.tlsTimers_.isActive());
    EXPECT_TRUE(failures.isEmpty());

    const QDateTime tuesday = due.addDays(1);
    {
        TBackupRun interactive(logic);
        tickAt(QStringLiteral("J"), tuesday.addSecs(2));
        clock.set(tuesday.addSecs(2 * 3600)); // past midnight
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(runs(QStringLiteral("J")), 1);
    EXPECT_TRUE(logText().contains(
        QStringLiteral("Záloha \"J\" odmítnutá v ") + os::formatDateTime(tuesday) +
        QStringLiteral(" (probíhala jiná záloha) nebyla ten den spuštěna.")));
    EXPECT_EQ(failures.size(), 1);
}

// A mail server that accepts and never answers holds no scheduled run: the mails wait in the
// background, and those still waiting when the program ends are sent at its next start.
TEST_F(SchedulerTest, ASilentMailServerHoldsNoRunAndUnsentMailsWaitForTheNextStart)
{
    QTcpServer silent; // the connection is accepted by the system; nothing is ever said
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    start(jobSection("A", "22:30:00", "Po") + jobSection("B", "22:30:10", "Po"));
    settings().SendEmail = true;
    settings().SMTP = QStringLiteral("127.0.0.1:%1").arg(silent.serverPort());
    settings().EFrom = QStringLiteral("zeltor@example.test");
    settings().ETo = QStringLiteral("admin@example.test");
    settings().AlarmAfterDays = 0; // only the runs' mails
    tickAt(QStringLiteral("A"), QDateTime(kMonday, QTime(22, 30, 0)));
    tickAt(QStringLiteral("B"), QDateTime(kMonday, QTime(22, 30, 10)));
    EXPECT_EQ(runs(QStringLiteral("A")), 1);
    EXPECT_EQ(runs(QStringLiteral("B")), 1);
    EXPECT_FALSE(logText().contains(QStringLiteral("E-mail o provedené záloze")))
        << "no run waited for its mail";
    EXPECT_FALSE(logic.mails.Idle());
    logic.Finish(); // ends the waiting attempt; both mails stay spooled
    EXPECT_EQ(QDir(TMailQueue::SpoolFolder()).entryList(QDir::Files).size(), 2);

    test::SmtpPeerProcess peer;
    ASSERT_TRUE(peer.ready()) << peer.problem().toStdString();
    env.dir.writeFile(
        QStringLiteral("zeltor.ini"),
        "[MAIN]\r\nSendEmail=1\r\nSMTP=" + peer.server(QStringLiteral("open")).toUtf8() +
            "\r\nEFrom=zeltor@example.test\r\nETo=admin@example.test\r\nAlarmAfterDays=0\r\n");
    MainLogic restarted{false};
    restarted.Start();
    EXPECT_TRUE(restarted.mails.WaitIdle(60000));
    for (const char* job : {"A", "B"})
        EXPECT_EQ(
            logText().count(QStringLiteral("Záloha \"%1\": E-mail o provedené záloze byl odeslán.")
                                .arg(QLatin1String(job))),
            1)
            << logText().toStdString();
    EXPECT_TRUE(QDir(TMailQueue::SpoolFolder()).entryList(QDir::Files).isEmpty());
    const QString first = os::fromCodePage(QByteArray::fromBase64(
        test::findEvent(peer.session(QStringLiteral("open")), QStringLiteral("DATA"))
            .value(QStringLiteral("content"))
            .toString()
            .toLatin1()));
    EXPECT_TRUE(first.contains(QStringLiteral("Subject: zeltor db backup - zaloha A - CHYBA")))
        << first.toStdString();
    restarted.Finish();
}

// An error that escapes a scheduled run (the job row cannot be updated, the log cannot be
// written) still ends as a failed run the user sees: result 2, the error in the log or the
// system log, the mail, and the failure signal for the tray's balloon.
TEST_F(SchedulerTest, AnErrorThatEscapesAScheduledRunEndsAsAVisibleFailure)
{
    test::SmtpPeerProcess peer;
    ASSERT_TRUE(peer.ready()) << peer.problem().toStdString();
    for (const bool logFails : {false, true}) {
        SCOPED_TRACE(logFails ? "the log cannot be written" : "the job row cannot be updated");
        QFile::remove(LogFileName());
        MainLogic fresh{false};
        env.dir.writeFile(QStringLiteral("Rodarari.ini"), jobSection("J", "22:30:00", "Po"));
        fresh.Start();
        settings().SendEmail = true;
        settings().SMTP = peer.server(QStringLiteral("open"));
        settings().EFrom = QStringLiteral("zeltor@example.test");
        settings().ETo = QStringLiteral("admin@example.test");
        settings().AlarmAfterDays = 0; // only the run's mails
        ui::MemoryTable& t = fresh.jobs.mmdBackup;
        int refusals = logFails ? 0 : 1;
        t.setPostCheck([&](const ui::MemoryTable& table, const ui::MemoryTable::Row& row) {
            if (row[table.fieldIndex(job::LastBackupResult)].toInt() == 2 && refusals > 0) {
                --refusals;
                return QStringLiteral("the row is locked");
            }
            return QString();
        });
        if (logFails) {
            QFile::remove(LogFileName());
            ASSERT_TRUE(QDir().mkpath(LogFileName()));
        }
        std::vector<os::CapturedEvent> events;
        const os::ScopedEventLogCapture capture(
            [&](const os::CapturedEvent& event) { events.push_back(event); });
        QStringList failures;
        QObject::connect(&fresh, &MainLogic::unattendedFailure,
                         [&](const QString& text) { failures << text; });
        clock.set(QDateTime(kMonday, QTime(22, 30, 1)));
        fresh.tlsTimers_.deliver(fresh.tlsTimers_.find(t.text(job::TName)));

        EXPECT_EQ(t.integer(job::LastBackupResult), 2);
        ASSERT_EQ(failures.size(), 1);
        EXPECT_TRUE(
            failures[0].startsWith(QStringLiteral("Záloha \"J\" : Záloha skončila chybou : ")))
            << failures[0].toStdString();
        QString reported;
        if (logFails) {
            for (const os::CapturedEvent& e : events)
                if (e.message.contains(QStringLiteral("Záloha skončila chybou")))
                    reported = e.message;
            QDir(LogFileName()).removeRecursively();
        } else {
            reported = logText();
            EXPECT_TRUE(
                reported.contains(QStringLiteral("Záloha skončila chybou : the row is locked")))
                << reported.toStdString();
        }
        EXPECT_TRUE(reported.contains(QStringLiteral("Konec zálohy \" J \"")))
            << reported.toStdString();
        EXPECT_TRUE(fresh.mails.WaitIdle(60000));
        // With the log failing, the run had mailed its own report before the error.
        QString mail;
        for (int i = logFails ? 2 : 1; i > 0; --i)
            mail = os::fromCodePage(QByteArray::fromBase64(
                test::findEvent(peer.session(QStringLiteral("open")), QStringLiteral("DATA"))
                    .value(QStringLiteral("content"))
                    .toString()
                    .toLatin1()));
        EXPECT_TRUE(mail.contains(QStringLiteral("Záloha skončila chybou"))) << mail.toStdString();
        fresh.Finish();
    }
}

// Once the window has closed (a mail may still be given a moment), nothing new starts.
TEST_F(SchedulerTest, NothingStartsOnceTheProgramIsEnding)
{
    start(jobSection("J", "22:30:00", "Po"));
    logic.StopScheduling();
    EXPECT_FALSE(tickAt(QStringLiteral("J"), QDateTime(kMonday, QTime(22, 30, 1))));
    const RunReply reply = logic.RunRequestedBackup(QStringLiteral("J"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.lines, QStringList{QStringLiteral("the program is ending")});
    EXPECT_EQ(runs(QStringLiteral("J")), 0);
    EXPECT_FALSE(logic.tmrStaleCheck.isActive());
}

// A click or a request that arrives as an unattended run ends (the commands come back) is
// handled once the run is over, not while it is being taken down: it was refused there for a
// run that had ended.
TEST_F(SchedulerTest, WhatArrivesAsAnUnattendedRunEndsIsHandledOnceItIsOver)
{
    start(jobSection("J", "22:30:00", "Po"));
    QList<bool> runSeen;
    QObject::connect(&logic, &MainLogic::commandsChanged, &logic, [&] {
        if (logic.manualAllowed() && logic.jobs.mmdBackup.integer(job::State) ==
                                         int(TBackupState::bsRunning)) // a click comes
            QMetaObject::invokeMethod(
                &logic, [&] { runSeen << logic.runInProgress(); }, Qt::QueuedConnection);
    });
    tickAt(QStringLiteral("J"), QDateTime(kMonday, QTime(22, 30, 1)));
    EXPECT_EQ(runs(QStringLiteral("J")), 1);
    EXPECT_TRUE(runSeen.isEmpty()) << "nothing was handled inside the run";
    QCoreApplication::processEvents();
    EXPECT_EQ(runSeen, QList<bool>{false});
}

} // namespace
} // namespace zeltor
