#include "src/connect/connection.h"

#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "src/connect/nxProtocolType.h"
#include "src/connect/stored_login.h"

#include <QDeadlineTimer>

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

    // The whole attempt has one time-out (ConnectTimeout): each step waits for the server at
    // most what is left of it. Afterwards calls wait as long as they did before.
    const int callTimeout = server.nxEngine.Timeout();
    const struct TimeoutBack
    {
        nx::TnxRemoteServerEngine& engine;
        int ms;
        ~TimeoutBack() { engine.SetTimeout(ms); }
    } timeoutBack{server.nxEngine, callTimeout};
    QDeadlineTimer deadline(qint64(qMax(1, settings().ConnectTimeout)) * 1000);
    const auto nextStep = [&] {
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            throw Error(ConnectTimeoutMessage(profile.Server, settings().ConnectTimeout));
        server.nxEngine.SetTimeout(
            int(qMax<qint64>(left, nx::TnxRemoteServerEngine::MinTimeoutMs)));
    };
    const auto timedOut = [&](const std::exception& e) -> bool {
        return deadline.hasExpired() && !dynamic_cast<const EAbort*>(&e);
    };

    // 6. Log in; any failure is tried once more with an empty login.
    server.nxSession.SetUserName(os::fromCodePage(login.UserName));
    server.nxSession.SetPassword(os::fromCodePage(login.Password));
    try {
        try {
            nextStep();
            server.nxSession.Open();
        } catch (const std::exception& e) {
            if (timedOut(e))
                throw;
            server.nxSession.Close();
            server.nxSession.SetUserName(QString());
            server.nxSession.SetPassword(QString());
            nextStep();
            server.nxSession.Open();
        }

        // 7. The caller's preparations.
        if (afterLogin)
            afterLogin();

        // 8. The alias must exist with exactly this spelling.
        nextStep();
        if (!server.nxSession.GetAliasNames().contains(profile.Database, Qt::CaseSensitive))
            throw Error(DatabaseNotFoundMessage(profile.Database));

        // 9. The server database.
        nextStep();
        server.nxDbMain.SetAliasName(profile.Database);
        server.nxDbMain.Open();
    } catch (const std::exception& e) {
        // A server that stayed silent: the message says so, with the transport's own text.
        const QString timeout = ConnectTimeoutMessage(profile.Server, settings().ConnectTimeout);
        if (timedOut(e) && !errorMessage(e).startsWith(timeout))
            throw Error(timeout + QStringLiteral(" (") + errorMessage(e) + QLatin1Char(')'));
        throw;
    }
}

QString ConnectTimeoutMessage(const QString& server, int seconds)
{
    return QStringLiteral("Server %1 neodpověděl do %2 s.").arg(server).arg(seconds);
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
