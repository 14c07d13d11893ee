/*
 * Connects to a server on this computer through a socket whose name is made from the server name
 * and the port. Connecting first settles the two names, then refuses an empty name or a foreign
 * host before it tries the socket. Discovery goes the other way: it tries the listening sockets of
 * the port and asks their servers for a name.
 */
#include "platform/nx/remote/nx_named_pipe_transport.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_local_endpoints.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_wire_connection.h"

namespace zeltor::nx {

void TnxNamedPipeTransport::SetPort(int port)
{
    // Only the low 16 bits count: 65537 becomes port 1.
    nxSetInactive(Active(), "Port", port_, quint16(port & 0xFFFF));
}

int TnxNamedPipeTransport::ConnectSocket(int timeoutMs, QString& expectedName, QString& target)
{
    QString host;
    nxSplitServerName(ServerName(), expectedName, host);
    if (!ServerName().contains(QLatin1Char('@'))) {
        expectedName = host; // a bare text names the server on this computer
        host.clear();
    }
    target = QStringLiteral("%1@%2 (named pipe, port %3)")
                 .arg(expectedName, host.isEmpty() ? nxThisComputerName() : host)
                 .arg(port_);
    if (expectedName.isEmpty())
        fail(target, QStringLiteral("no server name given"));
    if (!nxIsThisComputer(host))
        fail(target, QStringLiteral("a named pipe reaches only servers on this computer"));
    QString why;
    const int fd = nxConnectAbstract(nxPipeSocketName(expectedName, port_), timeoutMs, &why);
    if (fd < 0)
        fail(target, QStringLiteral("no server of that name listens on this port"));
    return fd;
}

void TnxNamedPipeTransport::GetServerNames(QStringList& list, int timeoutMs)
{
    list.clear();
    // One deadline for the whole search, so a slow server uses up the time of those after it; a
    // negative timeout counts as 0.
    const qint64 deadline = nxNowMs() + qMax(timeoutMs, 0);
    for (const QByteArray& socketName : nxListeningAbstractSockets(nxPipeSocketPrefix(port_))) {
        const int fd = nxConnectAbstract(socketName, nxRemainingMs(deadline), nullptr);
        if (fd < 0)
            continue;
        TnxWireConnection connection(fd, 1 << 20);
        try {
            const TnxHelloReply reply = nxExchangeHello(
                connection, TnxHello{}, nxRemainingMs(deadline), QString::fromLatin1(socketName));
            const QString entry = reply.ServerName + QLatin1Char('@') + nxThisComputerName();
            // The name in the reply is listed, not the socket's, and two sockets giving the same
            // name make one entry.
            if (!list.contains(entry))
                list.append(entry);
        } catch (const EnxDatabaseError&) {
            // Not answering in time, or not a server of ours: not listed.
        }
    }
}

} // namespace zeltor::nx
