/*
 * Carries run and restore requests between processes over a local socket. The asking side checks
 * the request, sends it as one line and blocks until the connection closes; RunRequestServer
 * answers with a status line, OK or FAILED, followed by the reply's text lines. A request starting
 * with a zero byte must be a restore request, anything else is taken as a job name. Both sides get
 * the socket path from RunRequestSocketPath and drop a peer that localPeerIsThisUser rejects.
 * Handlers run inside read() and may spin the event loop, so a client can vanish while its request
 * is served.
 */
#include "src/app/run_request.h"

#include "platform/os/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <optional>

namespace zeltor {

namespace {

constexpr char kOk[] = "OK";
constexpr char kFailed[] = "FAILED";

// The job name of a complete request line; null when it is not one (too long, not UTF-8,
// empty, or holding a control character).
QString jobNameOf(const QByteArray& line)
{
    // The limit counts UTF-8 bytes, not characters: a letter such as "ž" uses two.
    if (line.isEmpty() || line.size() > kMaxJobNameBytes)
        return {};
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString name = decoder.decode(line);
    if (decoder.hasError())
        return {};
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control)
            return {};
    return name;
}

// A restore request's fields after its "\0restore\0" mark; nullopt when they are not five valid
// texts (the job's name as jobNameOf says, an absolute archive path).
std::optional<RestoreRequest> restoreOf(const QByteArray& line)
{
    // The literal macro keeps the embedded zero bytes; built from a plain char pointer, the mark
    // would end at its first byte and be empty, and every line would match it.
    static const QByteArray mark = QByteArrayLiteral("\0restore\0");
    if (!line.startsWith(mark))
        return std::nullopt;
    // For example, "\0restore\0Job\0/a/b\0\0" leaves "Job", "/a/b" and two empty fields: all
    // tables, and no database named.
    const QList<QByteArray> fields = line.mid(mark.size()).split('\0');
    if (fields.size() != 4)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    RestoreRequest r;
    r.job = jobNameOf(fields[0]);
    r.archive = decoder.decode(fields[1]);
    const QString tables = decoder.decode(fields[2]);
    r.database = decoder.decode(fields[3]);
    if (decoder.hasError() || r.job.isNull() || !QDir::isAbsolutePath(r.archive))
        return std::nullopt;
    // Splitting an empty text would give a list with one empty name instead of an empty list.
    if (!tables.isEmpty())
        r.tables = tables.split(u',');
    return r;
}

} // namespace

QString RunRequestSocketPath(QString* error)
{
    const QString folder = os::prepareInstanceFolder(error);
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(os::SingleInstance::defaultKey() + QStringLiteral(".run"));
}

RunRequestServer::RunRequestServer(std::function<RunReply(const QString&)> handler, QObject* parent,
                                   std::function<RunReply(const RestoreRequest&)> restoreHandler)
    : QObject(parent), handler_(std::move(handler)), restoreHandler_(std::move(restoreHandler)),
      server_(new QLocalServer(this))
{
    connect(server_, &QLocalServer::newConnection, this, &RunRequestServer::accept);
}

RunRequestServer::~RunRequestServer()
{
    if (server_->isListening())
        server_->close(); // removes the socket file
}

bool RunRequestServer::listen()
{
    const QString path = RunRequestSocketPath(&error_);
    if (path.isEmpty())
        return false;
    // A socket file left by a process that ended without closing its server would make listen()
    // fail on this path.
    QLocalServer::removeServer(path);
    // Must come before listen(), which creates the socket with these access rights.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        error_ = server_->errorString();
        return false;
    }
    return true;
}

// Applies to clients accepted from now on; a deadline already started keeps its old length.
void RunRequestServer::setLimits(int maxClients, int requestTimeoutMs)
{
    maxClients_ = maxClients;
    requestTimeoutMs_ = requestTimeoutMs;
}

void RunRequestServer::accept()
{
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        if (!os::localPeerIsThisUser(*client) || clients_ >= maxClients_) {
            client->abort();
            client->deleteLater();
            continue;
        }
        ++clients_;
        // The slot is freed when the socket object is destroyed, not at disconnection. Clients
        // refused above were never counted and must not reach this connection.
        connect(client, &QObject::destroyed, this, [this] { --clients_; });
        // One request line at most is buffered: a longer one is refused, not collected.
        client->setReadBufferSize(kMaxRequestBytes + 2);
        // A client that does not send its request in time is closed.
        auto* deadline = new QTimer(client);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, client, [client] {
            if (!client->property("zeltorHandled").toBool()) {
                client->abort();
                client->deleteLater();
            }
        });
        deadline->start(requestTimeoutMs_);
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
        // Bytes that arrived before readyRead was connected may raise no further signal, so they
        // are read here; a whole run can therefore happen inside accept().
        if (client->bytesAvailable() > 0)
            read(client);
    }
}

