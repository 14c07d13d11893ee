// Thin POSIX socket helpers for the transports and the listener: stream connections to TCP
// and to Unix domain sockets in the abstract namespace (no file, gone with the process), with
// time-outs; listening sockets; the UDP socket of discovery. Descriptors are non-blocking and
// close-on-exec. Failures return -1 with a reason for people. Plain functions; any thread.
#pragma once

#include <QByteArray>
#include <QString>

namespace zeltor::nx {

// Connects to host:port (a name or a numeric IPv4/IPv6 address), trying each address.
int nxConnectTcp(const QString& host, quint16 port, int timeoutMs, QString* error);
// Connects to the abstract-namespace socket of that name (without the leading NUL).
int nxConnectAbstract(const QByteArray& name, int timeoutMs, QString* error);

// Listens on address:port (port 0 picks one; *boundPort receives it).
int nxListenTcp(const QString& address, quint16 port, quint16* boundPort, QString* error);
int nxListenAbstract(const QByteArray& name, QString* error);
// A UDP socket bound to address:port.
int nxBindUdp(const QString& address, quint16 port, QString* error);

// "address:port" of a connected socket's peer ("local" for Unix domain sockets).
QString nxPeerName(int fd);
// Closes a descriptor when it is not -1 and sets it to -1.
void nxCloseFd(int& fd);
// Milliseconds left until `deadline` (a CLOCK_MONOTONIC ms value), at least 0; -1 = no deadline.
int nxRemainingMs(qint64 deadline);
qint64 nxNowMs();

} // namespace zeltor::nx
