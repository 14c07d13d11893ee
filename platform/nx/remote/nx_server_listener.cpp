#include "platform/nx/remote/nx_server_listener.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_engine_dispatcher.h"
#include "platform/nx/remote/nx_local_endpoints.h"
#include "platform/nx/remote/nx_loopback_peer.h"
#include "platform/nx/remote/nx_message_assembler.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_tls.h"
#include "platform/nx/remote/nx_wire_connection.h"
#include "platform/nx/remote/nx_wire_protocol.h"
#include "platform/os/endpoint_registry.h"
#include "platform/os/errno_text.h"

#include <QtEndian>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zeltor::nx {

namespace {

constexpr int HeartbeatMs = 250;
constexpr int TickMs = 50;
constexpr int UdpAttempts = 8;
constexpr int AcceptPauseMs = 100;
constexpr qsizetype ReadChunk = 256 * 1024;
// A frame larger than this is received only with its announced size granted from the budget.
constexpr qint64 SmallFrame = 64 * 1024;
// Requests of one connection received and not yet executed; beyond them it is not read.
constexpr int MaxPendingRequests = 16;
// Bytes one connection writes in one turn, so a large reply does not hold up the others.
constexpr qint64 WriteTurnBytes = 4 * 1024 * 1024;
constexpr int RefusalLogsPerSecond = 10;

enum : quint64
{
    WakeKey = 1,
    TcpKey,
    PipeKey,
    ComKey,
    UdpKey,
    FirstConnectionKey = 16
};

// Server-to-client messages of a connection, queued from any thread (the engine's message sink)
// and taken over by the I/O thread, so a plug-in that sends a message never waits for a slow
// client. A client that lets more than maxQueuedBytes pile up is disconnected.
struct Outbox
{
    std::mutex m;
    std::deque<QByteArray> messages;
    qint64 queuedBytes = 0; // queued here or being written
    qint64 maxQueuedBytes = 0;
    qint64 maxFrameBytes = 0; // what the client accepts; larger messages are dropped
    bool closed = false;
    bool overflow = false;
    bool signalled = false;
    std::function<void()> notify; // tells the I/O thread (once until it took the messages)

