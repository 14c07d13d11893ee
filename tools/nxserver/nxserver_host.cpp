/*
 * Runs the embedded database engine with the messaging plug-in, set up from one configuration.
 * Start loads the plug-in's state, hands the plug-in, the aliases and the login check to the
 * engine and opens it last. Stream requests go straight to the same plug-in object; the engine
 * only turns the session handle into an id for them. Exceptions that the plug-in throws there
 * become error codes.
 */
#include "tools/nxserver/nxserver_host.h"

#include "tools/nxserver/messaging_server_plugin.h"
#include "tools/nxserver/nxserver_users.h"

#include <QFileInfo>

namespace zeltor::nxserver {

// What a plug-in answering a stream request may use: the alias folders.
class TnxServerHost::Services final : public nx::TnxPluginServices
{
public:
    explicit Services(nx::TnxServerEngine& engine) : engine_(engine) {}
    QList<quint32> SessionIds() const override { return {}; }
    bool SendToSession(quint32, const nx::TnxDataMessage&) override { return false; }
    QMap<QString, QString> AliasFolders() const override { return engine_.Aliases(); }

private:
    nx::TnxServerEngine& engine_;
};

TnxServerHost::TnxServerHost(TnxServerConfig config, Log log)
    : config_(std::move(config)), log_(std::move(log)),
      services_(std::make_unique<Services>(engine_))
{
    // An empty Log would throw std::bad_function_call on the first message, so a function that
    // does nothing takes its place.
    if (!log_)
        log_ = [](const QString&) {};
}

TnxServerHost::~TnxServerHost()
{
    Stop();
}

bool TnxServerHost::Start(QString* error)
{
    auto state = std::make_shared<TnxMessagingState>(config_.StateFile);
    // A state that does not load ends Start before the engine is touched, so nothing is open on
    // failure.
    if (!state->Load(error))
        return false;
    messaging_ = std::make_shared<TnxMessagingServerPlugin>(state);
    engine_.AddPlugin(messaging_);
    engine_.SetAliases(config_.Aliases);
    if (config_.Users.isEmpty()) {
        engine_.SetLoginCheck({});
        log_(QStringLiteral("no user is configured: logins are not checked"));
    } else {
        auto users = std::make_shared<TnxUserStore>(config_.Users, config_.MaxPasswordChecks);
        // The lambda holds the store by shared_ptr, so the store lives as long as the login check
        // does.
        engine_.SetLoginCheck([users](const QString& user, const QString& password) {
            return users->CheckLogin(user, password);
        });
        log_(QStringLiteral("%1 user(s) configured: logins are checked").arg(users->Count()));
    }
    for (auto it = config_.Aliases.cbegin(); it != config_.Aliases.cend(); ++it) {
        if (QFileInfo(it.value()).isDir())
            log_(QStringLiteral("alias %1 = %2").arg(it.key(), it.value()));
        else
            log_(QStringLiteral("warning: alias %1: folder %2 does not exist")
                     .arg(it.key(), it.value()));
    }
    if (config_.Aliases.isEmpty())
        log_(QStringLiteral("warning: no alias is configured"));
    engine_.Open();
    return true;
}

bool TnxServerHost::HandlesStream(quint32 msgId) const
{
    return messaging_ && messaging_->StreamsMessage(msgId);
}

int TnxServerHost::ProcessStreamRequest(nx::TnxHandle session, quint32 msgId, QIODevice& request,
                                        std::unique_ptr<QIODevice>& reply)
{
    nx::TnxPluginContext context;
    context.sessionId = engine_.SessionId(session);
    context.services = services_.get();
    // Id 0 stands for a handle without a session; it is turned away before the plug-in sees the
    // request.
    if (context.sessionId == 0)
        return nx::DBIERR_INVALIDHANDLE;
    if (!messaging_)
        return nx::DBIERR_NOSUCHPLUGINMESSAGE;
    try {
        return messaging_->ProcessStreamRequest(context, msgId, request, reply);
    } catch (const nx::EnxDatabaseError& e) {
        // An exception that carries DBIERR_NONE would reach the caller as success, so it is turned
        // into DBIERR_PLUGINFAILURE.
        return e.ErrorCode() != nx::DBIERR_NONE ? e.ErrorCode() : int(nx::DBIERR_PLUGINFAILURE);
    } catch (...) {
        return nx::DBIERR_PLUGINFAILURE;
    }
}

void TnxServerHost::Stop()
{
    engine_.Close();
}

} // namespace zeltor::nxserver
