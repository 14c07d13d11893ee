#include "src/app/run_request.h"

#include "platform/os/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

namespace zeltor {

namespace {

constexpr char kOk[] = "OK";
constexpr char kFailed[] = "FAILED";

// The job name of a complete request line; null when it is not one (too long, not UTF-8,
// empty, or holding a control character).
QString jobNameOf(const QByteArray& line)
{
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

} // namespace

QString RunRequestSocketPath(QString* error)
{
    const QString folder = os::prepareInstanceFolder(error);
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(os::SingleInstance::defaultKey() + QStringLiteral(".run"));
}

RunRequestServer::RunRequestServer(std::function<RunReply(const QString&)> handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), server_(new QLocalServer(this))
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
    QLocalServer::removeServer(path);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        error_ = server_->errorString();
        return false;
    }
    return true;
}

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
        connect(client, &QObject::destroyed, this, [this] { --clients_; });
        // One request line at most is buffered: a longer one is refused, not collected.
        client->setReadBufferSize(kMaxJobNameBytes + 2);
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
        if (client->bytesAvailable() > 0)
            read(client);
    }
}

void RunRequestServer::read(QLocalSocket* client)
{
    if (client->property("zeltorHandled").toBool())
        return;
    if (!client->canReadLine()) {
        if (client->bytesAvailable() > kMaxJobNameBytes + 1) {
            client->abort(); // no line break where one must be
            client->deleteLater();
        }
        return;
    }
    client->setProperty("zeltorHandled", true);
    const QByteArray line = client->readLine(kMaxJobNameBytes + 2);
    RunReply reply;
    const QString job = line.endsWith('\n') ? jobNameOf(line.chopped(1)) : QString();
    if (job.isNull()) {
        reply.lines << QStringLiteral("invalid request");
    } else {
        // The run may take long and runs the event loop: the client may be gone at its end.
        const QPointer<QLocalSocket> guard(client);
        reply = handler_(job);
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
    client->disconnectFromServer();
}

bool RequestRun(const QString& job, RunReply& reply, QString* error)
{
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    const QByteArray name = job.toUtf8();
    if (name.isEmpty() || name.size() > kMaxJobNameBytes || name.contains('\n') ||
        name.contains('\r'))
        return fail(QStringLiteral("invalid job name"));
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
    socket.write(name + '\n');
    socket.flush();
    // As long as the run takes: the reply ends when the instance closes the connection.
    while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(-1)) {
    }
    const QList<QByteArray> lines = socket.readAll().split('\n');
    if (lines.isEmpty() || (lines.first() != kOk && lines.first() != kFailed))
        return fail(QStringLiteral("the running instance ended without a reply"));
    reply.ok = lines.first() == kOk;
    reply.lines.clear();
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (i + 1 < lines.size() || !lines[i].isEmpty())
            reply.lines << QString::fromUtf8(lines[i]);
    return true;
}

} // namespace zeltor
