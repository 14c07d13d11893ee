#include "platform/os/single_instance.h"

#include "platform/os/app_paths.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <unistd.h>

namespace zeltor::os {

namespace {
constexpr int kTimeoutMs = 2000;
const QByteArray kActivate = QByteArrayLiteral("ZeltorShowMainForm\n");
} // namespace

QString SingleInstance::defaultKey()
{
    const QByteArray hash =
        QCryptographicHash::hash(executablePath().toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("zeltor-%1-%2").arg(::geteuid()).arg(QString::fromLatin1(hash.left(32)));
}

SingleInstance::SingleInstance(const QString& key, QObject* parent)
    : QObject(parent), key_(key.isEmpty() ? defaultKey() : key)
{}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::acquire()
{
    if (server_)
        return true;
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (!server->listen(key_)) {
        delete server;
        return false;
    }
    server_ = server;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (client->readAll().contains('\n'))
                    Q_EMIT activationRequested();
            });
        }
    });
    return true;
}

bool SingleInstance::activateRunningInstance()
{
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(key_);
    if (!socket.waitForConnected(kTimeoutMs))
        return false;
    socket.write(kActivate);
    const bool written = socket.waitForBytesWritten(kTimeoutMs);
    socket.disconnectFromServer();
    return written;
}

} // namespace zeltor::os
