#include "src/run/utBkMsg.h"

#include "platform/os/app_paths.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "platform/ui/message_box.h"
#include "src/app/settings.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <memory>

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

QString closedLogMessage() { return QStringLiteral("Chyba vstupu/výstupu: log není otevřen"); }

} // namespace

QString LogSeparator() { return QString(56, QLatin1Char('*')); }

QString LogFileName() { return ConfigFilePath(QStringLiteral("ZeltorLog.txt")); }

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

bool IsLogOpen() { return logHandle() != nullptr; }

void DeleteLog() { QFile::remove(LogFileName()); }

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
        command = {QStringLiteral("xdg-open")};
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
    bool allDeleted = true;
    QDirIterator it(NormalizeFolder(folder),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir() && !info.isSymLink())
            continue;
        if (!QFile::remove(info.filePath()))
            allDeleted = false;
    }
    return allDeleted;
}

void PrepareTempFolder(QString& folder, const QString& runId, QString& error)
{
    error.clear();
    const QString& tmp = settings().TmpDir;
    folder = NormalizeFolder(tmp.isEmpty() ? QDir::tempPath() : tmp) + runId;
    const QFileInfo info(folder);
    if (info.isDir()) {
        if (!DeleteFolderFiles(folder))
            error = QStringLiteral("Chyba při pokusu o mazání souborů v dočasném adresáři %1 !")
                        .arg(folder);
        return;
    }
    // One new level only: the base folder must already exist.
    if (!QDir().mkdir(folder))
        error = QStringLiteral("Chyba při pokusu o vytvoření dočasného adresáře %1 !").arg(folder);
}

int RandomRunNumber() { return int(QRandomGenerator::global()->bounded(99999999u)); }

} // namespace zeltor
