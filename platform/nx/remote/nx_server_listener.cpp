/*
 * Runs the network side of the server: it binds the configured endpoints, accepts clients, answers
 * UDP discovery queries and drives connections from a single epoll thread. Start binds, starts the
 * workers and then launches ioLoop, which dispatches epoll events by key and runs a periodic tick
 * for heartbeats, delayed logins and timeouts. Other threads do not touch connection state
 * directly: they queue finished requests or filled outboxes under doneM and wake the loop, which
 * takes them over in takeWakeups. Stop reverses this in a fixed order: the I/O thread closes the
 * connections, the workers finish, and only then are the descriptors closed.
 */
#include "platform/nx/remote/nx_server_listener.h"

#include "platform/nx/remote/nx_channel.h"
#include "platform/nx/remote/nx_engine_dispatcher.h"
#include "platform/nx/remote/nx_local_endpoints.h"
#include "platform/nx/remote/nx_loopback_peer.h"
#include "platform/nx/remote/nx_server_listener_impl.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_wire_protocol.h"
#include "platform/os/errno_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeltor::nx {

namespace {

// Checked only on ticks, so a beat falls due at the first tick at least this long after the
// previous one.
constexpr int HeartbeatMs = 250;
// Serves both as the epoll_wait timeout and as the least spacing between two ticks.
constexpr int TickMs = 50;
constexpr int UdpAttempts = 8;
constexpr int AcceptPauseMs = 100;
constexpr qsizetype ReadChunk = 256 * 1024;
// With 25 refusals in one second, ten are logged and 15 are counted; that count is logged when a
// refusal arrives in a later second.
constexpr int RefusalLogsPerSecond = 10;

} // namespace

// --- binding the endpoints -------------------------------------------------------------------

