// One end of a wire connection: a connected stream socket (through a byte channel, plain or
// TLS: nx_channel.h) with a receive buffer, the frame size
// limit and time-outs. ReadFrame hands out whole frames (docs/nx-wire.md) and refuses
// malformed or oversize ones; SendFrame writes one frame whole or gives up at its time-out.
// Once both ends speak version 2 (EnablePieces), SendMessage cuts large messages into pieces
// and ReadMessage assembles them, up to the message limit, in memory or beyond a threshold in
// an unnamed temporary file.
// Threads: one thread reads; any number of threads may send (sends are serialised per frame,
// so pieces of different messages interleave); Shutdown may be called from any thread and
// wakes a blocked reader. The object owns the channel and its descriptor and closes it when
// destroyed (after every thread has left it).
#pragma once

#include "platform/nx/remote/nx_channel.h"
#include "platform/nx/remote/nx_wire_frame.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace zeltor::nx {

class TnxMessageAssembler;

// The largest assembled message an end accepts by default: a batch with one value of SQLite's
// largest (1,000,000,000 bytes) and an upload record of a file of 4 GiB - 1 fit.
constexpr qint64 nxDefaultMaxMessageBytes = (qint64(1) << 32) + (1 << 20);
// The most bytes a piece carries (less when the peer's frame limit is small).
constexpr qint64 nxPieceBytes = 1024 * 1024;

struct TnxWireFrame
{
    TnxFrameType type = TnxFrameType::Hello;
    QByteArray payload;
};

// An unnamed file in the temporary folder (O_TMPFILE, or created and unlinked at once), readable
// and writable by this user only, which vanishes with its descriptor; -1 with errno set when none
// can be made.
int nxOpenUnnamedTemporaryFile();

// The bytes of one message: in memory, or, once they pass the threshold, in an unnamed
// temporary file (O_TMPFILE, or created and unlinked at once; mode 0600) that vanishes with
// the object. Move-only; one thread at a time.
class TnxWireBody
{
public:
    static constexpr qint64 DefaultSpoolThreshold = 16 * 1024 * 1024;

    explicit TnxWireBody(qint64 spoolThreshold = DefaultSpoolThreshold);
    explicit TnxWireBody(QByteArray bytes);
    ~TnxWireBody();
    TnxWireBody(TnxWireBody&& other) noexcept;
    TnxWireBody& operator=(TnxWireBody&& other) noexcept;
    TnxWireBody(const TnxWireBody&) = delete;
    TnxWireBody& operator=(const TnxWireBody&) = delete;

    // False with a reason when the temporary file cannot be made or written.
    bool Append(QByteArrayView bytes, QString* error);
    // Moves the bytes kept in memory to the temporary file now (the threshold is then passed).
    bool Spool(QString* error);
    qint64 Size() const { return size_; }
    bool Spooled() const { return fd_ >= 0; }
    // Up to n bytes at offset (fewer at the end); empty with *error set when the file fails.
    QByteArray Read(qint64 offset, qint64 n, QString* error) const;
    // The whole body in memory (read back from the file when spooled), leaving this empty.
    QByteArray Take(QString* error);
    // A device reading the n bytes at offset; it refers to this body, which must outlive it.
    std::unique_ptr<QIODevice> Device(qint64 offset, qint64 n) const;

private:
    qint64 threshold_;
    QByteArray memory_;
    int fd_ = -1;
    qint64 size_ = 0;
};

// One received message: a single frame, or an assembly of pieces.
struct TnxWireMessage
{
    TnxFrameType type = TnxFrameType::Hello;
    quint32 id = 0;          // the piece id (0 for a single frame)
    bool refused = false;    // the assembly passed the message limit; body is empty
    qint64 refusedBytes = 0; // the bytes that had arrived when it was refused
    TnxWireBody body;
};

// A part of a message to send: bytes, or deviceBytes read from a device.
struct TnxWirePart
{
    QByteArrayView bytes;
    QIODevice* device = nullptr;
    qint64 deviceBytes = 0;
};

class TnxWireConnection
{
public:
    enum ReadStatus
    {
        Ok,
        Timeout, // no complete frame within the time-out (the bytes so far are kept)
        Closed,  // the peer closed the connection (or Shutdown was called)
        Error    // a malformed or oversize frame, or a socket error; see error
    };

