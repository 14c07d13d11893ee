/*
 * Opens, binds and closes sockets with plain POSIX calls and turns failures into messages. TCP and
 * UDP functions get their addresses from resolve, local ones from abstractAddress, and both kinds
 * of connect end in connectAddress, which waits with poll. Inside the file a failed connect
 * travels as a negated errno value; the public functions turn it into -1 and a text. No state is
 * kept between calls, and a returned descriptor belongs to the caller.
 */
#include "platform/nx/remote/nx_socket.h"

#include "platform/os/errno_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zeltor::nx {

namespace {

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Finishes a non-blocking connect within the time-out; 0 or an errno value.
int awaitConnect(int fd, int timeoutMs)
{
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    if (n == 0)
        return ETIMEDOUT;
    if (n < 0)
        return errno;
    // Writability only says that the connect has ended, well or badly; SO_ERROR holds the outcome,
    // 0 or for example ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

// Returns a connected descriptor or the negated errno value, so one int carries both: a refused
// connect gives -ECONNREFUSED. A socket that failed to connect is closed here, so callers have
// nothing to release.
int connectAddress(const sockaddr* addr, socklen_t len, int timeoutMs)
{
    const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    int err = 0;
    // On a non-blocking socket EINPROGRESS is the normal start of a connect, so only that value
    // leads to waiting.
    if (::connect(fd, addr, len) != 0)
        err = errno == EINPROGRESS ? awaitConnect(fd, timeoutMs) : errno;
    if (err != 0) {
        ::close(fd);
        return -err;
    }
    if (addr->sa_family != AF_UNIX) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

// Builds an abstract address: a NUL, then the name without a terminator. The kernel counts every
// byte within the returned length as part of the name, so the length must be exact: "abc" gives
// the offset of sun_path plus 4.
socklen_t abstractAddress(const QByteArray& name, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const qsizetype n = qMin<qsizetype>(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.constData(), size_t(n));
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The caller releases the list with freeaddrinfo; null means that the error is set. An empty host
// passes a null node, which means the wildcard address with AI_PASSIVE and loopback without it.
addrinfo* resolve(const QString& host, quint16 port, int socktype, int flags, QString* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    const QByteArray h = host.trimmed().toUtf8();
    const int rc = ::getaddrinfo(h.isEmpty() ? nullptr : h.constData(),
                                 QByteArray::number(port).constData(), &hints, &list);
    if (rc != 0) {
        setError(error, QStringLiteral("cannot resolve %1: %2")
                            .arg(host, QString::fromLocal8Bit(::gai_strerror(rc))));
        return nullptr;
    }
    return list;
}

} // namespace

qint64 nxNowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The result suits poll, where -1 waits without end. With a deadline of 5000, a clock at 4200
// gives 800 and a clock at 6000 gives 0, since a negative value would mean no deadline.
int nxRemainingMs(qint64 deadline)
{
    if (deadline < 0)
        return -1;
    return int(qBound(qint64(0), deadline - nxNowMs(), qint64(0x7FFFFFFF)));
}

int nxConnectTcp(const QString& host, quint16 port, int timeoutMs, QString* error)
{
    addrinfo* list = resolve(host, port, SOCK_STREAM, 0, error);
    if (!list)
        return -1;
    int err = 0;
    int fd = -1;
    // Each address gets the full time-out: two silent addresses at 3000 ms can take 6 seconds. On
    // failure err keeps the reason of the last address tried.
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = connectAddress(a->ai_addr, a->ai_addrlen, timeoutMs);
        if (fd < 0)
            err = -fd;
    }
    ::freeaddrinfo(list);
    if (fd < 0)
        setError(error, QStringLiteral("cannot connect to %1:%2: %3")
                            .arg(host)
                            .arg(port)
                            .arg(os::errnoText(err)));
    return fd < 0 ? -1 : fd;
}

int nxConnectAbstract(const QByteArray& name, int timeoutMs, QString* error)
{
    sockaddr_un addr;
    const socklen_t len = abstractAddress(name, addr);
    const int fd = connectAddress(reinterpret_cast<sockaddr*>(&addr), len, timeoutMs);
    if (fd < 0) {
        setError(error, QStringLiteral("cannot connect to the local socket %1: %2")
                            .arg(QString::fromUtf8(name), os::errnoText(-fd)));
        return -1;
    }
    return fd;
}

int nxListenTcp(const QString& address, quint16 port, quint16* boundPort, QString* error)
{
    addrinfo* list = resolve(address, port, SOCK_STREAM, AI_PASSIVE | AI_NUMERICHOST, error);
    if (!list)
        return -1;
    int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
    // TIME_WAIT.
    const int one = 1;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (fd < 0 || ::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
        const int err = errno;
        setError(error, QStringLiteral("cannot listen on %1:%2: %3")
                            .arg(address)
                            .arg(port)
                            .arg(os::errnoText(err)));
        // Sets fd to -1, which is the return value and also skips the port query below.
        nxCloseFd(fd);
    }
    ::freeaddrinfo(list);
    // With port 0 the kernel chose the port at bind, so it is read back from the socket.
    if (fd >= 0 && boundPort) {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        *boundPort = ss.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    return fd;
}

int nxListenAbstract(const QByteArray& name, QString* error)
{
    sockaddr_un addr;
    const socklen_t len = abstractAddress(name, addr);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 64) != 0) {
        const int err = errno;
        setError(error, QStringLiteral("cannot listen on the local socket %1: %2")
                            .arg(QString::fromUtf8(name), os::errnoText(err)));
        nxCloseFd(fd);
    }
    return fd;
}

int nxBindUdp(const QString& address, quint16 port, QString* error)
{
    addrinfo* list = resolve(address, port, SOCK_DGRAM, AI_PASSIVE | AI_NUMERICHOST, error);
    if (!list)
        return -1;
    int fd = ::socket(list->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, list->ai_addr, list->ai_addrlen) != 0) {
        const int err = errno;
        setError(error, QStringLiteral("cannot bind UDP %1:%2: %3")
                            .arg(address)
                            .arg(port)
                            .arg(os::errnoText(err)));
        nxCloseFd(fd);
    }
    ::freeaddrinfo(list);
    return fd;
}

// The numeric flags avoid a DNS lookup. An IPv6 address gets no brackets: ::1 on port 5000 reads
// "::1:5000".
QString nxPeerName(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return QStringLiteral("unknown peer");
    char host[NI_MAXHOST] = {};
    char serv[NI_MAXSERV] = {};
    if (ss.ss_family == AF_UNIX)
        return QStringLiteral("local");
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), serv, sizeof(serv),
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return QStringLiteral("unknown peer");
    return QString::fromLatin1(host) + QLatin1Char(':') + QString::fromLatin1(serv);
}

// Takes the descriptor by reference and resets it, so a second call on the same variable does
// nothing.
void nxCloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace zeltor::nx
