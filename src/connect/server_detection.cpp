/*
 * Looks for database servers over the three transports and tests single connections. A search runs
 * on its own thread with its own client components and sends each result to the owner's thread as
 * a queued call, which emits the signal there. Connection tests use the owner's components
 * instead, opened on a helper thread while a local event loop keeps the window painting. A set
 * search_ marks a running search; finishSearch or stopSearch joins its thread and clears it.
 */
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
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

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
    // Both sides are folded, so "Data" finds "DATA", while accented letters must match exactly.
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
    // Without an application object there is no event loop to turn, so the work runs right here
    // and its exceptions reach the caller directly.
    if (!QCoreApplication::instance()) {
        work();
        return;
    }
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        // An exception that left the thread function would end the program, so it is kept and
        // rethrown on the calling thread.
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued rather than called directly: if the work ends before exec starts, the quit waits
        // in the queue and still ends the loop. A direct quit at that moment would be lost.
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The worker refers to loop, failure and work on this stack, so it must have ended before the
    // function returns or throws.
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

// The local server (the first window of a server on this computer): its name as the caption
// gives it and its TCP port (0 without TCP); nothing when none runs.
std::optional<std::pair<QString, quint16>> localServer()
{
    const QList<os::EndpointInfo> windows = os::findEndpoints(nx::nxServerWindowClass());
    if (windows.isEmpty())
        return std::nullopt;
    const QString caption = windows.first().caption.left(kCaptionLimit);
    const std::optional<nx::TnxLocalServer> parsed = nx::nxParseServerWindowCaption(caption);
    return std::pair{LocalServerNameFromCaption(caption), parsed ? parsed->TcpPort : quint16(0)};
}

// The TCP port of this computer's server of that name (letter case aside); 0 when none has one.
quint16 localServerPort(const QString& name)
{
    for (const nx::TnxLocalServer& server : nx::nxLocalServers()) {
        // A server without TCP is passed over, so a later one of the same name that has a port can
        // still match.
        if (server.TcpPort != 0 && server.Name.compare(name, Qt::CaseInsensitive) == 0)
            return server.TcpPort;
    }
    return 0;
}

} // namespace

QString LocalServerNameFromCaption(const QString& caption)
{
    const qsizetype open = caption.indexOf(QLatin1Char('['));
    const qsizetype slash = caption.lastIndexOf(QLatin1Char('/'));
    if (open < 0 || slash < 0)
        return {};
    // The name lies between the first '[' and the last '/', less the one character before the
    // slash. In "X [Main /1]" the bracket is at 2 and the slash at 8, so the length is 8 - 1 - 3 =
    // 4 and the result "Main". A slash too close to the bracket, or before it, gives a length of
    // zero or less and an empty name.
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
    // Unlike PortFromText this puts no default in place of bad input: empty text and "65536" give
    // nothing, "0x1F90" gives 8080.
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
    // The search thread has to be joined before search_ goes away, because destroying a
    // std::thread that is still joinable ends the program.
    stopSearch();
    deactivateAll();
}

void ServerDetection::resetTransports()
{
    nxWinsockTransport.SetPort(nx::TnxBaseTransport::DefaultPort);
    nxNamedPipeTransport.SetPort(nx::TnxBaseTransport::DefaultPort);
    nxWinsockTransport.SetTlsOptions(TlsClientOptions(settings()));
}

// One detection on its own thread: what it was started with, its own client components, and the
// way back to the object that started it.
struct ServerDetection::Search
{
    // The values from here to password are filled in by startDetect before the thread starts and
    // not written afterwards, so they need no lock.
    quint16 tcpPort = nx::TnxBaseTransport::DefaultPort;
    quint16 pipePort = nx::TnxBaseTransport::DefaultPort;
    nx::TnxTlsClientOptions tls;
    QStringList discoveryAddresses;
    QString userName;
    QString password;

    // Set by the owner's thread and polled by the search between protocols and between servers.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    ServerDetection* owner = nullptr; // under mutex; nullptr once the owner no longer listens
    std::thread thread;

    // Declaration order matters: members are destroyed in reverse, so the session goes before the
    // engine it points to, and the engine before the transports.
    nx::TnxWinsockTransport tcp;
    nx::TnxNamedPipeTransport pipe;
    nx::TnxRegisteredCOMTransport com;
    nx::TnxRemoteServerEngine engine;
    nx::TnxSession session{&engine};

