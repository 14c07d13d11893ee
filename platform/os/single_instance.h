// One running instance per user and executable, guarded so that no other user can block it or
// wake it.
//
// The instance holds an exclusive lock (flock) on a lock file in the instance folder, a folder
// that only its user may enter. The kernel releases the lock when the process ends, so a crash
// leaves nothing that blocks the next start; the files stay and are reused. The lock file says
// who holds it, so that a later start knows whether to wake the holder or to wait for it: one
// line, "program <pid>" (the tray program or the service) or "run <pid> <job>" (a headless
// `zeltor --run JOB`). The program listens beside it on the wake-up socket: a later start
// connects and sends "ZeltorShowMainForm" to make it show its window. The server drops
// connections of other users' processes (SO_PEERCRED), and a client talks only to a server of
// its own user.
//
// The instance folder is the same for every process of one user whatever its environment (the
// service runs from systemd with a private /tmp and no XDG_RUNTIME_DIR, a root shell may have
// XDG_RUNTIME_DIR=/run/user/0, sudo drops it), so neither /tmp nor $XDG_RUNTIME_DIR is used:
// - root: /run/zeltor;
// - another user: /run/user/<uid>/zeltor while /run/user/<uid> is the user's own folder (the
//   runtime folder of the user's login sessions), else ~/.local/state/zeltor/<host name> in the
//   home folder of the user's account (getpwuid, not $HOME; the host name keeps computers that
//   share a home folder apart, as flock reaches across a network file system).
// $ZELTOR_INSTANCE_FOLDER, when set, replaces the rule (tests run many copies side by side; the
// variable is part of the process's own environment, which only its starter sets). The folder
// must be a real folder of the user that nobody else may enter (ensurePrivateFolder in
// endpoint_registry.h, which also creates it); otherwise the guard refuses it and writes nothing.
//
// Files are named after the key (the user id and a hash of the executable's path), so copies of
// the program in different folders do not meet: "<key>.lock", the wake-up socket "<key>.wake",
// and the program's run-request socket "<key>.run" (run_request.h).
//
// Use from the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace zeltor::os {

// The instance folder by the rule above, not created; empty when the user has none (no runtime
// folder and no home folder).
QString instanceFolder();
// The instance folder made ready: created where missing (for the home folder, with the folders
// above it) and checked. Empty, with the reason in `error`, when it cannot be had.
QString prepareInstanceFolder(QString* error = nullptr);
// Tests: use this folder instead (it wins over $ZELTOR_INSTANCE_FOLDER); empty restores the rule.
void setInstanceFolderForTesting(const QString& folder);

// Whether the process at the other end of a connected local socket runs as this user (its
// effective user id, SO_PEERCRED). False when it cannot be told.
bool localPeerIsThisUser(const QLocalSocket& socket);

class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // What the holder of the lock is.
    enum class Role
    {
        Program,     // the tray program or the service: a later start wakes it
        HeadlessRun, // `zeltor --run JOB` without a running program: a later start waits
    };
    struct Holder
    {
        Role role = Role::Program;
        qint64 pid = 0;
        QString job; // HeadlessRun: the job it runs
    };

    // key: empty for the default key of this user and executable.
    explicit SingleInstance(const QString& key = {}, QObject* parent = nullptr);
    // Releases the lock (after closing the wake-up socket, so that the next holder's is safe).
    ~SingleInstance() override;

    // Tries to become the one instance and records `role` (with `job` for a headless run) in
    // the lock file; the program also starts listening on the wake-up socket (when that fails,
    // the lock is still held and only wake-ups are lost). True when held (also when already held
    // by this object). False when another process holds the lock (holder() says which), or when
    // the folder or the lock file cannot be had (errorString()); nothing is written then.
    bool acquire(Role role = Role::Program, const QString& job = {});
    // After a false acquire(): the process that holds the lock; nothing when the lock itself
    // could not be had. A holder that took the lock an instant ago and has not yet written its
    // line counts as the program once it stays silent for a moment.
    std::optional<Holder> holder() const { return holder_; }
    QString errorString() const { return error_; }

    // Asks the running program to show itself. True when it was reached.
    bool activateRunningInstance();

    QString key() const { return key_; }
    static QString defaultKey();

Q_SIGNALS:
    // A later start of the same user asked this instance to show its window.
    void activationRequested();

private:
    QString filePath(const QString& folder, const char* suffix) const;
    void listenForWakeUps(const QString& folder);

    QString key_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
    std::optional<Holder> holder_;
    QString error_;
};

} // namespace zeltor::os
