#include "src/connect/connection.h"

#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "src/connect/nxProtocolType.h"
#include "src/connect/stored_login.h"

namespace zeltor {

TClientComponentSet::TClientComponentSet()
{
    // Until a profile selects another one, the engine uses the named-pipe transport.
    nxEngine.SetTransport(&nxNamedPipeTransport);
}

nx::TnxBaseTransport* TClientComponentSet::TransportFor(int protocol)
{
    const auto type = ProtocolFromOrdinal(protocol);
    if (!type)
        return nullptr;
    switch (*type) {
    case ptTCPIP:
        return &nxWinsockTransport;
    case ptNamedPipe:
        return &nxNamedPipeTransport;
    case ptCOM:
        return &nxRegisteredCOMTransport;
    }
    return nullptr;
}

nx::TnxTlsClientOptions TlsClientOptions(const ProgramSettings& settings)
{
    nx::TnxTlsClientOptions options;
    options.Require = settings.TlsRequire;
    options.CaFile = settings.TlsCaFile;
    if (!settings.TlsPinnedSha256.isEmpty() &&
        !nx::nxParseSha256Fingerprint(settings.TlsPinnedSha256, options.PinnedSha256))
        options.PinnedSha256 = QByteArrayLiteral("?"); // refused by the TLS context
    return options;
}

QString DatabaseNotFoundMessage(const QString& database)
{
    return QStringLiteral("Databáze \" ") + database + QStringLiteral(" \" nebyla nalezena !");
}

void ConnectToServer(TClientComponentSet& server, TLocalComponentSet* local,
                     const TConnectionProfile& profile, const std::function<void()>& afterLogin)
{
    // 1. Everything closed, local components first, so they can be reconfigured.
    if (local) {
        local->nxDBBackup.Close();
        local->nxSessionB.Close();
        local->nxEngineB.Close();
    }
    server.nxDbMain.Close();
    server.nxSession.Close();
    server.nxEngine.Close();
    if (nx::TnxBaseTransport* current = server.nxEngine.Transport())
        current->Close();

    // 2-4. Transport (kept for an unknown protocol), server name and both ports.
    if (nx::TnxBaseTransport* selected = server.TransportFor(profile.Protocol))
        server.nxEngine.SetTransport(selected);
    if (nx::TnxBaseTransport* transport = server.nxEngine.Transport())
        transport->SetServerName(profile.Server);
    server.nxWinsockTransport.SetPort(TransportPort(profile.Port));
    server.nxWinsockTransport.SetTlsOptions(TlsClientOptions(settings()));
    server.nxNamedPipeTransport.SetPort(TransportPort(profile.Port));

    // 5. The job's stored login replaces the current login (when it holds one).
    LoginCredentials& login = CurrentLogin();
    DecodeLogin(profile.Login, login.UserName, login.Password);

    // 6. Log in; any failure is tried once more with an empty login.
    server.nxSession.SetUserName(os::fromCodePage(login.UserName));
    server.nxSession.SetPassword(os::fromCodePage(login.Password));
    try {
        server.nxSession.Open();
    } catch (const std::exception&) {
        server.nxSession.Close();
        server.nxSession.SetUserName(QString());
        server.nxSession.SetPassword(QString());
        server.nxSession.Open();
    }

    // 7. The caller's preparations.
    if (afterLogin)
        afterLogin();

    // 8. The alias must exist with exactly this spelling.
    if (!server.nxSession.GetAliasNames().contains(profile.Database, Qt::CaseSensitive))
        throw Error(DatabaseNotFoundMessage(profile.Database));

    // 9. The server database.
    server.nxDbMain.SetAliasName(profile.Database);
    server.nxDbMain.Open();
}

void OpenLocalDatabase(TLocalComponentSet& local, const QString& folder)
{
    local.nxDBBackup.SetAliasPath(folder);
    local.nxSessionB.Open();
    local.nxDBBackup.Open();
}

namespace {

template <typename Closable>
void closeQuietly(Closable& component)
{
    try {
        component.Close();
    } catch (const std::exception&) {
    }
}

} // namespace

void CloseComponents(TClientComponentSet& server, TLocalComponentSet& local)
{
    closeQuietly(server.nxDbMain);
    closeQuietly(server.nxSession);
    closeQuietly(server.nxEngine);
    if (nx::TnxBaseTransport* transport = server.nxEngine.Transport())
        closeQuietly(*transport);
    closeQuietly(local.nxDBBackup);
    closeQuietly(local.nxSessionB);
    closeQuietly(local.nxEngineB);
}

} // namespace zeltor
