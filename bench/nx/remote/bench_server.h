// The server half of the remote benchmarks: the benchmark program started again with --serve
// runs the engine and listener as nxserver does, in its own process, so that the peak memory a
// benchmark prints is the client's alone (and the server's can be read from /proc).
#pragma once

#include "platform/nx/nx_server_engine.h"
#include "platform/nx/remote/nx_server_listener.h"

#include <QString>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

namespace zeltor::bench {

// Serves `folder` as alias "Bench" on a free loopback TCP port (no local transports, no
// discovery; `configure` may change the rest), prints the port on a line of its own and runs
// until its standard input closes. The process's exit code.
inline int serveBenchAlias(const QString& folder,
                           const std::function<void(nx::TnxServerListenerConfig&)>& configure)
{
    nx::TnxServerEngine engine;
    engine.SetAliases({{QStringLiteral("Bench"), folder}});
    nx::TnxServerListenerConfig config;
    config.ServerName = QStringLiteral("Bench");
    config.TcpPort = 0;
    config.NamedPipe = config.RegisteredCOM = config.Discovery = false;
    config.Log = [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); };
    if (configure)
        configure(config);
    nx::TnxServerListener listener(engine, config);
    QString error;
    if (!listener.Start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("%u\n", listener.TcpPort());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

} // namespace zeltor::bench
