// The "COM" transport: reaches a server on this computer through its registration in the local
// endpoint registry (class "TnxRegisteredCOMServer", caption = the server name); ServerName is
// that name (compared without regard to letter case; a "@host" part is ignored), there is no
// port. Discovery lists the names of the live registrations.
// The registry is per user: servers of other users are not seen.
// Threads: as TnxBaseTransport.
#pragma once

#include "platform/nx/remote/nx_transport.h"

namespace zeltor::nx {

class TnxRegisteredCOMTransport : public TnxBaseTransport
{
public:
    void GetServerNames(QStringList& list, int timeoutMs) override;
    int ConnectSocket(int timeoutMs, QString& expectedName, QString& target) override;
};

} // namespace zeltor::nx
