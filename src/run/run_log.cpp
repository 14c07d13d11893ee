#include "src/run/run_log.h"

#include "platform/os/app_paths.h"
#include "platform/os/atomic_file.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "platform/ui/message_box.h"
#include "src/core/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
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
    // The log names servers, databases and folders: the owner's alone, whatever the umask. An
    // existing log keeps only its owner's bits (one written by an earlier version was 0644).
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append,
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        ui::showMessage(path + QStringLiteral(": ") + file->errorString());
        return false;
    }
    struct stat st;
    if (::fstat(file->handle(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0177) != 0)
        ::fchmod(file->handle(), st.st_mode & 0600);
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
        // The copy is as private as the log.
        QFile source(log);
        if (!source.open(QIODevice::ReadOnly) ||
            !os::writeFileAtomically(viewing, source.readAll(), os::FileAccess::Private)) {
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

} // namespace zeltor
