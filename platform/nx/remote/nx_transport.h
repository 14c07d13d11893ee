// The client transports: how a remote engine reaches a server. Every transport speaks the same
// wire protocol; they differ in how they find the server and open the stream socket:
// TnxWinsockTransport (TCP), TnxNamedPipeTransport (a local Unix domain socket named by server
// name and port) and TnxRegisteredCOMTransport (a local registration by server name).
// ServerName may change only while the transport is not active; the engine activates its
// transport when it connects. Closing a transport does not end a connection an engine already
// has (deactivate the engine first). GetServerNames lists the servers this transport can reach
// as names that its ServerName accepts.
// Threads: configure on one thread; ConnectSocket and GetServerNames are safe from any thread
// once configured.
#pragma once

#include "platform/nx/remote/nx_channel.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

namespace zeltor::nx {

class TnxBaseTransport
{
public:
    static constexpr quint16 DefaultPort = 16000;

    virtual ~TnxBaseTransport() = default;

    QString ServerName() const { return serverName_; }
    void SetServerName(const QString& name);
    bool Active() const { return active_; }
    void SetActive(bool active) { active_ = active; }
    void Open() { active_ = true; }
    void Close() { active_ = false; }

    // Replaces `list` with the servers that answer within timeoutMs.
    virtual void GetServerNames(QStringList& list, int timeoutMs) = 0;

    // For the engine: opens a stream socket to the configured server (non-blocking descriptor)
    // and tells which server name the hello must confirm ("" = any) and how to name the target
    // in messages. Throws EnxDatabaseError (DBIERR_NOSERVERCONNECTION) when it cannot.
    virtual int ConnectSocket(int timeoutMs, QString& expectedName, QString& target) = 0;
    // For the engine: ConnectSocket wrapped in the channel the connection speaks through, a
    // TLS channel whose handshake and trust check are done when the transport speaks TLS.
    // Throws as ConnectSocket.
    virtual std::unique_ptr<TnxChannel> ConnectChannel(int timeoutMs, QString& expectedName,
                                                       QString& target);
    // For the engine's Interrupt, from any thread: a ConnectChannel that waits for its peer (a
    // TLS handshake) fails at once, and so does every later one until ClearInterruptConnect.
    // The base transport's connects do not wait for a peer; it only keeps the mark.
    virtual void InterruptConnect();
    void ClearInterruptConnect();

protected:
    // Whether InterruptConnect was called since the last ClearInterruptConnect.
    bool ConnectInterrupted() const;
    // A descriptor InterruptConnect shuts down while it is set (-1: none); the transport sets it
    // around a wait for its peer.
    void SetInterruptibleFd(int fd);

    // Throws DBIERR_NOSERVERCONNECTION with "<target>: <why>".
    [[noreturn]] static void fail(const QString& target, const QString& why);

private:
    QString serverName_;
    bool active_ = false;
    mutable std::mutex interruptMutex_;
    bool connectInterrupted_ = false; // under interruptMutex_
    int interruptibleFd_ = -1;        // under interruptMutex_
};

} // namespace zeltor::nx
