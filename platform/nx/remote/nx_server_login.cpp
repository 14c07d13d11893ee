/*
 * Holds back logins from addresses with failed attempts and records how each login ended. The wait
 * is taken in MustWait before a request reaches a worker, and the outcome is recorded in Login.
 * Both must use the same address key, since the throttle is what links a refusal to the next wait.
 */
#include "platform/nx/remote/nx_server_login.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_log_quote.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <QtEndian>

namespace zeltor::nx {

namespace {

// Whether a request is a login (SessionOpen), from the operation after its id.
bool isLogin(const TnxWireMessage& m)
{
    if (m.type != TnxFrameType::Request || m.refused)
        return false;
    // Six bytes cover the 4-byte request id and the 2-byte operation; a shorter body is not taken
    // for a login.
    const QByteArray head = m.body.Read(0, 6, nullptr);
    return head.size() == 6 &&
           qFromLittleEndian<quint16>(head.constData() + 4) == quint16(TnxWireOp::SessionOpen);
}

} // namespace

TnxServerLoginGate::TnxServerLoginGate(TnxLoginThrottleLimits limits, Log log)
    : throttle_(limits), log_(std::move(log))
{}

QString TnxServerLoginGate::AddressOf(const QString& peerKey)
{
    return peerKey.isEmpty() ? QStringLiteral("local") : peerKey;
}

bool TnxServerLoginGate::MustWait(const TnxWireMessage& front, const QString& peerKey,
                                  qint64& notBefore)
{
    // A login from an address whose logins keep failing waits its delay here, holding no
    // worker; heartbeats go on meanwhile.
    if (notBefore == 0 && isLogin(front)) {
        // Asked once per login: at time 50000 with a wait of 2000, notBefore becomes 52000, and
        // later calls only compare it with the clock. Without a wait it equals now and the login
        // passes in this same call.
        const qint64 wait = throttle_.WaitBeforeCheck(AddressOf(peerKey));
        notBefore = nxNowMs() + wait;
    }
    if (notBefore > nxNowMs())
        return true;
    notBefore = 0;
    return false;
}

TnxHandle TnxServerLoginGate::Login(const QString& who, const QString& address, const QString& user,
                                    const std::function<TnxHandle()>& open)
{
    try {
        const TnxHandle session = open();
        throttle_.Succeeded(address);
        return session;
    } catch (const EnxDatabaseError& e) {
        if (e.ErrorCode() == DBIERR_INVALIDLOGIN) {
            // Recorded before DelayOf is asked, so the logged delay takes this refusal into
            // account. Other database errors are rethrown without counting against the address.
            throttle_.Failed(address);
            const qint64 delay = throttle_.DelayOf(address);
            if (log_)
                log_(
                    QStringLiteral("%1: login refused for user %2").arg(who, nxQuotedForLog(user)) +
                    (delay > 0 ? QStringLiteral("; further logins from %1 wait %2 ms")
                                     .arg(address)
                                     .arg(delay)
                               : QString()));
        }
        throw;
    }
}

} // namespace zeltor::nx
