// `zeltor --run JOB` as a script runs it against a real nxserver on loopback: headless when no
// instance runs (the job row then lands in the job file), and as a request to the running
// program (offscreen) otherwise. Exit 0 with the archive written, 1 with the reason.
#include "platform/nx/nx_table.h"
#include "platform/os/endpoint_registry.h"
#include "tests/app/process_support.h"
#include "tests/notify/smtp_peer_process.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

class ZeltorRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty())
            GTEST_SKIP() << "unzip is not installed";
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        exe = test::copyProgram(dir);
        ASSERT_FALSE(exe.isEmpty());
        env = test::programEnvironment(dir);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        target = dir.makeDir(QStringLiteral("zalohy"));
        dir.writeFile(QStringLiteral("zeltor.ini"),
                      "[MAIN]\r\nTmpDir=" + dir.makeDir(QStringLiteral("tmp")).toUtf8() + "\r\n");
        // "Noční" is due hours from now (the scheduler stays out of the way); "Dolů" points at
        // a loopback port nobody listens on.
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        const quint16 deadPort = closed.serverPort();
        closed.close();
        const QDateTime due = QDateTime::currentDateTime().addSecs(6 * 3600);
        QByteArray jobs = test::dailyJobFile(server.port(), due, target);
        jobs += QByteArray(test::dailyJobFile(deadPort, due, target))
                    .replace("[Noční]", "[Dolů]")
                    .replace("Prefix=Nocni", "Prefix=Dolu");
        dir.writeFile(jobFile, jobs);
    }

    using Outcome = test::ProgramOutcome;
    Outcome run(const QString& job)
    {
        return test::runProgram(exe, {QStringLiteral("--run"), job}, env, dir.path(), 180000);
    }

    QStringList archives() const
    {
        return QDir(target).entryList({QStringLiteral("*.ZIP")}, QDir::Files);
    }
    static bool unzipAccepts(const QString& archive)
    {
        QProcess unzip;
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), archive});
        return unzip.waitForFinished(60000) && unzip.exitCode() == 0;
    }
    QString log() const
    {
        return QString::fromUtf8(test::readFile(dir.filePath(QStringLiteral("ZeltorLog.txt"))));
    }
    // The job file's section of `job`.
    QByteArray section(const QByteArray& job) const
    {
        const QByteArray all = test::readFile(dir.filePath(jobFile));
        const qsizetype from = all.indexOf(QByteArray("[" + job + "]"));
        return from < 0 ? QByteArray() : all.mid(from, all.indexOf("\r\n\r\n", from) - from);
    }

    // The failing requests and what their reason says, wherever the run happens.
    void expectFailures()
    {
        struct Case
        {
            QString job;
            QByteArray inErr;
        };
        const Case cases[] = {
            {QStringLiteral("Nikdo"), "unknown job: Nikdo"},
            {QStringLiteral("noční"), "unknown job: noční"},     // names match exactly
            {QStringLiteral("Dolů"), "Konec zálohy \" Dolů \""}, // the run's detail lines
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.job.toStdString());
            const Outcome o = run(c.job);
            EXPECT_EQ(o.exitCode, 1);
            EXPECT_TRUE(o.err.contains(
                QByteArray("zeltor: the backup of job " + c.job.toUtf8() + " failed")))
                << o.err.toStdString();
            EXPECT_TRUE(o.err.contains(c.inErr)) << o.err.toStdString();
        }
        EXPECT_TRUE(log().contains(QStringLiteral("Start zálohy \" Dolů \"")));
        EXPECT_EQ(archives().filter(QStringLiteral("Dolu")), QStringList());
    }

    // The program (tray, offscreen) as a user starts it, its stderr kept apart.
    void startProgram(QProcess& program)
    {
        QProcessEnvironment programEnv = env;
        programEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(programEnv);
        program.start(exe, {});
        ASSERT_TRUE(program.waitForStarted());
    }
    // Ends the program with the close message to its main window.
    void close(QProcess& program)
    {
        os::setEndpointRegistryFolderForTesting(env.value(QStringLiteral("XDG_RUNTIME_DIR")) +
                                                QStringLiteral("/zeltor-endpoints"));
        QList<os::EndpointInfo> mine;
        for (const os::EndpointInfo& e : os::findEndpoints(QStringLiteral("TfrmMain")))
            if (e.pid == program.processId())
                mine.append(e);
        os::setEndpointRegistryFolderForTesting({});
        ASSERT_FALSE(mine.isEmpty());
        ASSERT_TRUE(os::postEndpointMessage(mine.first(), QStringLiteral("ZeltorServiceStoped")));
        ASSERT_TRUE(program.waitForFinished(30000));
    }

    // Starts `zeltor --run Ticho` for a job on `silent`, which takes the connection and never
    // answers, and waits until the run holds the instance lock.
    void startHeadlessRunThatHangs(test::SilentServer& silent, QProcess& headless)
    {
        ASSERT_TRUE(silent.listen());
        // Due hours from now: a program started meanwhile does not run it by its schedule.
        dir.writeFile(
            jobFile,
            QByteArray(test::dailyJobFile(silent.port(),
                                          QDateTime::currentDateTime().addSecs(6 * 3600), target))
                .replace("[Noční]", "[Ticho]"));
        ASSERT_TRUE(
            test::startHeadlessRun(headless, exe, QStringLiteral("Ticho"), env, dir.path()));
    }

    test::TempDir dir;
    test::SampleServer server;
    QString exe;
    QString target;
    const QString jobFile = QStringLiteral("Rodarari.ini");
    QProcessEnvironment env;
};