    // Runs call(owner) on the owner's thread, unless the owner has gone.
    template <typename Call>
    void post(Call call)
    {
        // The lock covers both the test and the posting, so stopSearch can't clear owner between
        // them. A call still queued when the owner is destroyed is dropped by Qt, since the owner
        // is its context object.
        const std::lock_guard lock(mutex);
        if (owner)
            QMetaObject::invokeMethod(
                owner, [o = owner, call = std::move(call)] { call(o); }, Qt::QueuedConnection);
    }
    void failed(const QString& message)
    {
        post([message](ServerDetection* o) { emit o->failed(message); });
    }

    nx::TnxBaseTransport* transportFor(int protocol)
    {
        switch (protocol) {
        case ptNamedPipe:
            return &pipe;
        case ptCOM:
            return &com;
        default:
            return &tcp;
        }
    }

    void run()
    {
        for (TnxProtocolType protocol : kProtocolTypes) {
            if (stop)
                break;
            try {
                for (const auto& [server, port] : discover(protocol)) {
                    if (stop)
                        break;
                    listDatabases(server, protocol, port);
                }
            } catch (const std::exception& e) {
                post([protocol, message = errorMessage(e)](ServerDetection* o) {
                    emit o->transportFailed(protocol, message);
                });
            }
        }
        // Closed here, on the thread that used them, before the owner is told to join.
        session.Close();
        engine.Close();
        post([](ServerDetection* o) { o->finishSearch(); });
    }

    // The servers of a transport with the port to reach each through.
    QList<std::pair<QString, quint16>> discover(int protocol)
    {
        // Declared outside the try block, so servers collected before a failure are still returned
        // and queried.
        QList<std::pair<QString, quint16>> list;
        try {
            if (protocol == ptTCPIP) {
                tcp.SetDiscoveryAddresses(discoveryAddresses);
                for (const nx::TnxDiscoveredServer& found :
                     tcp.DiscoverServers(kDetectTimeoutMs, &stop))
                    list.append({found.Name + QLatin1Char('@') + found.Address, found.Port});
                const QStringList mine = os::localIPv4Addresses();
                const bool anyLocal =
                    std::any_of(list.cbegin(), list.cend(), [&](const auto& entry) {
                        return IsLocalAddressEntry(entry.first, mine);
                    });
                // A server on this computer may not have answered discovery. If its window exists
                // and no entry is local, it is added under the loopback address, with the search's
                // own TCP port when the caption gave 0.
                if (!anyLocal) {
                    if (const auto local = localServer())
                        list.append(
                            {QStringLiteral("127.0.0.1"), local->second ? local->second : tcpPort});
                }
            } else if (protocol == ptNamedPipe) {
                QStringList names;
                pipe.GetServerNames(names, kDetectTimeoutMs);
                for (const QString& name : std::as_const(names))
                    list.append({name, pipePort});
                // The local server is added only when no names came back at all; a remote name is
                // enough to suppress it, unlike in the TCP/IP branch.
                if (list.isEmpty()) {
                    if (const auto local = localServer())
                        list.append({local->first + QLatin1Char('@') + os::computerName(),
                                     local->second ? local->second : pipePort});
                }
            } else {
                QStringList names;
                com.GetServerNames(names, kDetectTimeoutMs);
                // The registration needs no port; the one shown is that of the server's TCP.
                for (const QString& name : std::as_const(names)) {
                    const quint16 port = localServerPort(name);
                    list.append({name, port ? port : tcpPort});
                }
            }
        } catch (const std::exception& e) {
            failed(errorMessage(e));
        }
        return list;
    }