    void push(QByteArray payload)
    {
        std::lock_guard l(m);
        if (closed || (maxFrameBytes > 0 && payload.size() + nxFrameHeaderSize > maxFrameBytes))
            return;
        if (queuedBytes > 0 && queuedBytes + payload.size() > maxQueuedBytes) {
            overflow = true; // the client does not read; the I/O thread ends the connection
        } else {
            queuedBytes += payload.size();
            messages.push_back(std::move(payload));
        }
        // Under the lock: once the connection is released (notify cleared) nothing is told.
        if (!signalled && notify) {
            signalled = true;
            notify();
        }
    }
};

// Outside text (a user name) as it may stand in a log line: quoted, with quotes, backslashes,
// control characters and line separators escaped, so it can never end the line or forge
// another; long texts are cut.
QString quotedForLog(const QString& text)
{
    constexpr qsizetype MaxChars = 100;
    QString out = QStringLiteral("\"");
    for (qsizetype i = 0; i < qMin(text.size(), MaxChars); ++i) {
        const QChar c = text[i];
        switch (c.unicode()) {
        case '"':
        case '\\':
            out += QLatin1Char('\\') + c;
            continue;
        case '\n':
            out += QStringLiteral("\\n");
            continue;
        case '\r':
            out += QStringLiteral("\\r");
            continue;
        case '\t':
            out += QStringLiteral("\\t");
            continue;
        default:
            break;
        }
        const QChar::Category category = c.category();
        if ((category >= QChar::Other_Control && category <= QChar::Other_NotAssigned) ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            out += QStringLiteral("\\u{%1}").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    out += QLatin1Char('"');
    if (text.size() > MaxChars)
        out += QStringLiteral(" (cut after %1 characters)").arg(MaxChars);
    return out;
}

// A message to send: its parts in order (bytes, more bytes, then bytes read from a device), as
// one frame or cut into pieces. Frames are made one at a time as the socket takes them.
struct OutMessage
{
    TnxFrameType kind = TnxFrameType::Reply;
    quint32 id = 0;
    QByteArray head, tail;
    std::unique_ptr<QIODevice> device;
    qint64 deviceBytes = 0;
    qint64 done = 0;        // message bytes framed so far
    qint64 outboxBytes = 0; // counted in the outbox until written
    bool isReply = false;
    bool framed = false; // its last frame is made

    qint64 total() const { return head.size() + tail.size() + deviceBytes; }
};

// The result of executing one request on a worker.
struct Execution
{
    quint32 id = 0;
    QByteArray head, tail;
    std::unique_ptr<QIODevice> device;
    qint64 deviceBytes = 0;
    bool fatal = false; // a malformed request: the connection ends after the reply
    QString failure;    // the request could not be read: the connection ends, no reply
    bool loggedIn = false;
};

// Whether a request is a login (SessionOpen), from the operation after its id.
bool isLogin(const TnxWireMessage& m)
{
    if (m.type != TnxFrameType::Request || m.refused)
        return false;
    const QByteArray head = m.body.Read(0, 6, nullptr);
    return head.size() == 6 &&
           qFromLittleEndian<quint16>(head.constData() + 4) == quint16(TnxWireOp::SessionOpen);
}

} // namespace

struct TnxServerListener::Impl
{
    struct Connection
    {
        quint64 key = 0;
        int fd = -1;
        // Reads and writes go through the channel once the connection's kind is known (at
        // once, or after the first bytes of a TCP client when the server has TLS); it owns fd.
        std::unique_ptr<TnxChannel> channel;
        QByteArray sniffed;        // the first bytes read to tell TLS from plain
        bool plainRefused = false; // a plain client where TLS is required: refused at hello
        bool readWantsWrite = false, writeWantsRead = false; // TLS needs the other direction
        QString who;                                         // for the log
        QString peerKey; // TCP peer address for the per-peer limit; empty for local ones
        quint32 events = 0;
        bool helloDone = false;
        bool loggedIn = false;
        bool inputEnded = false;
        bool closeAfterFlush = false;
        bool pausedBudget = false;
        bool parsing = false;
        qint64 acceptedMs = 0, lastInMs = 0, lastOutMs = 0, lastBeatMs = 0;

        // Input: the bytes of an incomplete frame (released when a frame completes).
        QByteArray in;
        qint64 reservation = 0; // a large frame's announced size granted from the budget
        qint64 reservationCounted = 0;
        TnxMessageAssembler assembler;
        std::deque<TnxWireMessage> pending;
        qint64 requestMemory = 0; // in-memory bodies of pending and running requests
        qint64 charge = 0, held = 0;
        bool executing = false; // as the I/O thread sees it
        // A login waiting out its address's delay starts no earlier than this (0: none yet).
        qint64 loginNotBefore = 0;

        // Output.
        std::deque<std::unique_ptr<OutMessage>> out;
        std::unique_ptr<OutMessage> reply; // the reply in flight (one at a time)
        OutMessage* current = nullptr;     // whose frame is being written
        bool heartbeatDue = false;
        QByteArray frameHeader, frameStorage;
        QByteArrayView frameBody;
        qsizetype frameSent = 0;
        bool frameActive = false;
        quint32 messageId = 0;
        bool replyTurn = false;
        qint64 pieceBytes = 0; // 0: pieces off
        qint64 replyLimit = 0;
        std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();

        // Used by workers, one at a time.
        std::unique_ptr<TnxEngineDispatcher> dispatcher;
        std::mutex jobM;
        bool workerBusy = false; // under jobM
        bool ended = false;      // under jobM: closed, to be released
        bool released = false;   // under jobM
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    struct Job
    {
        ConnectionPtr c;
        TnxWireMessage message;
        bool release = false;
    };
    struct Finished
    {
        ConnectionPtr c;
        Execution result;
    };

    TnxAbstractServerEngine& engine;
    TnxServerListenerConfig config;
    int tcpFd = -1, pipeFd = -1, comFd = -1, udpFd = -1, wakeFd = -1, epollFd = -1;
    std::atomic<quint16> boundPort{0};
    std::atomic<bool> stopping{false};
    std::thread ioThread;
    std::vector<std::thread> workers;
    std::unique_ptr<os::RegisteredEndpoint> window, comRegistration;

    // I/O thread only.
    std::unordered_map<quint64, ConnectionPtr> connections;
    std::unordered_set<Connection*> busy, paused;
    std::map<QString, int> perPeer;
    quint64 nextKey = FirstConnectionKey;
    qint64 charged = 0, reserved = 0;
    bool acceptPaused = false;
    qint64 acceptResumeMs = 0;
    qint64 refusalSecond = 0;
    int refusalsLogged = 0, refusalsSuppressed = 0;
    QByteArray scratch;

    // Between threads.
    std::atomic<int> liveConnections{0};
    std::atomic<qint64> heldBytes{0};
    std::mutex jobsM;
    std::condition_variable jobsCv;
    std::deque<Job> jobs;
    bool workersStop = false;
    std::mutex doneM;
    std::vector<Finished> finished;
    std::vector<std::weak_ptr<Connection>> outboxReady;
    TnxLoginThrottle throttle; // thread-safe: the I/O thread reserves, workers record
    TnxTlsContextPtr tls;      // null: no TLS

    Impl(TnxAbstractServerEngine& e, TnxServerListenerConfig c)
        : engine(e), config(std::move(c)), throttle(config.LoginThrottle)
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

    bool bindAll(QString* error);
    bool startWorkers(QString* error);
    void stopWorkers();
    void workerLoop();
    void runJob(Job& job);
    Execution execute(Connection& c, TnxWireMessage& message);
    void release(Connection& c);

    void ioLoop();
    void watch(int fd, quint64 key, quint32 events);
    void acceptFrom(int fd, const QString& via);
    void pauseAccepting(int err);
    void logRefusal(const QString& text);
    void answerDiscovery();
    void takeWakeups();
    void tick();

    void onEvent(Connection& c, quint32 events);
    void onReadable(Connection& c);
    // Reads a TCP client's first bytes and gives the connection its plain or TLS channel;
    // false while too few bytes have come (or when the connection was closed).
    bool chooseChannel(Connection& c);
    void processInput(Connection& c, QByteArrayView data);
    bool handleFrame(Connection& c, const TnxFrameParse& frame);
    bool hello(Connection& c, const TnxFrameParse& frame);
    void startNext(Connection& c);
    void finish(Connection& c, Execution& result);
    void queueReply(Connection& c, quint32 id, QByteArray head, QByteArray tail = {},
                    std::unique_ptr<QIODevice> device = {}, qint64 deviceBytes = 0);
    void takeOutbox(Connection& c);
    bool nextOutFrame(Connection& c);
    void flush(Connection& c);
    void updateEvents(Connection& c);
    void recharge(Connection& c);
    bool grant(Connection& c, qint64 frameSize);
    void resumePaused();
    void close(Connection& c, const QString& reason);
    void closeAll();
    // Runs a login on a worker (its wait was taken before the request started) and records its
    // outcome for the address; a refusal is logged.
    TnxHandle login(const QString& who, const QString& address, const QString& user,
                    const std::function<TnxHandle()>& open);
};

bool TnxServerListener::Impl::bindAll(QString* error)
{
    QString why;
    if (config.TcpEnabled) {
        for (int attempt = 0; attempt < UdpAttempts; ++attempt) {
            quint16 port = 0;
            tcpFd = nxListenTcp(config.TcpAddress, config.TcpPort, &port, &why);
            if (tcpFd < 0)
                break;
            boundPort = port;
            if (!config.Discovery)
                break;
            udpFd = nxBindUdp(config.TcpAddress, port, &why);
            if (udpFd >= 0 || config.TcpPort != 0)
                break;
            nxCloseFd(tcpFd); // a free TCP port whose UDP twin is taken: pick another
        }
        if (tcpFd < 0 || (config.Discovery && udpFd < 0)) {
            *error = why;
            return false;
        }
    }
    if (config.NamedPipe) {
        const quint16 port = config.TcpEnabled ? boundPort.load() : config.TcpPort;
        pipeFd = nxListenAbstract(nxPipeSocketName(config.ServerName, port), &why);
        if (pipeFd < 0) {
            *error = QStringLiteral("named pipe: ") + why;
            return false;
        }
    }
    if (config.RegisteredCOM) {
        comRegistration = std::make_unique<os::RegisteredEndpoint>(
            nxComRegistrationClass(), config.ServerName, nullptr, os::EndpointScope::System);
        if (!comRegistration->isRegistered()) {
            *error = QStringLiteral("COM registration: ") + comRegistration->errorString();
            return false;
        }
        comFd = nxListenAbstract(nxComSocketName(comRegistration->info().socketPath), &why);
        if (comFd < 0) {
            *error = QStringLiteral("COM registration: ") + why;
            return false;
        }
    }
    const QString where =
        config.TcpEnabled ? QStringLiteral("TCP %1:%2").arg(config.TcpAddress).arg(boundPort.load())
                          : QStringLiteral("local");
    window = std::make_unique<os::RegisteredEndpoint>(
        nxServerWindowClass(), QStringLiteral("nxserver [%1 / %2]").arg(config.ServerName, where),
        nullptr, os::EndpointScope::System);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (wakeFd < 0 || epollFd < 0) {
        *error =
            QStringLiteral("cannot create the event descriptors: %1").arg(os::errnoText(errno));
        return false;
    }
    // A longer accept queue than the sockets were made with: many clients connecting at once
    // (a restart of a busy server) are then accepted without SYN retries.
    for (int fd : {tcpFd, pipeFd, comFd})
        if (fd >= 0)
            ::listen(fd, SOMAXCONN);
    watch(wakeFd, WakeKey, EPOLLIN);
    watch(tcpFd, TcpKey, EPOLLIN);
    watch(pipeFd, PipeKey, EPOLLIN);
    watch(comFd, ComKey, EPOLLIN);
    watch(udpFd, UdpKey, EPOLLIN);
    return true;
}

void TnxServerListener::Impl::watch(int fd, quint64 key, quint32 events)
{
    if (fd < 0)
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
}

// --- workers ---------------------------------------------------------------------------------

bool TnxServerListener::Impl::startWorkers(QString* error)
{
    workersStop = false;
    const int n = qMax(1, config.WorkerThreads);
    for (int i = 0; i < n; ++i) {
        try {
            workers.emplace_back([this] { workerLoop(); });
        } catch (const std::exception& e) {
            if (workers.empty()) {
                *error = QStringLiteral("cannot start a worker thread: %1")
                             .arg(QString::fromLocal8Bit(e.what()));
                return false;
            }
            log(QStringLiteral("warning: only %1 of %2 worker threads could be started: %3")
                    .arg(workers.size())
                    .arg(n)
                    .arg(QString::fromLocal8Bit(e.what())));
            break;
        }
    }
    return true;
}

void TnxServerListener::Impl::stopWorkers()
{
    {
        std::lock_guard l(jobsM);
        workersStop = true;
    }
    jobsCv.notify_all();
    for (auto& t : workers)
        t.join();
    workers.clear();
}

void TnxServerListener::Impl::workerLoop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock l(jobsM);
            jobsCv.wait(l, [this] { return workersStop || !jobs.empty(); });
            if (jobs.empty())
                return; // stopping, and every job (releases included) is done
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        runJob(job);
    }
}

void TnxServerListener::Impl::runJob(Job& job)
{
    Connection& c = *job.c;
    if (job.release) {
        release(c);
        return;
    }
    bool ended;
    {
        std::lock_guard l(c.jobM);
        ended = c.ended; // closed while the request waited: nothing to answer
    }
    Execution result;
    if (!ended) {
        try {
            result = execute(c, job.message);
        } catch (const std::exception& e) {
            result = Execution();
            result.failure =
                QStringLiteral("the request failed: %1").arg(QString::fromLocal8Bit(e.what()));
        }
    }
    job.message.body = TnxWireBody();
    {
        std::lock_guard l(c.jobM);
        c.workerBusy = false;
        ended = c.ended;
    }
    if (ended) {
        release(c);
        return;
    }
    {
        std::lock_guard l(doneM);
        finished.push_back(Finished{job.c, std::move(result)});
    }
    wake();
}

void TnxServerListener::Impl::release(Connection& c)
{
    {
        std::lock_guard l(c.jobM);
        if (c.released)
            return;
        c.released = true;
    }
    {
        std::lock_guard l(c.outbox->m);
        c.outbox->closed = true;
        c.outbox->messages.clear();
        c.outbox->notify = nullptr;
    }
    if (c.dispatcher) {
        try {
            c.dispatcher->ReleaseAll();
        } catch (const std::exception& e) {
            log(QStringLiteral("%1: releasing failed: %2")
                    .arg(c.who, QString::fromLocal8Bit(e.what())));
        }
        c.dispatcher.reset();
    }
    --liveConnections;
}

Execution TnxServerListener::Impl::execute(Connection& c, TnxWireMessage& message)
{
    Execution r;
    TnxEngineDispatcher& dispatcher = *c.dispatcher;
    QByteArray& reply = r.head;
    TnxByteWriter w(reply);
    QString why;
    // A plug-in request whose handler takes streams reads its bytes where they are (memory or
    // the assembly's temporary file) and answers from a device.
    constexpr qint64 StreamHead = 4 + 2 + 8 + 4 + 4;
    const QByteArray head = message.body.Read(0, StreamHead, nullptr);
    bool streamed = false;
    if (head.size() == StreamHead) {
        TnxWireReader h(head);
        h.u32();
        const quint16 op = h.u16();
        const TnxHandle session = h.u64();
        const quint32 msgId = h.u32();
        const quint32 n = h.u32();
        if (op == quint16(TnxWireOp::SessionProcessRequest) && dispatcher.StreamsRequest(msgId) &&
            StreamHead + qint64(n) + 4 == message.body.Size()) {
            streamed = true;
            r.id = qFromLittleEndian<quint32>(head.constData());
            w.u32(r.id);
            w.u32(0);
            try {
                const auto request = message.body.Device(StreamHead, n);
                const int result =
                    dispatcher.ExecuteStreamRequest(session, msgId, *request, r.device);
                if (result != 0 || (r.device && r.device->size() > 0xFFFFFFFF))
                    r.device.reset();
                r.deviceBytes = r.device ? r.device->size() : 0;
                nxPut(w, result);
                w.u32(quint32(r.deviceBytes));
            } catch (const EnxDatabaseError& e) {
                r.device.reset();
                r.deviceBytes = 0;
                reply.truncate(4);
                w.u32(quint32(e.ErrorCode()));
                w.str(e.message());
            } catch (const std::exception& e) {
                r.device.reset();
                r.deviceBytes = 0;
                reply.truncate(4);
                w.u32(quint32(DBIERR_SERVERINTERNAL));
                w.str(
                    QStringLiteral("the server failed: %1").arg(QString::fromLocal8Bit(e.what())));
            }
        }
    }
    if (!streamed) {
        QByteArray payload;
        try {
            payload = message.body.Take(&why);
        } catch (const std::bad_alloc&) {
            why = QStringLiteral("no memory for a request of %1 bytes").arg(message.body.Size());
        }
        if (payload.size() < 6) {
            r.failure = why;
            return r;
        }
        TnxWireReader args(payload);
        r.id = args.u32();
        const quint16 op = args.u16();
        w.u32(r.id);
        w.u32(0);
        try {
            dispatcher.Execute(op, args, w, &r.tail);
        } catch (const EnxDatabaseError& e) {
            r.fatal = e.ErrorCode() == DBIERR_PROTOCOLERROR;
            r.tail.clear();
            reply.truncate(4);
            w.u32(quint32(e.ErrorCode()));
            w.str(e.message());
        } catch (const std::exception& e) {
            r.tail.clear();
            reply.truncate(4);
            w.u32(quint32(DBIERR_SERVERINTERNAL));
            w.str(QStringLiteral("the server failed: %1").arg(QString::fromLocal8Bit(e.what())));
        }
    }
    r.loggedIn = dispatcher.LoggedIn();
    return r;
}

// --- the I/O thread --------------------------------------------------------------------------

void TnxServerListener::Impl::ioLoop()
{
    scratch.resize(ReadChunk);
    std::vector<epoll_event> events(256);
    qint64 lastTick = nxNowMs();
    while (!stopping) {
        const int n = ::epoll_wait(epollFd, events.data(), int(events.size()), TickMs);
        for (int i = 0; i < n && !stopping; ++i) {
            const quint64 key = events[size_t(i)].data.u64;
            try {
                switch (key) {
                case WakeKey: {
                    quint64 count;
                    (void)!::read(wakeFd, &count, sizeof(count));
                    takeWakeups();
                    break;
                }
                case UdpKey:
                    answerDiscovery();
                    break;
                case TcpKey:
                    acceptFrom(tcpFd, QStringLiteral("TCP"));
                    break;
                case PipeKey:
                    acceptFrom(pipeFd, QStringLiteral("named pipe"));
                    break;
                case ComKey:
                    acceptFrom(comFd, QStringLiteral("COM"));
                    break;
                default: {
                    const auto it = connections.find(key);
                    if (it != connections.end()) {
                        const ConnectionPtr c = it->second; // kept while it is served
                        try {
                            onEvent(*c, events[size_t(i)].events);
                        } catch (const std::exception& e) {
                            close(*c, QStringLiteral("refused: %1")
                                          .arg(QString::fromLocal8Bit(e.what())));
                        }
                    }
                }
                }
            } catch (const std::exception& e) {
                log(QStringLiteral("warning: %1").arg(QString::fromLocal8Bit(e.what())));
            }
        }
        const qint64 now = nxNowMs();
        if (now - lastTick >= TickMs) {
            lastTick = now;
            try {
                tick();
            } catch (const std::exception& e) {
                log(QStringLiteral("warning: %1").arg(QString::fromLocal8Bit(e.what())));
            }
        }
    }
    closeAll();
}

void TnxServerListener::Impl::logRefusal(const QString& text)
{
    const qint64 second = nxNowMs() / 1000;
    if (second != refusalSecond) {
        if (refusalsSuppressed > 0)
            log(QStringLiteral("%1 more connection(s) refused").arg(refusalsSuppressed));
        refusalSecond = second;
        refusalsLogged = 0;
        refusalsSuppressed = 0;
    }
    if (refusalsLogged++ < RefusalLogsPerSecond)
        log(text);
    else
        ++refusalsSuppressed;
}

void TnxServerListener::Impl::pauseAccepting(int err)
{
    if (!acceptPaused)
        log(QStringLiteral("warning: cannot accept connections (%1); accepting pauses")
                .arg(os::errnoText(err)));
    acceptPaused = true;
    acceptResumeMs = nxNowMs() + AcceptPauseMs;
    for (int fd : {tcpFd, pipeFd, comFd})
        if (fd >= 0)
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

void TnxServerListener::Impl::acceptFrom(int listenFd, const QString& via)
{
    for (int round = 0; round < 64; ++round) {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                pauseAccepting(err);
            return;
        }
        QString peer;
        if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
            char host[INET6_ADDRSTRLEN] = {};
            const void* a =
                addr.ss_family == AF_INET
                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(addr).sin_addr)
                    : &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
            ::inet_ntop(addr.ss_family, a, host, sizeof(host));
            peer = QString::fromLatin1(host);
            // Every local user connects from loopback: they are counted (and slowed at login)
            // apart, so that one of them cannot use up the others' share.
            if (const std::optional<uid_t> owner = nxLoopbackPeerOwner(fd))
                peer += QStringLiteral(" (uid %1)").arg(*owner);
            // Replies leave in several writes (frames, TLS records): none may wait for the
            // peer's acknowledgement of the one before.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        const QString who = QStringLiteral("nx connection %1 (%2)").arg(nxPeerName(fd), via);
        if (int(connections.size()) >= config.MaxConnections) {
            logRefusal(QStringLiteral("%1: refused, the server has its maximum of %2 connections")
                           .arg(who)
                           .arg(config.MaxConnections));
            ::close(fd); // after the log line: whoever sees it closed finds the reason
            continue;
        }
        if (!peer.isEmpty() && perPeer[peer] >= config.MaxConnectionsPerPeer) {
            logRefusal(QStringLiteral("%1: refused, %2 has its maximum of %3 connections")
                           .arg(who, peer)
                           .arg(config.MaxConnectionsPerPeer));
            ::close(fd); // after the log line: whoever sees it closed finds the reason
            continue;
        }
        ConnectionPtr c;
        try {
            c = std::make_shared<Connection>();
            c->key = nextKey++;
            c->fd = fd;
            if (!(tls && listenFd == tcpFd))
                c->channel = std::make_unique<TnxPlainChannel>(fd);
            c->who = who;
            c->peerKey = peer;
            c->acceptedMs = c->lastInMs = nxNowMs();
            c->assembler.SetMaxMessageBytes(config.MaxMessageBytes);
            c->outbox->maxQueuedBytes = qMax<qint64>(config.MaxFrameBytes, 1 << 20) * 2;
            std::weak_ptr<Connection> weak = c;
            c->outbox->notify = [this, weak] {
                {
                    std::lock_guard l(doneM);
                    outboxReady.push_back(weak);
                }
                wake();
            };
            std::shared_ptr<Outbox> outbox = c->outbox;
            c->dispatcher = std::make_unique<TnxEngineDispatcher>(
                engine,
                [outbox](TnxHandle session, const TnxDataMessage& message) {
                    outbox->push(nxEncodeMessage(session, message));
                },
                config.StreamRequests);
            c->dispatcher->SetLoginGate(
                [this, who, address = peer.isEmpty() ? QStringLiteral("local") : peer](
                    const QString& user, const std::function<TnxHandle()>& open) {
                    return login(who, address, user, open);
                });
            connections.emplace(c->key, c);
        } catch (const std::exception& e) {
            ::close(fd);
            logRefusal(
                QStringLiteral("%1: refused: %2").arg(who, QString::fromLocal8Bit(e.what())));
            continue;
        }
        ++liveConnections;
        if (!peer.isEmpty())
            ++perPeer[peer];
        if (acceptPaused) {
            acceptPaused = false;
            log(QStringLiteral("accepting connections again"));
        }
        c->events = EPOLLIN;
        watch(fd, c->key, c->events);
    }
}

