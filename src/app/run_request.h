// `zeltor --run JOB` talking to the running instance (tray program, service or headless run) of
// the same user and executable: the instance listens on a local socket in the user's instance
// folder (single_instance.h: mode 0700, the same folder for the service, a root shell and sudo),
// a client sends one job name and waits for the run's outcome on the same connection.
//
// Request: the job name in UTF-8 and a line break, at most kMaxJobNameBytes bytes before it; or
// a restore (`zeltor --restore`): a NUL byte, "restore", then NUL-separated the job name, the
// archive (an absolute path), the tables (comma-separated; empty: all) and the alias (empty: the
// job's), and a line break, at most kMaxRequestBytes bytes before it (docs/run-request.md).
// Reply: "OK" or "FAILED" on the first line, then the lines that explain it (the run's detail
// lines, or why no run started); the server closes the connection after it. Either side checks
// the other's user id (SO_PEERCRED) and drops a peer of another user.
//
// The server holds at most kMaxRequestClients connections at a time (more are closed at once),
// buffers at most one request line per connection (a longer one closes it), and closes a
// connection whose request line is not complete within kRequestTimeoutMs: even the same user's
// idle or endless clients cannot pile up descriptors or memory.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QLocalServer;
class QLocalSocket;

namespace zeltor {

struct RunReply
{
    bool ok = false;
    QStringList lines;
};

inline constexpr int kMaxJobNameBytes = 1024;
inline constexpr int kMaxRequestBytes = 8192;

// What `zeltor --restore` asks the running instance to do.
struct RestoreRequest
{
    QString job;
    QString archive;    // absolute
    QStringList tables; // empty: all
    QString database;   // empty: the job's alias
};
inline constexpr int kMaxRequestClients = 16;
inline constexpr int kRequestTimeoutMs = 5000;

// The socket of the instance of this user and executable ("<key>.run" beside the single-instance
// lock); empty, with the reason in `error`, when the instance folder cannot be had.
QString RunRequestSocketPath(QString* error = nullptr);

class RunRequestServer : public QObject
{
    Q_OBJECT
public:
    // handler runs the job of the given name and says how it went. It may run the event loop
    // (a later request then arrives while the first still runs).
    // restoreHandler runs a restore the same way; without one a restore request is refused.
    explicit RunRequestServer(std::function<RunReply(const QString& job)> handler,
                              QObject* parent = nullptr,
                              std::function<RunReply(const RestoreRequest&)> restoreHandler = {});
    ~RunRequestServer() override;

    // Starts listening on RunRequestSocketPath() (a socket file left by a crashed instance is
    // replaced: only the holder of the single-instance lock listens). False with errorString().
    bool listen();
    QString errorString() const { return error_; }
    // Tests: other limits than kMaxRequestClients and kRequestTimeoutMs.
    void setLimits(int maxClients, int requestTimeoutMs);
    // The connections held now.
    int clientCount() const { return clients_; }

private:
    void accept();
    void read(QLocalSocket* client);

    std::function<RunReply(const QString&)> handler_;
    std::function<RunReply(const RestoreRequest&)> restoreHandler_;
    QLocalServer* server_ = nullptr;
    QString error_;
    int clients_ = 0;
    int maxClients_ = kMaxRequestClients;
    int requestTimeoutMs_ = kRequestTimeoutMs;
};

// Asks the running instance to run `job` and waits for its reply (as long as the run takes).
// False with `error` when no instance could be reached or it ended without a reply.
bool RequestRun(const QString& job, RunReply& reply, QString* error);
// Asks the running instance to run the restore and waits for its reply, as RequestRun.
bool RequestRestore(const RestoreRequest& restore, RunReply& reply, QString* error);

} // namespace zeltor
