#include "platform/nx/remote/nx_winsock_transport.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_local_endpoints.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeltor::nx {

namespace {

QString numericHost(const sockaddr_storage& ss, socklen_t len)
{
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return {};
    return QString::fromLatin1(host);
}

} // namespace

void TnxWinsockTransport::SetPort(int port)
{
    nxSetInactive(Active(), "Port", port_, quint16(port & 0xFFFF));
}

int TnxWinsockTransport::ConnectSocket(int timeoutMs, QString& expectedName, QString& target)
{
    QString host;
    nxSplitServerName(ServerName(), expectedName, host);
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
    const qint64 deadline = timeoutMs < 0 ? -1 : nxNowMs() + timeoutMs;
    const int fd = ConnectSocket(timeoutMs, expectedName, target);
    if (!tls_.Enabled())
        return std::make_unique<TnxPlainChannel>(fd);
    QString host, name;
    nxSplitServerName(ServerName(), name, host);
    QString why;
    std::unique_ptr<TnxChannel> channel =
        nxStartClientTls(fd, host, tls_, deadline, &why); // closes fd when it fails
    if (!channel)
        fail(target, why);
    return channel;
}

void TnxWinsockTransport::GetServerNames(QStringList& list, int timeoutMs)
{
    list.clear();
    const qint64 deadline = nxNowMs() + qMax(timeoutMs, 0);
    QList<int> sockets;
    QStringList pending; // addresses asked that have not answered themselves
    const QByteArray query = nxDiscoveryQuery();
    for (const QString& address : discovery_) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* ai = nullptr;
        if (::getaddrinfo(address.trimmed().toLatin1().constData(),
                          QByteArray::number(port_).constData(), &hints, &ai) != 0)
            continue;
        const int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
            if (::sendto(fd, query.constData(), size_t(query.size()), 0, ai->ai_addr,
                         ai->ai_addrlen) == query.size()) {
                sockets.append(fd);
                pending.append(
                    numericHost(*reinterpret_cast<sockaddr_storage*>(ai->ai_addr), ai->ai_addrlen));
            } else {
                ::close(fd);
            }
        }
        ::freeaddrinfo(ai);
    }
    // Unicast askers are done when their address has answered; a broadcast waits out the time.
    while (!sockets.isEmpty() && nxRemainingMs(deadline) > 0) {
        QList<pollfd> fds;
        for (int fd : sockets)
            fds.append({fd, POLLIN, 0});
        if (::poll(fds.data(), nfds_t(fds.size()), nxRemainingMs(deadline)) <= 0)
            break;
        for (int i = sockets.size() - 1; i >= 0; --i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            char buf[2048];
            sockaddr_storage from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(sockets[i], buf, sizeof(buf), 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            QString name;
            if (n <= 0 || !nxReadDiscoveryAnswer(QByteArrayView(buf, n), name))
                continue;
            const QString address = numericHost(from, len);
            const QString entry = name + QLatin1Char('@') + address;
            if (!list.contains(entry))
                list.append(entry);
            if (address == pending[i]) {
                ::close(sockets[i]);
                sockets.removeAt(i);
                pending.removeAt(i);
            }
        }
    }
    for (int fd : sockets)
        ::close(fd);
}

} // namespace zeltor::nx