void TnxServerListener::Impl::answerDiscovery()
{
    for (;;) {
        char buf[512];
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        const ssize_t n =
            ::recvfrom(udpFd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return;
        if (!nxIsDiscoveryQuery(QByteArrayView(buf, n)))
            continue; // not ours: no answer, so the responder cannot be used to reflect traffic
        const QByteArray answer = nxDiscoveryAnswer(config.ServerName);
        ::sendto(udpFd, answer.constData(), size_t(answer.size()), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), len);
    }
}

void TnxServerListener::Impl::takeWakeups()
{
    std::vector<Finished> done;
    std::vector<std::weak_ptr<Connection>> ready;
    {
        std::lock_guard l(doneM);
        done.swap(finished);
        ready.swap(outboxReady);
    }
    for (Finished& f : done) {
        Connection& c = *f.c;
        if (c.fd < 0)
            continue; // closed meanwhile (the worker released it)
        try {
            finish(c, f.result);
        } catch (const std::exception& e) {
            close(c, QStringLiteral("refused: %1").arg(QString::fromLocal8Bit(e.what())));
        }
    }
    for (const auto& weak : ready) {
        const ConnectionPtr c = weak.lock();
        if (c && c->fd >= 0) {
            try {
                takeOutbox(*c);
            } catch (const std::exception& e) {
                close(*c, QStringLiteral("refused: %1").arg(QString::fromLocal8Bit(e.what())));
            }
        }
    }
}

