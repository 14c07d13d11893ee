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

#include <QByteArray>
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
    // A session ended (its registrations can go).
    virtual void SessionClosed(quint32 sessionId) { Q_UNUSED(sessionId); }
};

} // namespace zeltor::nx
