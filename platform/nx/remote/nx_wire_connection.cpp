#include "platform/nx/remote/nx_wire_connection.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_socket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zeltor::nx {

namespace {

constexpr qsizetype ReadChunk = 256 * 1024;

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace

TnxWireConnection::TnxWireConnection(int fd, qint64 maxFrameBytes)
    : fd_(fd), maxFrameBytes_(maxFrameBytes), peer_(nxPeerName(fd))
{}

TnxWireConnection::~TnxWireConnection()
{
    nxCloseFd(fd_);
}

void TnxWireConnection::Shutdown()
{
    shut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

TnxWireConnection::ReadStatus TnxWireConnection::ReadFrame(int timeoutMs, TnxWireFrame& frame,
                                                           QString* error)
{
    const qint64 deadline = timeoutMs < 0 ? -1 : nxNowMs() + timeoutMs;
    for (;;) {
        const TnxFrameParse p =
            nxParseFrame(QByteArrayView(buffer_).sliced(start_), maxFrameBytes_);
        if (p.status == TnxFrameParse::Error) {
            if (error)
                *error = p.error;
            return Error;
        }
        if (p.status == TnxFrameParse::Complete) {
            frame.type = p.type;
            frame.payload = p.payload.toByteArray();
            start_ += qsizetype(p.frameSize);
            if (start_ == buffer_.size()) {
                buffer_.resize(0); // keeps the allocation for the next frame
                start_ = 0;
            }
            return Ok;
        }
        if (shut_)
            return Closed;
        if (start_ > 0) {
            buffer_.remove(0, start_);
            start_ = 0;
        }
        pollfd pfd{fd_, POLLIN, 0};
        const int n = ::poll(&pfd, 1, nxRemainingMs(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error)
                *error = errnoText(errno);
            return Error;
        }
        if (n == 0)
            return Timeout;
        // Read what the frame still needs in one go (at least a chunk), so large frames do
        // not grow the buffer step by step.
        const qsizetype have = buffer_.size();
        const qsizetype want = qMax<qsizetype>(ReadChunk, qsizetype(p.frameSize) - have);
        buffer_.resize(have + want);
        const ssize_t got = ::recv(fd_, buffer_.data() + have, size_t(want), 0);
        const int err = errno;
        buffer_.resize(have + qMax<ssize_t>(got, 0));
        if (got == 0)
            return Closed;
        if (got < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
                continue;
            if (err == ECONNRESET || err == EPIPE || shut_)
                return Closed;
            if (error)
                *error = errnoText(err);
            return Error;
        }
    }
}

bool TnxWireConnection::SendFrame(TnxFrameType type, QByteArrayView payload, int timeoutMs,
                                  QString* error)
{
    const QByteArray header = nxFrameHeader(type, payload.size());
    std::lock_guard lock(sendMutex_);
    const qint64 deadline = timeoutMs < 0 ? -1 : nxNowMs() + timeoutMs;
    const char* parts[2] = {header.constData(), payload.data()};
    qsizetype left[2] = {header.size(), payload.size()};
    while (left[0] + left[1] > 0) {
        if (shut_) {
            if (error)
                *error = QStringLiteral("the connection is closed");
            return false;
        }
        iovec iov[2];
        int count = 0;
        for (int i = 0; i < 2; ++i)
            if (left[i] > 0)
                iov[count++] = {const_cast<char*>(parts[i]), size_t(left[i])};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err != EAGAIN && err != EWOULDBLOCK) {
                if (error)
                    *error = errnoText(err);
                Shutdown();
                return false;
            }
            pollfd pfd{fd_, POLLOUT, 0};
            const int remaining = nxRemainingMs(deadline);
            if (remaining == 0 || ::poll(&pfd, 1, remaining) == 0) {
                if (error)
                    *error = QStringLiteral("the peer did not take the data in time");
                Shutdown();
                return false;
            }
            continue;
        }
        qsizetype s = sent;
        for (int i = 0; i < 2; ++i) {
            const qsizetype used = qMin(s, left[i]);
            parts[i] += used;
            left[i] -= used;
            s -= used;
        }
    }
    return true;
}

TnxHelloReply nxExchangeHello(TnxWireConnection& connection, const TnxHello& hello, int timeoutMs,
                              const QString& target)
{
    QString why;
    const qint64 deadline = nxNowMs() + timeoutMs;
    if (!connection.SendFrame(TnxFrameType::Hello, nxEncodeHello(hello), timeoutMs, &why))
        nxRaise(DBIERR_CONNECTIONLOST, target + QStringLiteral(": ") + why);
    TnxWireFrame frame;
    switch (connection.ReadFrame(nxRemainingMs(deadline), frame, &why)) {
    case TnxWireConnection::Ok:
        break;
    case TnxWireConnection::Timeout:
        nxRaise(
            DBIERR_REQUESTTIMEOUT,
            QStringLiteral("%1 did not answer the hello within %2 ms").arg(target).arg(timeoutMs));
    case TnxWireConnection::Closed:
        nxRaise(DBIERR_CONNECTIONLOST,
                QStringLiteral("%1 closed the connection during the hello").arg(target));
    case TnxWireConnection::Error:
        nxRaise(DBIERR_PROTOCOLERROR, target + QStringLiteral(": ") + why);
    }
    if (frame.type != TnxFrameType::HelloReply)
        nxRaise(DBIERR_PROTOCOLERROR, QStringLiteral("%1 did not answer the hello").arg(target));
    TnxHelloReply reply = nxDecodeHelloReply(frame.payload);
    if (reply.Code != 0)
        throw EnxDatabaseError(reply.Code, reply.Message);
    if (reply.Version < hello.MinVersion || reply.Version > hello.MaxVersion)
        nxRaise(DBIERR_PROTOCOLERROR,
                QStringLiteral("%1 speaks protocol version %2").arg(target).arg(reply.Version));
    return reply;
}

} // namespace zeltor::nx
