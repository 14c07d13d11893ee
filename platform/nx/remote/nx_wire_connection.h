// One end of a wire connection: a connected stream socket with a receive buffer, the frame size
// limit and time-outs. ReadFrame hands out whole frames (docs/nx-wire.md) and refuses
// malformed or oversize ones; SendFrame writes one frame whole or gives up at its time-out.
// Threads: one thread reads; any number of threads may send (sends are serialised);
// Shutdown may be called from any thread and wakes a blocked reader. The object owns the
// descriptor and closes it when destroyed (after every thread has left it).
#pragma once

#include "platform/nx/remote/nx_wire_frame.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <mutex>

namespace zeltor::nx {

struct TnxWireFrame
{
    TnxFrameType type = TnxFrameType::Hello;
    QByteArray payload;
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

    TnxWireConnection(int fd, qint64 maxFrameBytes);
    ~TnxWireConnection();
    TnxWireConnection(const TnxWireConnection&) = delete;
    TnxWireConnection& operator=(const TnxWireConnection&) = delete;

    // Waits at most timeoutMs (-1: no limit) for the next frame.
    ReadStatus ReadFrame(int timeoutMs, TnxWireFrame& frame, QString* error);
    // Writes one frame; false (with a reason) when the connection is gone or the time-out passed
    // (then the connection is shut down: a frame cut in the middle cannot be continued).
    bool SendFrame(TnxFrameType type, QByteArrayView payload, int timeoutMs, QString* error);
    void Shutdown();

    qint64 MaxFrameBytes() const { return maxFrameBytes_; }
    QString Peer() const { return peer_; }

private:
    int fd_;
    qint64 maxFrameBytes_;
    QString peer_;
    QByteArray buffer_;
    qsizetype start_ = 0;
    std::mutex sendMutex_;
    std::atomic<bool> shut_{false};
};

// The client's side of the hello exchange: sends the hello and reads the reply within the
// time-out. Throws EnxDatabaseError: the server's code when it refuses (a server name mismatch,
// no common version), DBIERR_REQUESTTIMEOUT, DBIERR_CONNECTIONLOST or DBIERR_PROTOCOLERROR.
TnxHelloReply nxExchangeHello(TnxWireConnection& connection, const TnxHello& hello, int timeoutMs,
                              const QString& target);

} // namespace zeltor::nx
