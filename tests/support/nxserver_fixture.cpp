/*
 * Runs the nxserver executable as a child process and follows it from its configuration to its
 * exit code. start() first ends an earlier run, writes the configuration if there is none yet,
 * launches the process and reads its standard output until a line gives the port. Standard error
 * goes to a log file in the temporary folder, which supplies the error text when the start fails.
 * stop() asks the process to end and falls back on kill(); it also discards the process object,
 * which kill() keeps so that stop() can still look at it.
 */
#include "tests/support/nxserver_fixture.h"

#include "tests/support/tls_certificates.h"
#include "tools/nxserver/nxserver_users.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <atomic>

namespace zeltor::test {

namespace {

QString uniqueName()
{
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter the servers within one:
    // process 4711 names its first two nxtest-4711-1 and nxtest-4711-2.
    return QStringLiteral("nxtest-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
}

QString flag(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

NxServerProcess::NxServerProcess(NxServerOptions options)
    : options_(std::move(options)),
      name_(options_.serverName.isEmpty() ? uniqueName() : options_.serverName)
{}

NxServerProcess::~NxServerProcess()
{
    stop();
}

QString NxServerProcess::executable()
{
    return QStringLiteral(ZELTOR_NXSERVER_EXECUTABLE);
}

bool NxServerProcess::writeConfig()
{
    // A file written by an earlier start() is kept, so a restart has the same name, aliases and
    // users.
    if (!options_.configFile.isEmpty() || QFile::exists(configPath()))
        return true;
    // The five texts fill %1 to %5 in one call, whatever their order in the template; the port
    // then takes the remaining %6.
    QString text = QStringLiteral("[Server]\r\nName=%1\r\nTcpAddress=%5\r\nPort=%6\r\n"
                                  "NamedPipe=%2\r\nRegisteredCOM=%3\r\nDiscovery=%4\r\n")
                       .arg(name_, flag(options_.namedPipe), flag(options_.registeredCOM),
                            flag(options_.discovery), options_.tcpAddress)
                       .arg(options_.tcpPort);
    bool ownTls = false;
    // These lines must come before the [Aliases] heading to belong to [Server]. One that starts
    // with TlsCertificate keeps the test's own TLS lines out.
    for (const QString& line : std::as_const(options_.extraConfigLines)) {
        text += line + QStringLiteral("\r\n");
        ownTls = ownTls || line.trimmed().startsWith(QLatin1String("TlsCertificate"));
    }
    if (!ownTls)
        text += testTlsServerConfigLines();
    text += QStringLiteral("\r\n[Aliases]\r\n");
    for (const QString& alias : std::as_const(options_.aliases))
        text += alias + QLatin1Char('=') + dir_.makeDir(alias) + QStringLiteral("\r\n");
    if (!options_.users.isEmpty()) {
        text += QStringLiteral("\r\n[Users]\r\n");
        for (auto it = options_.users.cbegin(); it != options_.users.cend(); ++it)
            text += it.key() + QLatin1Char('=') + nxserver::HashPassword(it.value()) +
                    QStringLiteral("\r\n");
    }
    return writeFile(configPath(), text.toUtf8());
}

bool NxServerProcess::start(int timeoutMs)
{
    stop();
    error_.clear();
    port_ = 0;
    if (!writeConfig()) {
        error_ = QStringLiteral("cannot write %1").arg(configPath());
        return false;
    }
    // Under the TLS switch a ready configuration runs as a copy with the test certificate in
    // its [Server] section (the file itself stays as it is).
    QString config = configPath();
    if (!options_.configFile.isEmpty() && testTlsEnabled()) {
        QString text = QString::fromUtf8(readFile(config));
        const qsizetype at = text.indexOf(QLatin1String("[Server]"), 0, Qt::CaseInsensitive);
        // The TLS lines go directly below the heading: in "[Server]\r\nName=x" the line feed is at
        // 9 and they are inserted at 10. A heading with no line feed after it counts as missing.
        const qsizetype lineEnd = at < 0 ? -1 : text.indexOf(QLatin1Char('\n'), at);
        if (lineEnd < 0) {
            error_ = QStringLiteral("no [Server] line in %1").arg(config);
            return false;
        }
        text.insert(lineEnd + 1, testTlsServerConfigLines());
        config = dir_.filePath(QStringLiteral("nxserver-tls.ini"));
        if (!writeFile(config, text.toUtf8())) {
            error_ = QStringLiteral("cannot write %1").arg(config);
            return false;
        }
    }
    process_ = std::make_unique<QProcess>();
    process_->setProgram(executable());
    process_->setArguments(QStringList{QStringLiteral("--config"), config} + options_.extraArgs);
    process_->setWorkingDirectory(folder());
    // A file, not a pipe: a chatty server must never block on a pipe nobody reads.
    process_->setStandardErrorFile(dir_.filePath(QStringLiteral("nxserver.log")),
                                   QIODevice::Append);
    process_->start();
    if (!process_->waitForStarted(timeoutMs)) {
        error_ = QStringLiteral("cannot start %1: %2").arg(executable(), process_->errorString());
        process_.reset();
        return false;
    }
    const QString prefix = QStringLiteral("listening on %1:").arg(options_.tcpAddress);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        while (process_->canReadLine()) {
            const QString line = QString::fromLocal8Bit(process_->readLine()).trimmed();
            if (line.startsWith(prefix)) {
                bool ok = false;
                port_ = line.mid(prefix.size()).toUShort(&ok);
                // A port that is zero or does not parse is passed over, and the reading goes on.
                if (ok && port_ != 0)
                    return true;
            }
        }
        // A server that has already ended will print no port, so the time-out is not waited out.
        if (process_->state() == QProcess::NotRunning)
            break;
        // At least 1 ms is passed, because the time may run out after the loop's check and
        // QProcess takes -1 as waiting without limit.
        process_->waitForReadyRead(int(qMax<qint64>(1, timeoutMs - timer.elapsed())));
    }
    error_ = QStringLiteral("nxserver did not start listening: ") + logText();
    kill();
    return false;
}

int NxServerProcess::stop(int timeoutMs)
{
    if (!process_)
        return -1;
    int code = -1;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate(); // SIGTERM
        if (process_->waitForFinished(timeoutMs) && process_->exitStatus() == QProcess::NormalExit)
            code = process_->exitCode();
        else
            kill();
    } else if (process_->exitStatus() == QProcess::NormalExit) {
        // A server that ended normally by itself still yields its exit code here, once; the next
        // stop() finds no process and returns -1.
        code = process_->exitCode();
    }
    process_.reset();
    port_ = 0;
    return code;
}

void NxServerProcess::kill()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        process_->kill(); // SIGKILL
        // The wait lets QProcess take note of the end, so that isRunning() turns false; port_
        // keeps its value until stop() or start().
        process_->waitForFinished(10000);
    }
}

bool NxServerProcess::isRunning() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

QString NxServerProcess::logText()
{
    // The log is opened for appending, so after a restart the text includes the earlier runs in
    // this folder.
    return QString::fromLocal8Bit(readFile(dir_.filePath(QStringLiteral("nxserver.log"))));
}

} // namespace zeltor::test
