#include "platform/nx/remote/nx_loopback_peer.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zeltor::nx {

namespace {

// An address and port as /proc/net/tcp writes them: the address's 32-bit words each as "%08X"
// of their in-memory value, then ":" and the port as "%04X".
QByteArray procAddress(const void* address, int words, quint16 port)
{
    QByteArray text;
    const auto* word = static_cast<const unsigned char*>(address);
    for (int i = 0; i < words; ++i) {
        quint32 value = 0;
        std::memcpy(&value, word + 4 * i, 4);
        text += QByteArray::number(value, 16).rightJustified(8, '0').toUpper();
    }
    return text + ':' + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
}

// The address of a socket end as /proc writes it, IPv4-mapped IPv6 turned into IPv4 (the
// client end of such a connection is an IPv4 socket); `loopback` says whether it is one.
struct End
{
    QByteArray text;
    bool v4 = false;
    bool loopback = false;
};

std::optional<End> endOf(const sockaddr_storage& a)
{
    End end;
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        end.v4 = true;
        end.loopback = (ntohl(in.sin_addr.s_addr) >> 24) == 127;
        end.text = procAddress(&in.sin_addr, 1, ntohs(in.sin_port));
        return end;
    }
    if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            end.v4 = true;
            end.loopback = in6.sin6_addr.s6_addr[12] == 127;
            end.text = procAddress(in6.sin6_addr.s6_addr + 12, 1, ntohs(in6.sin6_port));
        } else {
            end.loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
            end.text = procAddress(in6.sin6_addr.s6_addr, 4, ntohs(in6.sin6_port));
        }
        return end;
    }
    return std::nullopt;
}

} // namespace

std::optional<uid_t> nxLoopbackPeerOwner(int fd)
{
    sockaddr_storage own{}, peer{};
    socklen_t ownLength = sizeof own, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return std::nullopt;
    const std::optional<End> client = endOf(peer);
    const std::optional<End> server = endOf(own);
    if (!client || !server || !client->loopback || client->v4 != server->v4)
        return std::nullopt;
    QFile table(client->v4 ? QStringLiteral("/proc/net/tcp") : QStringLiteral("/proc/net/tcp6"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    table.readLine(); // the heading
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ..."
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 8 || fields[1] != client->text || fields[2] != server->text)
            continue;
        bool ok = false;
        const uint uid = fields[7].toUInt(&ok);
        if (ok)
            return uid_t(uid);
    }
    return std::nullopt;
}

} // namespace zeltor::nx
