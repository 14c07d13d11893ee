#include "src/run/temp_folder.h"

#include "platform/os/atomic_file.h"
#include "platform/os/process_identity.h"
#include "src/core/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltor {

namespace {

// The names in an open folder, "." and ".." left out.
QList<QByteArray> entryNames(DIR* dir)
{
    QList<QByteArray> names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    return names;
}

enum class FolderFiles
{
    Deleted, // every non-directory entry is gone (also: there was none)
    SomeLeft,
    Refused, // a symbolic link, not a folder, or (ownedOnly) another user's folder
    Missing,
};

// Deletes the entries directly in folder that are not directories. The folder is opened without
// following a symbolic link (a trailing "/" would make the system follow one, so it is dropped)
// and everything after that goes through that handle: the folder checked is the folder emptied,
// even if its path is swapped for a link meanwhile. Entries are never followed either; a link is
// removed as a link. ownedOnly: refuse a folder that this process's user does not own.
FolderFiles deleteFilesIn(const QString& folder, bool ownedOnly)
{
    QString path = folder;
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? FolderFiles::Missing : FolderFiles::Refused;
    struct stat folderStat;
    if (::fstat(fd, &folderStat) != 0 || (ownedOnly && folderStat.st_uid != ::geteuid())) {
        ::close(fd);
        return FolderFiles::Refused;
    }
    DIR* dir = ::fdopendir(fd); // owns fd from here on
    if (dir == nullptr) {
        ::close(fd);
        return FolderFiles::Refused;
    }
    bool allDeleted = true;
    for (const QByteArray& name : entryNames(dir)) {
        struct stat entryStat;
        if (::fstatat(::dirfd(dir), name.constData(), &entryStat, AT_SYMLINK_NOFOLLOW) != 0) {
            allDeleted = allDeleted && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(entryStat.st_mode))
            continue;
        if (::unlinkat(::dirfd(dir), name.constData(), 0) != 0 && errno != ENOENT)
            allDeleted = false;
    }
    ::closedir(dir);
    return allDeleted ? FolderFiles::Deleted : FolderFiles::SomeLeft;
}

const char kRunMarker[] = ".zeltor-run";
constexpr qint64 kMaxMarkerBytes = 4096;
constexpr int kMaxFolderDepth = 32;

// What a run folder's marker says.
struct RunMarker
{
    QString job;
    os::ProcessIdentity owner;
    bool kept = false;
};

bool sameProcess(const os::ProcessIdentity& a, const os::ProcessIdentity& b)
{
    return a.pid == b.pid && a.start == b.start && a.boot == b.boot && a.machine == b.machine &&
           a.pidNamespace == b.pidNamespace;
}

bool writeMarker(const QString& folder, const QString& job, bool kept)
{
    const os::ProcessIdentity self = os::thisProcess();
    QJsonObject o;
    o.insert(QStringLiteral("job"), job);
    o.insert(QStringLiteral("pid"), double(self.pid));
    o.insert(QStringLiteral("start"), QString::fromLatin1(self.start));
    o.insert(QStringLiteral("boot"), QString::fromLatin1(self.boot));
    o.insert(QStringLiteral("machine"), QString::fromLatin1(self.machine));
    o.insert(QStringLiteral("pidns"), QString::fromLatin1(self.pidNamespace));
    o.insert(QStringLiteral("kept"), kept);
    return os::writeFileAtomically(NormalizeFolder(folder) + QLatin1String(kRunMarker),
                                   QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n',
                                   os::FileAccess::Private);
}

// The marker of an open run folder; none when there is no marker or it is not one of ours (not
// a plain file, too large, not in the marker's form).
std::optional<RunMarker> readMarker(int folderFd)
{
    const int fd = ::openat(folderFd, kRunMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QByteArray bytes;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxMarkerBytes) {
        bytes.resize(qsizetype(st.st_size));
        const ssize_t n = ::read(fd, bytes.data(), size_t(bytes.size()));
        bytes.resize(n > 0 ? qsizetype(n) : 0);
    }
    ::close(fd);
    const QJsonObject o = QJsonDocument::fromJson(bytes).object();
    const auto text = [&](const char* key) { return o.value(QLatin1String(key)).toString(); };
    if (!o.value(QStringLiteral("job")).isString() || !o.value(QStringLiteral("pid")).isDouble() ||
        !o.value(QStringLiteral("kept")).isBool() || text("start").isEmpty())
        return std::nullopt;
    RunMarker marker;
    marker.job = text("job");
    marker.owner.pid = qint64(o.value(QStringLiteral("pid")).toDouble());
    marker.owner.start = text("start").toLatin1();
    marker.owner.boot = text("boot").toLatin1();
    marker.owner.machine = text("machine").toLatin1();
    marker.owner.pidNamespace = text("pidns").toLatin1();
    marker.kept = o.value(QStringLiteral("kept")).toBool();
    return marker;
}

// Opens a folder for reading without following a link; -1 when it is no real folder of this
// user.
int openOwnFolder(int parentFd, const char* name)
{
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The marker of the folder name in the parent folder, when it is a real folder of this user.
std::optional<RunMarker> markerOf(int parentFd, const char* name)
{
    const int fd = openOwnFolder(parentFd, name);
    if (fd < 0)
        return std::nullopt;
    std::optional<RunMarker> marker = readMarker(fd);
    ::close(fd);
    return marker;
}

// Removes the folder name in the parent folder with everything in it, when it is a real folder
// of this user; links are removed as links. In the run folder itself (depth 0) the marker goes
// last, so that a folder that cannot be emptied stays recognisable. True when the folder is gone.
bool removeTree(int parentFd, const QByteArray& name, int depth = 0)
{
    const int fd = openOwnFolder(parentFd, name.constData());
    if (fd < 0)
        return errno == ENOENT;
    DIR* dir = ::fdopendir(fd); // owns fd from here on
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    QList<QByteArray> names = entryNames(dir);
    if (depth == 0 && names.removeOne(QByteArray(kRunMarker)))
        names.append(QByteArray(kRunMarker));
    bool emptied = true;
    for (const QByteArray& entry : std::as_const(names)) {
        struct stat st;
        if (::fstatat(::dirfd(dir), entry.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = emptied && errno == ENOENT;
        } else if (S_ISDIR(st.st_mode)) {
            emptied =
                depth < kMaxFolderDepth && removeTree(::dirfd(dir), entry, depth + 1) && emptied;
        } else if (::unlinkat(::dirfd(dir), entry.constData(), 0) != 0 && errno != ENOENT) {
            emptied = false;
        }
    }
    ::closedir(dir);
    return emptied &&
           (::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// A folder's parent opened, and its own name; closes the parent when it goes.
struct FolderInParent
{
    explicit FolderInParent(const QString& folder)
    {
        const QFileInfo info(QDir::cleanPath(folder));
        name = QFile::encodeName(info.fileName());
        parentFd =
            ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~FolderInParent()
    {
        if (parentFd >= 0)
            ::close(parentFd);
    }
    FolderInParent(const FolderInParent&) = delete;
    FolderInParent& operator=(const FolderInParent&) = delete;
    // Whether the folder is a run folder carrying this process's marker.
    bool ours() const
    {
        const std::optional<RunMarker> marker =
            parentFd >= 0 ? markerOf(parentFd, name.constData()) : std::nullopt;
        return marker && sameProcess(marker->owner, os::thisProcess());
    }
    QByteArray name;
    int parentFd = -1;
};

// Calls visit for every run folder of this user carrying a marker in the open base folder.
void forEachRunFolder(int baseFd,
                      const std::function<void(const QByteArray& name, const RunMarker&)>& visit)
{
    static const QRegularExpression runFolderName(QStringLiteral("^ID[0-9]{1,10}$"));
    const int fd = ::dup(baseFd);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    ::rewinddir(dir);
    const QList<QByteArray> names = entryNames(dir);
    ::closedir(dir);
    for (const QByteArray& name : names) {
        if (!runFolderName.match(QString::fromLatin1(name)).hasMatch())
            continue;
        if (const std::optional<RunMarker> marker = markerOf(baseFd, name.constData()))
            visit(name, *marker);
    }
}

} // namespace

QString NormalizeFolder(const QString& path)
{
    if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
        return path;
    return path + QLatin1Char('/');
}

bool DeleteFolderFiles(const QString& folder)
{
    const FolderFiles result = deleteFilesIn(folder, false);
    return result == FolderFiles::Deleted || result == FolderFiles::Missing;
}

QString TempBaseFolder()
{
    const QString& tmp = settings().TmpDir;
    return NormalizeFolder(tmp.isEmpty() ? QDir::tempPath() : tmp);
}

QString RunMarkerName()
{
    return QLatin1String(kRunMarker);
}

void PrepareTempFolder(QString& folder, const QString& runId, const QString& job, QString& error)
{
    error.clear();
    folder = TempBaseFolder() + runId;
    const QByteArray path = QFile::encodeName(folder);
    // Readable by this user alone, whatever the umask; never through a symbolic link.
    const auto makePrivate = [&] {
        const int fd = openOwnFolder(AT_FDCWD, path.constData());
        const bool ok = fd >= 0 && ::fchmod(fd, 0700) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    };
    // The base folder may be shared with other users: what stands at the run's path is only
    // reused when it is a real folder of our own and no other run's (one kept for inspection,
    // or one whose process may still run), never through a symbolic link. A plain file of that
    // name is left to the creation below, which fails.
    struct stat existing;
    if (::lstat(path.constData(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        const FolderInParent run(folder);
        const std::optional<RunMarker> marker =
            run.parentFd >= 0 ? markerOf(run.parentFd, run.name.constData()) : std::nullopt;
        const bool anotherRuns =
            marker &&
            (marker->kept || (!sameProcess(marker->owner, os::thisProcess()) &&
                              os::livenessOf(marker->owner) != os::ProcessLiveness::Gone));
        if (anotherRuns || deleteFilesIn(folder, true) != FolderFiles::Deleted || !makePrivate() ||
            !writeMarker(folder, job, false))
            error = QStringLiteral("Chyba při pokusu o mazání souborů v dočasném adresáři %1 !")
                        .arg(folder);
        return;
    }
    // One new level only (the base folder must already exist).
    const QString creationError =
        QStringLiteral("Chyba při pokusu o vytvoření dočasného adresáře %1 !").arg(folder);
    if (::mkdir(path.constData(), 0700) != 0) {
        error = creationError;
        return;
    }
    if (!makePrivate() || !writeMarker(folder, job, false)) {
        const FolderInParent run(folder);
        removeTree(run.parentFd, run.name);
        error = creationError;
    }
}

bool MarkTempFolder(const QString& folder, const QString& job)
{
    return writeMarker(folder, job, false);
}

bool RemoveTempFolder(const QString& folder)
{
    const FolderInParent run(folder);
    return run.ours() ? removeTree(run.parentFd, run.name) : !QFileInfo::exists(folder);
}

bool KeepTempFolder(const QString& folder, const QString& job)
{
    const FolderInParent run(folder);
    if (!run.ours())
        return false;
    const int fd = openOwnFolder(run.parentFd, run.name.constData());
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    QList<QByteArray> names;
    if (dir != nullptr) {
        names = entryNames(dir);
        ::closedir(dir);
    } else if (fd >= 0) {
        ::close(fd);
    }
    names.removeAll(QByteArray(kRunMarker));
    if (names.isEmpty()) {
        removeTree(run.parentFd, run.name);
        return false;
    }
    // At most one kept folder per job: the newer failure replaces the older one.
    forEachRunFolder(run.parentFd, [&](const QByteArray& name, const RunMarker& marker) {
        if (marker.kept && marker.job == job && name != run.name)
            removeTree(run.parentFd, name);
    });
    if (writeMarker(folder, job, true))
        return true;
    removeTree(run.parentFd, run.name);
    return false;
}

QStringList RemoveLeftTempFolders()
{
    const QString base = TempBaseFolder();
    const int baseFd =
        ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0)
        return {};
    QStringList removed;
    forEachRunFolder(baseFd, [&](const QByteArray& name, const RunMarker& marker) {
        if (!marker.kept && os::livenessOf(marker.owner) == os::ProcessLiveness::Gone &&
            removeTree(baseFd, name))
            removed << base + QFile::decodeName(name);
    });
    ::close(baseFd);
    return removed;
}

int RandomRunNumber()
{
    return int(QRandomGenerator::global()->bounded(99999999u));
}

} // namespace zeltor
