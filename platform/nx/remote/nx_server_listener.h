// The server side of the wire protocol: listens on TCP, on a named pipe (a Unix domain socket in
// the abstract namespace, named by server name and port) and on a local "COM" registration, and
// answers UDP discovery queries on the TCP port. One I/O thread serves every endpoint and
// connection without blocking (epoll); complete requests go to a fixed pool of worker threads.
// A connection's requests are executed one after another in arrival order, and everything the
// connection opened (sessions, databases, cursors, tasks) is released when it ends, so a client
// that vanishes mid-transaction leaves no lock and nothing half-committed. Logins are the
// engine's business (SessionOpen is passed through); the listener logs every refused login
// with the peer address and the user name (quoted; never the password) and slows down
// addresses whose logins keep failing (TnxLoginThrottle). Malformed, oversize or unexpected frames,
// time-outs and limits close or refuse only the connection concerned and are reported through
// config.Log; a resource that cannot be had (a descriptor, memory, a thread) refuses that one
// connection or request and never ends the server.
// While it runs, the listener also registers the server's "window" (class "TnxuiServerForm",
// caption "nxserver [<name> / ...]") in the local endpoint registry for the local-server lookup.
// Threads: Start, Stop and the destructor must be called on one thread (the registrations are
// QObjects of that thread); TcpPort, ConnectionCount and BufferedBytes are safe from any thread.
// config.Log is called on the I/O and worker threads, possibly several at once.
#pragma once

#include "platform/nx/nx_engine.h"
#include "platform/nx/nx_plugin.h"
#include "platform/nx/remote/nx_login_throttle.h"

#include <QString>
#include <functional>
#include <memory>

namespace zeltor::nx {

struct TnxServerListenerConfig
{
    QString ServerName;
    QString TcpAddress = QStringLiteral("127.0.0.1");
    quint16 TcpPort = 16000; // 0 picks a free port (see TcpPort())
    bool TcpEnabled = true;
    bool NamedPipe = true;
    bool RegisteredCOM = true;
    bool Discovery = true; // UDP responder on the TCP address and port
    qint64 MaxFrameBytes = 64 * 1024 * 1024;
    // The largest request a client may send in pieces (version 2); a larger one is answered
    // with DBIERR_FRAMETOOLARGE and the connection goes on. Replies over it are replaced by
    // that error, and server messages over it are dropped.
    qint64 MaxMessageBytes = (qint64(1) << 32) + (1 << 20);
    // Answers the plug-in requests it takes as streams (not owned; may be null; must outlive
    // the listener's run).
    TnxStreamRequestHandler* StreamRequests = nullptr;
    // The highest protocol version spoken (lower only to serve as an older server would).
    quint16 MaxVersion = 0xFFFF;
    // A connection without a successful SessionOpen this long after it was accepted (hello and
    // login) is closed.
    int HelloTimeoutMs = 10000;
    // A connection whose client sent nothing (no frame, heartbeats included) this long while no
    // request of it is waiting or running is closed; 0 = never.
    int IdleTimeoutMs = 3600 * 1000;
    // A connection whose pending output the client takes no byte of this long is closed.
    int WriteTimeoutMs = 30000;
    // Connections served at once, in all and from one TCP peer address (local ones count only
    // in all; over loopback, each local user's connections count apart); one more is accepted,
    // logged and closed at once.
    int MaxConnections = 20000;
    int MaxConnectionsPerPeer = 1000;
    // The threads that execute requests.
    int WorkerThreads = 16;
    // Receive and assembly memory across all connections: a connection whose next frame would
    // pass it stops being read until memory frees.
    qint64 BufferBudgetBytes = qint64(512) << 20;
    // TLS on the TCP endpoint (docs/nx-wire.md, "TLS (TCP)"): with a PEM certificate (chain)
    // and key, a TCP client that starts with a TLS handshake gets TLS; a plain one is served
    // only from a loopback address, or refused (11278) when TlsOnly is set. Start fails when the
    // files cannot be used.
    QString TlsCertificateFile, TlsKeyFile;
    bool TlsOnly = false;
    // How failed logins slow down their peer address (a local connection counts as the address
    // "local").
    TnxLoginThrottleLimits LoginThrottle;
    std::function<void(const QString&)> Log;
};

class TnxServerListener
{
public:
    TnxServerListener(TnxAbstractServerEngine& engine, TnxServerListenerConfig config);
    ~TnxServerListener();
    TnxServerListener(const TnxServerListener&) = delete;
    TnxServerListener& operator=(const TnxServerListener&) = delete;

    // Binds every enabled endpoint and starts serving; false with a reason when one cannot be
    // had (then nothing is left listening).
    bool Start(QString* error);
    // Stops listening, closes every connection (releasing what it holds) and waits for them.
    void Stop();
    // The bound TCP port (the chosen one when the config asked for 0); 0 while stopped.
    quint16 TcpPort() const;
    // Connections accepted and not yet released.
    int ConnectionCount() const;
    // The receive, assembly and request memory the connections hold now (for tests and
    // monitoring).
    qint64 BufferedBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace zeltor::nx
