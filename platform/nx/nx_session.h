// A client session on an engine (embedded or remote): the login, the password list used to
// open password-protected tables, and the alias list. It holds only the engine's session
// handle; databases opened on it are closed when it closes.
//
// Plug-in requests travel through the session (ProcessRequest) when its engine carries them
// (InxSessionRequests). Messages the server sends to the session are offered to its command
// handlers, newest first, until one handles it; they run on the engine's delivering thread
// (not the session's), so a handler only queues the message for its own thread.
//
// Threads: a session and the databases and tables on it are used by one thread at a time;
// adding and removing command handlers is safe while messages arrive.
#pragma once

#include "platform/nx/nx_engine.h"
#include "platform/nx/nx_plugin.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

namespace zeltor::nx {

class TnxDatabase;

// Receives the messages the server sends to a session.
class TnxBasePluginCommandHandler
{
public:
    virtual ~TnxBasePluginCommandHandler() = default;
    // Called on the delivering thread; set aHandled when the message was taken care of.
    virtual void bpchProcess(const TnxDataMessage& aMsg, bool& aHandled) = 0;
};

class TnxSession
{
public:
    explicit TnxSession(TnxAbstractServerEngine* engine = nullptr);
    ~TnxSession();
    TnxSession(const TnxSession&) = delete;
    TnxSession& operator=(const TnxSession&) = delete;

    // The engine; changed only while the session is closed.
    TnxAbstractServerEngine* ServerEngine() const { return engine_; }
    void SetServerEngine(TnxAbstractServerEngine* engine);
    QString UserName() const { return userName_; }
    void SetUserName(const QString& name);
    QString Password() const { return password_; }
    void SetPassword(const QString& password);

    bool Active() const { return handle_ != 0; }
    void SetActive(bool active) { active ? Open() : Close(); }
    // Logs in with UserName and Password; the engine may refuse.
    void Open();
    // Closes the session's databases (and their tables) first; never throws.
    void Close();

    QStringList GetAliasNames();
    // The folder of an alias (DBIERR_UNKNOWNALIAS when the engine has none of that name).
    QString GetAliasPath(const QString& alias);
    // DBIERR_PASSWORDINLIST when the password is already in the list.
    void PasswordAdd(const QString& password);
    void CloseInactiveTables();
    void CloseInactiveFolders();

    // The engine's request interface, or nullptr when the engine has none.
    InxSessionRequests* Requests() const;
    // Sends a plug-in request and returns its result: 0, a plug-in's own result, or
    // DBIERR_NOSERVERCONNECTION (11278) when the session is not active or its engine carries
    // no requests. `reply` is written only on success.
    int ProcessRequest(quint32 msgId, const QByteArray& request, QByteArray* reply,
                       int timeoutMs = 0);

    void AddCommandHandler(TnxBasePluginCommandHandler* handler);
    void RemoveCommandHandler(TnxBasePluginCommandHandler* handler);

    TnxHandle Handle() const { return handle_; }

private:
    friend class TnxDatabase;
    TnxAbstractServerEngine& engine();
    TnxAbstractServerEngine* engine_;
    QString userName_, password_;
    TnxHandle handle_ = 0;
    QList<TnxDatabase*> databases_;
    struct Handlers;
    std::shared_ptr<Handlers> handlers_;
};

} // namespace zeltor::nx
