/*
 * Publishes an endpoint as a listening local socket with a JSON description beside it, and lets
 * other processes find and message it. The constructor picks a folder, listens, then writes the
 * description. findEndpoints reads the descriptions back, drops those whose process is gone and
 * returns the rest. postEndpointMessage connects to the socket path found there and sends one
 * frame, which readClient unpacks into messageReceived. The description appears after the socket
 * listens and goes before it closes, so lookups are not sent to a socket that is not ready yet.
 */
#include "platform/os/endpoint_registry.h"

#include "platform/os/atomic_file.h"
#include "platform/os/errno_text.h"
#include "platform/os/process_identity.h"
#include "platform/os/test_override.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>
#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltor::os {

namespace {

// Sender and receiver share these limits: postEndpointMessage refuses what readClient would drop
// the connection for. The name is measured in UTF-8 bytes, so 600 two-byte letters count as 1200
// and are refused.
constexpr int kMaxMessageName = 1024;
constexpr int kMaxPayload = 1 << 20;
constexpr int kConnectTimeoutMs = 2000;

TestOverride& folderOverride()
{
    static TestOverride o;
    return o;
}

// The system-wide folder as this process may register in it: created 0755 when missing (only
// root can, in /run), owned by this process's user, writable by nobody else.
bool ownSystemFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0755) != 0 && errno != EEXIST)
        return false;
    struct stat st = {};
    // lstat examines the path itself, so a symbolic link fails S_ISDIR even when it points to a
    // folder.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Applies to a folder that was already there as well as to a new one. Mode 0755 & 022 gives 0
    // and passes; 0775 & 022 gives 020 and fails.
    return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// The system-wide folder as a lookup may read it: a real folder that no group or other user may
// write to. Its owner is the only one (besides root) whose entries count.
bool trustedSystemFolder(const QString& path, uid_t* owner)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_mode & 022) != 0)
        return false;
    *owner = st.st_uid;
    // `owner` is written on success alone; findEndpoints hands it to collectEndpoints as the uid
    // to compare entries with.
    return true;
}

// An entry file of the system-wide folder that its owner (or root) wrote, not a link.
bool trustedEntry(const QString& path, uid_t folderOwner)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_uid == folderOwner || st.st_uid == 0);
}

// Tells apart the endpoints of one process; the process id in the file name tells apart the
// processes. Atomic, since endpoints may be created on several threads.
std::atomic<int> endpointCounter{0};

// Appends a 32-bit big-endian length and then the bytes. An empty chunk still writes its four
// length bytes, which readClient needs to find the end of a frame without payload.
void appendChunk(QByteArray& out, const QByteArray& chunk)
{
    char size[4];
    qToBigEndian<quint32>(quint32(chunk.size()), size);
    out.append(size, 4);
    out.append(chunk);
}

} // namespace

bool ensurePrivateFolder(const QString& path, QString* error)
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = path + QStringLiteral(": ") + why;
        return false;
    };
    const QByteArray native = QFile::encodeName(path);
    // Creating first and accepting EEXIST leaves no gap between a check and the creation. mkdir
    // does not alter an existing folder, so that one has to pass the checks below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(errnoText(errno));
    struct stat st = {};
    if (::lstat(native.constData(), &st) != 0)
        return fail(errnoText(errno));
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("not a folder"));
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("owned by another user (uid %1)").arg(st.st_uid));
    // A folder of mode 0750 leaves 0050 here and is refused, reported in octal as "mode 0750". The
    // mode is not repaired.
    if ((st.st_mode & 0077) != 0)
        return fail(QStringLiteral("others have access to it (mode %1)")
                        .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
    return true;
}

// Each level goes through ensurePrivateFolder, the base first because mkdir creates one level at a
// time. Without a usable XDG_RUNTIME_DIR, user 1000 gets zeltor-1000/zeltor-endpoints under the
// temporary folder. An override or base that is refused gives an empty result, not a try at the
// next choice.
QString endpointRegistryFolder()
{
    if (const QString folder = folderOverride().value(); !folder.isEmpty())
        return ensurePrivateFolder(folder) ? folder : QString();
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QFileInfo(base).isDir())
        base = QDir::tempPath() + QStringLiteral("/zeltor-%1").arg(::geteuid());
    if (!ensurePrivateFolder(base))
        return {};
    const QString folder = base + QStringLiteral("/zeltor-endpoints");
    return ensurePrivateFolder(folder) ? folder : QString();
}

