/*
 * Helps tests drive a real zeltor process inside a temporary folder. The program is copied there
 * and given an environment whose per-user places lie in that folder, then started: runProgram
 * blocks to its end and hands back what it printed, while startHeadlessRun returns as soon as the
 * program's socket shows up. startHeadlessRun looks for that socket in the instance folder named
 * by the environment it is given, so the environment must set ZELTOR_INSTANCE_FOLDER, as
 * programEnvironment does.
 */
#include "tests/app/process_support.h"

#include "tests/support/nx_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

namespace zeltor::test {

QString copyProgram(const TempDir& dir)
{
    const QString exe = dir.filePath(QStringLiteral("zeltor"));
    // QFile::copy does not overwrite, so a second copy into the same folder gives the empty result
    // too.
    return QFile::copy(QStringLiteral(ZELTOR_EXECUTABLE), exe) ? exe : QString();
}

QProcessEnvironment programEnvironment(const TempDir& dir)
{
    const QString run = dir.makeDir(QStringLiteral("run"));
    QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), run);
    env.insert(QStringLiteral("ZELTOR_INSTANCE_FOLDER"), run + QStringLiteral("/zeltor"));
    env.insert(QStringLiteral("HOME"), dir.makeDir(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.makeDir(QStringLiteral("config")));
    return env;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        // The condition is tested before the deadline, so it is tried once even with a timeout of
        // 0 and again after the last sleep.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
    return true;
}

void SilentServer::breakConnections()
{
    while (QTcpSocket* connection = server_.nextPendingConnection())
        connection->abort();
    server_.close(); // the kernel resets the connections not yet taken
}

bool startHeadlessRun(QProcess& process, const QString& exe, const QString& job,
                      const QProcessEnvironment& environment, const QString& workingDirectory)
{
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workingDirectory);
    process.start(exe, {QStringLiteral("--run"), job});
    const QDir instance(environment.value(QStringLiteral("ZELTOR_INSTANCE_FOLDER")));
    // Sockets are listed only with QDir::System; a folder not there yet gives an empty list, and
    // the wait goes on.
    return waitFor(
        [&] { return !instance.entryList({QStringLiteral("*.run")}, QDir::System).isEmpty(); },
        20000);
}

bool SampleServer::start()
{
    if (!server.start())
        return false;
    client.aimAt(server.port());
    live.SetAliasName(QStringLiteral("Data"));
    live.Open();
    nx::test::fillSampleDatabase(live);
    return true;
}

QByteArray dailyJobFile(quint16 port, const QDateTime& due, const QString& target)
{
    return "[Noční]\r\nServer=127.0.0.1\r\nProtocol=0\r\nDatabase=Data\r\nPort=" +
           QByteArray::number(port) +
           "\r\nBackTime=" + due.time().toString(QStringLiteral("HH:mm:ss")).toUtf8() +
           "\r\nActive=1\r\nPo=1\r\nUt=1\r\nSt=1\r\nCt=1\r\nPa=1\r\nSo=1\r\nNe=1\r\nBackupDir=" +
           target.toUtf8() + "\r\nPrefix=Nocni\r\n\r\n";
}

QString dailyJobArchive(const QDateTime& due, const QString& target)
{
    // Due on 18 December 2026 gives Nocni261218.ZIP; the prefix must match the one in
    // dailyJobFile.
    return QDir(target).filePath(QStringLiteral("Nocni") +
                                 due.date().toString(QStringLiteral("yyMMdd")) + ".ZIP");
}

ProgramOutcome runProgram(const QString& program, const QStringList& arguments,
                          const QProcessEnvironment& environment, const QString& workingDirectory,
                          int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(environment);
    p.setWorkingDirectory(workingDirectory);
    p.start(program, arguments);
    // A program that did not start, ran out of time or crashed gives the default outcome: -1 and
    // no output.
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit)
        return {};
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

} // namespace zeltor::test
