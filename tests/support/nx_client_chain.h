// A client of a running nxserver, built as the program builds one: a TCP transport aimed at
// 127.0.0.1 and the server's port, a remote engine over it, a session on the engine and a
// database on the session. The transport trusts the test CA under the TLS switch and speaks
// plain TCP otherwise (testTlsClientOptions, tls_certificates.h).
//
//     zeltor::test::NxServerProcess server;
//     ASSERT_TRUE(server.start()) << server.errorText();
//     zeltor::test::NxClientChain client(server.port());
//     client.database.SetAliasName(QStringLiteral("Data"));
//     client.database.Open();
//
// Nothing connects until the session or the database is opened; a chain made before its server
// has a port is aimed with aimAt() once it has one. The members are the objects themselves, for
// the test to set up further (a user name, a time-out, another database on the session) and to
// use; they are destroyed in reverse order, the database first.
// Not thread-safe; use it from the test's thread, as the objects it holds.
#pragma once

#include "platform/nx/nx_database.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_winsock_transport.h"

namespace zeltor::test {

struct NxClientChain
{
    // Aimed at 127.0.0.1:port; with port 0, at no port until aimAt().
    explicit NxClientChain(quint16 port = 0);
    NxClientChain(const NxClientChain&) = delete;
    NxClientChain& operator=(const NxClientChain&) = delete;

    // Aims the transport at 127.0.0.1:port, with the test run's TLS options.
    void aimAt(quint16 port);

    nx::TnxWinsockTransport transport;
    nx::TnxRemoteServerEngine engine{&transport};
    nx::TnxSession session{&engine};
    nx::TnxDatabase database{&session};
};

} // namespace zeltor::test