bool TnxServerListener::Impl::bindAll(QString* error)
{
    // On failure this returns with the descriptors opened so far still set; Start then calls Stop,
    // which closes them.
    QString why;
    if (config.TcpEnabled) {
        // Discovery answers on the UDP port with the same number as the TCP port. When the
        // configured port is 0 the system picks the TCP port, and its UDP twin may be taken, so
        // the pair is tried several times. A fixed port gets one attempt, since a retry would ask
        // for the same number.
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
        // The pipe's socket name contains a port. With TCP on it must be the port really bound,
        // because the configured one may be 0; with TCP off the configured number is used as it
        // is.
        const quint16 port = config.TcpEnabled ? boundPort.load() : config.TcpPort;
        pipeFd = nxListenAbstract(nxPipeSocketName(config.ServerName, port), &why);
        if (pipeFd < 0) {
            *error = QStringLiteral("named pipe: ") + why;
            return false;
        }
    }
    if (config.RegisteredCOM) {
        // Registration comes before listening because the socket's name is derived from the path
        // that the registration provides.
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
    // Made after the TCP bind because the caption carries the bound port; without TCP it carries
    // an empty address and port 0.
    window = std::make_unique<os::RegisteredEndpoint>(
        nxServerWindowClass(),
        nxServerWindowCaption(config.ServerName, config.TcpEnabled ? config.TcpAddress : QString(),
                              config.TcpEnabled ? boundPort.load() : 0),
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
    // The fixed keys share one number space with the connection keys from nextKey; ioLoop handles
    // these first and looks up anything else in the connection map.
    watch(wakeFd, WakeKey, EPOLLIN);
    watch(tcpFd, TcpKey, EPOLLIN);
    watch(pipeFd, PipeKey, EPOLLIN);
    watch(comFd, ComKey, EPOLLIN);
    watch(udpFd, UdpKey, EPOLLIN);
    return true;
}

// Registers a descriptor level-triggered, and ignores a negative one so callers can pass endpoints
// that are not configured. The event carries a key and not a pointer, so an event for a connection
// that has left the map in the meantime simply finds nothing.
void TnxServerListener::Impl::watch(int fd, quint64 key, quint32 events)
{
    if (fd < 0)
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
}

// --- the I/O thread --------------------------------------------------------------------------

void TnxServerListener::Impl::ioLoop()
{
    scratch.resize(ReadChunk);
    std::vector<epoll_event> events(256);
    qint64 lastTick = nxNowMs();
    while (!stopping) {
        // A timeout gives 0 and an interrupted wait gives -1; either way the event loop below is
        // skipped and the tick check still runs.
        const int n = ::epoll_wait(epollFd, events.data(), int(events.size()), TickMs);
        for (int i = 0; i < n && !stopping; ++i) {
            const quint64 key = events[size_t(i)].data.u64;
            try {
                switch (key) {
                case WakeKey: {
                    // An eventfd stays readable until it is read, so without this the loop would
                    // spin. Reading before taking the lists matters: whatever is queued after the
                    // read signals again and is not left behind.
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
                        const TnxServerConnectionPtr c = it->second; // kept while it is served
                        // An exception while serving a connection costs that connection only. The
                        // outer handler covers the other events, where there is no single
                        // connection to close, and just logs.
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
        // Busy sockets can make epoll_wait return far more often than every 50 ms. Checking the
        // clock after each batch keeps ticks from running too often, and also keeps them running
        // when the wait never times out.
        if (now - lastTick >= TickMs) {
            lastTick = now;
            try {
                tick();
            } catch (const std::exception& e) {
                log(QStringLiteral("warning: %1").arg(QString::fromLocal8Bit(e.what())));
            }
        }
    }
    // Done on this thread because it owns the connections; Stop calls closeAll itself only when
    // there is no I/O thread.
    closeAll();
}

// Limits refusal logging per clock second, so a flood of connections cannot flood the log. The
// suppressed count is written by the first refusal of a later second, before its own line.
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

// Takes the listening sockets out of epoll when descriptors or memory run out. The waiting client
// stays in the accept queue, so a level-triggered socket would otherwise be reported again at once
// and the loop would spin. The warning appears once per episode, because acceptPaused is cleared
// only by an admitted connection or by Stop.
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
    // The cap lets existing connections get their turn during a connection storm. Clients still
    // queued after 64 rounds are reported again by the next epoll_wait.
    for (int round = 0; round < 64; ++round) {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            // These errors mean a lack of resources and would repeat immediately. Any other error,
            // including the normal EAGAIN of an emptied queue, just ends this round.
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
        TnxServerConnectionPtr c;
        try {
            c = std::make_shared<TnxServerConnection>();
            c->key = nextKey++;
            c->fd = fd;
            // With TLS configured, a TCP client has no channel yet: its first bytes must show
            // whether it speaks TLS or plain.
            if (!(tls && listenFd == tcpFd))
                c->channel = std::make_unique<TnxPlainChannel>(fd);
            c->who = who;
            c->peerKey = peer;
            c->acceptedMs = c->lastInMs = nxNowMs();
            c->assembler.SetMaxMessageBytes(config.MaxMessageBytes);
            // Room for two of the largest frames, but at least 2 MiB: a MaxFrameBytes of 64 KiB
            // gives 2 MiB, one of 4 MiB gives 8 MiB.
            c->outbox->maxQueuedBytes = qMax<qint64>(config.MaxFrameBytes, 1 << 20) * 2;
            // The callback is stored in the outbox, which the connection holds; a shared pointer
            // here would form a cycle and keep the connection alive forever.
            std::weak_ptr<TnxServerConnection> weak = c;
            c->outbox->notify = [this, weak] {
                {
                    std::lock_guard l(doneM);
                    outboxReady.push_back(weak);
                }
                wake();
            };
            // The message sink holds the outbox and not the connection, so a late message still
            // has a valid queue to go to, and the dispatcher does not keep its own connection
            // alive.
            std::shared_ptr<TnxServerOutbox> outbox = c->outbox;
            c->dispatcher = std::make_unique<TnxEngineDispatcher>(
                engine,
                [outbox](TnxHandle session, const TnxDataMessage& message) {
                    outbox->push(nxEncodeMessage(session, message));
                },
                config.StreamRequests);
            c->dispatcher->SetLoginGate(
                [this, who, address = TnxServerLoginGate::AddressOf(peer)](
                    const QString& user, const std::function<TnxHandle()>& open) {
                    return logins.Login(who, address, user, open);
                });
            connections.emplace(c->key, c);
        } catch (const std::exception& e) {
            ::close(fd);
            logRefusal(
                QStringLiteral("%1: refused: %2").arg(who, QString::fromLocal8Bit(e.what())));
            continue;
        }
        // Counted only once the connection is in the map, so a failure during setup leaves both
        // counters unchanged.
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
    // Drains the socket until recvfrom fails. A datagram longer than the buffer is cut to 512
    // bytes before it is checked. Answers are sent without waiting, so a full send buffer loses an
    // answer instead of stalling the I/O thread.
    for (;;) {
        char buf[512];
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        const ssize_t n =
            ::recvfrom(udpFd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return;
        quint16 version = 0;
        if (!nxIsDiscoveryQuery(QByteArrayView(buf, n), &version))
            continue; // not ours: no answer, so the responder cannot be used to reflect traffic
        const QByteArray answer = nxDiscoveryAnswer(config.ServerName, boundPort.load(), version);
        ::sendto(udpFd, answer.constData(), size_t(answer.size()), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), len);
    }
}

// Takes over what other threads queued. The lists are swapped out under doneM and handled after it
// is released, so workers and message senders wait only for the swap, not for the framing and
// writing that follow.
void TnxServerListener::Impl::takeWakeups()
{
    std::vector<Finished> done;
    std::vector<std::weak_ptr<TnxServerConnection>> ready;
    {
        std::lock_guard l(doneM);
        done.swap(finished);
        ready.swap(outboxReady);
    }
    for (Finished& f : done) {
        TnxServerConnection& c = *f.c;
        if (c.fd < 0)
            continue; // closed meanwhile (the worker released it)
        try {
            finish(c, f.result);
        } catch (const std::exception& e) {
            close(c, QStringLiteral("refused: %1").arg(QString::fromLocal8Bit(e.what())));
        }
    }
    for (const auto& weak : ready) {
        const TnxServerConnectionPtr c = weak.lock();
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
    // Puts the listening sockets back after the pause: a failure at 1000 ms is retried on the
    // first tick from 1100 ms. acceptPaused stays set until a client is really admitted, so the
    // resume time is pushed about 11 days ahead to keep later ticks from adding the sockets again.
    if (acceptPaused && now >= acceptResumeMs) {
        for (auto [fd, key] :
             {std::pair{tcpFd, quint64(TcpKey)}, std::pair{pipeFd, quint64(PipeKey)},
              std::pair{comFd, quint64(ComKey)}})
            watch(fd, key, EPOLLIN);
        acceptResumeMs = now + 1000 * 1000 * 1000; // until the next failure or success
    }
    for (TnxServerConnection* c : std::vector<TnxServerConnection*>(busy.begin(), busy.end())) {
        // Starts a login whose delay has run out; no socket event would do it. startNext may close
        // the connection, hence the second check of fd before a heartbeat is sent.
        if (c->loginNotBefore > 0 && now >= c->loginNotBefore && c->fd >= 0) {
            startNext(*c);
            if (c->fd < 0)
                continue;
        }
        if (now - c->lastBeatMs >= HeartbeatMs) {
            // Set to the present time and not advanced by 250 ms, so a late tick does not cause a
            // burst of catch-up beats.
            c->lastBeatMs = now;
            c->heartbeatDue = true;
            flush(*c);
        }
    }
    // Collected first and closed afterwards, so that closing cannot disturb the map while it is
    // being walked. The shared pointers keep the connections alive until then.
    std::vector<std::pair<TnxServerConnectionPtr, QString>> expired;
    for (const auto& [key, c] : connections) {
        const bool working = c->executing || !c->pending.empty();
        const bool writing = c->frameActive || !c->out.empty() || c->reply;
        // The write timeout is tested first and applies whether or not the client has logged in.
        // The other two spare a connection with a request running or waiting.
        if (writing && now - c->lastOutMs > config.WriteTimeoutMs) {
            // The limit runs from accept and covers hello and login together: with 10000 ms, a
            // hello at 9000 leaves one second for the login. helloDone only selects the wording.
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

void TnxServerListener::Impl::closeAll()
{
    // Copied for the same reason as in tick: close may change the map.
    std::vector<TnxServerConnectionPtr> all;
    for (const auto& [key, c] : connections)
        all.push_back(c);
    for (const auto& c : all)
        close(*c, {});
}

// --- the public API --------------------------------------------------------------------------

TnxServerListener::TnxServerListener(TnxAbstractServerEngine& engine,
                                     TnxServerListenerConfig config)
    : d(std::make_unique<Impl>(engine, std::move(config)))
{}

TnxServerListener::~TnxServerListener()
{
    Stop();
}

// Calling it again while the I/O thread exists changes nothing and returns true. Any failure after
// binding began goes through Stop, which undoes the partial start, so Start can be tried again.
bool TnxServerListener::Start(QString* error)
{
    if (d->ioThread.joinable())
        return true;
    QString why;
    d->tls.reset();
    // Either file name alone turns TLS on, so a half-filled configuration reaches the context's
    // setup instead of quietly serving plain TCP.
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
    // Stop leaves this flag set, so it must be cleared before the thread starts or ioLoop would
    // end at once.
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
    // Set before the wake, so that the woken loop sees it right away and does not sleep through
    // another timeout.
    d->stopping = true;
    d->wake();
    if (d->ioThread.joinable())
        d->ioThread.join();
    else
        d->closeAll();
    d->workers.Stop(); // after every release
    {
        std::lock_guard l(d->doneM);
        d->finished.clear();
        d->outboxReady.clear();
    }
    // Closed only after the I/O thread and the workers have ended, since both may still use the
    // epoll and wake descriptors until then.
    for (int* fd : {&d->tcpFd, &d->pipeFd, &d->comFd, &d->udpFd, &d->wakeFd, &d->epollFd})
        nxCloseFd(*fd);
    d->window.reset();
    d->comRegistration.reset();
    d->boundPort = 0;
    d->perPeer.clear();
    d->busy.clear();
    d->paused.clear();
    d->budget.Reset();
    d->acceptPaused = false;
}

// The port really bound, which is how a caller learns the number when the configured port is 0. It
// is 0 again after Stop.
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
    return d->budget.Held();
}

} // namespace zeltor::nx