TEST_F(ZeltorRunTest, WithoutARunningInstanceRunsHeadlessAndSavesTheJobRow)
{
    const Outcome o = run(QStringLiteral("Noční"));
    ASSERT_EQ(o.exitCode, 0) << o.err.toStdString() << log().toStdString();
    ASSERT_EQ(archives().size(), 1);
    EXPECT_TRUE(unzipAccepts(QDir(target).filePath(archives().first())));
    EXPECT_TRUE(section("Noční").contains("LastBackupResult=1\r\n")) << section("Noční").data();
    EXPECT_TRUE(section("Noční").contains("LastBackupTS="));
    EXPECT_TRUE(log().contains(QStringLiteral("Start zálohy \" Noční \"")));
    EXPECT_FALSE(log().contains(QStringLiteral("Spuštění programu"))) << "no program start";

    expectFailures();
    EXPECT_TRUE(section("Dolů").contains("LastBackupResult=2\r\n")) << section("Dolů").data();
    EXPECT_TRUE(section("Noční").contains("LastBackupResult=1\r\n"));
}

// `zeltor --restore` puts an archive of the job back into its database: without --yes it is
// refused and touches nothing; a table the archive does not hold is refused too; with --yes only
// the chosen table goes back to what the archive holds, the other keeps what it holds now.
TEST_F(ZeltorRunTest, ARestoreFromTheCommandLineNeedsYesAndRestoresTheChosenTables)
{
    ASSERT_EQ(run(QStringLiteral("Noční")).exitCode, 0) << log().toStdString();
    ASSERT_EQ(archives().size(), 1);
    const QString archive = QDir(target).filePath(archives().first());
    nx::TnxDatabase& live = server.live;
    const auto content = [&live](const char* table) {
        return nx::test::contentOf(live, QString::fromLatin1(table));
    };
    const nx::test::TableContent backedUpOrders = content("Orders");
    {
        nx::TnxTable t(&live);
        t.SetTableName(QStringLiteral("Orders"));
        t.Open();
        nx::test::insertRecords(t, {nx::test::orderRecord(QVariant(), QStringLiteral("po"), 3)});
        t.Close();
        t.SetTableName(QStringLiteral("Customers"));
        t.Open();
        nx::test::insertRecords(t, {{QVariant(), QStringLiteral("po záloze")}});
    }
    const nx::test::TableContent changedOrders = content("Orders");
    const nx::test::TableContent changedCustomers = content("Customers");
    ASSERT_FALSE(changedOrders == backedUpOrders);
    live.Close(); // the restore holds the database exclusively

    const QStringList restore{QStringLiteral("--restore"), archive,
                              QStringLiteral("--job"),     QStringLiteral("Noční"),
                              QStringLiteral("--tables"),  QStringLiteral("Orders")};
    const struct
    {
        QStringList extra;
        QByteArray inErr;
    } refused[] = {
        {{}, "add --yes to confirm"},
        {{QStringLiteral("--tables"), QStringLiteral("Orders,Chybi"), QStringLiteral("--yes")},
         "Tabulka Chybi není v záloze"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.inErr.toStdString());
        const Outcome o = test::runProgram(exe, restore + c.extra, env, dir.path(), 180000);
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_TRUE(o.err.contains(c.inErr)) << o.err.toStdString();
        live.Open();
        EXPECT_TRUE(content("Orders") == changedOrders);
        live.Close();
    }

    const Outcome o = test::runProgram(exe, restore + QStringList{QStringLiteral("--yes")}, env,
                                       dir.path(), 180000);
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Obnovované tabulky : Orders")) << o.out.toStdString();
    live.Open();
    EXPECT_TRUE(content("Orders") == backedUpOrders);
    EXPECT_TRUE(content("Customers") == changedCustomers);
}