void TnxServerListener::Impl::tick()
{
    const qint64 now = nxNowMs();
    if (acceptPaused && now >= acceptResumeMs) {
        for (auto [fd, key] :
             {std::pair{tcpFd, quint64(TcpKey)}, std::pair{pipeFd, quint64(PipeKey)},
              std::pair{comFd, quint64(ComKey)}})
            watch(fd, key, EPOLLIN);
        acceptResumeMs = now + 1000 * 1000 * 1000; // until the next failure or success
    }
    for (Connection* c : std::vector<Connection*>(busy.begin(), busy.end())) {
        if (c->loginNotBefore > 0 && now >= c->loginNotBefore && c->fd >= 0) {
            startNext(*c);
            if (c->fd < 0)
                continue;
        }
        if (now - c->lastBeatMs >= HeartbeatMs) {
            c->lastBeatMs = now;
            c->heartbeatDue = true;
            flush(*c);
        }
    }
    std::vector<std::pair<ConnectionPtr, QString>> expired;
    for (const auto& [key, c] : connections) {
        const bool working = c->executing || !c->pending.empty();
        const bool writing = c->frameActive || !c->out.empty() || c->reply;
        if (writing && now - c->lastOutMs > config.WriteTimeoutMs) {
            expired.emplace_back(c, QStringLiteral("the peer did not take the data in time"));
        } else if (!c->loggedIn && !working && now - c->acceptedMs > config.HelloTimeoutMs) {
            expired.emplace_back(c, (c->helloDone ? QStringLiteral("no login within %1 ms")
                                                  : QStringLiteral("no hello within %1 ms"))
                                        .arg(config.HelloTimeoutMs));
        } else if (c->loggedIn && config.IdleTimeoutMs > 0 && !working && !writing &&
                   now - c->lastInMs > config.IdleTimeoutMs) {
            expired.emplace_back(c, QStringLiteral("idle for %1 ms").arg(config.IdleTimeoutMs));
        }
    }
    for (auto& [c, why] : expired)
        close(*c, why);
}

