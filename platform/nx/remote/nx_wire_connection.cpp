/*
 * Carries frames and messages over a channel, plain or TLS, and keeps large message bodies outside
 * memory. nextFrame fills one buffer and parses frames in it; ReadFrame copies a single frame out,
 * while ReadMessage feeds frames to the assembler until a message is complete. SendFrame and
 * SendMessage both go through sendParts, whose mutex keeps frames of different threads apart.
 * nxExchangeHello must run before large messages are to be cut into pieces, because the server's
 * reply decides whether and how that is done. TnxWireBody holds bytes in memory up to a threshold
 * and in an unnamed temporary file beyond it.
 */
#include "platform/nx/remote/nx_wire_connection.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_message_assembler.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/os/errno_text.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zeltor::nx {

namespace {

// The free room the buffer has at least before each read.
constexpr qsizetype ReadChunk = 256 * 1024;
// The most one readData call takes from a body, so that reading a spooled body through a device
// needs no copy of it whole.
constexpr qint64 SpoolChunk = 1024 * 1024;

// Goes on after short writes and EINTR. On false, errno tells the callers why, so they must use it
// before another call changes it.
bool writeAll(int fd, const char* data, qint64 n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, size_t(n));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= w;
    }
    return true;
}

// Reads the n bytes at offset of a body.
class BodyDevice final : public QIODevice
{
public:
    // Keeps a reference, so the body must outlive the device and must not be moved from or taken
    // meanwhile.
    BodyDevice(const TnxWireBody& body, qint64 offset, qint64 n)
        : body_(body), offset_(offset), size_(n)
    {
        open(QIODevice::ReadOnly);
    }
    qint64 size() const override { return size_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        // pos() counts from the start of the device, not of the body: with offset_ 100, size_ 50
        // and pos() 30, at most 20 bytes are read, from offset 130 of the body.
        const qint64 n = qMin(maxSize, size_ - pos());
        if (n <= 0)
            return 0;
        QString why;
        const QByteArray bytes = body_.Read(offset_ + pos(), qMin(n, SpoolChunk), &why);
        // At least one byte was asked for, so an empty result is a failed read and not the end.
        if (bytes.isEmpty()) {
            setErrorString(why);
            return -1;
        }
        std::memcpy(data, bytes.constData(), size_t(bytes.size()));
        return bytes.size();
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const TnxWireBody& body_;
    qint64 offset_;
    qint64 size_;
};

} // namespace

int nxOpenUnnamedTemporaryFile()
{
    const QByteArray folder = QFile::encodeName(QDir::tempPath());
    int fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // Not every file system supports O_TMPFILE. The fallback creates a named file and unlinks it
    // at once, so either way the space is freed when the last descriptor closes. mkostemp writes
    // the final name into this array.
    QByteArray name = folder + "/.zeltor-nx-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    ::unlink(name.constData());
    ::fchmod(fd, 0600);
    return fd;
}

TnxWireBody::TnxWireBody(qint64 spoolThreshold) : threshold_(spoolThreshold) {}

TnxWireBody::TnxWireBody(QByteArray bytes)
    : threshold_(DefaultSpoolThreshold), memory_(std::move(bytes)), size_(memory_.size())
{}

TnxWireBody::~TnxWireBody()
{
    nxCloseFd(fd_);
}

// The source is left without a descriptor and with size 0, so only one of the two objects closes
// the file.
TnxWireBody::TnxWireBody(TnxWireBody&& other) noexcept
    : threshold_(other.threshold_), memory_(std::move(other.memory_)),
      fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0))
{}

