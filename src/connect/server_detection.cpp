#include "src/connect/server_detection.h"

#include "platform/nx/remote/nx_local_endpoints.h"
#include "platform/os/codepage.h"
#include "platform/os/endpoint_registry.h"
#include "platform/os/error.h"
#include "platform/os/ini_file.h"
#include "platform/os/this_computer.h"
#include "src/connect/connection.h"
#include "src/connect/nxProtocolType.h"
#include "src/connect/stored_login.h"
#include "src/core/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <algorithm>
#include <exception>
#include <functional>
#include <thread>

namespace zeltor {

namespace {

constexpr int kCaptionLimit = 1024;

// Upper case of the letters a to z only, as the alias comparisons of the detection use it.
QString asciiUpper(const QString& s)
{
    QString out = s;
    for (QChar& c : out) {
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - u'a' + u'A');
    }
    return out;
}

bool containsAlias(const QStringList& aliases, const QString& database)
{
    const QString wanted = asciiUpper(database);
    for (const QString& alias : aliases) {
        if (asciiUpper(alias) == wanted)
            return true;
    }
    return false;
}

// Runs work on a helper thread while this thread's event loop goes on turning (repaints and
// timers; user input waits), and rethrows what the work threw. The client components are
// safe to use from another thread as long as only one thread uses them at a time.
void whileRepainting(const std::function<void()>& work)
{
    if (!QCoreApplication::instance()) {
        work();
        return;
    }
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

// The local server: the name read from the caption of a server's window on this computer;
// nothing when none runs.
std::optional<QString> localServerName()
{
    const QList<os::EndpointInfo> windows = os::findEndpoints(nx::nxServerWindowClass());
    if (windows.isEmpty())
        return std::nullopt;
    return LocalServerNameFromCaption(windows.first().caption.left(kCaptionLimit));
}

} // namespace

QString LocalServerNameFromCaption(const QString& caption)
{
    const qsizetype open = caption.indexOf(QLatin1Char('['));
    const qsizetype slash = caption.lastIndexOf(QLatin1Char('/'));
    if (open < 0 || slash < 0)
        return {};
    const qsizetype length = slash - 1 - (open + 1);
    if (length <= 0)
        return {};
    return caption.mid(open + 1, length);
}

bool IsLocalAddressEntry(const QString& entry, const QStringList& thisComputer)
{
    const qsizetype at = entry.indexOf(QLatin1Char('@'));
    QString host = at < 0 ? entry : entry.mid(at + 1);
    // Blanks and control characters at both ends.
    qsizetype begin = 0;
    qsizetype end = host.size();
    while (begin < end && host.at(begin).unicode() <= u' ')
        ++begin;
    while (end > begin && host.at(end - 1).unicode() <= u' ')
        --end;
    host = host.mid(begin, end - begin);
    if (host == QLatin1String("127.0.0.1"))
        return true;
    for (const QString& address : thisComputer) {
        if (host.compare(address, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

std::optional<int> DetectionPortFromText(const QString& text)
{
    const std::optional<int> value = os::parseIniInteger(text);
    if (!value || *value < 0 || *value > 65535)
        return std::nullopt;
    return value;
}

ServerDetection::ServerDetection(QObject* parent) : QObject(parent)
{
    resetTransports();
}

ServerDetection::~ServerDetection()
{
    deactivateAll();
}

void ServerDetection::resetTransports()
{
    nxWinsockTransport.SetPort(nx::TnxBaseTransport::DefaultPort);
    nxNamedPipeTransport.SetPort(nx::TnxBaseTransport::DefaultPort);
    nxWinsockTransport.SetTlsOptions(TlsClientOptions(settings()));
}

void ServerDetection::detect()
{
    for (TnxProtocolType protocol : kProtocolTypes)
        discover(protocol);
}

void ServerDetection::discover(int protocol)
{
    try {
        nx::TnxBaseTransport* transport = transportFor(protocol);
        QStringList list;
        try {
            nxSession.Close();
            nxRemoteServerEngine.Close();
            nxRemoteServerEngine.SetTransport(transport);
            if (protocol == ptTCPIP)
                nxWinsockTransport.SetDiscoveryAddresses(settings().discoveryAddressList());
            whileRepainting([&] { transport->GetServerNames(list, kDetectTimeoutMs); });
            if (protocol == ptTCPIP) {
                const QStringList mine = os::localIPv4Addresses();
                const bool anyLocal =
                    std::any_of(list.cbegin(), list.cend(), [&](const QString& entry) {
                        return IsLocalAddressEntry(entry, mine);
                    });
                if (!anyLocal && localServerName())
                    list.append(QStringLiteral("127.0.0.1"));
            } else if (protocol == ptNamedPipe && list.isEmpty()) {
                if (const std::optional<QString> name = localServerName())
                    list.append(*name + QLatin1Char('@') + os::computerName());
            }
        } catch (const std::exception& e) {
            emit failed(errorMessage(e));
        }
        for (const QString& server : std::as_const(list))
            listDatabases(server, protocol);
    } catch (const std::exception& e) {
        emit transportFailed(protocol, errorMessage(e));
    }
}

void ServerDetection::listDatabases(const QString& server, int protocol)
{
    try {
        nx::TnxBaseTransport* transport = transportFor(protocol);
        nxSession.Close();
        nxRemoteServerEngine.Close();
        transport->Close();
        transport->SetServerName(server);
        const LoginCredentials& login = CurrentLogin();
        nxSession.SetUserName(os::fromCodePage(login.UserName));
        nxSession.SetPassword(os::fromCodePage(login.Password));
        QStringList aliases;
        whileRepainting([&] {
            nxRemoteServerEngine.Open();
            nxSession.Open();
            aliases = nxSession.GetAliasNames();
        });
        if (!aliases.isEmpty())
            emit serverFound(server, protocol, aliases);
    } catch (const std::exception& e) {
        emit failed(errorMessage(e));
    }
}

ConnectionTestResult ServerDetection::testConnection(const QString& server, const QString& database,
                                                     int protocol, int port,
                                                     const QString& userName,
                                                     const QString& password)
{
    QElapsedTimer elapsed;
    elapsed.start();
    ConnectionTestResult result;
    try {
        deactivateAll();
        nxNamedPipeTransport.SetPort(port);
        nxWinsockTransport.SetPort(port);
        nx::TnxBaseTransport* transport = transportFor(protocol);
        nxRemoteServerEngine.SetTransport(transport);
        transport->SetServerName(server);
        nxSession.SetUserName(userName);
        nxSession.SetPassword(password);
        whileRepainting([&] {
            nxRemoteServerEngine.Open();
            nxSession.Open();
        });
        emit loggedIn();
        QStringList aliases;
        whileRepainting([&] { aliases = nxSession.GetAliasNames(); });
        result.connected = true;
        result.elapsedMs = elapsed.elapsed();
        result.databaseFound = containsAlias(aliases, database);
    } catch (const std::exception& e) {
        result = ConnectionTestResult{};
        result.error = errorMessage(e);
    }
    return result;
}

bool ServerDetection::verifyConnection(const QString& server, const QString& database, int protocol,
                                       const QString& userName, const QString& password)
{
    try {
        deactivateAll();
        nx::TnxBaseTransport* transport = transportFor(protocol);
        nxRemoteServerEngine.SetTransport(transport);
        transport->SetServerName(server);
        // The port stays as the transports hold it: 16000, or that of the last test.
        nxSession.SetUserName(userName);
        nxSession.SetPassword(password);
        QStringList aliases;
        whileRepainting([&] {
            nxRemoteServerEngine.Open();
            nxSession.Open();
            aliases = nxSession.GetAliasNames();
        });
        return containsAlias(aliases, database);
    } catch (const std::exception& e) {
        emit failed(errorMessage(e));
        return false;
    }
}

void ServerDetection::deactivateAll()
{
    nxSession.Close();
    nxRemoteServerEngine.Close();
    nxRegisteredCOMTransport.Close();
    nxNamedPipeTransport.Close();
    nxWinsockTransport.Close();
}

nx::TnxBaseTransport* ServerDetection::transportFor(int protocol)
{
    switch (protocol) {
    case ptNamedPipe:
        return &nxNamedPipeTransport;
    case ptCOM:
        return &nxRegisteredCOMTransport;
    default:
        return &nxWinsockTransport;
    }
}

} // namespace zeltor
