#include "platform/nx/remote/nx_server_listener.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_engine_dispatcher.h"
#include "platform/nx/remote/nx_local_endpoints.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_wire_connection.h"
#include "platform/nx/remote/nx_wire_protocol.h"
#include "platform/os/endpoint_registry.h"

#include <QtEndian>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zeltor::nx {

namespace {

constexpr int HelloTimeoutMs = 10000;
constexpr int WriteTimeoutMs = 30000;
constexpr int HeartbeatMs = 250;
constexpr int UdpAttempts = 8;

// Server-to-client messages and heartbeats leave through this queue, drained by the
// connection's writer thread, so a plug-in that sends a message never waits for a slow client.
struct Outbox
{
    std::mutex m;
    std::condition_variable cv;
    std::deque<QByteArray> messages;
    qint64 queuedBytes = 0;
    qint64 maxQueuedBytes = 0;
    qint64 maxFrameBytes = 0; // what the client accepts; larger messages are dropped
    bool closed = false;
    bool busy = false; // a request is being executed
    bool overflow = false;

    void push(QByteArray payload)
    {
        std::lock_guard l(m);
        if (closed || (maxFrameBytes > 0 && payload.size() + nxFrameHeaderSize > maxFrameBytes))
            return;
        if (queuedBytes > 0 && queuedBytes + payload.size() > maxQueuedBytes) {
            overflow = true; // the client does not read; the writer ends the connection
        } else {
            queuedBytes += payload.size();
            messages.push_back(std::move(payload));
        }
        cv.notify_all();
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

// The address of a peer name (nxPeerName: "host:port", the host numeric, IPv6 without
// brackets); "local" and "unknown peer" stand as they are.
QString peerAddress(const QString& peer)
{
    const qsizetype colon = peer.lastIndexOf(QLatin1Char(':'));
    return colon > 0 ? peer.left(colon) : peer;
}

} // namespace

struct TnxServerListener::Impl
{
    struct Connection
    {
        std::unique_ptr<TnxWireConnection> wire;
        std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
        std::thread reader;
        std::atomic<bool> finished{false};
    };

