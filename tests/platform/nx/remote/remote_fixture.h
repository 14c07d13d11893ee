// Shared pieces of the wire-protocol tests: a server (an embedded engine with the alias "Data"
// in a temporary folder, served in-process by a listener on a free loopback port, with its
// own endpoint registry folder and a captured log) and a client on one of the transports.
#pragma once

#include "platform/nx/nx_database.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_server_listener.h"
#include "platform/nx/remote/nx_transport.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certificates.h"

#include <QStringList>
#include <memory>
#include <mutex>

namespace zeltor::nx::test {

enum class Protocol
{
    Tcp,
    NamedPipe,
    Com
};
const char* protocolName(Protocol p);

class TestServer
{
public:
    explicit TestServer(const QString& name = QStringLiteral("Main"),
                        TnxServerListenerConfig config = {});
    ~TestServer();

    // Starts (again) on the same TCP port once it has one.
    void start();
    void stop() { listener->Stop(); }
    quint16 port() const { return port_; }
    QStringList logLines() const;
    // Waits until the listener has `count` connections left (the released ones are gone).
    bool waitForConnections(int count = 0, int timeoutMs = 10000) const;

    zeltor::test::TempDir dir;
    QString dataFolder;
    TnxServerEngine engine;
    std::unique_ptr<TnxServerListener> listener;

private:
    TnxServerListenerConfig config_;
    quint16 port_ = 0;
    mutable std::mutex m_;
    QStringList log_;
};

// A transport of the protocol aimed at the server (by its name, and its port where it has one).
std::unique_ptr<TnxBaseTransport> makeTransport(Protocol p, const QString& serverName,
                                                quint16 port);

// A remote engine with a session and the database "Data" (not yet open).
struct RemoteClient
{
    RemoteClient(Protocol p, const QString& serverName, quint16 port);
    std::unique_ptr<TnxBaseTransport> transport;
    TnxRemoteServerEngine engine;
    TnxSession session{&engine};
    TnxDatabase database{&session};
};

} // namespace zeltor::nx::test
