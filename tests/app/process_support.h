// What the tests of the zeltor executable share: waiting for a condition while this process's
// events run, a running nxserver with a sample database, a job file with one job due at a given
// time, and a headless run that hangs on a server that never answers until the test lets it fail.
#pragma once

#include "platform/nx/nx_database.h"
#include "platform/nx/nx_session.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nxserver_fixture.h"
#include "tests/support/temp_dir.h"

#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTcpServer>
#include <functional>

namespace zeltor::test {

// Copies the zeltor executable into `dir` (where it then keeps its settings, jobs and log);
// its path, or empty when the copy failed.
QString copyProgram(const TempDir& dir);

// This process's environment with the program's per-user places inside `dir`: HOME,
// XDG_CONFIG_HOME, a private XDG_RUNTIME_DIR ("run") and the instance folder inside it
// (ZELTOR_INSTANCE_FOLDER, "run/zeltor": the single-instance lock and the program's sockets).
QProcessEnvironment programEnvironment(const TempDir& dir);

// What a program run to its end said: its exit code (-1 when it did not end normally within the
// time) and its standard output and error.
struct ProgramOutcome
{
    int exitCode = -1;
    QByteArray out, err;
};
ProgramOutcome runProgram(const QString& program, const QStringList& arguments,
                          const QProcessEnvironment& environment, const QString& workingDirectory,
                          int timeoutMs);

// Waits (bounded) until the condition holds, letting this process's events run.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);

// A server on loopback that takes connections and never answers: a backup run against it hangs
// until breakConnections(), and then fails at once.
class SilentServer
{
public:
    bool listen() { return server_.listen(QHostAddress::LocalHost); }
    quint16 port() const { return server_.serverPort(); }
    // Resets every connection, those not yet taken included, and stops listening.
    void breakConnections();

private:
    QTcpServer server_;
};

// Starts `zeltor --run job` (`exe` in `workingDirectory`) and waits until it runs headless: its
// run-request socket is up in the instance folder of `environment`, so it holds the lock.
bool startHeadlessRun(QProcess& process, const QString& exe, const QString& job,
                      const QProcessEnvironment& environment, const QString& workingDirectory);

// An nxserver on loopback whose database "Data" holds the sample tables.
class SampleServer
{
public:
    // Starts the server and fills the database; false with errorText() otherwise.
    bool start();
    QString errorText() const { return server.errorText(); }
    quint16 port() const { return server.port(); }

    NxServerProcess server;
    NxClientChain client;
    nx::TnxSession& session = client.session;
    nx::TnxDatabase& live = client.database;
};

// A job file with the active job "Noční" backing up "Data" on 127.0.0.1:`port` every day at
// `due` into `target` with the prefix "Nocni".
QByteArray dailyJobFile(quint16 port, const QDateTime& due, const QString& target);

// The archive that job writes on the day of `due`.
QString dailyJobArchive(const QDateTime& due, const QString& target);

} // namespace zeltor::test