void setEndpointRegistryFolderForTesting(const QString& folder)
{
    folderOverride().set(folder);
}

QString systemEndpointRegistryFolder()
{
    const QString configured = qEnvironmentVariable("ZELTOR_SYSTEM_ENDPOINT_FOLDER");
    return configured.isEmpty() ? QStringLiteral("/run/zeltor-endpoints") : configured;
}

namespace {

// The live entries of one folder; entries of ended processes are removed (where this user may).
void collectEndpoints(const QString& folder, const QString& className, bool systemWide,
                      uid_t folderOwner, QList<EndpointInfo>& found)
{
    const QStringList entries =
        QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
    for (const QString& name : entries) {
        const QString path = folder + QLatin1Char('/') + name;
        // The user's own folder skips this check, as ensurePrivateFolder has already shut other
        // users out of it.
        if (systemWide && !trustedEntry(path, folderOwner))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
            continue;
        // Unparsable content yields an empty object, hence pid 0, and is then handled as the entry
        // of an ended process.
        const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        EndpointInfo info;
        info.className = o.value(QStringLiteral("class")).toString();
        info.caption = o.value(QStringLiteral("caption")).toString();
        info.pid = qint64(o.value(QStringLiteral("pid")).toDouble());
        info.socketPath = o.value(QStringLiteral("socket")).toString();
        const QByteArray start = o.value(QStringLiteral("start")).toString().toLatin1();
        // The process id alone is not enough, because the system reuses ids; the recorded start
        // time must match too. The socket must lie directly in the scanned folder, so a
        // description cannot direct callers elsewhere.
        const bool alive = info.pid > 0 && !start.isEmpty() &&
                           processStartTime(info.pid) == start &&
                           QFileInfo(info.socketPath).absolutePath() == folder &&
                           QFileInfo::exists(info.socketPath);
        if (!alive) {
            // Left behind by a process that ended without unregistering.
            if (info.pid <= 0 || processStartTime(info.pid) != start) {
                // Reached when the process is gone. If it still runs and merely its socket is
                // missing, the entry is skipped but kept. The socket path comes from the file's
                // content, so it is deleted only inside this folder.
                QFile::remove(path);
                if (QFileInfo(info.socketPath).absolutePath() == folder)
                    QFile::remove(info.socketPath);
            }
            continue;
        }
        // Filtering by class comes last, so a lookup for one class also clears out dead entries of
        // the others.
        if (className.isEmpty() || info.className == className)
            found.append(info);
    }
}

} // namespace

QList<EndpointInfo> findEndpoints(const QString& className)
{
    QList<EndpointInfo> found;
    const QString folder = endpointRegistryFolder();
    if (!folder.isEmpty())
        collectEndpoints(folder, className, false, ::geteuid(), found);
    const QString system = systemEndpointRegistryFolder();
    uid_t owner = 0;
    // When both settings name the same folder it is read once, otherwise its endpoints would be
    // listed twice.
    if (system != folder && trustedSystemFolder(system, &owner))
        collectEndpoints(system, className, true, owner, found);
    return found;
}

// Blocks the calling thread and needs no event loop. The timeout applies to the connection and to
// each wait for written bytes separately, so a large payload may take longer than two seconds in
// total.
bool postEndpointMessage(const EndpointInfo& endpoint, const QString& message,
                         const QByteArray& payload)
{
    const QByteArray name = message.toUtf8();
    if (name.isEmpty() || name.size() > kMaxMessageName || payload.size() > kMaxPayload)
        return false;
    QLocalSocket socket;
    socket.connectToServer(endpoint.socketPath);
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    QByteArray frame;
    appendChunk(frame, name);
    appendChunk(frame, payload);
    socket.write(frame);
    // Waits until the socket's own buffer is empty, since write() merely queues the frame and
    // `socket` is destroyed on return.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(kConnectTimeoutMs))
            return false;
    }
    socket.disconnectFromServer();
    return true;
}