    void listDatabases(const QString& server, int protocol, quint16 port)
    {
        try {
            nx::TnxBaseTransport* transport = transportFor(protocol);
            // The same session and engine serve one server after another, so the previous
            // connection is closed, session first, before the transport is switched.
            session.Close();
            engine.Close();
            transport->Close();
            engine.SetTransport(transport);
            // COM has no port to set; for it the port is only passed on with serverFound.
            if (protocol == ptTCPIP)
                tcp.SetPort(port);
            else if (protocol == ptNamedPipe)
                pipe.SetPort(port);
            transport->SetServerName(server);
            session.SetUserName(userName);
            session.SetPassword(password);
            engine.Open();
            session.Open();
            const QStringList aliases = session.GetAliasNames();
            // A server that opens but lists no aliases is left out silently, with neither
            // serverFound nor failed.
            if (!aliases.isEmpty())
                post([server, protocol, port, aliases](ServerDetection* o) {
                    emit o->serverFound(server, protocol, port, aliases);
                });
        } catch (const std::exception& e) {
            // Caught per server, so one that refuses the login doesn't keep the next from being
            // tried.
            failed(errorMessage(e));
        }
    }
};

void ServerDetection::detect()
{
    startDetect();
    if (!search_)
        return;
    QEventLoop loop;
    // Connecting after the start misses nothing when called on the object's own thread:
    // finishSearch arrives there as a queued call, which runs only once the loop turns. If a
    // search was already running, this waits for that one.
    connect(this, &ServerDetection::detectFinished, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void ServerDetection::startDetect()
{
    if (search_)
        return;
    auto search = std::make_shared<Search>();
    // Everything the search needs is read here on the calling thread, so the search thread doesn't
    // touch the owner's transports, the settings or the current login. The ports are those the
    // transports hold now, such as the port of the last connection test.
    search->tcpPort = nxWinsockTransport.Port();
    search->pipePort = nxNamedPipeTransport.Port();
    search->tls = nxWinsockTransport.TlsOptions();
    search->discoveryAddresses = settings().discoveryAddressList();
    const LoginCredentials& login = CurrentLogin();
    search->userName = os::fromCodePage(login.UserName);
    search->password = os::fromCodePage(login.Password);
    search->tcp.SetPort(search->tcpPort);
    search->tcp.SetTlsOptions(search->tls);
    search->pipe.SetPort(search->pipePort);
    search->owner = this;
    // search_ and owner are set before the thread starts, so its first post already finds its
    // receiver.
    search_ = search;
    search->thread = std::thread([search] { search->run(); });
}

void ServerDetection::stopSearch()
{
    if (!search_)
        return;
    {
        // Clearing owner first means nothing more is posted from here on. The lock is released
        // before the join, because the search takes the same mutex in its remaining posts and
        // would otherwise block forever.
        const std::lock_guard lock(search_->mutex);
        search_->owner = nullptr;
    }
    search_->stop = true;
    // Waits until the search notices the flag, which can take as long as the server call in
    // progress. detectFinished is not emitted on this path.
    search_->thread.join();
    search_.reset();
}

void ServerDetection::finishSearch()
{
    // There is no search left when stopSearch ran after this call had been queued; the signal is
    // then not sent.
    if (!search_)
        return;
    search_->thread.join(); // its last act was to ask for this
    // Cleared before the signal, so a slot on detectFinished can start a new search at once.
    search_.reset();
    emit detectFinished();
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
        // Any earlier connection is closed before ports, transport and login change. The
        // connection made here stays open on success, until the next deactivateAll.
        deactivateAll();
        // Both ports are set whatever the protocol, and they stay set: later searches and
        // verifyConnection use them.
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
        // Emitted between two helper runs so that it comes from this thread, after the login and
        // before the aliases are read.
        emit loggedIn();
        QStringList aliases;
        whileRepainting([&] { aliases = nxSession.GetAliasNames(); });
        // A login that works counts as connected even if the database isn't among the aliases;
        // databaseFound tells that separately.
        result.connected = true;
        result.elapsedMs = elapsed.elapsed();
        result.databaseFound = containsAlias(aliases, database);
    } catch (const std::exception& e) {
        // Starts from a fresh result, so a failure carries only its error text.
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
        // False without a signal means the server answered but has no such alias; a failed
        // connection also emits failed.
        return containsAlias(aliases, database);
    } catch (const std::exception& e) {
        emit failed(errorMessage(e));
        return false;
    }
}

void ServerDetection::deactivateAll()
{
    // Goes from the session down to the transports, so nothing is closed while a layer above still
    // uses it. All three transports are closed because the one last used isn't recorded here.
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
    // Any value other than 1 or 2 uses TCP/IP, so a stored protocol of 7 connects through Winsock.
    default:
        return &nxWinsockTransport;
    }
}

} // namespace zeltor
