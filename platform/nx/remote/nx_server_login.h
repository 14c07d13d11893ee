// Where the server listener slows down logins: every SessionOpen request passes this gate.
// Before a login goes to a worker, the I/O thread asks the throttle how long the login's peer
// address must wait (MustWait) and holds the request that long without holding a worker;
// heartbeats go on meanwhile. On the worker the login runs and its outcome is recorded for the
// address (Login): a success forgets the address, a refusal (DBIERR_INVALIDLOGIN) counts against
// it and is logged with the peer, the user name (quoted, never the password) and the delay the
// address has earned.
// Contract: a TCP connection's logins count under its peer key (the address, with the local
// user over loopback), local ones under "local". Requests other than logins pass at once.
// Threads: MustWait on the I/O thread; Login on workers, several at once; the log callback is
// called from the workers.
#pragma once

#include "platform/nx/nx_engine.h"
#include "platform/nx/remote/nx_login_throttle.h"
#include "platform/nx/remote/nx_wire_connection.h"

#include <QString>
#include <functional>

namespace zeltor::nx {

class TnxServerLoginGate
{
public:
    using Log = std::function<void(const QString&)>;

    TnxServerLoginGate(TnxLoginThrottleLimits limits, Log log);
    TnxServerLoginGate(const TnxServerLoginGate&) = delete;
    TnxServerLoginGate& operator=(const TnxServerLoginGate&) = delete;

    // The address a connection's logins count under: its TCP peer key, or "local".
    static QString AddressOf(const QString& peerKey);

    // Whether the connection's next request (`front`) must wait before it is executed.
    // `notBefore` is the connection's own: 0 while no login waits; for a login the first call
    // reserves its moment there, and it is 0 again once the login may go.
    bool MustWait(const TnxWireMessage& front, const QString& peerKey, qint64& notBefore);

    // Runs a login (`open`; its wait was taken before the request started) and records its
    // outcome for the address; a refusal is logged. Rethrows what `open` throws.
    TnxHandle Login(const QString& who, const QString& address, const QString& user,
                    const std::function<TnxHandle()>& open);

private:
    TnxLoginThrottle throttle_; // thread-safe: the I/O thread reserves, workers record
    Log log_;
};

} // namespace zeltor::nx
