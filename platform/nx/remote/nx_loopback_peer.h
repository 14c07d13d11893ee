// Which local user is at the other end of a TCP connection over loopback. Every local process
// connects from 127.0.0.1 (or ::1), so a limit per peer address would count all local users as
// one; the server counts them apart by the owner of the client's socket, which the kernel lists
// in /proc/net/tcp and /proc/net/tcp6 (the entry whose local end is the connection's peer and
// whose remote end is the connection's own address).
//
// Any thread; reads /proc on each call (a linear scan of the system's TCP sockets).
#pragma once

#include <optional>
#include <sys/types.h>

namespace zeltor::nx {

// The user id owning the client end of the accepted TCP connection `fd` when the peer is a
// loopback address (127.0.0.0/8, ::1, or 127.x mapped into IPv6); nothing for other peers or
// when the entry cannot be found.
std::optional<uid_t> nxLoopbackPeerOwner(int fd);

} // namespace zeltor::nx