void RunRequestServer::read(QLocalSocket* client)
{
    if (client->property("zeltorHandled").toBool())
        return;
    if (!client->canReadLine()) {
        // The longest request plus its line break is kMaxRequestBytes + 1 bytes. One byte more
        // fills the read buffer, so no line break could arrive after it.
        if (client->bytesAvailable() > kMaxRequestBytes + 1) {
            client->abort(); // no line break where one must be
            client->deleteLater();
        }
        return;
    }
    // Set before the handler runs: while it spins the event loop, more input would otherwise start
    // a second run for this client, and the deadline would abort the connection in mid-run.
    client->setProperty("zeltorHandled", true);
    const QByteArray line = client->readLine(kMaxRequestBytes + 2);
    RunReply reply;
    // A line without its break becomes an empty request, which jobNameOf turns into null and so
    // into "invalid request".
    const QByteArray request = line.endsWith('\n') ? line.chopped(1) : QByteArray();
    const std::optional<RestoreRequest> restore = restoreOf(request);
    const QString job = restore || request.startsWith('\0') ? QString() : jobNameOf(request);
    if (job.isNull() && !restore) {
        reply.lines << QStringLiteral("invalid request");
    } else if (restore && !restoreHandler_) {
        reply.lines << QStringLiteral("this instance takes no restore requests");
    } else {
        // The run may take long and runs the event loop: the client may be gone at its end.
        const QPointer<QLocalSocket> guard(client);
        reply = restore ? restoreHandler_(*restore) : handler_(job);
        if (!guard)
            return;
    }
    QByteArray answer = reply.ok ? kOk : kFailed;
    answer += '\n';
    for (const QString& l : reply.lines)
        answer += l.toUtf8() + '\n';
    client->write(answer);
    // At once: a headless run's process may end before its event loop would write them.
    client->flush();
    // Closes only after pending bytes are written. The close marks the end of the reply for the
    // waiting side, and the disconnected signal then deletes the socket.
    client->disconnectFromServer();
}

namespace {

// Returns false in every case so that callers can report and leave in one statement; a null
// `error` drops the text.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Rejects what would break the framing: a line break would cut the request short, and a leading
// zero byte would make it look like a restore request. Other control characters are left to
// jobNameOf on the receiving side.
bool validJobName(const QByteArray& name)
{
    return !name.isEmpty() && name.size() <= kMaxJobNameBytes && !name.contains('\n') &&
           !name.contains('\r') && !name.contains('\0');
}

bool sendRequest(const QByteArray& request, RunReply& reply, QString* error);

} // namespace

bool RequestRun(const QString& job, RunReply& reply, QString* error)
{
    const QByteArray name = job.toUtf8();
    if (!validJobName(name))
        return fail(error, QStringLiteral("invalid job name"));
    return sendRequest(name, reply, error);
}

bool RequestRestore(const RestoreRequest& restore, RunReply& reply, QString* error)
{
    const QByteArray name = restore.job.toUtf8();
    if (!validJobName(name))
        return fail(error, QStringLiteral("invalid job name"));
    QByteArray request = QByteArrayLiteral("\0restore\0") + name + '\0' + restore.archive.toUtf8() +
                         '\0' + restore.tables.join(u',').toUtf8() + '\0' +
                         restore.database.toUtf8();
    // Five zero bytes are expected, two in the mark and three between the four fields; one more
    // inside a field would shift the fields after it.
    if (!QDir::isAbsolutePath(restore.archive) || request.count('\0') != 5 ||
        request.contains('\n') || request.size() > kMaxRequestBytes)
        return fail(error, QStringLiteral("invalid restore request"));
    return sendRequest(request, reply, error);
}

namespace {

// False means that no valid reply came back. A run that was refused or failed still returns true,
// with reply.ok false and the reasons in reply.lines.
bool sendRequest(const QByteArray& request, RunReply& reply, QString* error)
{
    const auto fail = [error](const QString& text) { return zeltor::fail(error, text); };
    QString folderError;
    const QString path = RunRequestSocketPath(&folderError);
    if (path.isEmpty())
        return fail(folderError);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(10000))
        return fail(QStringLiteral("the running instance does not take run requests (") +
                    socket.errorString() + u')');
    if (!os::localPeerIsThisUser(socket))
        return fail(QStringLiteral("the run request socket belongs to another user"));
    socket.write(request + '\n');
    socket.flush();
    // As long as the run takes: the reply ends when the instance closes the connection.
    while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(-1)) {
    }
    const QList<QByteArray> lines = socket.readAll().split('\n');
    // A connection closed without an answer gives a single empty element, which matches neither
    // status word.
    if (lines.isEmpty() || (lines.first() != kOk && lines.first() != kFailed))
        return fail(QStringLiteral("the running instance ended without a reply"));
    reply.ok = lines.first() == kOk;
    reply.lines.clear();
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (i + 1 < lines.size() || !lines[i].isEmpty())
            reply.lines << QString::fromUtf8(lines[i]);
    return true;
}

} // namespace

} // namespace zeltor
