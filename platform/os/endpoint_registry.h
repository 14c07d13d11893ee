// The local registry of named endpoints: this platform's form of top-level windows that other
// processes can find by class and caption and post registered messages to. A process registers
// an endpoint (a class name such as "TnxuiServerForm" and a caption) and receives the messages
// others post to it; any process of the same user lists the live endpoints and posts to them.
//
// Each endpoint is a Unix domain socket in a per-user folder (mode 0700, owned by the user)
// with a small description file beside it. Entries of processes that ended (a crash included)
// are recognised by the process id and start time they record, ignored, and removed by the
// next lookup; a registration never outlives its process as a live entry.
//
// RegisteredEndpoint is a QObject living on the thread that creates it (messages arrive there
// through its event loop). The lookup and post functions are safe from any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace zeltor::os {

struct EndpointInfo
{
    QString className;
    QString caption;
    qint64 pid = 0;
    QString socketPath;
};

// A folder that only this user can enter, as the registry and the single-instance lock need:
// created with mode 0700 when missing (its parent must exist); refused, with the reason in
// `error`, when it is not a real folder (a symbolic link included), belongs to another user, or
// its group or other users have any access to it (another user could plant entries there).
bool ensurePrivateFolder(const QString& path, QString* error = nullptr);

// The registry's folder for the current user; created (0700) when missing. Empty when it cannot
// be had (then nothing registers and lookups find nothing).
QString endpointRegistryFolder();
// Tests: use this folder instead; empty restores the default.
void setEndpointRegistryFolderForTesting(const QString& folder);

// Where an endpoint is registered. System-wide registrations are for servers run by root or
// by a service account: every user's lookups find them (they read both folders).
enum class EndpointScope
{
    User,
    System
};

// The system-wide folder: $ZELTOR_SYSTEM_ENDPOINT_FOLDER when set, else /run/zeltor-endpoints.
// A process registers there only when the folder is its own (created 0755 by root, or made for
// a service account by its service manager, e.g. RuntimeDirectory=zeltor-endpoints) and nobody
// else may write to it; otherwise a System registration falls back to the user's folder. Lookups
// trust the folder only when it is a real folder that no group or other user may write to, and
// an entry only when it belongs to the folder's owner (or root), so nobody can plant one.
QString systemEndpointRegistryFolder();

// Live endpoints of the user's folder and the system-wide folder, optionally only those of one
// class (exact, case-sensitive), in no particular order.
QList<EndpointInfo> findEndpoints(const QString& className = {});

// Sends a registered message (a name, with optional bytes) to an endpoint. True when it was
// delivered to the endpoint's socket; the receiver handles it later on its own thread.
bool postEndpointMessage(const EndpointInfo& endpoint, const QString& message,
                         const QByteArray& payload = {});

class RegisteredEndpoint : public QObject
{
    Q_OBJECT
public:
    RegisteredEndpoint(const QString& className, const QString& caption, QObject* parent = nullptr,
                       EndpointScope scope = EndpointScope::User);
    ~RegisteredEndpoint() override;

    // False when the endpoint could not be registered (no registry folder, no socket).
    bool isRegistered() const { return registered_; }
    QString errorString() const { return error_; }
    EndpointInfo info() const { return info_; }

Q_SIGNALS:
    void messageReceived(const QString& message, const QByteArray& payload);

private:
    void readClient(QLocalSocket* client);

    EndpointInfo info_;
    QString descriptionPath_;
    QLocalServer* server_ = nullptr;
    bool registered_ = false;
    QString error_;
};

} // namespace zeltor::os
