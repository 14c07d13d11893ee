#include "platform/nx/nx_session.h"

#include "platform/nx/nx_database.h"
#include "platform/nx/nx_errors.h"

namespace zeltor::nx {

TnxSession::TnxSession(TnxAbstractServerEngine* engine) : engine_(engine) {}

TnxSession::~TnxSession()
{
    Close();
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

void TnxSession::CloseInactiveFolders()
{
    if (Active())
        engine().SessionCloseInactiveFolders(handle_);
}

} // namespace zeltor::nx
