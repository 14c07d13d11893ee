// The client components that reach a database server, and the connection procedure that puts a
// job's connection profile on them.
//
// TClientComponentSet is what every window that connects owns: the three client transports, the
// remote engine (switched to the transport the protocol selects), its session and the server
// database. TLocalComponentSet is the embedded engine with its session and the local backup
// database that the runs fill or read.
//
// ConnectToServer closes everything first (local components, then server components, then the
// transport), selects the transport, sets server name and port, decodes the job's stored login
// into the current login, logs in (falling back once to an empty login), lets the caller prepare
// what it needs (the backup run's temporary folder), checks that the alias exists on the server
// with exactly that letter case, and opens the server database. Any failure reaches the caller
// as an exception with its message. The attempt as a whole takes at most the ConnectTimeout
// setting: each step waits for the server at most what is left of it, and a server that stays
// silent ends it with ConnectTimeoutMessage (and the transport's text). TnxRemoteServerEngine::
// Interrupt from another thread ends it at once.
//
// Main thread only.
#pragma once

#include "platform/nx/nx_database.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/remote/nx_named_pipe_transport.h"
#include "platform/nx/remote/nx_registered_com_transport.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "src/core/settings.h"

#include <QString>
#include <functional>

namespace zeltor {

struct TClientComponentSet
{
    TClientComponentSet();

    nx::TnxWinsockTransport nxWinsockTransport;
    nx::TnxNamedPipeTransport nxNamedPipeTransport;
    nx::TnxRegisteredCOMTransport nxRegisteredCOMTransport;
    nx::TnxRemoteServerEngine nxEngine;
    nx::TnxSession nxSession{&nxEngine};
    nx::TnxDatabase nxDbMain{&nxSession};

    // The transport the protocol ordinal selects; nullptr outside 0..2.
    nx::TnxBaseTransport* TransportFor(int protocol);
};

struct TLocalComponentSet
{
    nx::TnxServerEngine nxEngineB;
    nx::TnxSession nxSessionB{&nxEngineB};
    nx::TnxDatabase nxDBBackup{&nxSessionB};
};

// A job's connection profile.
struct TConnectionProfile
{
    QString Server;
    int Protocol = 0;
    QString Database;
    int Port = 16000;
    QString Login; // stored login value; empty: keep the current login
};

// The TCP transport's TLS options from the program settings (TlsRequire, TlsCaFile,
// TlsPinnedSha256). A pin that is not a SHA-256 fingerprint makes every TLS connect fail with
// a message saying so (never plain, never without the pin).
nx::TnxTlsClientOptions TlsClientOptions(const ProgramSettings& settings);

// The message of a failed alias check.
QString DatabaseNotFoundMessage(const QString& database);

// The message of a connection attempt that took longer than ConnectTimeout seconds.
QString ConnectTimeoutMessage(const QString& server, int seconds);

// The connection procedure. `local` may be null (nothing local to close). `afterLogin` runs
// after the session is active and before the alias check (the backup run prepares its
// temporary folder there); an exception from it ends the procedure.
void ConnectToServer(TClientComponentSet& server, TLocalComponentSet* local,
                     const TConnectionProfile& profile,
                     const std::function<void()>& afterLogin = {});

// Opens the local database in folder on the embedded engine (its session first).
void OpenLocalDatabase(TLocalComponentSet& local, const QString& folder);

// Closes everything a run used, ignoring failures, in this order: the server database, session,
// remote engine and the transport it uses, then the local database, session and embedded engine
// (which releases the table files).
void CloseComponents(TClientComponentSet& server, TLocalComponentSet& local);

} // namespace zeltor
