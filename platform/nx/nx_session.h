// A client session on an engine (embedded or remote): the login, the password list used to
// open password-protected tables, and the alias list. It holds only the engine's session
// handle; databases opened on it are closed when it closes.
// Threads: a session and the databases and tables on it are used by one thread at a time.
#pragma once

#include "platform/nx/nx_engine.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace zeltor::nx {

class TnxDatabase;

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

    TnxHandle Handle() const { return handle_; }

private:
    friend class TnxDatabase;
    TnxAbstractServerEngine& engine();
    TnxAbstractServerEngine* engine_;
    QString userName_, password_;
    TnxHandle handle_ = 0;
    QList<TnxDatabase*> databases_;
};

} // namespace zeltor::nx
