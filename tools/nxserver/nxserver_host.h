// The database server without its endpoints: the embedded engine set up from the configuration
// (aliases, the login check over the configured users) with the messaging plug-in and its
// persistent state. The executable puts the wire listener in front of it; tests use it in
// process.
//
// Start logs what the server serves: its aliases (a warning for a folder that does not exist)
// and whether logins are checked ("logins are not checked" when no user is configured). Nothing
// logged ever holds a password or a hash.
//
// The host also answers the messaging plug-in's file requests as streams for the wire listener
// (TnxStreamRequestHandler): the plug-in then sees the session's id and the alias folders; other
// services (SessionIds, SendToSession) are empty there, and the user name is not given.
//
// Start and Stop on one thread; the engine is thread-safe; stream requests on any thread.
#pragma once

#include "platform/nx/nx_server_engine.h"
#include "tools/nxserver/nxserver_config.h"

#include <functional>
#include <memory>

namespace zeltor::nxserver {

class TnxMessagingServerPlugin;

class TnxServerHost : public nx::TnxStreamRequestHandler
{
public:
    using Log = std::function<void(const QString&)>;

    TnxServerHost(TnxServerConfig config, Log log);
    ~TnxServerHost() override;
    TnxServerHost(const TnxServerHost&) = delete;
    TnxServerHost& operator=(const TnxServerHost&) = delete;

    // Loads the plug-in's state and opens the engine; false with *error set when the state file
    // cannot be read (the server must not run then).
    bool Start(QString* error);
    // Closes every session and the engine; idempotent.
    void Stop();

    const TnxServerConfig& Config() const { return config_; }
    nx::TnxServerEngine& Engine() { return engine_; }

    bool HandlesStream(quint32 msgId) const override;
    int ProcessStreamRequest(nx::TnxHandle session, quint32 msgId, QIODevice& request,
                             std::unique_ptr<QIODevice>& reply) override;

private:
    class Services;

    TnxServerConfig config_;
    Log log_;
    nx::TnxServerEngine engine_;
    std::shared_ptr<TnxMessagingServerPlugin> messaging_;
    std::unique_ptr<Services> services_;
};

} // namespace zeltor::nxserver
