/*
 * Keeps one process per key by holding an flock on a file in a per-user folder, and lets a later
 * start learn who holds it or ask it to come forward. acquire prepares the folder, takes the lock,
 * writes a line naming this process and, for the Program role, opens a local socket beside the
 * lock file. activateRunningInstance connects to that socket from another process and sends one
 * fixed line, which the holder turns into a signal. The descriptor must stay open for as long as
 * the instance is held, since closing it gives up the lock.
 */
#include "platform/os/single_instance.h"

#include "platform/os/app_paths.h"
#include "platform/os/endpoint_registry.h"
#include "platform/os/errno_text.h"
#include "platform/os/test_override.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringList>
#include <QSysInfo>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltor::os {

namespace {

// Applies to connecting and to writing separately, so waking another instance can wait for up to
// about twice this long.
constexpr int kTimeoutMs = 2000;
// How long a holder that has just taken the lock may take to write its line.
constexpr int kHolderLineMs = 2000;
// Both ends compare this text byte for byte, so a changed text is not understood by an instance
// already running with the old one.
const QByteArray kActivate = QByteArrayLiteral("ZeltorShowMainForm");
// The longest lock file line read back: "run <pid> " and a job name of up to 1024 bytes.
constexpr int kMaxLine = 2048;

TestOverride& folderOverride()
{
    static TestOverride o;
    return o;
}

// The folders to make ready for the instance folder, outermost first; the last is the instance
// folder. The first `created` of them are only created when missing (they belong to the user's
// home folder, whatever their mode); the rest must be private folders of the user.
struct FolderPlan
{
    QStringList folders;
    qsizetype created = 0;
};

// Only chooses and creates nothing. The first match wins: test override, environment variable,
// root's folder, the user's runtime folder, then the home folder.
FolderPlan folderPlan()
{
    if (QString folder = folderOverride().value(); !folder.isEmpty())
        return {{folder}};
    if (QString folder = qEnvironmentVariable("ZELTOR_INSTANCE_FOLDER"); !folder.isEmpty())
        return {{folder}};
    const uid_t uid = ::geteuid();
    if (uid == 0)
        return {{QStringLiteral("/run/zeltor")}};
    const QString runtime = QStringLiteral("/run/user/%1").arg(uid);
    struct stat st = {};
    // lstat does not follow a symbolic link, so a link fails the directory test. The mask 022
    // picks the write bits of group and others: 0700 passes, while 0775 leaves 020 and moves the
    // choice on to the home folder.
    if (::lstat(QFile::encodeName(runtime).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == uid && (st.st_mode & 022) == 0)
        return {{runtime + QStringLiteral("/zeltor")}};
    const passwd* account = ::getpwuid(uid);
    const QString home =
        account && account->pw_dir ? QFile::decodeName(account->pw_dir) : QString();
    // Without an absolute home path the plan stays empty, which callers must treat as having no
    // folder.
    if (!home.startsWith(QLatin1Char('/')))
        return {};
    QString host = QSysInfo::machineHostName();
    // The name becomes one path component: a slash would add a level, and ".." would climb out of
    // the folder. It separates machines that share a home folder, where a pid means something only
    // on its own machine.
    if (host.isEmpty() || host.contains(QLatin1Char('/')) || host.startsWith(QLatin1Char('.')))
        host = QStringLiteral("localhost");
    const QString state = home + QStringLiteral("/.local/state");
    return {{home + QStringLiteral("/.local"), state, state + QStringLiteral("/zeltor"),
             state + QStringLiteral("/zeltor/") + host},
            2};
}

bool processAlive(qint64 pid)
{
    // Signal 0 only tests whether the process exists, and EPERM means it does but belongs to
    // someone else. Zero and negative numbers address process groups, so they are ruled out first.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// The line of the lock file: "program <pid>" or "run <pid> <job>". Nothing when it holds no
// complete line of either form.
std::optional<SingleInstance::Holder> readHolder(int fd)
{
    char buffer[kMaxLine];
    // Reads from offset 0 without moving the file position. An emptied file gives 0 bytes and so
    // no holder.
    const ssize_t size = ::pread(fd, buffer, sizeof buffer, 0);
    if (size <= 0)
        return std::nullopt;
    const QByteArray text(buffer, size);
    // The newline marks a finished line; text without one may still be in the middle of being
    // written.
    const qsizetype end = text.indexOf('\n');
    if (end < 0)
        return std::nullopt;
    const QByteArray line = text.left(end);
    const qsizetype afterKind = line.indexOf(' ');
    if (afterKind < 0)
        return std::nullopt;
    const QByteArray kind = line.left(afterKind);
    // In "run 4242 nightly" the spaces are at 3 and 8, giving pid 4242 and job "nightly". "program
    // 4242" has no second space, so afterPid becomes the line length, 12.
    qsizetype afterPid = line.indexOf(' ', afterKind + 1);
    if (afterPid < 0)
        afterPid = line.size();
    bool ok = false;
    SingleInstance::Holder holder;
    holder.pid = line.mid(afterKind + 1, afterPid - afterKind - 1).toLongLong(&ok);
    if (!ok || holder.pid <= 0)
        return std::nullopt;
    // Extra text after a program's pid is refused, as is a run line without its second space. That
    // space with nothing behind it gives an empty job.
    if (kind == "program" && afterPid == line.size()) {
        holder.role = SingleInstance::Role::Program;
    } else if (kind == "run" && afterPid < line.size()) {
        holder.role = SingleInstance::Role::HeadlessRun;
        holder.job = QString::fromUtf8(line.mid(afterPid + 1));
    } else {
        return std::nullopt;
    }
    return holder;
}

QByteArray holderLine(SingleInstance::Role role, const QString& job)
{
    const QByteArray pid = QByteArray::number(qint64(::getpid()));
    if (role == SingleInstance::Role::Program)
        return "program " + pid + '\n';
    // Keeps 64 bytes for the kind, pid, spaces and newline, so the whole line fits the buffer of
    // readHolder.
    QByteArray name = job.toUtf8().left(kMaxLine - 64);
    // A line break inside the name would end the line early and cut the job short for readers.
    name.replace('\n', ' ').replace('\r', ' ');
    return "run " + pid + ' ' + name + '\n';
}

} // namespace

QString instanceFolder()
{
    const FolderPlan plan = folderPlan();
    return plan.folders.isEmpty() ? QString() : plan.folders.last();
}

QString prepareInstanceFolder(QString* error)
{
    const FolderPlan plan = folderPlan();
    if (plan.folders.isEmpty()) {
        if (error)
            *error = QStringLiteral("no instance folder: the user has neither a runtime folder "
                                    "nor a home folder");
        return {};
    }
    // Goes from the outside in, because mkdir creates one level at a time, and stops at the first
    // folder that fails.
    for (qsizetype i = 0; i < plan.folders.size(); ++i) {
        const QString& folder = plan.folders[i];
        if (i < plan.created) {
            // An existing entry counts as success here, and its mode is not looked at.
            if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
                if (error)
                    *error = folder + QStringLiteral(": ") + errnoText(errno);
                return {};
            }
        } else if (!ensurePrivateFolder(folder, error)) {
            return {};
        }
    }
    return plan.folders.last();
}

void setInstanceFolderForTesting(const QString& folder)
{
    folderOverride().set(folder);
}

// Asks the kernel for the user id of the other end instead of relying on anything it sends. Both
// sides of the wake-up socket use it, and any failure counts as a different user.
bool localPeerIsThisUser(const QLocalSocket& socket)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const int fd = int(socket.socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return false;
    return credentials.uid == ::geteuid();
}

QString SingleInstance::defaultKey()
{
    // Copies of the program at different paths get different keys and can run side by side. The 32
    // hex digits keep the name short, which matters because Unix socket paths have a small length
    // limit.
    const QByteArray hash =
        QCryptographicHash::hash(executablePath().toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("zeltor-%1-%2").arg(::geteuid()).arg(QString::fromLatin1(hash.left(32)));
}

SingleInstance::SingleInstance(const QString& key, QObject* parent)
    : QObject(parent), key_(key.isEmpty() ? defaultKey() : key)
{}

// The lock file is emptied but not deleted: otherwise one process could lock the removed file
// while another locks a new one of the same name.
SingleInstance::~SingleInstance()
{
    // The socket file goes first: once the lock is free, the next holder puts its own there.
    delete server_;
    if (lockFd_ >= 0) {
        // A later start that reads the file before the lock is free then waits for the next line.
        [[maybe_unused]] const int truncated = ::ftruncate(lockFd_, 0);
        ::close(lockFd_); // releases the lock
    }
}

QString SingleInstance::filePath(const QString& folder, const char* suffix) const
{
    return folder + QLatin1Char('/') + key_ + QLatin1String(suffix);
}

bool SingleInstance::acquire(Role role, const QString& job)
{
    // A repeated call changes nothing; the role and job of the first success stay in the file.
    if (lockFd_ >= 0)
        return true;
    holder_.reset();
    error_.clear();
    const QString folder = prepareInstanceFolder(&error_);
    if (folder.isEmpty())
        return false;
    const QString path = filePath(folder, ".lock");
    // There is no O_TRUNC, as that would wipe the holder's line before the lock is won. O_CLOEXEC
    // keeps the descriptor out of programs started later, which could otherwise hold the lock
    // after this process ends.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = path + QStringLiteral(": ") + errnoText(errno);
        return false;
    }
    struct stat st = {};
    // Checks the opened descriptor and not the path, which could name another file by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        error_ = path + QStringLiteral(": not a file of this user");
        ::close(fd);
        return false;
    }
    const QDeadlineTimer silence(kHolderLineMs);
    // Tries without blocking, so that the holder's line can be read between attempts.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            error_ = path + QStringLiteral(": ") + errnoText(errno);
            ::close(fd);
            return false;
        }
        // Held. The line is the holder's once it names a living process; until then it is
        // the line of an earlier holder (or none) and the new holder is about to write its own.
        holder_ = readHolder(fd);
        if (holder_ && processAlive(holder_->pid))
            break;
        if (silence.hasExpired()) {
            holder_ = Holder{};
            break;
        }
        QThread::msleep(10);
    }
    if (holder_) {
        ::close(fd);
        return false;
    }
    const QByteArray line = holderLine(role, job);
    if (::pwrite(fd, line.constData(), size_t(line.size()), 0) != line.size() ||
        ::ftruncate(fd, line.size()) != 0) {
        error_ = path + QStringLiteral(": ") + errnoText(errno);
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    // A headless run has no wake-up socket. If listening fails, acquire still returns true, with
    // the reason in error_.
    if (role == Role::Program)
        listenForWakeUps(folder);
    return true;
}