void TnxServerListener::Impl::onEvent(Connection& c, quint32 events)
{
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || (c.readWantsWrite && (events & EPOLLOUT)))
        onReadable(c);
    if (c.fd >= 0 && ((events & EPOLLOUT) || (c.writeWantsRead && (events & EPOLLIN))))
        flush(c);
    if (c.fd >= 0 && (events & (EPOLLHUP | EPOLLERR)) && !(c.events & EPOLLIN))
        close(c, {}); // gone while not being read
}

void TnxServerListener::Impl::onReadable(Connection& c)
{
    if (c.inputEnded || !(c.events & EPOLLIN))
        return;
    // Small frames go on while the memory actually held is within the budget; a large one
    // only with its size granted (below).
    const qint64 heldNow = heldBytes;
    if (c.reservation == 0 && heldNow > config.BufferBudgetBytes && c.held < heldNow) {
        c.pausedBudget = true;
        paused.insert(&c);
        updateEvents(c);
        return;
    }
    if (!c.channel && !chooseChannel(c))
        return;
    // A TLS channel may hold decrypted bytes the socket no longer signals: read until it
    // would block, unless the connection stops being read meanwhile.
    for (int round = 0; round < 64 && c.fd >= 0 && (c.events & EPOLLIN) && !c.inputEnded; ++round) {
        c.readWantsWrite = false;
        const TnxIoResult r = c.channel->Read(scratch.data(), scratch.size());
        if (r.status == TnxIoResult::WouldBlock) {
            if (r.wantWrite) {
                c.readWantsWrite = true;
                updateEvents(c);
            }
            return;
        }
        if (r.status == TnxIoResult::Closed) {
            c.inputEnded = true;
            updateEvents(c);
            if (!c.executing && c.pending.empty() && !c.frameActive && c.out.empty() && !c.reply)
                close(c, {});
            return;
        }
        if (r.status == TnxIoResult::Error) {
            close(c, r.error);
            return;
        }
        if (c.in.isEmpty()) {
            processInput(c, QByteArrayView(scratch.constData(), r.bytes));
        } else {
            c.in.append(scratch.constData(), r.bytes); // grows with the bytes that arrived
            processInput(c, c.in);
        }
        if (!c.channel || !c.channel->Secure())
            return; // level-triggered: the socket signals again while it holds bytes
    }
}

bool TnxServerListener::Impl::chooseChannel(Connection& c)
{
    char first[nxSniffBytes];
    const ssize_t got = ::recv(c.fd, first, size_t(nxSniffBytes - c.sniffed.size()), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close(c, {});
        return false;
    }
    if (got < 0)
        return false;
    c.sniffed.append(first, got);
    const TnxSniff kind = nxSniffTls(c.sniffed);
    if (kind == TnxSniff::NeedMore)
        return false; // the bytes are kept; the hello time-out still runs
    if (kind == TnxSniff::Tls) {
        c.channel = nxTlsServerChannel(tls, c.fd, c.sniffed);
    } else {
        c.plainRefused = config.TlsOnly || nxTlsRequiredForRemote(true, c.fd);
        c.channel = std::make_unique<TnxPlainChannel>(c.fd);
        c.in = c.sniffed; // the start of the plain hello
    }
    c.sniffed = QByteArray();
    return true;
}

void TnxServerListener::Impl::processInput(Connection& c, QByteArrayView data)
{
    c.parsing = true;
    qsizetype used = 0;
    TnxFrameParse p;
    // Frames beyond the pending requests' limit wait in the buffer, parsed when requests drain.
    while (int(c.pending.size()) < MaxPendingRequests) {
        p = nxParseFrame(data.sliced(used), config.MaxFrameBytes);
        if (p.status == TnxFrameParse::Error) {
            c.parsing = false;
            close(c, p.error);
            return;
        }
        if (p.status == TnxFrameParse::Incomplete)
            break;
        used += qsizetype(p.frameSize);
        c.lastInMs = nxNowMs();
        c.reservation = 0;
        if (!handleFrame(c, p) || c.fd < 0) {
            c.parsing = false;
            return;
        }
        p = TnxFrameParse();
    }
    c.parsing = false;
    // Keeps the rest in a buffer of its size; a large frame's buffer goes with it.
    if (used > 0 || data.data() != c.in.constData())
        c.in = data.sliced(used).toByteArray();
    if (p.frameSize > SmallFrame && c.reservation == 0 && !grant(c, p.frameSize)) {
        c.pausedBudget = true;
        paused.insert(&c);
    }
    recharge(c);
    updateEvents(c);
}

bool TnxServerListener::Impl::grant(Connection& c, qint64 frameSize)
{
    if (reserved > 0 && charged - c.charge + frameSize > config.BufferBudgetBytes)
        return false; // waits until others' frames are done
    c.reservation = frameSize;
    return true;
}

