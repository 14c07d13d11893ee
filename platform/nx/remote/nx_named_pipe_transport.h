// The named-pipe transport: a Unix domain socket on this computer named by server name and
// Port (docs/nx-wire.md). ServerName is "name@host" or a bare server name; the host must be
// this computer (its name, also cut to 15 characters, "localhost", "." or a loopback address),
// since a local socket reaches no other. Port is taken as 16 bits. Discovery lists the
// servers listening on Port here as "name@<this computer's name>".
// Threads: as TnxBaseTransport.
#pragma once

#include "platform/nx/remote/nx_transport.h"

namespace zeltor::nx {

class TnxNamedPipeTransport : public TnxBaseTransport
{
public:
    quint16 Port() const { return port_; }
    void SetPort(int port);

    void GetServerNames(QStringList& list, int timeoutMs) override;
    int ConnectSocket(int timeoutMs, QString& expectedName, QString& target) override;

private:
    quint16 port_ = DefaultPort;
};

} // namespace zeltor::nx
