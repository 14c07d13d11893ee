/*
 * Moves bytes over a socket and translates the system's answers into TnxIoResult. Read and Write
 * retry only when a signal interrupts them; a socket that is not ready is reported to the caller.
 * A blocking caller passes that result to nxWaitChannel and then tries again, which is the loop
 * nxCompleteHandshake runs.
 */
#include "platform/nx/remote/nx_channel.h"

#include "platform/nx/remote/nx_socket.h"
#include "platform/os/errno_text.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace zeltor::nx {

namespace {} // namespace

TnxChannel::TnxChannel(int fd) : fd_(fd) {}

TnxChannel::~TnxChannel()
{
    nxCloseFd(fd_);
}

void TnxChannel::Shutdown()
{
    ::shutdown(fd_, SHUT_RDWR);
}

TnxIoResult TnxPlainChannel::Read(char* data, qint64 n)
{
    for (;;) {
        const ssize_t got = ::recv(fd_, data, size_t(n), 0);
        if (got > 0)
            return TnxIoResult::done(got);
        // recv returns 0 at the end of the stream, but also when asked for 0 bytes, so n must be
        // above 0.
        if (got == 0)
            return TnxIoResult::closed();
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return TnxIoResult::blockedReading();
        // A connection reset by the peer is reported like an ordinary end.
        if (err == ECONNRESET || err == EPIPE)
            return TnxIoResult::closed();
        return TnxIoResult::failed(os::errnoText(err));
    }
}

TnxIoResult TnxPlainChannel::Write(const QByteArrayView* parts, int count)
{
    // One call takes at most 8 parts that are not empty; empty ones use no slot. Later parts wait
    // for the caller's next call, which the returned count makes clear.
    iovec iov[8];
    int used = 0;
    for (int i = 0; i < count && used < 8; ++i)
        if (!parts[i].isEmpty())
            iov[used++] = {const_cast<char*>(parts[i].data()), size_t(parts[i].size())};
    if (used == 0)
        return TnxIoResult::done(0);
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(used);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return TnxIoResult::done(sent);
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return TnxIoResult::blockedWriting();
        return TnxIoResult::failed(os::errnoText(err));
    }
}

bool nxWaitChannel(const TnxChannel& channel, const TnxIoResult& blocked, qint64 deadline)
{
    // A result that names neither direction waits for writing, so poll is not left without an
    // event.
    pollfd pfd{channel.Fd(),
               short((blocked.wantRead ? POLLIN : 0) |
                     (blocked.wantWrite || !blocked.wantRead ? POLLOUT : 0)),
               0};
    for (;;) {
        // The remaining time is worked out again on each pass, so signals do not stretch the
        // deadline.
        const int remaining = nxRemainingMs(deadline);
        const int n = ::poll(&pfd, 1, remaining);
        if (n < 0 && errno == EINTR)
            continue;
        // An error or hang-up on the socket also makes n positive; the caller's next read or write
        // then reports it.
        return n > 0;
    }
}

bool nxCompleteHandshake(TnxChannel& channel, qint64 deadline, QString* error)
{
    for (;;) {
        const TnxIoResult r = channel.Handshake();
        switch (r.status) {
        case TnxIoResult::Ok:
            return true;
        case TnxIoResult::WouldBlock:
            if (!nxWaitChannel(channel, r, deadline)) {
                if (error)
                    *error = QStringLiteral("the TLS handshake did not finish in time");
                return false;
            }
            // Goes on with the outer loop: the socket is ready, so the handshake takes its next
            // step.
            continue;
        case TnxIoResult::Closed:
            if (error)
                *error = r.error.isEmpty()
                             ? QStringLiteral("the peer closed the connection during the TLS "
                                              "handshake")
                             : r.error;
            return false;
        case TnxIoResult::Error:
            if (error)
                *error = r.error;
            return false;
        }
    }
}

} // namespace zeltor::nx
