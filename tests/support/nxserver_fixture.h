// A running database server for tests: starts the built `nxserver` executable in a temporary
// folder with a generated configuration (one folder per alias inside the temporary folder,
// optional users, TCP on 127.0.0.1 with a free port unless the options name another loopback
// address or port) and stops it when it goes away.
//
//     zeltor::test::NxServerProcess server;            // alias "Data", no users
//     ASSERT_TRUE(server.start()) << server.errorText();
//     transport.SetServerName(QStringLiteral("127.0.0.1")); transport.SetPort(server.port());
//
// start() waits (bounded) until the server says where it listens. The destructor stops it with
// SIGTERM and, after a bound, SIGKILL; kill() ends it at once (for fault tests). Every server
// gets a unique name unless one is given, so servers of tests running in parallel never meet
// on the named-pipe or COM registrations. Everything stays on loopback.
// Not thread-safe; use it from the test's thread.
#pragma once

#include "tests/support/temp_dir.h"
#include "tests/support/tls_certificates.h"

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

namespace zeltor::test {

struct NxServerOptions
{
    QStringList aliases{QStringLiteral("Data")}; // each gets the folder <temp>/<alias>
    QMap<QString, QString> users;                // name -> password; empty: logins unchecked
    QString serverName;                          // empty: a unique "nxtest-..." name
    bool namedPipe = true;
    bool registeredCOM = true;
    bool discovery = true;
    // The TCP (and discovery) address, a loopback address; and the port, 0 for a free one (a
    // second server on another loopback address may share the first one's port).
    QString tcpAddress = QStringLiteral("127.0.0.1");
    quint16 tcpPort = 0;
    QStringList extraConfigLines; // appended to the [Server] section as they stand
    // A ready configuration file to run instead of the generated one (the options above are
    // then not used), and more command-line arguments (after "--config FILE").
    QString configFile;
    QStringList extraArgs;
};

class NxServerProcess
{
public:
    explicit NxServerProcess(NxServerOptions options = {});
    ~NxServerProcess();
    NxServerProcess(const NxServerProcess&) = delete;
    NxServerProcess& operator=(const NxServerProcess&) = delete;

    // Writes the configuration and starts the server; false (see errorText) when it does not
    // listen within timeoutMs. May be called again after stop() or kill() (same folder, same
    // state file, a new port).
    bool start(int timeoutMs = 30000);
    // SIGTERM, then SIGKILL when it has not ended within timeoutMs; the exit code (-1 when it
    // had to be killed or was not running).
    int stop(int timeoutMs = 10000);
    // SIGKILL now.
    void kill();
    bool isRunning() const;

    quint16 port() const { return port_; }
    QString serverName() const { return name_; }
    QString folder() const { return dir_.path(); }
    QString configPath() const
    {
        return options_.configFile.isEmpty() ? dir_.filePath(QStringLiteral("nxserver.ini"))
                                             : options_.configFile;
    }
    // The folder of an alias (inside folder()).
    QString aliasPath(const QString& alias) const { return dir_.filePath(alias); }
    // What the server wrote to stderr so far, and why start() failed.
    QString logText();
    QString errorText() const { return error_; }

    // The path of the nxserver executable the tests run.
    static QString executable();

private:
    bool writeConfig();

    NxServerOptions options_;
    TempDir dir_;
    QString name_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    QString log_;
    QString error_;
};

} // namespace zeltor::test