TnxWireBody& TnxWireBody::operator=(TnxWireBody&& other) noexcept
{
    // Without this check, moving a body onto itself would close its own file.
    if (this != &other) {
        nxCloseFd(fd_);
        threshold_ = other.threshold_;
        memory_ = std::move(other.memory_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool TnxWireBody::Append(QByteArrayView bytes, QString* error)
{
    // The threshold is inclusive: with a threshold of 100 and 60 bytes held, 40 more stay in
    // memory, while 41 move everything to the file. Once there is a file, even small additions go
    // to it.
    if (fd_ < 0 && size_ + bytes.size() <= threshold_) {
        memory_.append(bytes);
        size_ += bytes.size();
        return true;
    }
    if (fd_ < 0 && !Spool(error))
        return false;
    if (!writeAll(fd_, bytes.data(), bytes.size())) {
        if (error)
            *error = QStringLiteral("cannot keep a large message in a temporary file: %1")
                         .arg(os::errnoText(errno));
        return false;
    }
    size_ += bytes.size();
    return true;
}

bool TnxWireBody::Spool(QString* error)
{
    if (fd_ >= 0)
        return true;
    fd_ = nxOpenUnnamedTemporaryFile();
    // The bytes held so far go first, which leaves the file position at their end, where Append
    // continues.
    if (fd_ < 0 || !writeAll(fd_, memory_.constData(), memory_.size())) {
        if (error)
            *error = QStringLiteral("cannot keep a large message in a temporary file: %1")
                         .arg(os::errnoText(errno));
        nxCloseFd(fd_);
        return false;
    }
    memory_ = QByteArray();
    return true;
}

QByteArray TnxWireBody::Read(qint64 offset, qint64 n, QString* error) const
{
    // Cut to what the body has: with size_ 100 and offset 90, a request for 50 gives 10 bytes.
    // offset must not be greater than size_, since qBound needs a maximum not below its minimum.
    n = qBound<qint64>(0, n, size_ - offset);
    if (fd_ < 0)
        return memory_.mid(offset, n);
    QByteArray out(n, Qt::Uninitialized);
    qint64 got = 0;
    while (got < n) {
        // pread does not move the file position, which Append relies on for its next write.
        const ssize_t r = ::pread(fd_, out.data() + got, size_t(n - got), off_t(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (error)
                *error = QStringLiteral("cannot read a large message back from its temporary "
                                        "file: %1")
                             .arg(r < 0 ? os::errnoText(errno) : QStringLiteral("it is short"));
            return {};
        }
        got += r;
    }
    return out;
}

QByteArray TnxWireBody::Take(QString* error)
{
    // Bytes in memory are handed over without a copy; a spooled body is read back whole and so
    // needs memory for its full size.
    QByteArray out = fd_ < 0 ? std::move(memory_) : Read(0, size_, error);
    // After a failed read the body keeps its file and size. The sizes are compared because a
    // spooled body may rightly be empty.
    if (fd_ >= 0 && out.size() != size_)
        return {};
    memory_ = QByteArray();
    nxCloseFd(fd_);
    size_ = 0;
    return out;
}

std::unique_ptr<QIODevice> TnxWireBody::Device(qint64 offset, qint64 n) const
{
    return std::make_unique<BodyDevice>(*this, offset, n);
}

TnxWireConnection::TnxWireConnection(int fd, qint64 maxFrameBytes)
    : TnxWireConnection(std::make_unique<TnxPlainChannel>(fd), maxFrameBytes)
{}

TnxWireConnection::TnxWireConnection(std::unique_ptr<TnxChannel> channel, qint64 maxFrameBytes)
    : channel_(std::move(channel)), maxFrameBytes_(maxFrameBytes),
      peer_(nxPeerName(channel_->Fd())), assembler_(std::make_unique<TnxMessageAssembler>())
{}

TnxWireConnection::~TnxWireConnection() = default;

void TnxWireConnection::Shutdown()
{
    // Set before the channel is shut down, so that a reader woken by it finds the mark and reports
    // Closed instead of an error.
    shut_ = true;
    channel_->Shutdown();
}

TnxWireConnection::ReadStatus TnxWireConnection::nextFrame(qint64 deadline, TnxFrameParse& p,
                                                           QString* error)
{
    // The previous frame is dropped only now, because the payload handed out with it points into
    // buffer_. A parsed frame is therefore valid only until the next call.
    start_ += consumed_;
    consumed_ = 0;
    if (start_ == buffer_.size()) {
        buffer_.resize(0); // keeps the allocation for the next frame
        start_ = 0;
    }
    for (;;) {
        // Parsing comes before reading: one read may have brought several frames, and these are
        // delivered without touching the socket, even after Shutdown.
        p = nxParseFrame(QByteArrayView(buffer_).sliced(start_), maxFrameBytes_);
        if (p.status == TnxFrameParse::Error) {
            if (error)
                *error = p.error;
            return Error;
        }
        if (p.status == TnxFrameParse::Complete) {
            consumed_ = qsizetype(p.frameSize);
            lastFrameMs_ = nxNowMs();
            return Ok;
        }
        if (shut_)
            return Closed;
        if (start_ > 0) {
            // Moved down in place: QByteArray::remove(0, n) would only advance the array's
            // start, and the room counted from capacity() below would then include the freed
            // front, so that every read reallocated the buffer to twice its size.
            const qsizetype rest = buffer_.size() - start_;
            std::memmove(buffer_.data(), buffer_.constData() + start_, size_t(rest));
            buffer_.resize(rest);
            start_ = 0;
        }
        // The buffer grows with the bytes that arrive (geometrically, never by the length a
        // peer announces), reading into what it already has room for.
        const qsizetype have = buffer_.size();
        // With 100 KiB held in a capacity of 256 KiB only 156 KiB are free, so the buffer grows to
        // 512 KiB, the larger of 356 and 512.
        if (buffer_.capacity() - have < ReadChunk)
            buffer_.reserve(qMax(have + ReadChunk, buffer_.capacity() * 2));
        qsizetype want = buffer_.capacity() - have;
        // Once the frame's size is known, the read is limited to what is missing but not below
        // ReadChunk: with 300 KiB of a 1024 KiB frame held, at most 724 KiB are asked for. The end
        // of a frame may bring the start of the next.
        if (p.frameSize > have)
            want = qMin<qsizetype>(want, qMax<qsizetype>(ReadChunk, p.frameSize - have));
        buffer_.resize(have + want);
        // The read is tried before any poll, because a TLS channel can hold decrypted bytes that
        // the socket no longer shows; polling first could wait for data that is already here.
        const TnxIoResult got = channel_->Read(buffer_.data() + have, want);
        buffer_.resize(have + (got.status == TnxIoResult::Ok ? got.bytes : 0));
        if (got.status == TnxIoResult::Ok)
            continue;
        if (got.status == TnxIoResult::Closed || (got.status == TnxIoResult::Error && shut_))
            return Closed;
        if (got.status == TnxIoResult::Error) {
            if (error)
                *error = got.error;
            return Error;
        }
        // Nothing has arrived (a TLS channel may wait to write instead): wait for the socket.
        pollfd pfd{channel_->Fd(), short(got.wantWrite ? POLLOUT : POLLIN), 0};
        const int n = ::poll(&pfd, 1, nxRemainingMs(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error)
                *error = os::errnoText(errno);
            return Error;
        }
        // The part of a frame that has arrived stays in buffer_, and the next call continues with
        // it.
        if (n == 0)
            return Timeout;
    }
}

TnxWireConnection::ReadStatus TnxWireConnection::ReadFrame(int timeoutMs, TnxWireFrame& frame,
                                                           QString* error)
{
    const qint64 deadline = timeoutMs < 0 ? -1 : nxNowMs() + timeoutMs;
    TnxFrameParse p;
    const ReadStatus status = nextFrame(deadline, p, error);
    if (status != Ok)
        return status;
    // A piece makes sense only to the assembler, so a caller that wants single frames treats it as
    // a protocol error.
    if (p.type == TnxFrameType::Piece) {
        if (error)
            *error = QStringLiteral("an unexpected piece");
        return Error;
    }
    frame.type = p.type;
    frame.payload = p.payload.toByteArray();
    return Ok;
}

TnxWireConnection::ReadStatus TnxWireConnection::ReadMessage(int timeoutMs, TnxWireMessage& message,
                                                             QString* error)
{
    // Passed on at each call, so that settings changed since the last one, such as by EnablePieces
    // after the hello, take effect.
    assembler_->SetPiecesEnabled(PiecesEnabled());
    assembler_->SetMaxMessageBytes(maxMessageBytes_);
    assembler_->SetSpoolThreshold(spoolThreshold_);
    for (;;) {
        // The time starts anew for each frame: with 1000 ms, a message of ten pieces may take
        // nearly ten seconds as long as no single piece is late.
        const qint64 deadline = timeoutMs < 0 ? -1 : nxNowMs() + timeoutMs;
        TnxFrameParse p;
        const ReadStatus status = nextFrame(deadline, p, error);
        if (status != Ok)
            return status;
        switch (assembler_->Feed(p, message, error)) {
        case TnxMessageAssembler::NeedMore:
            continue;
        case TnxMessageAssembler::Done:
            return Ok;
        case TnxMessageAssembler::Failed:
            return Error;
        }
    }
}

void TnxWireConnection::EnablePieces(qint64 peerMaxFrameBytes)
{
    // A piece with both headers takes at most a quarter of the peer's frame limit, or of the own
    // limit when the peer gave none. The bounds come last: for a limit of 8192 the quarter is
    // 2048, and the result is raised to 4096.
    const qint64 quarter = (peerMaxFrameBytes > 0 ? peerMaxFrameBytes : maxFrameBytes_) / 4;
    pieceBytes_ =
        qBound<qint64>(4096, quarter - nxFrameHeaderSize - nxPieceHeaderSize, nxPieceBytes);
}

bool TnxWireConnection::sendParts(QByteArrayView header, QByteArrayView payload, qint64 deadline,
                                  QString* error)
{
    // Held until the whole frame is out, since a frame of another thread in between would break
    // the stream. Between two pieces it is free, so other messages can slip in; the id in each
    // piece header tells them apart.
    std::lock_guard lock(sendMutex_);
    const char* parts[2] = {header.data(), payload.data()};
    qsizetype left[2] = {header.size(), payload.size()};
    while (left[0] + left[1] > 0) {
        if (shut_) {
            if (error)
                *error = QStringLiteral("the connection is closed");
            return false;
        }
        const QByteArrayView views[2] = {QByteArrayView(parts[0], left[0]),
                                         QByteArrayView(parts[1], left[1])};
        const TnxIoResult r = channel_->Write(views, 2);
        if (r.status == TnxIoResult::Closed || r.status == TnxIoResult::Error) {
            if (error)
                *error = r.status == TnxIoResult::Closed
                             ? QStringLiteral("the connection is closed")
                             : r.error;
            // Part of the frame may already be out. The peer would take whatever came next for the
            // rest of it, so the connection cannot be used any more.
            Shutdown();
            return false;
        }
        const qint64 sent = r.bytes;
        if (r.status == TnxIoResult::WouldBlock) {
            pollfd pfd{channel_->Fd(), short(r.wantRead ? POLLIN : POLLOUT), 0};
            const int remaining = nxRemainingMs(deadline);
            if (r.wantRead && remaining != 0) {
                // A TLS channel that must read to write: the reader thread may take those
                // bytes first, so this looks again soon instead of waiting for them.
                ::poll(&pfd, 1, remaining < 0 ? 50 : qMin(remaining, 50));
                continue;
            }
            // The write was tried first, so even a timeout of 0 sends what the socket takes at
            // once. A poll that fails, as on EINTR, returns -1 and leads to another try.
            if (remaining == 0 || ::poll(&pfd, 1, remaining) == 0) {
                if (error)
                    *error = QStringLiteral("the peer did not take the data in time");
                Shutdown();
                return false;
            }
            continue;
        }
        // The bytes sent are counted off the header first: with 10 header and 100 payload bytes,
        // 30 sent leave 0 and 80.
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

bool TnxWireConnection::SendFrame(TnxFrameType type, QByteArrayView payload, int timeoutMs,
                                  QString* error)
{
    const QByteArray header = nxFrameHeader(type, payload.size());
    return sendParts(header, payload, timeoutMs < 0 ? -1 : nxNowMs() + timeoutMs, error);
}

bool TnxWireConnection::SendMessage(TnxFrameType kind, quint32 id, const QList<TnxWirePart>& parts,
                                    int timeoutMs, QString* error)
{
    qint64 total = 0;
    for (const TnxWirePart& part : parts)
        total += part.device ? part.deviceBytes : part.bytes.size();
    // Ends the connection because pieces already sent cannot be taken back, and the peer would
    // wait for the rest of the message.
    auto readShort = [this, error] {
        if (error)
            *error = QStringLiteral("a local file gave fewer bytes than announced");
        Shutdown();
        return false;
    };
    // Small messages go as one ordinary frame, and so does any message while pieces are not
    // enabled. An empty message always ends up here, which matters because the loop below would
    // send nothing for it.
    if (!PiecesEnabled() || total + nxFrameHeaderSize <= pieceBytes_) {
        // A single part in memory is sent from where it lies, without the copy made below.
        if (parts.size() == 1 && !parts.front().device)
            return SendFrame(kind, parts.front().bytes, timeoutMs, error);
        QByteArray whole;
        whole.reserve(total);
        for (const TnxWirePart& part : parts) {
            if (!part.device) {
                whole.append(part.bytes);
                continue;
            }
            const QByteArray bytes = part.device->read(part.deviceBytes);
            if (bytes.size() != part.deviceBytes)
                return readShort();
            whole.append(bytes);
        }
        return SendFrame(kind, whole, timeoutMs, error);
    }
    // Each part is cut into pieces of its own; the last piece of the last part says so.
    qint64 sentTotal = 0;
    QByteArray buffer;
    // With pieceBytes_ 4096, parts of 5000 and 100 bytes go as pieces of 4096, 904 and 100. Only
    // the last brings sentTotal to 5100 and is marked final. An empty part gives no piece, so the
    // mark falls on the last piece that has bytes.
    for (const TnxWirePart& part : parts) {
        const qint64 partBytes = part.device ? part.deviceBytes : part.bytes.size();
        for (qint64 done = 0; done < partBytes;) {
            const qint64 n = qMin(pieceBytes_, partBytes - done);
            QByteArrayView bytes;
            if (part.device) {
                buffer.resize(n);
                qint64 got = 0;
                // A device may give less than asked for, but the piece header announces exactly n
                // bytes, so the piece is filled before it is sent.
                while (got < n) {
                    const qint64 r = part.device->read(buffer.data() + got, n - got);
                    if (r <= 0)
                        return readShort();
                    got += r;
                }
                bytes = buffer;
            } else {
                bytes = part.bytes.sliced(done, n);
            }
            done += n;
            sentTotal += n;
            const QByteArray header = nxPieceHeader(kind, id, sentTotal == total, n);
            // Each piece has the full timeoutMs, so the limit is on a stalled peer and not on the
            // length of the message.
            if (!sendParts(header, bytes, timeoutMs < 0 ? -1 : nxNowMs() + timeoutMs, error))
                return false;
        }
    }
    return true;
}

TnxHelloReply nxExchangeHello(TnxWireConnection& connection, const TnxHello& hello, int timeoutMs,
                              const QString& target)
{
    QString why;
    // One deadline covers both directions: if sending took 1000 of 5000 ms, the answer has 4000
    // left.
    const qint64 deadline = nxNowMs() + timeoutMs;
    if (!connection.SendFrame(TnxFrameType::Hello, nxEncodeHello(hello), timeoutMs, &why))
        nxRaise(DBIERR_CONNECTIONLOST, target + QStringLiteral(": ") + why);
    TnxWireFrame frame;
    // The failing cases have no break and rely on nxRaise not returning.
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
    // Checked before the version, so that a server that refuses the client is reported with its
    // own code and message.
    if (reply.Code != 0)
        throw EnxDatabaseError(reply.Code, reply.Message);
    // The server must choose a version from the offered range: with 1 to 3 offered, a reply of 4
    // is refused.
    if (reply.Version < hello.MinVersion || reply.Version > hello.MaxVersion)
        nxRaise(DBIERR_PROTOCOLERROR,
                QStringLiteral("%1 speaks protocol version %2").arg(target).arg(reply.Version));
    // Older versions do not know pieces, so for them every message stays a single frame.
    if (reply.Version >= nxWirePiecesVersion)
        connection.EnablePieces(reply.MaxFrameBytes);
    return reply;
}

} // namespace zeltor::nx
