// The database server without its endpoints: the embedded engine set up from the configuration
// (aliases, the login check over the configured users) with the messaging plug-in and its
// persistent state. The executable puts the wire listener in front of it; tests use it in
// process.
//
// Start logs what the server serves: its aliases (a warning for a folder that does not exist)
// and whether logins are checked ("logins are not checked" when no user is configured). Nothing
// logged ever holds a password or a hash.
//
// Start and Stop on one thread; the engine is thread-safe.
#pragma once

#include "platform/nx/nx_server_engine.h"
#include "tools/nxserver/nxserver_config.h"

#include <functional>
#include <memory>

namespace zeltor::nxserver {

class TnxServerHost
{
public:
    using Log = std::function<void(const QString&)>;

    TnxServerHost(TnxServerConfig config, Log log);
    ~TnxServerHost();
    TnxServerHost(const TnxServerHost&) = delete;
    TnxServerHost& operator=(const TnxServerHost&) = delete;

    // Loads the plug-in's state and opens the engine; false with *error set when the state file
    // cannot be read (the server must not run then).
    bool Start(QString* error);
    // Closes every session and the engine; idempotent.
    void Stop();

    const TnxServerConfig& Config() const { return config_; }
    nx::TnxServerEngine& Engine() { return engine_; }

private:
    TnxServerConfig config_;
    Log log_;
    nx::TnxServerEngine engine_;
};

} // namespace zeltor::nxserver
