/*
 * Connects to a server over TCP, starts TLS on the socket when the options ask for it, and finds
 * servers by UDP queries. ConnectChannel builds on ConnectSocket and keeps one deadline over both
 * the TCP connect and the TLS handshake. While the handshake runs, a duplicate descriptor is
 * registered with the base class so that an interrupt from another thread can end it.
 * GetServerNames only reformats what DiscoverServers collects. DiscoverServers works on its own
 * sockets and changes no member, so the configuration must stay unchanged while it runs.
 */
#include "platform/nx/remote/nx_winsock_transport.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_local_endpoints.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeltor::nx {

namespace {

// Formats the address without asking DNS and gives an empty string on failure. DiscoverServers
// compares the address asked with the address that answered as text, so both must go through here
// to be spelled alike.
QString numericHost(const sockaddr_storage& ss, socklen_t len)
{
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return {};
    return QString::fromLatin1(host);
}

bool isLoopback(const sockaddr_storage& ss)
{
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (ss.ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
    return false;
}

void setPort(sockaddr_storage& ss, quint16 port)
{
    if (ss.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(port);
}

quint16 portOf(const sockaddr_storage& ss)
{
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

} // namespace

void TnxWinsockTransport::SetPort(int port)
{
    // 81536 becomes 16000, since 81536 - 65536 = 16000.
    nxSetInactive(Active(), "Port", port_, quint16(port & 0xFFFF));
}

int TnxWinsockTransport::ConnectSocket(int timeoutMs, QString& expectedName, QString& target)
{
    QString host;
    nxSplitServerName(ServerName(), expectedName, host);
    // Set before the first check, so that the failure messages and the caller have a name for the
    // target even when no host was given.
    target = QStringLiteral("%1:%2").arg(host).arg(port_);
    if (host.isEmpty())
        fail(target, QStringLiteral("no host given"));
    QString why;
    const int fd = nxConnectTcp(host, port_, timeoutMs, &why);
    if (fd < 0)
        fail(target, why);
    return fd;
}

void TnxWinsockTransport::SetTlsOptions(const TnxTlsClientOptions& options)
{
    nxRequireInactive(Active(), "TlsOptions");
    tls_ = options;
}

std::unique_ptr<TnxChannel>
TnxWinsockTransport::ConnectChannel(int timeoutMs, QString& expectedName, QString& target)
{
    // Taken before the TCP connect, so that both steps share timeoutMs: of 5000 ms, a connect that
    // took 1200 leaves 3800 for the handshake. -1 means no limit.
    const qint64 deadline = timeoutMs < 0 ? -1 : nxNowMs() + timeoutMs;
    const int fd = ConnectSocket(timeoutMs, expectedName, target);
    if (!tls_.Enabled())
        return std::make_unique<TnxPlainChannel>(fd);
    // ConnectSocket keeps the host to itself, so the name is split again: the TLS start needs the
    // bare host to check the certificate against.
    QString host, name;
    nxSplitServerName(ServerName(), name, host);
    QString why;
    // The handshake waits for the server: InterruptConnect may end it. It shuts down a second
    // descriptor of the socket, which stays valid however the handshake ends with fd.
    const int watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    SetInterruptibleFd(watch);
    std::unique_ptr<TnxChannel> channel =
        nxStartClientTls(fd, host, tls_, deadline, &why); // closes fd when it fails
    // Withdrawn before the close. Otherwise an interrupt could shut down an unrelated descriptor
    // that had been given the same number meanwhile.
    SetInterruptibleFd(-1);
    if (watch >= 0)
        ::close(watch);
    // An interrupt shows up in the handshake only as a broken socket, so the mark decides which
    // reason is reported.
    if (!channel)
        fail(target, ConnectInterrupted() ? QStringLiteral("the connection was interrupted") : why);
    return channel;
}

void TnxWinsockTransport::GetServerNames(QStringList& list, int timeoutMs)
{
    list.clear();
    for (const TnxDiscoveredServer& server : DiscoverServers(timeoutMs)) {
        // The entry carries no port, so two servers of the same name at one address but on
        // different ports give a single entry.
        const QString entry = server.Name + QLatin1Char('@') + server.Address;
        if (!list.contains(entry))
            list.append(entry);
    }
}

QList<TnxDiscoveredServer> TnxWinsockTransport::DiscoverServers(int timeoutMs,
                                                                const std::atomic<bool>* stop) const
{
    constexpr int kStopLookMs = 50;
    // A negative timeout counts as 0: the queries are still sent, but no answer is waited for.
    const qint64 deadline = nxNowMs() + qMax(timeoutMs, 0);
    // One socket per address and port asked, until that address and port has answered itself
    // or refused the query; a broadcast is answered by others and waits out the time.
    struct Asker
    {
        int fd;
        QString host;
        quint16 port;
    };
    QList<Asker> askers;
    const QByteArray query = nxDiscoveryQuery();
    const QList<TnxLocalServer> localServers = nxLocalServers();
    for (const QString& address : discovery_) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        // Only numeric addresses are accepted. A host name fails here and is skipped, so discovery
        // never waits for DNS.
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* ai = nullptr;
        if (::getaddrinfo(address.trimmed().toLatin1().constData(), nullptr, &hints, &ai) != 0)
            continue;
        sockaddr_storage target{};
        std::memcpy(&target, ai->ai_addr, ai->ai_addrlen);
        const socklen_t targetLen = ai->ai_addrlen;
        ::freeaddrinfo(ai);
        const QString host = numericHost(target, targetLen);
        QList<quint16> ports{port_};
        if (isLoopback(target)) {
            for (const TnxLocalServer& local : localServers) {
                // A server bound to a wildcard address listens on the loopback address as well.
                const bool there = local.TcpAddress == host ||
                                   local.TcpAddress == QLatin1String("0.0.0.0") ||
                                   local.TcpAddress == QLatin1String("::");
                if (there && local.TcpPort != 0 && !ports.contains(local.TcpPort))
                    ports.append(local.TcpPort);
            }
        }
        for (const quint16 port : std::as_const(ports)) {
            setPort(target, port);
            const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                continue;
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
            // A refusal (ICMP port unreachable) is queued on the socket, so that an address and
            // port where nothing listens ends its wait at once.
            if (target.ss_family == AF_INET6)
                ::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &one, sizeof(one));
            else
                ::setsockopt(fd, SOL_IP, IP_RECVERR, &one, sizeof(one));
            if (::sendto(fd, query.constData(), size_t(query.size()), 0,
                         reinterpret_cast<const sockaddr*>(&target), targetLen) == query.size()) {
                // From here the list owns the descriptor. It is closed when its asker is done or
                // after the loop.
                askers.append({fd, host, port});
            } else {
                ::close(fd);
            }
        }
    }
    QList<TnxDiscoveredServer> found;
    const auto stopped = [stop] { return stop && stop->load(); };
    while (!askers.isEmpty() && nxRemainingMs(deadline) > 0 && !stopped()) {
        QList<pollfd> fds;
        for (const Asker& asker : std::as_const(askers))
            fds.append({asker.fd, POLLIN, 0});
        // With a stop flag the wait is cut into slices of at most 50 ms, because setting the flag
        // does not wake poll.
        const int wait =
            stop ? qMin(nxRemainingMs(deadline), kStopLookMs) : nxRemainingMs(deadline);
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), wait);
        // After EINTR the pass below finds every revents still zero and does nothing, and the loop
        // waits again.
        if (ready < 0 && errno != EINTR)
            break;
        // Runs from the end because removeAt shifts the later entries down: the askers still to be
        // visited keep the same index as their pollfd.
        for (qsizetype i = askers.size() - 1; i >= 0; --i) {
            bool done = false;
            if (fds[i].revents & POLLIN) {
                char buf[2048];
                sockaddr_storage from{};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(askers[i].fd, buf, sizeof(buf), 0,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                QString name;
                std::optional<quint16> tcpPort;
                if (n > 0 && nxReadDiscoveryAnswer(QByteArrayView(buf, n), name, tcpPort)) {
                    const quint16 fromPort = portOf(from);
                    // An answer that names no TCP port means the port it was sent from.
                    const TnxDiscoveredServer server{name, numericHost(from, len),
                                                     tcpPort.value_or(fromPort)};
                    // One server can answer several queries, for example one sent to its address
                    // and one sent to a broadcast address.
                    if (!found.contains(server))
                        found.append(server);
                    done = server.Address == askers[i].host && fromPort == askers[i].port;
                }
            }
            if (fds[i].revents & POLLERR) {
                // The queued refusal; nothing else is waited for from that address and port.
                char control[512];
                msghdr msg{};
                msg.msg_control = control;
                msg.msg_controllen = sizeof(control);
                ::recvmsg(askers[i].fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
                done = true;
            }
            if (done) {
                ::close(askers[i].fd);
                askers.removeAt(i);
            }
        }
    }
    // Left over when the time ran out, the stop flag was set or poll failed.
    for (const Asker& asker : std::as_const(askers))
        ::close(asker.fd);
    return found;
}

} // namespace zeltor::nx