void TnxServerListener::Impl::recharge(Connection& c)
{
    const qint64 held =
        c.fd < 0 ? 0 : c.in.capacity() + c.assembler.BytesInMemory() + c.requestMemory;
    const qint64 charge =
        c.fd < 0 ? 0 : qMax(held, c.reservation + c.assembler.BytesInMemory() + c.requestMemory);
    bool freed = held < c.held;
    heldBytes += held - c.held;
    c.held = held;
    const qint64 reservation = c.fd < 0 ? 0 : c.reservation;
    reserved += reservation - c.reservationCounted;
    c.reservationCounted = reservation;
    freed = freed || charge < c.charge;
    charged += charge - c.charge;
    c.charge = charge;
    if (freed && !paused.empty())
        resumePaused();
}

void TnxServerListener::Impl::resumePaused()
{
    std::vector<Connection*> all(paused.begin(), paused.end());
    paused.clear();
    for (Connection* c : all) {
        if (c->fd < 0 || !c->pausedBudget)
            continue;
        const qint64 frame = nxParseFrame(c->in, config.MaxFrameBytes).frameSize;
        if (frame > SmallFrame && c->reservation == 0 && !grant(*c, frame)) {
            paused.insert(c);
            continue;
        }
        c->pausedBudget = false;
        recharge(*c);
        updateEvents(*c);
    }
}

bool TnxServerListener::Impl::handleFrame(Connection& c, const TnxFrameParse& p)
{
    if (!c.helloDone)
        return hello(c, p);
    if (p.type == TnxFrameType::Heartbeat)
        return true; // the client is alive
    TnxWireMessage message;
    QString why;
    switch (c.assembler.Feed(p, message, &why)) {
    case TnxMessageAssembler::NeedMore:
        return true;
    case TnxMessageAssembler::Failed:
        close(c, why);
        return false;
    case TnxMessageAssembler::Done:
        break;
    }
    if (message.type != TnxFrameType::Request || (!message.refused && message.body.Size() < 6)) {
        close(c, QStringLiteral("an unexpected frame of type %1").arg(int(message.type)));
        return false;
    }
    if (!message.body.Spooled())
        c.requestMemory += message.body.Size();
    c.pending.push_back(std::move(message));
    busy.insert(&c);
    if (!c.executing && c.pending.size() == 1)
        c.lastBeatMs = nxNowMs();
    startNext(c);
    return c.fd >= 0;
}

bool TnxServerListener::Impl::hello(Connection& c, const TnxFrameParse& p)
{
    if (p.type != TnxFrameType::Hello) {
        close(c, QStringLiteral("no hello"));
        return false;
    }
    TnxHelloReply reply;
    reply.ServerName = config.ServerName;
    reply.MaxFrameBytes = quint32(qMin<qint64>(config.MaxFrameBytes, 0xFFFFFFFF));
    qint64 clientMax = 0;
    try {
        const TnxHello h = nxDecodeHello(p.payload.toByteArray());
        clientMax = h.MaxFrameBytes;
        reply.Version = qMin(h.MaxVersion, qMin(config.MaxVersion, nxWireVersion));
        if (reply.Version < qMax(h.MinVersion, nxWireMinVersion)) {
            reply.Code = DBIERR_PROTOCOLERROR;
            reply.Message = QStringLiteral("no common protocol version (the client speaks %1 to "
                                           "%2, the server %3 to %4)")
                                .arg(h.MinVersion)
                                .arg(h.MaxVersion)
                                .arg(nxWireMinVersion)
                                .arg(nxWireVersion);
        } else if (c.plainRefused) {
            reply.Code = DBIERR_NOSERVERCONNECTION;
            reply.Message = config.TlsOnly
                                ? QStringLiteral("this server takes TLS connections only")
                                : QStringLiteral("this server takes TLS connections only, except "
                                                 "from its own machine");
        } else if (!h.ExpectedServerName.isEmpty() &&
                   h.ExpectedServerName.compare(config.ServerName, Qt::CaseInsensitive) != 0) {
            reply.Code = DBIERR_SERVERNAMEMISMATCH;
            reply.Message =
                QStringLiteral("server name mismatch: this server is \"%1\", not \"%2\"")
                    .arg(config.ServerName, h.ExpectedServerName);
        }
    } catch (const EnxDatabaseError& e) {
        close(c, e.message());
        return false;
    }
    c.helloDone = true;
    auto m = std::make_unique<OutMessage>();
    m->kind = TnxFrameType::HelloReply;
    m->head = nxEncodeHelloReply(reply);
    c.out.push_back(std::move(m));
    if (reply.Code != 0) {
        log(QStringLiteral("%1: %2; connection closed").arg(c.who, reply.Message));
        c.closeAfterFlush = true;
        c.inputEnded = true;
        flush(c);
        return false;
    }
    c.dispatcher->SetVersion(reply.Version);
    const qint64 frameLimit =
        qMin(config.MaxFrameBytes, clientMax > 0 ? clientMax : config.MaxFrameBytes);
    if (reply.Version >= nxWirePiecesVersion) {
        const qint64 quarter = (clientMax > 0 ? clientMax : config.MaxFrameBytes) / 4;
        c.pieceBytes =
            qBound<qint64>(4096, quarter - nxFrameHeaderSize - nxPieceHeaderSize, nxPieceBytes);
        c.assembler.SetPiecesEnabled(true);
    }
    c.replyLimit = c.pieceBytes > 0 ? config.MaxMessageBytes : frameLimit;
    {
        std::lock_guard l(c.outbox->m);
        c.outbox->maxFrameBytes = c.replyLimit;
    }
    flush(c);
    return c.fd >= 0;
}

TnxHandle TnxServerListener::Impl::login(const QString& who, const QString& address,
                                         const QString& user,
                                         const std::function<TnxHandle()>& open)
{
    try {
        const TnxHandle session = open();
        throttle.Succeeded(address);
        return session;
    } catch (const EnxDatabaseError& e) {
        if (e.ErrorCode() == DBIERR_INVALIDLOGIN) {
            throttle.Failed(address);
            const qint64 delay = throttle.DelayOf(address);
            log(QStringLiteral("%1: login refused for user %2").arg(who, quotedForLog(user)) +
                (delay > 0
                     ? QStringLiteral("; further logins from %1 wait %2 ms").arg(address).arg(delay)
                     : QString()));
        }
        throw;
    }
}

