/*
 * Both public writers end in one routine that chooses the file mode, fills a newly created
 * temporary file and renames it over the target. The data is synced before the rename and the
 * folder after it, so the new name does not reach the disk ahead of its content. Failures up to
 * the rename come back as false with an error text. Test hooks sit in one mutex-guarded stack,
 * which the routine consults just before it writes the data.
 */
#include "platform/os/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zeltor::os {

namespace {

struct FaultHookSlot
{
    std::mutex mutex;
    // Installed hooks, innermost last (objects may nest).
    std::vector<WriteFaultInjection::Hook> hooks;
};

FaultHookSlot& faultSlot()
{
    static FaultHookSlot slot;
    return slot;
}

QString systemMessage(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

QString errorText(const QString& path, int error)
{
    return QDir::toNativeSeparators(path) + QStringLiteral(": ") + systemMessage(error);
}

// write may take fewer bytes than asked, so the loop moves on by what was accepted and retries
// when a signal interrupts. On failure errno is left for the caller's message.
bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Creates a new, empty temporary file beside target (exclusive create, so nothing else's file
// is ever reused). Returns the descriptor, or -1 with errno set.
int createTemporary(const QByteArray& target, mode_t mode, QByteArray* tempPath)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash >= 0 ? target.left(slash + 1) : QByteArray();
    const QByteArray name = slash >= 0 ? target.mid(slash + 1) : target;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The temporary file shares the target's folder because rename cannot cross file systems.
        // For "/data/a.ini" the name is "/data/.a.ini.", a random base-36 number and ".tmp".
        const QByteArray candidate =
            folder + '.' + name + '.' +
            QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".tmp";
        const int fd = ::open(candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            *tempPath = candidate;
            return fd;
        }
        // Only a name collision is worth another random name; other errors would just repeat.
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Makes the rename itself durable. It is best effort, since the new file is already in place by
// then. The folder of "/a" is "/" and that of a bare "a" is ".".
void syncFolder(const QByteArray& target)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? target.left(slash) : QByteArray(slash == 0 ? "/" : ".");
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// What mode the written file gets: exact (set with fchmod, umask aside) or the process default.
struct ModeRule
{
    FileAccess access = FileAccess::Default;
    int permissionsForNewFile = -1; // FileAccess::Default only; -1 = the process default
};

bool writeAtomically(const QString& path, const QByteArray& bytes, QString* error, ModeRule rule)
{
    auto fail = [&](const QString& message) {
        if (error)
            *error = message;
        return false;
    };
    if (path.isEmpty())
        return fail(QStringLiteral(": ") + systemMessage(ENOENT));
    const QByteArray target = QFile::encodeName(path);

    // An existing file keeps its permissions, a private one only its owner bits (and, where we
    // may, its owner).
    struct stat existing = {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return fail(errorText(path, EISDIR));
    // True when the mode must come out exactly as computed. Otherwise open applies the umask
    // itself, so 0666 under umask 022 gives 0644.
    bool exactMode = true;
    mode_t mode = 0600;
    if (rule.access == FileAccess::Private) {
        mode = exists ? (existing.st_mode & 0600) : mode_t(0600);
    } else if (exists) {
        mode = existing.st_mode & 07777;
    } else if (rule.permissionsForNewFile >= 0) {
        mode = mode_t(rule.permissionsForNewFile);
    } else {
        exactMode = false;
        mode = 0666; // less the umask
    }

    QByteArray tempPath;
    // A file with an exact mode starts at 0600, so it is never open to others before fchmod sets
    // the final bits, which the umask would otherwise reduce.
    const int fd = createTemporary(target, exactMode ? mode_t(0600) : mode, &tempPath);
    if (fd < 0)
        return fail(errorText(path, errno));

    // The message is built before this runs, so its errno is still that of the failed call and not
    // one from close or unlink.
    auto abandon = [&](const QString& message) {
        ::close(fd);
        ::unlink(tempPath.constData());
        return fail(message);
    };

    if (exactMode && ::fchmod(fd, mode) != 0)
        return abandon(errorText(path, errno));
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
        // Only the superuser may hand the file back to its owner; otherwise it becomes ours.
        [[maybe_unused]] const int ignored = ::fchown(fd, existing.st_uid, existing.st_gid);
    }

    const QString fault = WriteFaultInjection::faultFor(path);
    if (!fault.isEmpty()) {
        // Half the data, say 5 of 10 bytes, reaches the temporary file before it is dropped; the
        // target stays untouched.
        writeAll(fd, bytes.constData(), bytes.size() / 2);
        return abandon(fault);
    }

    if (!writeAll(fd, bytes.constData(), bytes.size()) || ::fsync(fd) != 0)
        return abandon(errorText(path, errno));
    // After a failed close the descriptor must not be closed again, so this path does not use
    // abandon. errno is saved first because unlink may change it.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tempPath.constData());
        return fail(errorText(path, e));
    }
    if (::rename(tempPath.constData(), target.constData()) != 0) {
        const int e = errno;
        ::unlink(tempPath.constData());
        return fail(errorText(path, e));
    }
    syncFolder(target);
    return true;
}

} // namespace

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error,
                         int permissionsForNewFile)
{
    return writeAtomically(path, bytes, error,
                           ModeRule{FileAccess::Default, permissionsForNewFile});
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, FileAccess access,
                         QString* error)
{
    return writeAtomically(path, bytes, error, ModeRule{access, -1});
}

WriteFaultInjection::WriteFaultInjection(Hook hook)
{
    FaultHookSlot& slot = faultSlot();
    std::lock_guard lock(slot.mutex);
    slot.hooks.push_back(std::move(hook));
}

// Removes the innermost hook, whichever object installed it, so nested objects must be destroyed
// in reverse order of creation.
WriteFaultInjection::~WriteFaultInjection()
{
    FaultHookSlot& slot = faultSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.hooks.empty())
        slot.hooks.pop_back();
}

QString WriteFaultInjection::faultFor(const QString& path)
{
    FaultHookSlot& slot = faultSlot();
    // The hook is copied under the lock but called outside it, so a hook that itself writes a file
    // or installs another hook does not deadlock.
    Hook hook;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.hooks.empty())
            return {};
        hook = slot.hooks.back();
    }
    return hook ? hook(path) : QString();
}

} // namespace zeltor::os