void SingleInstance::listenForWakeUps(const QString& folder)
{
    const QString path = filePath(folder, ".wake");
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(path); // left by a holder that crashed: only the holder listens
    if (!server->listen(path)) {
        error_ = QStringLiteral("the wake-up socket does not listen: ") + server->errorString();
        delete server;
        return;
    }
    server_ = server;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            if (!localPeerIsThisUser(*client)) {
                client->abort();
                client->deleteLater();
                continue;
            }
            // Deletion is deferred because the disconnect can happen inside a slot that still uses
            // the client.
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            const auto read = [this, client] {
                // A partial line waits for more data, but over 19 bytes without a newline cannot
                // be the 18-character request, so the connection is dropped.
                if (!client->canReadLine()) {
                    if (client->bytesAvailable() > kActivate.size() + 1)
                        client->abort();
                    return;
                }
                // The limit of 20 is one more than the valid line, so a longer line differs in the
                // comparison and is ignored.
                const bool activate = client->readLine(kActivate.size() + 2) == kActivate + '\n';
                client->disconnectFromServer();
                if (activate)
                    Q_EMIT activationRequested();
            };
            connect(client, &QLocalSocket::readyRead, this, read);
            // Data that arrived before readyRead was connected may not raise the signal again, so
            // it is read here.
            if (client->bytesAvailable() > 0)
                read();
        }
    });
}

// True means the request was written, not that the other process acted on it. No listener, for
// instance when a headless run holds the lock, gives false.
bool SingleInstance::activateRunningInstance()
{
    const QString folder = prepareInstanceFolder(&error_);
    if (folder.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(filePath(folder, ".wake"));
    if (!socket.waitForConnected(kTimeoutMs) || !localPeerIsThisUser(socket))
        return false;
    socket.write(kActivate + '\n');
    const bool written = socket.waitForBytesWritten(kTimeoutMs);
    socket.disconnectFromServer();
    return written;
}

} // namespace zeltor::os
