#include "tools/nxserver/nxserver_host.h"

#include "tools/nxserver/messaging_server_plugin.h"
#include "tools/nxserver/nxserver_users.h"

#include <QFileInfo>

namespace zeltor::nxserver {

TnxServerHost::TnxServerHost(TnxServerConfig config, Log log)
    : config_(std::move(config)), log_(std::move(log))
{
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
    if (!state->Load(error))
        return false;
    engine_.AddPlugin(std::make_shared<TnxMessagingServerPlugin>(state));
    engine_.SetAliases(config_.Aliases);
    if (config_.Users.isEmpty()) {
        engine_.SetLoginCheck({});
        log_(QStringLiteral("no user is configured: logins are not checked"));
    } else {
        auto users = std::make_shared<TnxUserStore>(config_.Users);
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

void TnxServerHost::Stop()
{
    engine_.Close();
}

} // namespace zeltor::nxserver
