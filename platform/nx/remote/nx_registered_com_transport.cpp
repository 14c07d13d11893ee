/*
 * Finds a server by looking up its name in the local endpoint registry and connecting to the
 * socket of a registration found there, with discovery listing the same registrations' names
 * without connecting.
 */
#include "platform/nx/remote/nx_registered_com_transport.h"

#include "platform/nx/remote/nx_local_endpoints.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/os/endpoint_registry.h"

namespace zeltor::nx {

int TnxRegisteredCOMTransport::ConnectSocket(int timeoutMs, QString& expectedName, QString& target)
{
    QString host;
    nxSplitServerName(ServerName(), expectedName, host);
    if (!ServerName().contains(QLatin1Char('@')))
        expectedName = host;
    target = QStringLiteral("%1 (COM)").arg(expectedName);
    if (expectedName.isEmpty())
        fail(target, QStringLiteral("no server name given"));
    for (const os::EndpointInfo& e : os::findEndpoints(nxComRegistrationClass())) {
        if (e.caption.compare(expectedName, Qt::CaseInsensitive) != 0)
            continue;
        QString why;
        // A registration that cannot be reached does not end the search: the next one of the same
        // name is tried, with the full timeoutMs again.
        const int fd = nxConnectAbstract(nxComSocketName(e.socketPath), timeoutMs, &why);
        if (fd >= 0)
            return fd;
    }
    fail(target, QStringLiteral("no server of that name is registered on this computer"));
}

void TnxRegisteredCOMTransport::GetServerNames(QStringList& list, int timeoutMs)
{
    Q_UNUSED(timeoutMs); // the registry answers at once
    list.clear();
    // Several registrations of one name give one entry; unlike the lookup above, this comparison
    // minds letter case.
    for (const os::EndpointInfo& e : os::findEndpoints(nxComRegistrationClass()))
        if (!list.contains(e.caption))
            list.append(e.caption);
}

} // namespace zeltor::nx