// Failure does not throw: the object exists with registered_ false and the reason in error_, and
// receives nothing.
RegisteredEndpoint::RegisteredEndpoint(const QString& className, const QString& caption,
                                       QObject* parent, EndpointScope scope)
    : QObject(parent)
{
    const QString system = systemEndpointRegistryFolder();
    const QString folder = scope == EndpointScope::System && ownSystemFolder(system)
                               ? system
                               : endpointRegistryFolder();
    if (folder.isEmpty()) {
        error_ = QStringLiteral("no private folder for the endpoint registry");
        return;
    }
    const qint64 pid = ::getpid();
    // The first endpoint of process 4711 gets 4711-1.sock and 4711-1.json.
    const QString stem =
        folder + QStringLiteral("/%1-%2").arg(pid).arg(endpointCounter.fetch_add(1) + 1);
    info_ = {className, caption, pid, stem + QStringLiteral(".sock")};
    descriptionPath_ = stem + QStringLiteral(".json");

    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A former process with the same id may have left a socket file of this name.
    QLocalServer::removeServer(info_.socketPath);
    if (!server_->listen(info_.socketPath)) {
        error_ = server_->errorString();
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // One newConnection signal can stand for several waiting clients, so the queue is emptied
        // each time.
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::readyRead, this, [this, client] { readClient(client); });
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        }
    });

    QJsonObject o;
    o.insert(QStringLiteral("class"), className);
    o.insert(QStringLiteral("caption"), caption);
    o.insert(QStringLiteral("pid"), double(pid));
    o.insert(QStringLiteral("socket"), info_.socketPath);
    // Lookups compare this with the start time of whatever process holds the id by then.
    o.insert(QStringLiteral("start"), QString::fromLatin1(processStartTime(pid)));
    // A system-wide description is for every user to read; it holds no secret.
    const int mode = folder == system ? 0644 : 0600;
    if (!writeFileAtomically(descriptionPath_, QJsonDocument(o).toJson(), &error_, mode)) {
        // Closing removes the socket file, which no lookup could find without its description.
        server_->close();
        return;
    }
    registered_ = true;
}

RegisteredEndpoint::~RegisteredEndpoint()
{
    // Unlisting comes before closing, so new lookups stop finding the endpoint while it still
    // listens. After an early failure the path is empty and server_ is null.
    if (!descriptionPath_.isEmpty())
        QFile::remove(descriptionPath_);
    if (server_)
        server_->close(); // removes the socket file
}

// Each connection carries frames of: name length, name (UTF-8), payload length, payload (lengths
// as 32-bit big-endian). Anything else closes the connection.
void RegisteredEndpoint::readClient(QLocalSocket* client)
{
    // Data may arrive in pieces or with several frames at once; the unfinished rest waits in a
    // property of this client until the next readyRead.
    QByteArray buffer = client->property("buffer").toByteArray() + client->readAll();
    while (buffer.size() >= 4) {
        const quint32 nameSize = qFromBigEndian<quint32>(buffer.constData());
        if (nameSize == 0 || nameSize > quint32(kMaxMessageName)) {
            client->abort();
            return;
        }
        // The payload length sits behind the name, so name and both lengths must be there first.
        // For the name "Show" and 3 payload bytes that takes 12 bytes; the length is read at
        // offset 8, the payload starts at 12 and the frame ends at 15.
        if (buffer.size() < qsizetype(8 + nameSize))
            break;
        const quint32 payloadSize = qFromBigEndian<quint32>(buffer.constData() + 4 + nameSize);
        if (payloadSize > quint32(kMaxPayload)) {
            client->abort();
            return;
        }
        // Both sizes are within their limits here, so the 32-bit sum stays near one million and
        // cannot wrap.
        const qsizetype total = qsizetype(8 + nameSize + payloadSize);
        if (buffer.size() < total)
            break;
        const QString message = QString::fromUtf8(buffer.mid(4, nameSize));
        const QByteArray payload = buffer.mid(8 + nameSize, payloadSize);
        buffer.remove(0, total);
        Q_EMIT messageReceived(message, payload);
    }
    client->setProperty("buffer", buffer);
}

} // namespace zeltor::os