void TnxServerListener::Impl::startNext(Connection& c)
{
    if (!c.parsing && !c.closeAfterFlush && !c.in.isEmpty() &&
        int(c.pending.size()) < MaxPendingRequests) {
        processInput(c, c.in); // frames that waited in the buffer
        if (c.fd < 0)
            return;
    }
    while (c.fd >= 0 && !c.executing && !c.reply && !c.pending.empty() && !c.closeAfterFlush) {
        TnxWireMessage& front = c.pending.front();
        if (front.refused) {
            // The pieces were read and dropped; the client learns why and goes on.
            QByteArray reply = nxMessageLimitReply(front.id, "request", front.refusedBytes,
                                                   config.MaxMessageBytes);
            const quint32 id = front.id;
            c.pending.pop_front();
            queueReply(c, id, std::move(reply));
            continue;
        }
        // A login from an address whose logins keep failing waits its delay here, holding no
        // worker; heartbeats go on meanwhile.
        if (c.loginNotBefore == 0 && isLogin(front)) {
            const qint64 wait =
                throttle.WaitBeforeCheck(c.peerKey.isEmpty() ? QStringLiteral("local") : c.peerKey);
            c.loginNotBefore = nxNowMs() + wait;
        }
        if (c.loginNotBefore > nxNowMs())
            break;
        c.loginNotBefore = 0;
        Job job{nullptr, std::move(front), false};
        c.pending.pop_front();
        {
            std::lock_guard l(c.jobM);
            c.workerBusy = true;
        }
        c.executing = true;
        job.c = connections.at(c.key);
        {
            std::lock_guard l(jobsM);
            jobs.push_back(std::move(job));
        }
        jobsCv.notify_one();
    }
    if (!c.executing && c.pending.empty())
        busy.erase(&c);
    updateEvents(c);
}

void TnxServerListener::Impl::finish(Connection& c, Execution& r)
{
    c.executing = false;
    c.requestMemory = 0;
    for (const TnxWireMessage& m : c.pending)
        c.requestMemory += m.body.Spooled() ? 0 : m.body.Size();
    recharge(c);
    if (r.loggedIn)
        c.loggedIn = true;
    if (!r.failure.isNull()) {
        close(c, r.failure);
        return;
    }
    if (r.head.size() + r.deviceBytes + r.tail.size() + nxFrameHeaderSize > c.replyLimit) {
        r.device.reset();
        r.deviceBytes = 0;
        r.tail.clear();
        r.head.truncate(4);
        TnxByteWriter w(r.head);
        w.u32(quint32(DBIERR_FRAMETOOLARGE));
        w.str(c.pieceBytes > 0 ? QStringLiteral("the answer exceeds the message limit of %1 bytes")
                                     .arg(c.replyLimit)
                               : QStringLiteral("the answer exceeds the frame limit of %1 bytes")
                                     .arg(c.replyLimit));
    }
    queueReply(c, r.id, std::move(r.head), std::move(r.tail), std::move(r.device), r.deviceBytes);
    if (r.fatal && c.fd >= 0) {
        log(QStringLiteral("%1: a malformed request; connection closed").arg(c.who));
        c.closeAfterFlush = true;
        c.inputEnded = true;
        c.pending.clear();
        flush(c);
        return;
    }
    if (c.fd >= 0)
        startNext(c);
}

void TnxServerListener::Impl::queueReply(Connection& c, quint32 id, QByteArray head,
                                         QByteArray tail, std::unique_ptr<QIODevice> device,
                                         qint64 deviceBytes)
{
    auto m = std::make_unique<OutMessage>();
    m->kind = TnxFrameType::Reply;
    m->id = id;
    m->head = std::move(head);
    m->tail = std::move(tail);
    m->device = std::move(device);
    m->deviceBytes = deviceBytes;
    m->isReply = true;
    c.reply = std::move(m);
    flush(c);
}

void TnxServerListener::Impl::takeOutbox(Connection& c)
{
    std::deque<QByteArray> messages;
    bool overflow;
    {
        std::lock_guard l(c.outbox->m);
        messages.swap(c.outbox->messages);
        overflow = c.outbox->overflow;
        c.outbox->signalled = false;
    }
    if (overflow) {
        close(c, QStringLiteral("the client does not take its messages"));
        return;
    }
    for (QByteArray& payload : messages) {
        auto m = std::make_unique<OutMessage>();
        m->kind = TnxFrameType::Message;
        m->id = ++c.messageId;
        m->outboxBytes = payload.size();
        m->head = std::move(payload);
        c.out.push_back(std::move(m));
    }
    flush(c);
}

// Makes the next frame to write: a due heartbeat, else the next frame of a message. The reply
// in flight and the server messages take turns frame by frame, so a large reply does not hold
// up the messages; messages keep their order among themselves.
bool TnxServerListener::Impl::nextOutFrame(Connection& c)
{
    c.frameSent = 0;
    c.frameStorage.clear();
    if (c.heartbeatDue) {
        c.heartbeatDue = false;
        c.current = nullptr;
        c.frameHeader = nxFrameHeader(TnxFrameType::Heartbeat, 0);
        c.frameBody = {};
        c.frameActive = true;
        return true;
    }
    if (c.out.empty() && !c.reply)
        return false;
    c.replyTurn = !c.replyTurn;
    OutMessage& m = c.out.empty() || (c.reply && c.replyTurn) ? *c.reply : *c.out.front();
    c.current = &m;
    const qint64 total = m.total();
    auto readDevice = [&c, &m](qint64 n) {
        c.frameStorage.resize(n);
        qint64 got = 0;
        while (got < n) {
            const qint64 r = m.device->read(c.frameStorage.data() + got, n - got);
            if (r <= 0)
                return false;
            got += r;
        }
        return true;
    };
    const bool pieces = c.pieceBytes > 0 && m.kind != TnxFrameType::HelloReply &&
                        total + nxFrameHeaderSize > c.pieceBytes;
    if (!pieces) {
        if (m.tail.isEmpty() && !m.device) {
            c.frameBody = m.head;
        } else {
            c.frameStorage = m.head + m.tail;
            if (m.device) {
                QByteArray own = std::move(c.frameStorage);
                if (!readDevice(m.deviceBytes)) {
                    close(c, QStringLiteral("a local file gave fewer bytes than announced"));
                    return false;
                }
                c.frameStorage.prepend(own);
            }
            c.frameBody = c.frameStorage;
        }
        c.frameHeader = nxFrameHeader(m.kind, total);
        m.done = total;
        m.framed = true;
    } else {
        // Each part is cut into pieces of its own; the last piece of the last part says so.
        const qint64 h = m.head.size(), t = m.tail.size();
        qint64 n;
        if (m.done < h) {
            n = qMin(c.pieceBytes, h - m.done);
            c.frameBody = QByteArrayView(m.head).sliced(m.done, n);
        } else if (m.done < h + t) {
            n = qMin(c.pieceBytes, h + t - m.done);
            c.frameBody = QByteArrayView(m.tail).sliced(m.done - h, n);
        } else {
            n = qMin(c.pieceBytes, total - m.done);
            if (!readDevice(n)) {
                close(c, QStringLiteral("a local file gave fewer bytes than announced"));
                return false;
            }
            c.frameBody = c.frameStorage;
        }
        m.done += n;
        c.frameHeader = nxPieceHeader(m.kind, m.id, m.done == total, n);
        m.framed = m.done == total;
    }
    c.frameActive = true;
    return true;
}

