/*
 * Holds the settings the client transports share, and a mark and a descriptor under one mutex
 * through which another thread can end a connect that waits for its peer.
 */
#include "platform/nx/remote/nx_transport.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_plugin.h"

#include <sys/socket.h>

namespace zeltor::nx {

void TnxBaseTransport::SetServerName(const QString& name)
{
    nxSetInactive(active_, "ServerName", serverName_, name);
}

std::unique_ptr<TnxChannel> TnxBaseTransport::ConnectChannel(int timeoutMs, QString& expectedName,
                                                             QString& target)
{
    return std::make_unique<TnxPlainChannel>(ConnectSocket(timeoutMs, expectedName, target));
}

void TnxBaseTransport::InterruptConnect()
{
    std::lock_guard l(interruptMutex_);
    // The mark stays until ClearInterruptConnect, so a connect that starts waiting later is ended
    // too.
    connectInterrupted_ = true;
    if (interruptibleFd_ >= 0)
        ::shutdown(interruptibleFd_, SHUT_RDWR);
}

void TnxBaseTransport::ClearInterruptConnect()
{
    std::lock_guard l(interruptMutex_);
    connectInterrupted_ = false;
}

bool TnxBaseTransport::ConnectInterrupted() const
{
    std::lock_guard l(interruptMutex_);
    return connectInterrupted_;
}

void TnxBaseTransport::SetInterruptibleFd(int fd)
{
    std::lock_guard l(interruptMutex_);
    interruptibleFd_ = fd;
    // Catches an interrupt that came before the descriptor was set. Both sides work under the
    // mutex, so the socket is shut down whichever of the two comes first.
    if (fd >= 0 && connectInterrupted_)
        ::shutdown(fd, SHUT_RDWR);
}

void TnxBaseTransport::fail(const QString& target, const QString& why)
{
    throw EnxDatabaseError(
        DBIERR_NOSERVERCONNECTION,
        QStringLiteral("Cannot locate or connect to network server %1: %2").arg(target, why));
}

} // namespace zeltor::nx
