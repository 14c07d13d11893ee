/*
 * Holds one login on an engine as a single handle and passes that handle with the requests it
 * forwards. Alias and password calls open the session on demand, whereas closing inactive tables
 * or folders does nothing on a closed one. Close shuts the databases before giving the handle
 * back. Server messages take a separate path: a sink set at Open hands them to the handler list,
 * which has its own lock because they arrive on another thread.
 */
#include "platform/nx/nx_session.h"

#include "platform/nx/nx_database.h"
#include "platform/nx/nx_errors.h"

#include <mutex>

namespace zeltor::nx {

// The command handlers, shared with the engine's message sink so that a message arriving while
// the session goes away finds either the handlers or nothing.
struct TnxSession::Handlers
{
    std::mutex mutex;
    QList<TnxBasePluginCommandHandler*> list; // newest first

    void deliver(const TnxDataMessage& message)
    {
        // The lock stays held while the handlers run, so RemoveCommandHandler returns only after a
        // delivery in progress has ended. A handler must not add or remove handlers from
        // bpchProcess, because this mutex is not recursive.
        std::lock_guard lock(mutex);
        bool handled = false;
        for (TnxBasePluginCommandHandler* h : std::as_const(list)) {
            h->bpchProcess(message, handled);
            if (handled)
                break;
        }
    }
};

TnxSession::TnxSession(TnxAbstractServerEngine* engine)
    : engine_(engine), handlers_(std::make_shared<Handlers>())
{}

TnxSession::~TnxSession()
{
    Close();
    // A database may outlive its session; clearing the back pointer keeps it from reaching a
    // destroyed object.
    for (TnxDatabase* db : databases_)
        db->session_ = nullptr;
}

void TnxSession::SetServerEngine(TnxAbstractServerEngine* engine)
{
    nxSetInactive(Active(), "ServerEngine", engine_, engine);
}

void TnxSession::SetUserName(const QString& name)
{
    nxSetInactive(Active(), "UserName", userName_, name);
}

void TnxSession::SetPassword(const QString& password)
{
    nxSetInactive(Active(), "Password", password_, password);
}

TnxAbstractServerEngine& TnxSession::engine()
{
    if (!engine_)
        nxRaise(DBIERR_NOTOPEN, QStringLiteral("the session has no server engine"));
    return *engine_;
}

void TnxSession::Open()
{
    if (Active())
        return;
    handle_ = engine().SessionOpen(userName_, password_);
    if (InxSessionRequests* requests = Requests()) {
        // The sink must not own the handlers: once the session is destroyed, lock() gives null and
        // a late message is dropped.
        std::weak_ptr<Handlers> weak = handlers_;
        requests->SessionSetMessageSink(handle_, [weak](const TnxDataMessage& message) {
            if (auto handlers = weak.lock())
                handlers->deliver(message);
        });
    }
}

void TnxSession::Close()
{
    if (!Active())
        return;
    for (TnxDatabase* db : databases_)
        db->Close();
    try {
        engine_->SessionClose(handle_);
    } catch (const EDatabaseError&) {
        // The engine has already forgotten the session (it was closed underneath us).
    }
    // Cleared even when the engine reported an error, so a further Close returns at once and Open
    // logs in anew.
    handle_ = 0;
}

QStringList TnxSession::GetAliasNames()
{
    Open();
    return engine().SessionGetAliasNames(handle_);
}

QString TnxSession::GetAliasPath(const QString& alias)
{
    Open();
    return engine().SessionGetAliasPath(handle_, alias);
}

void TnxSession::PasswordAdd(const QString& password)
{
    Open();
    engine().SessionPasswordAdd(handle_, password);
}

void TnxSession::CloseInactiveTables()
{
    if (Active())
        engine().SessionCloseInactiveTables(handle_);
}

InxSessionRequests* TnxSession::Requests() const
{
    return dynamic_cast<InxSessionRequests*>(engine_);
}

int TnxSession::ProcessRequest(quint32 msgId, const QByteArray& request, QByteArray* reply,
                               int timeoutMs)
{
    InxSessionRequests* requests = Requests();
    if (!requests || !Active())
        return DBIERR_NOSERVERCONNECTION;
    // An engine error comes back as its code, in the same way as a plug-in's result; other
    // exception types pass through.
    try {
        return requests->SessionProcessRequest(handle_, msgId, request, reply, timeoutMs);
    } catch (const EnxDatabaseError& e) {
        return e.ErrorCode();
    }
}

void TnxSession::AddCommandHandler(TnxBasePluginCommandHandler* handler)
{
    std::lock_guard lock(handlers_->mutex);
    handlers_->list.prepend(handler);
}

void TnxSession::RemoveCommandHandler(TnxBasePluginCommandHandler* handler)
{
    std::lock_guard lock(handlers_->mutex);
    handlers_->list.removeOne(handler);
}

void TnxSession::CloseInactiveFolders()
{
    if (Active())
        engine().SessionCloseInactiveFolders(handle_);
}

} // namespace zeltor::nx
