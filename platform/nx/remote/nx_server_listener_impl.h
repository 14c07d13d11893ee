// The inside of the server listener (TnxServerListener::Impl), private to its files: the
// endpoints, the I/O thread's table of connections and the state shared with the workers.
// Its work is spread by concern:
//   nx_server_listener.cpp    binding the endpoints, the I/O loop, accepting (the connection
//                             limits), UDP discovery, the periodic tick (time-outs, heartbeats)
//                             and the public API;
//   nx_server_connection.cpp  one connection: reading and parsing frames, the hello, handing
//                             its requests to the workers, framing replies and messages, closing;
//                             the memory budget's side of reading (grants, pauses);
//   nx_server_worker_pool.cpp the workers: starting them, what a worker does with a job
//                             (executing a request, releasing a closed connection).
// Logins are slowed down in nx_server_login.cpp, the memory budget is counted in
// nx_server_memory_budget.cpp.
//
// Contract: see nx_server_listener.h (what the listener promises) and nx_server_connection.h
// (what a connection promises).
// Threads: the fields under "I/O thread only" and every method taking a connection belong to the
// I/O thread (between Start and Stop; Stop itself once the I/O thread ended). runJob and release
// run on the workers. The fields under "Between threads" are atomic or guarded as marked; log
// may be called from any thread.
#pragma once

#include "platform/nx/remote/nx_server_connection.h"
#include "platform/nx/remote/nx_server_listener.h"
#include "platform/nx/remote/nx_server_login.h"
#include "platform/nx/remote/nx_server_memory_budget.h"
#include "platform/nx/remote/nx_server_worker_pool.h"
#include "platform/nx/remote/nx_tls.h"
#include "platform/nx/remote/nx_wire_frame.h"
#include "platform/os/endpoint_registry.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zeltor::nx {

struct TnxServerListener::Impl
{
    // What an epoll event is for: an endpoint, or (from FirstConnectionKey on) a connection.
    enum : quint64
    {
        WakeKey = 1,
        TcpKey,
        PipeKey,
        ComKey,
        UdpKey,
        FirstConnectionKey = 16
    };

    struct Finished
    {
        TnxServerConnectionPtr c;
        TnxServerExecution result;
    };

    TnxAbstractServerEngine& engine;
    TnxServerListenerConfig config;
    int tcpFd = -1, pipeFd = -1, comFd = -1, udpFd = -1, wakeFd = -1, epollFd = -1;
    std::atomic<quint16> boundPort{0};
    std::atomic<bool> stopping{false};
    std::thread ioThread;
    TnxServerWorkerPool workers;
    std::unique_ptr<os::RegisteredEndpoint> window, comRegistration;

    // I/O thread only.
    std::unordered_map<quint64, TnxServerConnectionPtr> connections;
    std::unordered_set<TnxServerConnection*> busy, paused;
    std::map<QString, int> perPeer;
    quint64 nextKey = FirstConnectionKey;
    bool acceptPaused = false;
    qint64 acceptResumeMs = 0;
    qint64 refusalSecond = 0;
    int refusalsLogged = 0, refusalsSuppressed = 0;
    QByteArray scratch;

    // Between threads.
    std::atomic<int> liveConnections{0};
    TnxServerMemoryBudget budget; // changed on the I/O thread; Held() from any thread
    std::mutex doneM;
    std::vector<Finished> finished;                              // under doneM
    std::vector<std::weak_ptr<TnxServerConnection>> outboxReady; // under doneM
    TnxServerLoginGate logins; // the I/O thread holds logins back, workers run them
    TnxTlsContextPtr tls;      // null: no TLS

    Impl(TnxAbstractServerEngine& e, TnxServerListenerConfig c)
        : engine(e), config(std::move(c)), budget(config.BufferBudgetBytes),
          logins(config.LoginThrottle, [this](const QString& text) { log(text); })
    {}

    void log(const QString& text) const
    {
        if (config.Log)
            config.Log(text);
    }

    void wake() const
    {
        const quint64 one = 1;
        if (wakeFd >= 0)
            (void)!::write(wakeFd, &one, sizeof(one));
    }

    // nx_server_listener.cpp
    bool bindAll(QString* error);
    void ioLoop();
    void watch(int fd, quint64 key, quint32 events);
    void acceptFrom(int fd, const QString& via);
    void pauseAccepting(int err);
    void logRefusal(const QString& text);
    void answerDiscovery();
    void takeWakeups();
    void tick();
    void closeAll();

    // nx_server_worker_pool.cpp
    bool startWorkers(QString* error);
    void runJob(TnxServerJob& job);
    void release(TnxServerConnection& c);

    // nx_server_connection.cpp
    void onEvent(TnxServerConnection& c, quint32 events);
    void onReadable(TnxServerConnection& c);
    // Reads a TCP client's first bytes and gives the connection its plain or TLS channel;
    // false while too few bytes have come (or when the connection was closed).
    bool chooseChannel(TnxServerConnection& c);
    void processInput(TnxServerConnection& c, QByteArrayView data);
    bool handleFrame(TnxServerConnection& c, const TnxFrameParse& frame);
    bool hello(TnxServerConnection& c, const TnxFrameParse& frame);
    void startNext(TnxServerConnection& c);
    void finish(TnxServerConnection& c, TnxServerExecution& result);
    void queueReply(TnxServerConnection& c, quint32 id, QByteArray head, QByteArray tail = {},
                    std::unique_ptr<QIODevice> device = {}, qint64 deviceBytes = 0);
    void takeOutbox(TnxServerConnection& c);
    bool nextOutFrame(TnxServerConnection& c);
    void flush(TnxServerConnection& c);
    void updateEvents(TnxServerConnection& c);
    void recharge(TnxServerConnection& c);
    bool grant(TnxServerConnection& c, qint64 frameSize);
    void resumePaused();
    void close(TnxServerConnection& c, const QString& reason);
};

} // namespace zeltor::nx