    TnxAbstractServerEngine& engine;
    TnxServerListenerConfig config;
    int tcpFd = -1, pipeFd = -1, comFd = -1, udpFd = -1, wakeFd = -1;
    std::atomic<quint16> boundPort{0};
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::unique_ptr<os::RegisteredEndpoint> window, comRegistration;
    mutable std::mutex m;
    std::condition_variable stopped; // ends the waits of slowed logins (with m and stopping)
    std::list<std::shared_ptr<Connection>> connections;
    TnxLoginThrottle throttle;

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
    void acceptLoop();
    void acceptFrom(int fd, const QString& via);
    void answerDiscovery();
    void reap();
    void serve(const std::shared_ptr<Connection>& c, const QString& via);
    bool hello(Connection& c, const QString& who, qint64& clientMax, quint16& version);
    TnxHandle login(const QString& who, const QString& address, const QString& user,
                    const std::function<TnxHandle()>& open);
    static void writerLoop(Connection& c);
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
    return true;
}

void TnxServerListener::Impl::acceptLoop()
{
    while (!stopping) {
        pollfd fds[5];
        int n = 0;
        for (int fd : {wakeFd, tcpFd, pipeFd, comFd, udpFd})
            if (fd >= 0)
                fds[n++] = {fd, POLLIN, 0};
        if (::poll(fds, nfds_t(n), -1) < 0)
            continue;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const int fd = fds[i].fd;
            if (fd == wakeFd) {
                quint64 count;
                (void)!::read(wakeFd, &count, sizeof(count));
                reap();
            } else if (fd == udpFd) {
                answerDiscovery();
            } else {
                acceptFrom(fd, fd == tcpFd    ? QStringLiteral("TCP")
                               : fd == pipeFd ? QStringLiteral("named pipe")
                                              : QStringLiteral("COM"));
            }
        }
    }
}

void TnxServerListener::Impl::acceptFrom(int listenFd, const QString& via)
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        auto c = std::make_shared<Connection>();
        c->wire = std::make_unique<TnxWireConnection>(fd, config.MaxFrameBytes);
        c->wire->SetMaxMessageBytes(config.MaxMessageBytes);
        c->outbox->maxQueuedBytes = qMax<qint64>(config.MaxFrameBytes, 1 << 20) * 2;
        std::lock_guard l(m);
        connections.push_back(c);
        c->reader = std::thread([this, c, via] { serve(c, via); });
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

void TnxServerListener::Impl::reap()
{
    std::list<std::shared_ptr<Connection>> done;
    {
        std::lock_guard l(m);
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->finished) {
                done.push_back(*it);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& c : done)
        c->reader.join();
}

void TnxServerListener::Impl::writerLoop(Connection& c)
{
    Outbox& ob = *c.outbox;
    std::unique_lock l(ob.m);
    qint64 lastBeat = nxNowMs();
    quint32 messageId = 0;
    while (!ob.closed) {
        if (ob.overflow) {
            l.unlock();
            c.wire->Shutdown();
            l.lock();
            break;
        }
        if (!ob.messages.empty()) {
            QByteArray payload = std::move(ob.messages.front());
            ob.messages.pop_front();
            ob.queuedBytes -= payload.size();
            l.unlock();
            c.wire->SendMessage(TnxFrameType::Message, ++messageId, payload, WriteTimeoutMs,
                                nullptr);
            l.lock();
            continue;
        }
        if (!ob.busy) {
            ob.cv.wait(l);
            lastBeat = nxNowMs();
            continue;
        }
        const qint64 due = lastBeat + HeartbeatMs;
        if (nxNowMs() < due) {
            ob.cv.wait_for(l, std::chrono::milliseconds(due - nxNowMs()));
            continue;
        }
        lastBeat = nxNowMs();
        l.unlock();
        c.wire->SendFrame(TnxFrameType::Heartbeat, {}, WriteTimeoutMs, nullptr);
        l.lock();
    }
}

bool TnxServerListener::Impl::hello(Connection& c, const QString& who, qint64& clientMax,
                                    quint16& version)
{
    TnxWireFrame frame;
    QString why;
    const int timeout =
        config.IdleTimeoutMs > 0 ? qMin(config.IdleTimeoutMs, HelloTimeoutMs) : HelloTimeoutMs;
    const auto status = c.wire->ReadFrame(timeout, frame, &why);
    if (status == TnxWireConnection::Closed)
        return false;
    if (status == TnxWireConnection::Timeout) {
        log(QStringLiteral("%1: no hello within %2 ms; connection closed").arg(who).arg(timeout));
        return false;
    }
    if (status == TnxWireConnection::Error || frame.type != TnxFrameType::Hello) {
        log(QStringLiteral("%1: %2; connection closed")
                .arg(who, status == TnxWireConnection::Error ? why : QStringLiteral("no hello")));
        return false;
    }
    TnxHelloReply reply;
    reply.ServerName = config.ServerName;
    reply.MaxFrameBytes = quint32(qMin<qint64>(config.MaxFrameBytes, 0xFFFFFFFF));
    try {
        const TnxHello h = nxDecodeHello(frame.payload);
        clientMax = h.MaxFrameBytes;
        reply.Version = qMin(h.MaxVersion, qMin(config.MaxVersion, nxWireVersion));
        version = reply.Version;
        if (reply.Version < qMax(h.MinVersion, nxWireMinVersion)) {
            reply.Code = DBIERR_PROTOCOLERROR;
            reply.Message = QStringLiteral("no common protocol version (the client speaks %1 to "
                                           "%2, the server %3 to %4)")
                                .arg(h.MinVersion)
                                .arg(h.MaxVersion)
                                .arg(nxWireMinVersion)
                                .arg(nxWireVersion);
        } else if (!h.ExpectedServerName.isEmpty() &&
                   h.ExpectedServerName.compare(config.ServerName, Qt::CaseInsensitive) != 0) {
            reply.Code = DBIERR_SERVERNAMEMISMATCH;
            reply.Message =
                QStringLiteral("server name mismatch: this server is \"%1\", not \"%2\"")
                    .arg(config.ServerName, h.ExpectedServerName);
        }
    } catch (const EnxDatabaseError& e) {
        log(QStringLiteral("%1: %2; connection closed").arg(who, e.message()));
        return false;
    }
    c.wire->SendFrame(TnxFrameType::HelloReply, nxEncodeHelloReply(reply), WriteTimeoutMs, nullptr);
    if (reply.Code == 0 && reply.Version >= nxWirePiecesVersion)
        c.wire->EnablePieces(clientMax);
    if (reply.Code != 0)
        log(QStringLiteral("%1: %2; connection closed").arg(who, reply.Message));
    return reply.Code == 0;
}

TnxHandle TnxServerListener::Impl::login(const QString& who, const QString& address,
                                         const QString& user,
                                         const std::function<TnxHandle()>& open)
{
    const qint64 wait = throttle.WaitBeforeCheck(address);
    if (wait > 0) {
        std::unique_lock l(m);
        if (stopped.wait_for(l, std::chrono::milliseconds(wait),
                             [this] { return stopping.load(); }))
            nxRaise(DBIERR_INVALIDLOGIN, QStringLiteral("the server is stopping"));
    }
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

void TnxServerListener::Impl::serve(const std::shared_ptr<Connection>& c, const QString& via)
{
    const QString who = QStringLiteral("nx connection %1 (%2)").arg(c->wire->Peer(), via);
    std::shared_ptr<Outbox> outbox = c->outbox;
    std::thread writer([c] { writerLoop(*c); });
    {
        TnxEngineDispatcher dispatcher(
            engine,
            [outbox](TnxHandle session, const TnxDataMessage& message) {
                outbox->push(nxEncodeMessage(session, message));
            },
            config.StreamRequests);
        dispatcher.SetLoginGate([this, &who, address = peerAddress(c->wire->Peer())](
                                    const QString& user, const std::function<TnxHandle()>& open) {
            return login(who, address, user, open);
        });
        qint64 clientMax = 0;
        quint16 version = 0;
        if (hello(*c, who, clientMax, version)) {
            dispatcher.SetVersion(version);
            const bool pieces = c->wire->PiecesEnabled();
            const qint64 frameLimit =
                qMin(config.MaxFrameBytes, clientMax > 0 ? clientMax : config.MaxFrameBytes);
            const qint64 replyLimit = pieces ? config.MaxMessageBytes : frameLimit;
            {
                std::lock_guard l(outbox->m);
                outbox->maxFrameBytes = replyLimit;
            }
            TnxWireMessage message;
            QByteArray reply; // reused: a batch-sized buffer stays allocated between requests
            for (;;) {
                QString why;
                const auto status = c->wire->ReadMessage(
                    config.IdleTimeoutMs > 0 ? config.IdleTimeoutMs : -1, message, &why);
                if (status == TnxWireConnection::Closed)
                    break;
                if (status == TnxWireConnection::Timeout) {
                    log(QStringLiteral("%1: idle for %2 ms; connection closed")
                            .arg(who)
                            .arg(config.IdleTimeoutMs));
                    break;
                }
                if (status == TnxWireConnection::Error) {
                    log(QStringLiteral("%1: %2; connection closed").arg(who, why));
                    break;
                }
                if (message.type != TnxFrameType::Request ||
                    (!message.refused && message.body.Size() < 6)) {
                    log(QStringLiteral("%1: an unexpected frame of type %2; connection closed")
                            .arg(who)
                            .arg(int(message.type)));
                    break;
                }
                reply.resize(0);
                TnxByteWriter w(reply);
                if (message.refused) {
                    // The pieces were read and dropped; the client learns why and goes on.
                    w.u32(message.id);
                    w.u32(quint32(DBIERR_FRAMETOOLARGE));
                    w.str(QStringLiteral("the request of at least %1 bytes exceeds the message "
                                         "limit of %2 bytes")
                              .arg(message.refusedBytes)
                              .arg(config.MaxMessageBytes));
                    if (!c->wire->SendMessage(TnxFrameType::Reply, message.id, reply,
                                              WriteTimeoutMs, &why)) {
                        log(QStringLiteral("%1: %2; connection closed").arg(who, why));
                        break;
                    }
                    continue;
                }
                bool fatal = false;
                {
                    std::lock_guard l(outbox->m);
                    outbox->busy = true;
                    outbox->cv.notify_all();
                }
                std::unique_ptr<QIODevice> streamReply;
                qint64 streamBytes = 0;
                QByteArray tail; // the last value's bytes, sent after `reply` without a copy
                quint32 id = 0;
                // A plug-in request whose handler takes streams reads its bytes where they are
                // (memory or the assembly's temporary file) and answers from a device.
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
                    if (op == quint16(TnxWireOp::SessionProcessRequest) &&
                        dispatcher.StreamsRequest(msgId) &&
                        StreamHead + qint64(n) + 4 == message.body.Size()) {
                        streamed = true;
                        id = qFromLittleEndian<quint32>(head.constData());
                        w.u32(id);
                        w.u32(0);
                        try {
                            const auto request = message.body.Device(StreamHead, n);
                            const int result = dispatcher.ExecuteStreamRequest(
                                session, msgId, *request, streamReply);
                            if (result != 0 || (streamReply && streamReply->size() > 0xFFFFFFFF))
                                streamReply.reset();
                            streamBytes = streamReply ? streamReply->size() : 0;
                            nxPut(w, result);
                            w.u32(quint32(streamBytes));
                        } catch (const EnxDatabaseError& e) {
                            reply.truncate(4);
                            w.u32(quint32(e.ErrorCode()));
                            w.str(e.message());
                        } catch (const std::exception& e) {
                            streamReply.reset();
                            reply.truncate(4);
                            w.u32(quint32(DBIERR_SERVERINTERNAL));
                            w.str(QStringLiteral("the server failed: %1")
                                      .arg(QString::fromLocal8Bit(e.what())));
                        }
                    }
                }
                if (!streamed) {
                    const QByteArray payload = message.body.Take(&why);
                    if (payload.size() < 6) {
                        log(QStringLiteral("%1: %2; connection closed").arg(who, why));
                        break;
                    }
                    TnxWireReader args(payload);
                    id = args.u32();
                    const quint16 op = args.u16();
                    w.u32(id);
                    w.u32(0);
                    try {
                        dispatcher.Execute(op, args, w, &tail);
                    } catch (const EnxDatabaseError& e) {
                        fatal = e.ErrorCode() == DBIERR_PROTOCOLERROR;
                        tail.clear();
                        reply.truncate(4);
                        w.u32(quint32(e.ErrorCode()));
                        w.str(e.message());
                    } catch (const std::exception& e) {
                        tail.clear();
                        reply.truncate(4);
                        w.u32(quint32(DBIERR_SERVERINTERNAL));
                        w.str(QStringLiteral("the server failed: %1")
                                  .arg(QString::fromLocal8Bit(e.what())));
                    }
                }
                message.body = TnxWireBody();
                {
                    std::lock_guard l(outbox->m);
                    outbox->busy = false;
                }
                if (reply.size() + streamBytes + tail.size() + nxFrameHeaderSize > replyLimit) {
                    streamReply.reset();
                    streamBytes = 0;
                    tail.clear();
                    reply.truncate(4);
                    w.u32(quint32(DBIERR_FRAMETOOLARGE));
                    w.str(pieces ? QStringLiteral("the answer exceeds the message limit of %1 "
                                                  "bytes")
                                       .arg(replyLimit)
                                 : QStringLiteral("the answer exceeds the frame limit of %1 bytes")
                                       .arg(replyLimit));
                }
                QList<TnxWirePart> parts{TnxWirePart{reply}};
                if (!tail.isEmpty())
                    parts.append(TnxWirePart{tail});
                if (streamReply)
                    parts.append(TnxWirePart{{}, streamReply.get(), streamBytes});
                if (!c->wire->SendMessage(TnxFrameType::Reply, id, parts, WriteTimeoutMs, &why)) {
                    log(QStringLiteral("%1: %2; connection closed").arg(who, why));
                    break;
                }
                if (fatal) {
                    log(QStringLiteral("%1: a malformed request; connection closed").arg(who));
                    break;
                }
            }
        }
        c->wire->Shutdown();
        dispatcher.ReleaseAll();
    }
    {
        std::lock_guard l(outbox->m);
        outbox->closed = true;
        outbox->cv.notify_all();
    }
    writer.join();
    c->finished = true;
    wake();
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
    if (d->acceptThread.joinable())
        return true;
    QString why;
    if (!d->bindAll(&why) || d->wakeFd < 0) {
        Stop();
        if (error)
            *error = why.isEmpty() ? QStringLiteral("cannot create the wake-up descriptor") : why;
        return false;
    }
    d->stopping = false;
    d->acceptThread = std::thread([this] { d->acceptLoop(); });
    return true;
}

void TnxServerListener::Stop()
{
    {
        std::lock_guard l(d->m);
        d->stopping = true;
    }
    d->stopped.notify_all();
    d->wake();
    if (d->acceptThread.joinable())
        d->acceptThread.join();
    std::list<std::shared_ptr<Impl::Connection>> all;
    {
        std::lock_guard l(d->m);
        all.swap(d->connections);
    }
    for (const auto& c : all)
        c->wire->Shutdown();
    for (const auto& c : all)
        c->reader.join();
    for (int* fd : {&d->tcpFd, &d->pipeFd, &d->comFd, &d->udpFd, &d->wakeFd})
        nxCloseFd(*fd);
    d->window.reset();
    d->comRegistration.reset();
    d->boundPort = 0;
}

quint16 TnxServerListener::TcpPort() const
{
    return d->boundPort;
}

int TnxServerListener::ConnectionCount() const
{
    std::lock_guard l(d->m);
    int n = 0;
    for (const auto& c : d->connections)
        n += c->finished ? 0 : 1;
    return n;
}

} // namespace zeltor::nx
