/*
 * Builds both ends of a wire-protocol test inside one process. A TestServer prepares its folders,
 * alias and configuration, starts the listener and reads back the port it got; that port and the
 * server's name are what a RemoteClient needs, so the server must exist first. The client then
 * stacks engine, session and database on one transport. The listener's log callback and the test
 * share the log under a mutex.
 */
#include "tests/platform/nx/remote/remote_fixture.h"

#include "platform/nx/remote/nx_named_pipe_transport.h"
#include "platform/nx/remote/nx_registered_com_transport.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "platform/os/endpoint_registry.h"
#include "tests/support/tls_certificates.h"

#include <gtest/gtest.h>
#include <thread>

namespace zeltor::nx::test {

const char* protocolName(Protocol p)
{
    switch (p) {
    case Protocol::Tcp:
        return "Tcp";
    case Protocol::NamedPipe:
        return "NamedPipe";
    case Protocol::Com:
        return "Com";
    }
    return "?";
}

TestServer::TestServer(const QString& name, TnxServerListenerConfig config)
    : dataFolder(dir.makeDir(QStringLiteral("data"))), config_(std::move(config))
{
    os::setEndpointRegistryFolderForTesting(dir.filePath(QStringLiteral("registry")));
    engine.SetAliases({{QStringLiteral("Data"), dataFolder}});
    config_.ServerName = name;
    config_.TcpPort = 0;
    zeltor::test::useTestTls(config_);
    config_.Log = [this](const QString& line) {
        std::lock_guard l(m_);
        log_.append(line);
    };
    start();
}

TestServer::~TestServer()
{
    // The listener goes first because its callback uses log_ and m_. These are declared after it,
    // so the implicit member destruction would end them while the listener still existed.
    listener.reset();
    os::setEndpointRegistryFolderForTesting({});
}

void TestServer::start()
{
    // Zero on the first call lets the system pick a free port. The real one is stored below, so
    // after stop() a second start() asks for that same port and clients keep their address.
    config_.TcpPort = port_;
    listener = std::make_unique<TnxServerListener>(engine, config_);
    QString error;
    if (!listener->Start(&error))
        ADD_FAILURE() << "the listener did not start: " << error.toStdString();
    port_ = listener->TcpPort();
}

QStringList TestServer::logLines() const
{
    std::lock_guard l(m_);
    return log_;
}

bool TestServer::waitForConnections(int count, int timeoutMs) const
{
    // Counts sleeps rather than real time: the default 10000 gives up to 1000 checks, 10 ms apart.
    // A timeout of 0 returns false without looking.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (listener->ConnectionCount() == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::unique_ptr<TnxBaseTransport> makeTransport(Protocol p, const QString& serverName, quint16 port)
{
    switch (p) {
    case Protocol::Tcp: {
        auto t = std::make_unique<TnxWinsockTransport>();
        t->SetServerName(serverName + QStringLiteral("@127.0.0.1"));
        t->SetPort(port);
        t->SetTlsOptions(zeltor::test::testTlsClientOptions());
        return t;
    }
    case Protocol::NamedPipe: {
        auto t = std::make_unique<TnxNamedPipeTransport>();
        t->SetServerName(serverName + QStringLiteral("@localhost"));
        t->SetPort(port);
        return t;
    }
    case Protocol::Com: {
        auto t = std::make_unique<TnxRegisteredCOMTransport>();
        t->SetServerName(serverName);
        return t;
    }
    }
    return nullptr;
}

// The engine gets a bare pointer; the transport stays owned here and is declared before the
// engine, so it is built earlier and destroyed later.
RemoteClient::RemoteClient(Protocol p, const QString& serverName, quint16 port)
    : transport(makeTransport(p, serverName, port)), engine(transport.get())
{
    database.SetAliasName(QStringLiteral("Data"));
}

} // namespace zeltor::nx::test
