// The program's first day as an administrator meets it: the real zeltor executable (offscreen)
// with a settings file and a job file written by hand, a job due about 25 seconds after the
// start against a running nxserver on loopback. The job runs by itself: the archive appears,
// unzip accepts it and its tables hold the server's records, the log has the start line and the
// run's block, and at the end the job file records the successful run.
#include "platform/os/endpoint_registry.h"
#include "tests/app/process_support.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

using namespace nx;

using zeltor::test::waitFor;

TEST(ZeltorScheduleTest, AJobDueSoonAfterTheStartRunsByItselfAgainstTheServer)
{
    if (QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty())
        GTEST_SKIP() << "unzip is not installed";
    zeltor::test::TempDir dir;
    zeltor::test::SampleServer server;
    ASSERT_TRUE(server.start()) << server.errorText().toStdString();
    TnxDatabase& live = server.live;

    // The program beside its settings file and job file, as an administrator sets it up.
    const QString exe = zeltor::test::copyProgram(dir);
    ASSERT_FALSE(exe.isEmpty());
    const QString target = dir.makeDir(QStringLiteral("zalohy"));
    dir.writeFile(QStringLiteral("zeltor.ini"),
                  "[MAIN]\r\nTmpDir=" + dir.makeDir(QStringLiteral("tmp")).toUtf8() + "\r\n");
    const QDateTime due = QDateTime::currentDateTime().addSecs(25);
    dir.writeFile(QStringLiteral("Rodarari.ini"),
                  zeltor::test::dailyJobFile(server.port(), due, target));

    QProcessEnvironment env = zeltor::test::programEnvironment(dir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    os::setEndpointRegistryFolderForTesting(env.value(QStringLiteral("XDG_RUNTIME_DIR")) +
                                            QStringLiteral("/zeltor-endpoints"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(exe, {});
    ASSERT_TRUE(program.waitForStarted());

    const QString archive = zeltor::test::dailyJobArchive(due, target);
    const QString logPath = dir.filePath(QStringLiteral("ZeltorLog.txt"));
    const auto log = [&] { return QString::fromUtf8(zeltor::test::readFile(logPath)); };
    EXPECT_TRUE(waitFor([&] { return log().contains(QStringLiteral("Konec zálohy")); }, 120000))
        << log().toStdString();
    EXPECT_TRUE(QFile::exists(archive));
    const QString text = log();
    EXPECT_TRUE(text.contains(QStringLiteral("Spuštění programu - aplikace")));
    EXPECT_TRUE(text.contains(QStringLiteral("Start zálohy \" Noční \"  /")));
    EXPECT_EQ(text.count(QStringLiteral("Start zálohy")), 1);

    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), archive});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardOutput().toStdString();
    const QString unpacked = dir.makeDir(QStringLiteral("unpacked"));
    unzip.start(QStringLiteral("unzip"),
                {QStringLiteral("-q"), archive, QStringLiteral("-d"), unpacked});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    {
        TnxServerEngine engine;
        TnxSession local(&engine);
        TnxDatabase copy(&local);
        copy.SetAliasPath(unpacked);
        copy.Open();
        for (const QString& table : {QStringLiteral("Orders"), QStringLiteral("Customers")})
            EXPECT_TRUE(nx::test::contentOf(live, table) == nx::test::contentOf(copy, table))
                << table.toStdString();
    }

    // The close message ends the program, which saves the job with its last run.
    QList<os::EndpointInfo> mine;
    for (const os::EndpointInfo& e : os::findEndpoints(QStringLiteral("TfrmMain")))
        if (e.pid == program.processId())
            mine.append(e);
    ASSERT_FALSE(mine.isEmpty());
    ASSERT_TRUE(os::postEndpointMessage(mine.first(), QStringLiteral("ZeltorServiceStoped")));
    ASSERT_TRUE(program.waitForFinished(30000));
    os::setEndpointRegistryFolderForTesting({});
    EXPECT_TRUE(zeltor::test::readFile(dir.filePath(QStringLiteral("Rodarari.ini")))
                    .contains("LastBackupResult=1\r\n"));
}

// kill, a logout and Ctrl+C end the tray program as its menu does: the jobs are saved with the
// results of the runs since the last edit, and the log ends with the end line.
TEST(ZeltorScheduleTest, ATerminationSignalEndsTheProgramAsItsMenuDoes)
{
    zeltor::test::SampleServer server;
    ASSERT_TRUE(server.start()) << server.errorText().toStdString();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        zeltor::test::TempDir dir;
        const QString exe = zeltor::test::copyProgram(dir);
        ASSERT_FALSE(exe.isEmpty());
        const QString target = dir.makeDir(QStringLiteral("zalohy"));
        dir.writeFile(QStringLiteral("zeltor.ini"),
                      "[MAIN]\r\nTmpDir=" + dir.makeDir(QStringLiteral("tmp")).toUtf8() +
                          "\r\nAlarmAfterDays=0\r\n");
        dir.writeFile(QStringLiteral("Rodarari.ini"),
                      zeltor::test::dailyJobFile(
                          server.port(), QDateTime::currentDateTime().addSecs(6 * 3600), target));
        QProcessEnvironment env = zeltor::test::programEnvironment(dir);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(exe, {});
        ASSERT_TRUE(program.waitForStarted());
        const QString logPath = dir.filePath(QStringLiteral("ZeltorLog.txt"));
        const auto log = [&] { return QString::fromUtf8(zeltor::test::readFile(logPath)); };
        ASSERT_TRUE(
            waitFor([&] { return log().contains(QStringLiteral("Spuštění programu")); }, 30000));

        const zeltor::test::ProgramOutcome run = zeltor::test::runProgram(
            exe, {QStringLiteral("--run"), QStringLiteral("Noční")}, env, dir.path(), 120000);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_FALSE(zeltor::test::readFile(dir.filePath(QStringLiteral("Rodarari.ini")))
                         .contains("LastBackupResult=1\r\n"))
            << "the result is saved by the end, not by the run";

        ::kill(pid_t(program.processId()), signal);
        ASSERT_TRUE(program.waitForFinished(30000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(log().endsWith(QStringLiteral("Ukončení programu\r\n") + QString(56, u'*') +
                                   QStringLiteral("\r\n")))
            << log().toStdString();
        EXPECT_TRUE(zeltor::test::readFile(dir.filePath(QStringLiteral("Rodarari.ini")))
                        .contains("LastBackupResult=1\r\n"));
    }
}

} // namespace
} // namespace zeltor
