// Plug-in requests: the second face of a session besides tables. A client sends a request
// (a message id and bytes) through its session; a plug-in hosted by the engine answers with a
// 32-bit result and reply bytes. The engine, in turn, can send messages to a session at any
// time (server-to-client messages); they reach the session's message sink.
//
// Engines that carry requests implement InxSessionRequests besides the engine interface: the
// embedded engine hands requests to the plug-ins it hosts, the remote engine puts them on the
// wire to the server, which hands them to its engine. Plug-ins see only the engine side
// (TnxServerPlugin with a TnxPluginContext).
//
// Threads: every call is safe from any thread. A message sink is called on whatever thread
// the engine delivers on (the remote engine's reader thread, or the sending plug-in's thread);
// it must not block and must hand the message over to its own thread itself.
#pragma once

#include "platform/nx/nx_engine.h"
#include "platform/nx/nx_errors.h"

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>

namespace zeltor::nx {

// A server-to-client message as the session receives it.
struct TnxDataMessage
{
    quint32 dmMsg = 0;
    quint32 dmSessionID = 0; // the sending session's id (0: the server itself)
    int dmErrorCode = 0;
    QByteArray dmData;
};

using TnxSessionMessageSink = std::function<void(const TnxDataMessage& message)>;

class InxSessionRequests
{
public:
    virtual ~InxSessionRequests() = default;

    // Sends one request and waits for its result (at most timeoutMs, 0 = the engine's
    // default). `reply` (may be null) receives the reply bytes; it is written only when the
    // result is 0.
    virtual int SessionProcessRequest(TnxHandle session, quint32 msgId, const QByteArray& request,
                                      QByteArray* reply, int timeoutMs) = 0;
    // Where server-to-client messages for the session go; an empty sink drops them.
    virtual void SessionSetMessageSink(TnxHandle session, TnxSessionMessageSink sink) = 0;
};

// Plug-in requests whose bytes need not be held in memory at once (files): the request is
// read from a device as it is sent, the reply written to a device. Engines that put requests on
// a wire implement it besides InxSessionRequests; the bytes a plug-in sees are the same.
class InxSessionStreamRequests
{
public:
    virtual ~InxSessionStreamRequests() = default;

    // Sends a request made of `head`, then `bodyBytes` bytes read from `body` (may be null when
    // 0), then `tail`, and waits for its result as SessionProcessRequest does. When the result
    // is 0, the reply's bytes are written to `reply` (may be null); a reply device that does
    // not take them all gives DBIERR_IOERROR. A body that gives fewer bytes than bodyBytes
    // ends the connection (DBIERR_CONNECTIONLOST).
    virtual int SessionProcessStreamRequest(TnxHandle session, quint32 msgId, QByteArrayView head,
                                            QIODevice* body, qint64 bodyBytes, QByteArrayView tail,
                                            QIODevice* reply, int timeoutMs) = 0;
};

// The server's side of the same: answers plug-in requests given as devices. A wire listener
// hands it the requests whose message id it takes, instead of the engine.
class TnxStreamRequestHandler
{
public:
    virtual ~TnxStreamRequestHandler() = default;
    virtual bool HandlesStream(quint32 msgId) const = 0;
    // Answers one request of the given session (the engine's handle); `request` reads its
    // bytes (size() is their count). On result 0, `reply` may be set to a device open for
    // reading whose size() bytes are the reply (none: an empty reply); it is read after the
    // call returns, on the same thread.
    virtual int ProcessStreamRequest(TnxHandle session, quint32 msgId, QIODevice& request,
                                     std::unique_ptr<QIODevice>& reply) = 0;
};

// What the engine offers a plug-in while it answers a request.
class TnxPluginServices
{
public:
    virtual ~TnxPluginServices() = default;
    // The 32-bit id of every open session (the id clients see; never 0).
    virtual QList<quint32> SessionIds() const = 0;
    // Delivers a message to one session's sink; false when the session is gone.
    virtual bool SendToSession(quint32 sessionId, const TnxDataMessage& message) = 0;
    // Alias name -> folder, as the engine is configured.
    virtual QMap<QString, QString> AliasFolders() const = 0;
};

struct TnxPluginContext
{
    quint32 sessionId = 0; // the requesting session's id
    QString userName;      // its login
    TnxPluginServices* services = nullptr;
};

class TnxServerPlugin
{
public:
    virtual ~TnxServerPlugin() = default;
    virtual bool HandlesMessage(quint32 msgId) const = 0;
    // Answers one request; called on the requesting connection's thread, possibly on several
    // threads at once.
    virtual int ProcessRequest(const TnxPluginContext& context, quint32 msgId,
                               const QByteArray& request, QByteArray& reply) = 0;
    // Whether requests with this id may come as streams (ProcessStreamRequest); none by
    // default.
    virtual bool StreamsMessage(quint32 msgId) const
    {
        Q_UNUSED(msgId);
        return false;
    }
    // Answers a request given as a device (size() bytes). On result 0, `reply` may be set to
    // a device open for reading whose size() bytes are the reply. By default the request is
    // read whole and handed to ProcessRequest.
    virtual int ProcessStreamRequest(const TnxPluginContext& context, quint32 msgId,
                                     QIODevice& request, std::unique_ptr<QIODevice>& reply)
    {
        const QByteArray bytes = request.readAll();
        QByteArray answer;
        const int result = ProcessRequest(context, msgId, bytes, answer);
        if (result == 0) {
            auto buffer = std::make_unique<QBuffer>();
            buffer->setData(answer);
            buffer->open(QIODevice::ReadOnly);
            reply = std::move(buffer);
        }
        return result;
    }
    // A session ended (its registrations can go).
    virtual void SessionClosed(quint32 sessionId) { Q_UNUSED(sessionId); }
};

} // namespace zeltor::nx