// A headless run sends its report mail before it ends and says how the mail went.
TEST_F(ZeltorRunTest, AHeadlessRunMailsItsReportBeforeItEnds)
{
    test::SmtpPeerProcess peer;
    ASSERT_TRUE(peer.ready()) << peer.problem().toStdString();
    dir.writeFile(QStringLiteral("zeltor.ini"),
                  "[MAIN]\r\nTmpDir=" + dir.filePath(QStringLiteral("tmp")).toUtf8() +
                      "\r\nSendEmail=1\r\nSMTP=" + peer.server(QStringLiteral("open")).toUtf8() +
                      "\r\nEFrom=zeltor@example.test\r\nETo=admin@example.test\r\n");
    const Outcome o = run(QStringLiteral("Noční"));
    ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(QString::fromUtf8(o.out).contains(
        QStringLiteral("Záloha \"Noční\": E-mail o provedené záloze byl odeslán.")))
        << o.out.toStdString();
    EXPECT_EQ(
        test::findEvent(peer.session(QStringLiteral("open")), QStringLiteral("DATA")).isEmpty(),
        false);
    EXPECT_TRUE(
        log().contains(QStringLiteral("Záloha \"Noční\": E-mail o provedené záloze byl odeslán.")));
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("zeltor-mail"))).entryList(QDir::Files).isEmpty());
}

TEST_F(ZeltorRunTest, TheRunningInstanceRunsTheJobAndReplies)
{
    QProcessEnvironment programEnv = env;
    programEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess program;
    program.setProcessEnvironment(programEnv);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(exe, {});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(test::waitFor([&] { return log().contains(QStringLiteral("*\r\n")); }, 20000));
    const QByteArray jobsBefore = test::readFile(dir.filePath(jobFile));

    const Outcome o = run(QStringLiteral("Noční"));
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Konec zálohy \" Noční \"")) << o.out.toStdString();
    ASSERT_EQ(archives().size(), 1);
    EXPECT_TRUE(unzipAccepts(QDir(target).filePath(archives().first())));
    expectFailures();
    // The instance ran them: one program start, and the job file is its to write (at its end).
    EXPECT_EQ(log().count(QStringLiteral("Spuštění programu")), 1);
    EXPECT_EQ(test::readFile(dir.filePath(jobFile)), jobsBefore);
    EXPECT_EQ(program.state(), QProcess::Running);

    ASSERT_NO_FATAL_FAILURE(close(program));
    EXPECT_TRUE(section("Noční").contains("LastBackupResult=1\r\n")) << section("Noční").data();
    EXPECT_TRUE(section("Dolů").contains("LastBackupResult=2\r\n")) << section("Dolů").data();
}

TEST_F(ZeltorRunTest, ASecondRunWhileAHeadlessRunGoesOnGetsTheRefusal)
{
    test::SilentServer silent;
    QProcess first;
    ASSERT_NO_FATAL_FAILURE(startHeadlessRunThatHangs(silent, first));

    const Outcome second = run(QStringLiteral("Ticho"));
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(second.err.contains("Záloha nebyla spuštěna. Právě probíhá jiná záloha !"))
        << second.err.toStdString();
    ASSERT_TRUE(first.waitForFinished(120000));
    EXPECT_EQ(first.exitCode(), 1);
    EXPECT_EQ(log().count(QStringLiteral("Konec zálohy \" Ticho \"")), 1);
}

TEST_F(ZeltorRunTest, AProgramStartedDuringAHeadlessRunWaitsForItsEndThenStarts)
{
    test::SilentServer silent;
    QProcess headless;
    ASSERT_NO_FATAL_FAILURE(startHeadlessRunThatHangs(silent, headless));

    QProcess program;
    ASSERT_NO_FATAL_FAILURE(startProgram(program));
    const QByteArray waiting = "zeltor: waiting for the headless backup run of job \"Ticho\"";
    QByteArray err;
    const auto said = [&] {
        err += program.readAllStandardError();
        return err;
    };
    ASSERT_TRUE(test::waitFor([&] { return said().contains(waiting); }, 20000)) << err.data();
    EXPECT_EQ(program.state(), QProcess::Running) << "it waits instead of ending";
    EXPECT_FALSE(log().contains(QStringLiteral("Spuštění programu")));

    silent.breakConnections();
    ASSERT_TRUE(headless.waitForFinished(60000));
    EXPECT_EQ(headless.exitCode(), 1);
    ASSERT_TRUE(test::waitFor(
        [&] { return log().contains(QStringLiteral("Spuštění programu - aplikace")); }, 30000))
        << log().toStdString();
    EXPECT_LT(log().indexOf(QStringLiteral("Konec zálohy \" Ticho \"")),
              log().indexOf(QStringLiteral("Spuštění programu - aplikace")))
        << "it started after the run had ended";
    EXPECT_EQ(said().count(waiting), 1) << "said once";
    EXPECT_TRUE(section("Ticho").contains("LastBackupResult=2\r\n")) << "the run's row is kept";

    // Now it is the instance: a later start wakes it and ends.
    QProcess later;
    ASSERT_NO_FATAL_FAILURE(startProgram(later));
    ASSERT_TRUE(later.waitForFinished(20000));
    EXPECT_EQ(later.exitCode(), 0);
    EXPECT_EQ(log().count(QStringLiteral("Spuštění programu")), 1);
    ASSERT_NO_FATAL_FAILURE(close(program));
}

} // namespace
} // namespace zeltor