void TnxServerListener::Impl::flush(Connection& c)
{
    if (c.fd < 0)
        return;
    qint64 written = 0;
    for (;;) {
        if (!c.frameActive) {
            // A message is done when its last frame went out.
            if (c.current && c.current->framed) {
                std::unique_ptr<OutMessage> m;
                if (c.current == c.reply.get()) {
                    m = std::move(c.reply);
                } else {
                    m = std::move(c.out.front()); // messages go out in order
                    c.out.pop_front();
                }
                c.current = nullptr;
                if (m->outboxBytes > 0) {
                    std::lock_guard l(c.outbox->m);
                    c.outbox->queuedBytes -= m->outboxBytes;
                }
                if (m->isReply) {
                    startNext(c);
                    if (c.fd < 0)
                        return;
                }
                continue;
            }
            if (written >= WriteTurnBytes || !nextOutFrame(c))
                break;
        }
        const qsizetype hs = c.frameHeader.size(), total = hs + c.frameBody.size();
        QByteArrayView parts[2];
        int count = 0;
        if (c.frameSent < hs)
            parts[count++] = QByteArrayView(c.frameHeader).sliced(c.frameSent);
        const qsizetype bodyOffset = qMax<qsizetype>(0, c.frameSent - hs);
        if (c.frameBody.size() > bodyOffset)
            parts[count++] = c.frameBody.sliced(bodyOffset);
        qint64 sent = 0;
        if (count > 0) {
            c.writeWantsRead = false;
            const TnxIoResult r = c.channel->Write(parts, count);
            if (r.status == TnxIoResult::WouldBlock) {
                c.writeWantsRead = r.wantRead;
                break;
            }
            if (r.status != TnxIoResult::Ok) {
                close(c, r.status == TnxIoResult::Error ? r.error : QString());
                return;
            }
            sent = r.bytes;
        }
        c.frameSent += sent;
        written += sent;
        c.lastOutMs = nxNowMs();
        if (c.frameSent == total) {
            c.frameActive = false;
            c.frameStorage.clear();
            c.frameBody = {};
        }
    }
    if (!c.frameActive && c.out.empty() && !c.reply && c.closeAfterFlush) {
        close(c, {});
        return;
    }
    if (!c.frameActive && c.out.empty() && !c.reply && c.inputEnded && !c.executing &&
        c.pending.empty()) {
        close(c, {});
        return;
    }
    updateEvents(c);
}

void TnxServerListener::Impl::updateEvents(Connection& c)
{
    if (c.fd < 0)
        return;
    const bool writing = c.frameActive || !c.out.empty() || c.reply || c.heartbeatDue;
    if (writing && !(c.events & EPOLLOUT))
        c.lastOutMs = nxNowMs(); // the write time-out counts from here
    const bool reading = !c.inputEnded && !c.pausedBudget && !c.closeAfterFlush &&
                         int(c.pending.size()) < MaxPendingRequests;
    const quint32 events = (reading || c.writeWantsRead ? quint32(EPOLLIN) : 0u) |
                           (writing || c.readWantsWrite ? quint32(EPOLLOUT) : 0u);
    if (events == c.events)
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.key;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = events;
}

void TnxServerListener::Impl::close(Connection& c, const QString& reason)
{
    if (c.fd < 0)
        return;
    if (!reason.isEmpty())
        log(QStringLiteral("%1: %2; connection closed").arg(c.who, reason));
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.channel) {
        c.channel->Shutdown();
        c.channel.reset(); // closes the descriptor
        c.fd = -1;
    } else {
        ::shutdown(c.fd, SHUT_RDWR);
        nxCloseFd(c.fd);
    }
    if (!c.peerKey.isEmpty()) {
        auto it = perPeer.find(c.peerKey);
        if (it != perPeer.end() && --it->second <= 0)
            perPeer.erase(it);
    }
    {
        std::lock_guard l(c.outbox->m);
        c.outbox->closed = true;
        c.outbox->messages.clear();
    }
    c.pending.clear();
    c.out.clear();
    c.reply.reset();
    c.current = nullptr;
    c.frameActive = false;
    c.in = QByteArray();
    c.assembler.Clear();
    c.reservation = 0;
    busy.erase(&c);
    paused.erase(&c);
    c.requestMemory = 0;
    ConnectionPtr self = connections.at(c.key);
    connections.erase(c.key);
    recharge(c);
    bool releaseNow;
    {
        std::lock_guard l(c.jobM);
        c.ended = true;
        releaseNow = !c.workerBusy;
    }
    if (releaseNow) {
        // Released on a worker: freeing tasks and sessions may wait.
        Job job;
        job.c = self;
        job.release = true;
        {
            std::lock_guard l(jobsM);
            jobs.push_back(std::move(job));
        }
        jobsCv.notify_one();
    }
}

void TnxServerListener::Impl::closeAll()
{
    std::vector<ConnectionPtr> all;
    for (const auto& [key, c] : connections)
        all.push_back(c);
    for (const auto& c : all)
        close(*c, {});
}

TnxServerListener::TnxServerListener(TnxAbstractServerEngine& engine,
                                     TnxServerListenerConfig config)
    : d(std::make_unique<Impl>(engine, std::move(config)))
{}

TnxServerListener::~TnxServerListener()
{
    Stop();
}

bool TnxServerListener::Start(QString* error)
{
    if (d->ioThread.joinable())
        return true;
    QString why;
    d->tls.reset();
    if (!d->config.TlsCertificateFile.isEmpty() || !d->config.TlsKeyFile.isEmpty()) {
        d->tls = nxTlsServerContext(d->config.TlsCertificateFile, d->config.TlsKeyFile, &why);
        if (!d->tls) {
            if (error)
                *error = QStringLiteral("TLS: %1").arg(why);
            return false;
        }
        d->log(QStringLiteral("TLS on the TCP endpoint; the certificate's SHA-256 fingerprint "
                              "is %1")
                   .arg(nxSha256FingerprintText(d->tls->CertificateSha256())));
    }
    if (!d->bindAll(&why) || !d->startWorkers(&why)) {
        Stop();
        if (error)
            *error = why;
        return false;
    }
    d->stopping = false;
    try {
        d->ioThread = std::thread([this] { d->ioLoop(); });
    } catch (const std::exception& e) {
        Stop();
        if (error)
            *error = QStringLiteral("cannot start the I/O thread: %1")
                         .arg(QString::fromLocal8Bit(e.what()));
        return false;
    }
    return true;
}

void TnxServerListener::Stop()
{
    d->stopping = true;
    d->wake();
    if (d->ioThread.joinable())
        d->ioThread.join();
    else
        d->closeAll();
    d->stopWorkers(); // after every release
    {
        std::lock_guard l(d->doneM);
        d->finished.clear();
        d->outboxReady.clear();
    }
    for (int* fd : {&d->tcpFd, &d->pipeFd, &d->comFd, &d->udpFd, &d->wakeFd, &d->epollFd})
        nxCloseFd(*fd);
    d->window.reset();
    d->comRegistration.reset();
    d->boundPort = 0;
    d->perPeer.clear();
    d->busy.clear();
    d->paused.clear();
    d->charged = d->reserved = 0;
    d->acceptPaused = false;
}

quint16 TnxServerListener::TcpPort() const
{
    return d->boundPort;
}

int TnxServerListener::ConnectionCount() const
{
    return d->liveConnections;
}

qint64 TnxServerListener::BufferedBytes() const
{
    return d->heldBytes;
}

} // namespace zeltor::nx
