// nxserver: the database server. Serves the embedded engine over TCP, a named pipe and a local
// "COM" registration until SIGTERM or SIGINT; or, with --add-user, stores a user's password hash
// in the configuration file and ends; or, with --create-sample, creates the sample database in a
// folder and ends. See docs/nxserver.md.
#include "platform/nx/remote/nx_server_listener.h"
#include "platform/os/error.h"
#include "platform/os/event_log.h"
#include "tools/nxserver/nxserver_config.h"
#include "tools/nxserver/nxserver_host.h"
#include "tools/nxserver/nxserver_users.h"
#include "tools/nxserver/sample_database.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace zeltor;
using namespace zeltor::nxserver;

namespace {

// A connected socket pair: the signal handler writes to [1], and the event loop watches [0].
int signalPipe[2] = {-1, -1};

// A handler may call only async-signal-safe functions. write is one of them, while logging and
// quitting the application are not, so the handler just leaves a byte and main's notifier does the
// rest.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// stderr always; the journal too when systemd started us as a service.
void logLine(const QString& text)
{
    // The host and the listener get this function as their log as well; the lock keeps the stderr
    // line and the journal entry of one message together when threads log at once.
    static std::mutex m;
    static const bool journal = !qEnvironmentVariableIsEmpty("INVOCATION_ID");
    std::lock_guard l(m);
    std::fprintf(stderr, "nxserver: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    // The severity comes from how the text begins, so a message has to start with "error" or
    // "warning" to be filed as such: "error: invalid user name" is an Error, "stopping" is
    // Information.
    if (journal)
        os::writeEvent(QStringLiteral("nxserver"),
                       text.startsWith(QLatin1String("error"))     ? os::EventType::Error
                       : text.startsWith(QLatin1String("warning")) ? os::EventType::Warning
                                                                   : os::EventType::Information,
                       text);
}

// One line of stdin, without echo when it is a terminal.
QString readPassword()
{
    // When stdin is a pipe or a file, tty is false: no prompt appears and no terminal setting is
    // touched, so scripts can feed the password in.
    termios old{};
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        std::fprintf(stderr, "Password: ");
        std::fflush(stderr);
        termios quiet = old;
        // Only the echo goes; line editing stays, so backspace still works while typing.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
        // The user's own Enter was not echoed, so the cursor is moved to the next line here.
        std::fprintf(stderr, "\n");
    }
    // getline removes the "\n" but not the "\r" of input with Windows line ends; left in place it
    // would become part of the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}

// Returns the exit code: 2 for a bad command line, 1 when hashing or storing fails. The arguments
// are checked first, so nobody types a password for a call that cannot succeed.
int addUser(const QString& configFile, const QString& userName)
{
    if (configFile.isEmpty()) {
        logLine(QStringLiteral("error: --add-user needs --config FILE"));
        return 2;
    }
    if (!IsValidUserName(userName)) {
        logLine(QStringLiteral("error: invalid user name"));
        return 2;
    }
    QString error;
    try {
        const QString hash = HashPassword(readPassword());
        if (!WriteUserToConfigFile(configFile, userName, hash, &error)) {
            logLine(QStringLiteral("error: ") + error);
            return 1;
        }
    } catch (const Error& e) {
        logLine(QStringLiteral("error: ") + e.message());
        return 1;
    }
    logLine(QStringLiteral("user %1 stored in %2").arg(userName, configFile));
    return 0;
}

// Exit code 2 stands for a refused folder and 1 for other failures. The result goes to stdout and
// errors go through the log, so a script can tell them apart.
int createSample(const QString& folder)
{
    const TnxSampleResult result = CreateSampleDatabase(folder);
    if (result.Outcome != TnxSampleOutcome::Created) {
        logLine(QStringLiteral("error: ") + result.Error);
        return result.Outcome == TnxSampleOutcome::Refused ? 2 : 1;
    }
    std::printf("created the sample database in %s\n", folder.toLocal8Bit().constData());
    for (const TnxSampleTable& table : result.Tables)
        std::printf("  %s: %lld records\n", table.Name.toLocal8Bit().constData(),
                    static_cast<long long>(table.Records));
    std::fflush(stdout);
    return 0;
}

// Every connection is a descriptor: the soft limit goes up to the hard one.
void raiseDescriptorLimit()
{
    // A process may raise its soft limit up to the hard one without privileges. A failure is not
    // reported; the server then runs with the limit it was given.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The pair has to exist before the handlers are installed, because a signal could arrive right
// after and the handler writes to it.
bool installSignalHandlers()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    struct sigaction action
    {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by one of these signals are resumed where the system allows it, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Writing to a connection the peer has closed would otherwise end the whole process; now the
    // write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

} // namespace

// The two one-off commands return before any server set-up. Otherwise the order is configuration,
// signal handling, host, listener and event loop, with the listener and then the host stopped at
// the end. Exit code 2 means a bad command line or configuration, 1 a failure while starting.
int main(int argc, char** argv)
{
    // Table files, their logs, the sample database and the server's log hold database content:
    // the server's account alone reads them, whatever umask it was started with.
    ::umask(077);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nxserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The database server."));
    parser.addHelpOption();
    const QCommandLineOption configOption(QStringLiteral("config"),
                                          QStringLiteral("The configuration file."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("The TCP port (0: any free port)."),
                                        QStringLiteral("N"));
    const QCommandLineOption dataOption(
        QStringLiteral("data"), QStringLiteral("The data folder (base of relative aliases)."),
        QStringLiteral("DIR"));
    const QCommandLineOption addUserOption(
        QStringLiteral("add-user"),
        QStringLiteral("Store NAME with the password read from stdin in the config and end."),
        QStringLiteral("NAME"));
    const QCommandLineOption createSampleOption(
        QStringLiteral("create-sample"),
        QStringLiteral("Create the sample database in DIR (empty or new) and end."),
        QStringLiteral("DIR"));
    parser.addOptions({configOption, portOption, dataOption, addUserOption, createSampleOption});
    // Ends the process itself for --help and for an unknown option, so the code below sees only a
    // command line that parsed.
    parser.process(app);

    // Needs no configuration file, and wins when --add-user is given too.
    if (parser.isSet(createSampleOption))
        return createSample(parser.value(createSampleOption));
    const QString configFile = parser.value(configOption);
    if (parser.isSet(addUserOption))
        return addUser(configFile, parser.value(addUserOption));

    TnxServerOverrides overrides;
    if (parser.isSet(portOption)) {
        overrides.TcpPort = ParsePort(parser.value(portOption));
        if (!overrides.TcpPort) {
            logLine(QStringLiteral("error: --port needs a number from 0 to 65535"));
            return 2;
        }
    }
    // Empty when --data is not given, just as configFile is without --config.
    overrides.DataFolder = parser.value(dataOption);
    TnxServerConfig config;
    QString error;
    if (!LoadServerConfig(configFile, overrides, config, &error)) {
        logLine(QStringLiteral("error: ") + error);
        return 2;
    }
    raiseDescriptorLimit();
    // Done before the engine starts, so a signal during start-up is not lost: its byte waits in
    // the pair until the event loop runs and the notifier finds it.
    if (!installSignalHandlers()) {
        logLine(QStringLiteral("error: cannot set up signal handling"));
        return 1;
    }

    // Declared before the listener, which holds its address for the stream requests and uses its
    // engine; on leaving main the listener is therefore destroyed first.
    TnxServerHost host(config, logLine);
    logLine(QStringLiteral("starting server %1").arg(config.ServerName));
    if (!host.Start(&error)) {
        logLine(QStringLiteral("error: ") + error);
        return 1;
    }

    nx::TnxServerListenerConfig listenerConfig;
    listenerConfig.ServerName = config.ServerName;
    listenerConfig.TcpAddress = config.TcpAddress;
    listenerConfig.TcpPort = config.TcpPort;
    listenerConfig.TcpEnabled = config.TcpEnabled;
    listenerConfig.NamedPipe = config.NamedPipe;
    listenerConfig.RegisteredCOM = config.RegisteredCOM;
    listenerConfig.Discovery = config.Discovery;
    // Zero or less means not configured here, and the listener's own default stays.
    if (config.MaxFrameBytes > 0)
        listenerConfig.MaxFrameBytes = config.MaxFrameBytes;
    if (config.MaxMessageBytes > 0)
        listenerConfig.MaxMessageBytes = config.MaxMessageBytes;
    // Unlike the sizes above, 0 is passed on as a setting of its own; only a negative value keeps
    // the default.
    if (config.IdleTimeoutMs >= 0)
        listenerConfig.IdleTimeoutMs = config.IdleTimeoutMs;
    // Each pair joins a configured value to the field it may replace: a MaxConnections of 50
    // overwrites the default, 0 leaves it. The pairs in the braces must share one type, so a
    // setting of a different integer type needs its own if, as below.
    for (auto [value, target] :
         {std::pair{config.HelloTimeoutMs, &listenerConfig.HelloTimeoutMs},
          std::pair{config.WriteTimeoutMs, &listenerConfig.WriteTimeoutMs},
          std::pair{config.MaxConnections, &listenerConfig.MaxConnections},
          std::pair{config.MaxConnectionsPerPeer, &listenerConfig.MaxConnectionsPerPeer},
          std::pair{config.WorkerThreads, &listenerConfig.WorkerThreads}})
        if (value > 0)
            *target = value;
    if (config.BufferBudgetBytes > 0)
        listenerConfig.BufferBudgetBytes = config.BufferBudgetBytes;
    listenerConfig.TlsCertificateFile = config.TlsCertificate;
    listenerConfig.TlsKeyFile = config.TlsKey;
    listenerConfig.TlsOnly = config.TlsOnly;
    listenerConfig.StreamRequests = &host; // file upload and download as streams
    listenerConfig.Log = logLine;
    nx::TnxServerListener listener(host.Engine(), listenerConfig);
    if (!listener.Start(&error)) {
        logLine(QStringLiteral("error: ") + error);
        return 1;
    }

    // The first line on stdout tells a starter (the test fixture) where we listen.
    const QString where =
        config.TcpEnabled ? QStringLiteral("%1:%2").arg(config.TcpAddress).arg(listener.TcpPort())
                          : QStringLiteral("local endpoints only");
    // The port is asked from the listener, not the configuration: with port 0 the system picks
    // one, and only the listener knows which.
    std::printf("listening on %s\n", where.toLocal8Bit().constData());
    // stdout to a pipe is buffered in blocks, so without the flush a starter waiting for this line
    // could wait until the server ends.
    std::fflush(stdout);
    logLine(QStringLiteral("listening on ") + where);

    // Runs in the event loop, outside the signal handler, where quitting is allowed. After the
    // loop ends nothing reads the pair, so a second SIGTERM does not cut the stop below short.
    QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, [&] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    app.exec();

    logLine(QStringLiteral("stopping"));
    // The listener stops first because it passes clients' requests to the host's engine; in the
    // other order a request could reach an engine already shut down.
    listener.Stop();
    host.Stop();
    logLine(QStringLiteral("stopped"));
    return 0;
}
