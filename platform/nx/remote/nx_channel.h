// A byte channel over a connected non-blocking stream socket: the raw reads and writes under a
// wire connection. TnxPlainChannel passes bytes through; the TLS channel (nx_tls.h) encrypts
// them. Read and Write never block: when the socket cannot go on they return WouldBlock and say
// which readiness the caller waits for (a TLS channel may need to write while reading, or read
// while writing). So an event loop drives a channel as well as a blocking caller that polls
// (nxWaitChannel). A TLS handshake is driven by the same calls (or explicitly by Handshake).
// The channel owns the descriptor and closes it when destroyed.
// Threads: one reader and one writer at a time may use a channel concurrently (a TLS channel
// serialises its calls internally); Shutdown may be called from any thread.
#pragma once

#include <QByteArrayView>
#include <QString>

namespace zeltor::nx {

struct TnxIoResult
{
    enum Status
    {
        Ok,         // `bytes` were read or written (at least 1)
        WouldBlock, // nothing now; wait until the socket is ready as wantRead/wantWrite say
        Closed,     // the peer ended the connection (or Shutdown was called)
        Error       // see error
    };
    Status status = Ok;
    qint64 bytes = 0;
    bool wantRead = false;  // WouldBlock: wait until the socket is readable
    bool wantWrite = false; // WouldBlock: wait until the socket is writable
    QString error;

    static TnxIoResult done(qint64 n) { return {Ok, n, false, false, {}}; }
    static TnxIoResult blockedReading() { return {WouldBlock, 0, true, false, {}}; }
    static TnxIoResult blockedWriting() { return {WouldBlock, 0, false, true, {}}; }
    static TnxIoResult closed() { return {Closed, 0, false, false, {}}; }
    static TnxIoResult failed(const QString& why) { return {Error, 0, false, false, why}; }
};

class TnxChannel
{
public:
    explicit TnxChannel(int fd);
    virtual ~TnxChannel();
    TnxChannel(const TnxChannel&) = delete;
    TnxChannel& operator=(const TnxChannel&) = delete;

    int Fd() const { return fd_; }
    // True for a channel that encrypts.
    virtual bool Secure() const { return false; }

    // Up to n bytes into data.
    virtual TnxIoResult Read(char* data, qint64 n) = 0;
    // Up to the bytes of the parts, in order (Ok with the count taken from their front; a
    // caller that got WouldBlock calls again with the same bytes).
    virtual TnxIoResult Write(const QByteArrayView* parts, int count) = 0;
    TnxIoResult Write(QByteArrayView bytes) { return Write(&bytes, 1); }
    // Finishes the TLS handshake step by step (Ok when done, at once for a plain channel);
    // Read and Write run it too.
    virtual TnxIoResult Handshake() { return TnxIoResult::done(0); }
    // Ends the connection both ways and wakes a reader waiting for the socket.
    virtual void Shutdown();

protected:
    int fd_;
};

class TnxPlainChannel final : public TnxChannel
{
public:
    using TnxChannel::TnxChannel;
    using TnxChannel::Write;

    TnxIoResult Read(char* data, qint64 n) override;
    TnxIoResult Write(const QByteArrayView* parts, int count) override;
};

// Waits until the socket is ready as a WouldBlock result asks, at most until deadline
// (nxNowMs() value, -1: no limit). False when the time passed (or poll failed).
bool nxWaitChannel(const TnxChannel& channel, const TnxIoResult& blocked, qint64 deadline);

// Runs the handshake to its end for a blocking caller; false with a reason when it failed or
// the deadline passed.
bool nxCompleteHandshake(TnxChannel& channel, qint64 deadline, QString* error);

} // namespace zeltor::nx
