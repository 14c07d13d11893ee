// How the local transports find a server on this computer (docs/nx-wire.md):
// - named pipe: a Unix domain socket in the abstract namespace named
//   "zeltor-nx-pipe-<port>-<32 hex digits of SHA-256 of the case-folded server name>", so any
//   user of the computer reaches it, two servers cannot share a name and port, and nothing is
//   left behind by a crash; the listening ones are listed from /proc/net/unix;
// - "COM": an entry of class "TnxRegisteredCOMServer" in the local endpoint registry whose
//   caption is the server name; its protocol socket is the abstract socket
//   "zeltor-nx-com-<file name of the entry's registry socket>";
// - the server's "window" for the local-server lookup: class "TnxuiServerForm", caption
//   "nxserver [<name> / TCP <address>:<port>]" ("nxserver [<name> / local]" without TCP).
// Plain functions; any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace zeltor::nx {

QByteArray nxPipeSocketName(const QString& serverName, quint16 port);
QByteArray nxPipeSocketPrefix(quint16 port);
// Names (without the leading NUL) of listening abstract sockets that start with `prefix`.
QList<QByteArray> nxListeningAbstractSockets(const QByteArray& prefix);

QString nxComRegistrationClass();
QByteArray nxComSocketName(const QString& registrySocketPath);
QString nxServerWindowClass();

// A server of this computer as its window tells it.
struct TnxLocalServer
{
    QString Name;
    QString TcpAddress; // empty: no TCP endpoint
    quint16 TcpPort = 0;
};
// The window's caption of a server; tcpAddress empty for a server without TCP.
QString nxServerWindowCaption(const QString& name, const QString& tcpAddress, quint16 tcpPort);
// The server a window's caption tells; nothing for a caption of another form.
std::optional<TnxLocalServer> nxParseServerWindowCaption(const QString& caption);
// The servers of the live windows (the user's and the system-wide registrations), in no
// particular order.
QList<TnxLocalServer> nxLocalServers();

// This computer's name, as named-pipe server names carry it after "@".
QString nxThisComputerName();
// True for "", ".", "localhost", loopback addresses and this computer's name (also cut to
// 15 characters, as older peers give it), without regard to case.
bool nxIsThisComputer(const QString& host);

// Splits "name@host" at the first "@"; without one the whole text is the host.
void nxSplitServerName(const QString& serverName, QString& name, QString& host);

} // namespace zeltor::nx
