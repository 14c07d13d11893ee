#include "src/run/utBkMsg.h"

#include "platform/os/app_paths.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "platform/ui/message_box.h"
#include "src/core/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltor {

namespace {

std::unique_ptr<QFile>& logHandle()
{
    static std::unique_ptr<QFile> handle;
    return handle;
}

bool startDetached(const QString& program, const QStringList& arguments)
{
    return QProcess::startDetached(program, arguments);
}

ViewerLauncher& viewerLauncher()
{
    static ViewerLauncher launcher = &startDetached;
    return launcher;
}

QString closedLogMessage()
{
    return QStringLiteral("Chyba vstupu/výstupu: log není otevřen");
}

// The viewer used when no LogViewer is set: the first of these found on PATH (by its full
// path) with the arguments that go before the file; the desktop's opener first, then text
// editors that open a file given as their argument. Empty when none is installed.
QStringList defaultViewerCommand()
{
    static const std::pair<const char*, QStringList> viewers[] = {
        {"xdg-open", {}},
        {"gio", {QStringLiteral("open")}},
        {"gnome-text-editor", {}},
        {"gedit", {}},
        {"kwrite", {}},
        {"kate", {}},
        {"mousepad", {}},
        {"pluma", {}},
        {"xed", {}},
    };
    for (const auto& [name, arguments] : viewers) {
        const QString program = QStandardPaths::findExecutable(QLatin1String(name));
        if (!program.isEmpty())
            return QStringList{program} + arguments;
    }
    return {};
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
    QList<QByteArray> names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    bool allDeleted = true;
    for (const QByteArray& name : std::as_const(names)) {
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

} // namespace

QString LogSeparator()
{
    return QString(56, QLatin1Char('*'));
}

QString LogFileName()
{
    return ConfigFilePath(QStringLiteral("ZeltorLog.txt"));
}

bool OpenLog()
{
    const QString path = LogFileName();
    auto file = std::make_unique<QFile>(path);
    const bool existed = QFileInfo::exists(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        ui::showMessage(path + QStringLiteral(": ") + file->errorString());
        return false;
    }
    if (!existed) {
        const QByteArray header =
            os::toCodePage(QStringLiteral("Soubor  ") + path) + QByteArrayLiteral("\r\n\r\n");
        if (file->write(header) != header.size() || !file->flush()) {
            ui::showMessage(path + QStringLiteral(": ") + file->errorString());
            return false;
        }
    }
    logHandle() = std::move(file);
    return true;
}

void WriteLog(const QString& line)
{
    QFile* file = logHandle().get();
    if (!file)
        throw Error(closedLogMessage());
    const QByteArray bytes = os::toCodePage(line) + QByteArrayLiteral("\r\n");
    if (file->write(bytes) != bytes.size() || !file->flush())
        throw Error(file->fileName() + QStringLiteral(": ") + file->errorString());
}

bool WriteLogLines(const QStringList& lines)
{
    try {
        for (const QString& line : lines)
            WriteLog(line);
        return true;
    } catch (const std::exception&) {
        ui::showError(QStringLiteral("Chyba při zápisu do log souboru !"));
        return false;
    }
}

void CloseLog()
{
    std::unique_ptr<QFile> file = std::move(logHandle());
    if (!file)
        throw Error(closedLogMessage());
    file->flush();
    file->close();
}

bool IsLogOpen()
{
    return logHandle() != nullptr;
}

void DeleteLog()
{
    QFile::remove(LogFileName());
}

QString LogViewingCopyName(const QString& logPath)
{
    return os::withExtension(logPath, QStringLiteral(".BAK"));
}

void ShowLog()
{
    const QString log = LogFileName();
    QString viewing;
    if (QFileInfo::exists(log)) {
        viewing = LogViewingCopyName(log);
        QFile::remove(viewing);
        if (!QFile::copy(log, viewing)) {
            ui::showError(QStringLiteral("Chyba při otevření log souboru !"));
            return;
        }
    }

    QStringList command = QProcess::splitCommand(settings().LogViewer);
    if (command.isEmpty()) {
        // The desktop's default viewer needs a file; without a log there is nothing to show.
        if (viewing.isEmpty())
            return;
        command = defaultViewerCommand();
        if (command.isEmpty()) {
            ui::showError(QStringLiteral("Chyba při otevření log souboru !"));
            return;
        }
    }
    const QString program = command.takeFirst();
    if (!viewing.isEmpty())
        command.append(viewing);
    if (!viewerLauncher()(program, command))
        ui::showError(QStringLiteral("Chyba při otevření log souboru !"));
}

void SetViewerLauncherForTesting(ViewerLauncher launcher)
{
    viewerLauncher() = launcher ? launcher : &startDetached;
}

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

void PrepareTempFolder(QString& folder, const QString& runId, QString& error)
{
    error.clear();
    const QString& tmp = settings().TmpDir;
    folder = NormalizeFolder(tmp.isEmpty() ? QDir::tempPath() : tmp) + runId;
    const QByteArray path = QFile::encodeName(folder);
    // The base folder may be shared with other users: what stands at the run's path is only
    // reused when it is a real folder of our own, never through a symbolic link. A plain file of
    // that name is left to the creation below, which fails.
    struct stat existing;
    if (::lstat(path.constData(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        if (deleteFilesIn(folder, true) != FolderFiles::Deleted)
            error = QStringLiteral("Chyba při pokusu o mazání souborů v dočasném adresáři %1 !")
                        .arg(folder);
        return;
    }
    // One new level only (the base folder must already exist), readable by this user alone.
    if (::mkdir(path.constData(), 0700) != 0)
        error = QStringLiteral("Chyba při pokusu o vytvoření dočasného adresáře %1 !").arg(folder);
}

int RandomRunNumber()
{
    return int(QRandomGenerator::global()->bounded(99999999u));
}

} // namespace zeltor