    // A plain connection on fd.
    TnxWireConnection(int fd, qint64 maxFrameBytes);
    // A connection through a channel (a TLS one has finished its handshake, or finishes it
    // with the first read or send).
    TnxWireConnection(std::unique_ptr<TnxChannel> channel, qint64 maxFrameBytes);
    ~TnxWireConnection();
    TnxWireConnection(const TnxWireConnection&) = delete;
    TnxWireConnection& operator=(const TnxWireConnection&) = delete;

    // Waits at most timeoutMs (-1: no limit) for the next frame.
    ReadStatus ReadFrame(int timeoutMs, TnxWireFrame& frame, QString* error);
    // Waits at most timeoutMs (-1: no limit) for each next frame and returns the next whole
    // message: a frame other than a piece as it is, or the assembly of a message's pieces once
    // its last piece arrived. An assembly that passes the message limit is returned refused
    // after its last piece (its bytes are dropped as they come); a temporary file that cannot
    // be written is an Error.
    ReadStatus ReadMessage(int timeoutMs, TnxWireMessage& message, QString* error);
    // Writes one frame; false (with a reason) when the connection is gone or the time-out passed
    // (then the connection is shut down: a frame cut in the middle cannot be continued).
    bool SendFrame(TnxFrameType type, QByteArrayView payload, int timeoutMs, QString* error);
    // Writes one message of the given kind, made of the parts in order: one frame when pieces
    // are off or it fits a piece, else pieces of the message id (each piece has the time-out).
    // A device that gives fewer bytes than its part says shuts the connection down.
    bool SendMessage(TnxFrameType kind, quint32 id, const QList<TnxWirePart>& parts, int timeoutMs,
                     QString* error);
    bool SendMessage(TnxFrameType kind, quint32 id, QByteArrayView payload, int timeoutMs,
                     QString* error)
    {
        return SendMessage(kind, id, {TnxWirePart{payload}}, timeoutMs, error);
    }
    void Shutdown();

    // Turns pieces on (both ends speak version 2); pieces then stay below a quarter of the
    // peer's frame limit. Call before other threads send or read.
    void EnablePieces(qint64 peerMaxFrameBytes);
    bool PiecesEnabled() const { return pieceBytes_ > 0; }
    void SetMaxMessageBytes(qint64 bytes) { maxMessageBytes_ = bytes; }
    qint64 MaxMessageBytes() const { return maxMessageBytes_; }
    void SetSpoolThreshold(qint64 bytes) { spoolThreshold_ = bytes; }

    qint64 MaxFrameBytes() const { return maxFrameBytes_; }
    QString Peer() const { return peer_; }
    bool Secure() const { return channel_->Secure(); }
    // When the last whole frame arrived (nxNowMs), for time-outs counted from signs of life.
    qint64 LastFrameMs() const { return lastFrameMs_; }

private:
    // The next frame in the buffer (the parse's views stay valid until the next call).
    ReadStatus nextFrame(qint64 deadline, TnxFrameParse& parse, QString* error);
    bool sendParts(QByteArrayView header, QByteArrayView payload, qint64 deadline, QString* error);

    std::unique_ptr<TnxChannel> channel_;
    qint64 maxFrameBytes_;
    QString peer_;
    QByteArray buffer_;
    qsizetype start_ = 0;
    qsizetype consumed_ = 0; // bytes of the last parsed frame, dropped on the next read
    std::mutex sendMutex_;
    std::atomic<bool> shut_{false};
    std::atomic<qint64> lastFrameMs_{0};
    qint64 pieceBytes_ = 0; // 0: pieces off
    qint64 maxMessageBytes_ = nxDefaultMaxMessageBytes;
    qint64 spoolThreshold_ = TnxWireBody::DefaultSpoolThreshold;
    std::unique_ptr<TnxMessageAssembler> assembler_;
};

// The client's side of the hello exchange: sends the hello and reads the reply within the
// time-out. Throws EnxDatabaseError: the server's code when it refuses (a server name mismatch,
// no common version), DBIERR_REQUESTTIMEOUT, DBIERR_CONNECTIONLOST or DBIERR_PROTOCOLERROR.
TnxHelloReply nxExchangeHello(TnxWireConnection& connection, const TnxHello& hello, int timeoutMs,
                              const QString& target);

} // namespace zeltor::nx
