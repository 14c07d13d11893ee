// The server half of the remote benchmarks: the benchmark program started again with --serve
// runs the engine and listener as nxserver does, in its own process, so that the peak memory a
// benchmark prints is the client's alone (and the server's can be read from /proc).
#pragma once

#include "bench/bench_support.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_server_listener.h"
#include "platform/nx/remote/nx_tls.h"
#include "platform/nx/remote/nx_winsock_transport.h"

#include <QDir>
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

// Copies the table of the alias "Bench" from the server at `port` (TLS as `tls` says) into a
// fresh embedded database in `targetFolder`, in one snapshot of the server, as the table copy
// controller does; the records copied.
inline qint64 copyFromBenchServer(quint16 port, const QString& targetFolder, qint64 records,
                                  quint32 batchSize, const nx::TnxTlsClientOptions& tls = {})
{
    QDir(targetFolder).removeRecursively();
    QDir().mkpath(targetFolder);
    nx::TnxWinsockTransport tcp;
    tcp.SetServerName(QStringLiteral("Bench@127.0.0.1"));
    tcp.SetPort(port);
    tcp.SetTlsOptions(tls);
    nx::TnxRemoteServerEngine remote(&tcp);
    nx::TnxServerEngine local;
    nx::TnxSession remoteSession(&remote), localSession(&local);
    nx::TnxDatabase source(&remoteSession), target(&localSession);
    source.SetAliasName(QStringLiteral("Bench"));
    source.Open();
    source.StartTransaction(true);
    target.SetAliasPath(targetFolder);
    target.SetExclusive(true);
    target.Open();
    const qint64 copied = copyDataTable(source, target, batchSize, records);
    source.Rollback();
    return copied;
}

} // namespace zeltor::bench
