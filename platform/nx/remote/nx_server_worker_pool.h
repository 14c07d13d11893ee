// The server listener's worker threads: a fixed pool that runs the jobs of the connections, so
// that the I/O thread never waits for the engine. A job is one request of a connection (a
// connection hands over one at a time, see nx_server_connection.h), executed by
// nxExecuteRequest on the connection's dispatcher, or a closed connection to release (freeing
// what it opened in the engine may wait).
// Contract: jobs are taken in the order posted. Stop lets the threads finish every job posted
// (releases included) before they end. A thread that cannot be started leaves the pool smaller
// (logged as a warning); Start fails only when none can be.
// Threads: Start and Stop on one thread; Post from any thread. The run and log callbacks are
// called on the workers, several at once.
#pragma once

#include "platform/nx/remote/nx_engine_dispatcher.h"
#include "platform/nx/remote/nx_server_connection.h"
#include "platform/nx/remote/nx_wire_connection.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zeltor::nx {

struct TnxServerJob
{
    TnxServerConnectionPtr c;
    TnxWireMessage message;
    bool release = false; // release the connection instead of executing a request
};

// The result of executing one request on a worker.
struct TnxServerExecution
{
    quint32 id = 0;
    QByteArray head, tail;
    std::unique_ptr<QIODevice> device;
    qint64 deviceBytes = 0;
    bool fatal = false; // a malformed request: the connection ends after the reply
    QString failure;    // the request could not be read: the connection ends, no reply
    bool loggedIn = false;
};

class TnxServerWorkerPool
{
public:
    using Run = std::function<void(TnxServerJob&)>;
    using Log = std::function<void(const QString&)>;

    TnxServerWorkerPool() = default;
    TnxServerWorkerPool(const TnxServerWorkerPool&) = delete;
    TnxServerWorkerPool& operator=(const TnxServerWorkerPool&) = delete;

    // Starts `threads` threads (at least one) that give each job to `run`; false with a reason
    // when not one could be started.
    bool Start(int threads, Run run, const Log& log, QString* error);
    void Post(TnxServerJob job);
    // Lets the threads finish every job posted, then joins them.
    void Stop();

private:
    void loop();

    Run run_;
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<TnxServerJob> jobs_; // under m_
    bool stop_ = false;             // under m_
};

// Executes one request (its id and operation first) on the connection's dispatcher and returns
// the reply's parts; an engine error becomes an error reply. On a worker.
TnxServerExecution nxExecuteRequest(TnxEngineDispatcher& dispatcher, TnxWireMessage& message);

} // namespace zeltor::nx
