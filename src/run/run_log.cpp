#include "src/run/run_log.h"

#include "platform/os/app_paths.h"
#include "platform/os/atomic_file.h"
#include "platform/os/codepage.h"
#include "platform/os/errno_text.h"
#include "platform/os/error.h"
#include "platform/ui/message_box.h"
#include "src/core/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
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

const QString kOpenFailed = QStringLiteral("Chyba při otevření log souboru !");

int& runningViewers()
{
    static int running = 0;
    return running;
}

// Starts the viewer and returns at once; its end is watched from the event loop, and a failed
// start, a crash or a non-zero exit code is reported then. The process object has no parent
// and lives until the viewer ends, so a viewer that is still open when the program ends is
// neither killed nor waited for.
bool startViewer(const QString& program, const QStringList& arguments)
{
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    const QString name = QFileInfo(program).fileName();
    ++runningViewers();
    const auto ended = [process](const QString& failure) {
        --runningViewers();
        process->deleteLater();
        if (!failure.isEmpty())
            ui::showError(kOpenFailed + QLatin1Char('\n') + failure);
    };
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, name, ended](QProcess::ProcessError error) {
                         // Other errors end with finished() as well, reported there.
                         if (error == QProcess::FailedToStart)
                             ended(QStringLiteral("Prohlížeč %1 se nepodařilo spustit: %2")
                                       .arg(name, process->errorString()));
                     });
    QObject::connect(
        process, &QProcess::finished, process,
        [name, ended](int code, QProcess::ExitStatus status) {
            if (status == QProcess::CrashExit)
                ended(QStringLiteral("Prohlížeč %1 byl nečekaně ukončen.").arg(name));
            else if (code != 0)
                ended(
                    QStringLiteral("Prohlížeč %1 skončil s chybou (kód %2).").arg(name).arg(code));
            else
                ended(QString());
        });
    process->start();
    return true;
}

ViewerLauncher& viewerLauncher()
{
    static ViewerLauncher launcher = &startViewer;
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
            ui::showError(kOpenFailed);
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
            ui::showError(kOpenFailed);
            return;
        }
    }
    const QString program = command.takeFirst();
    if (!viewing.isEmpty())
        command.append(viewing);
    if (!viewerLauncher()(program, command))
        ui::showError(kOpenFailed);
}

int RunningLogViewers()
{
    return runningViewers();
}

void SetViewerLauncherForTesting(ViewerLauncher launcher)
{
    viewerLauncher() = launcher ? launcher : &startViewer;
}

TLogFollower::TLogFollower(QString path, qint64 tailBytes)
    : path_(std::move(path)), tailBytes_(qMax<qint64>(tailBytes, 1))
{}

namespace {

// The log's bytes as text: Unicode, "\n" between lines, no break after the last one.
QString logText(const QByteArray& wholeLines)
{
    QString text = os::fromCodePage(wholeLines);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

TLogFollower::TUpdate failedRead(const QFile& file)
{
    TLogFollower::TUpdate u;
    u.kind = TLogFollower::TUpdate::Failed;
    u.error = file.errorString();
    return u;
}

} // namespace

TLogFollower::TUpdate TLogFollower::read()
{
    struct stat st;
    if (::stat(QFile::encodeName(path_).constData(), &st) != 0) {
        const int err = errno;
        TUpdate u;
        if (err != ENOENT && err != ENOTDIR) {
            u.kind = TUpdate::Failed;
            u.error = os::errnoText(err);
            return u;
        }
        known_ = false;
        if (!missingSaid_)
            u.kind = TUpdate::Missing;
        missingSaid_ = true;
        return u;
    }
    missingSaid_ = false;
    const qint64 size = st.st_size;
    if (!known_ || quint64(st.st_dev) != device_ || quint64(st.st_ino) != inode_ || size < end_ ||
        size - end_ > tailBytes_) {
        device_ = quint64(st.st_dev);
        inode_ = quint64(st.st_ino);
        return reload(size);
    }
    if (size == end_)
        return {};
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(end_))
        return failedRead(file);
    const QByteArray bytes = file.read(tailBytes_);
    const qsizetype whole = bytes.lastIndexOf('\n') + 1;
    TUpdate u;
    u.fileSize = end_ + bytes.size();
    if (whole == 0)
        return u;
    end_ += whole;
    u.kind = TUpdate::Appended;
    u.text = logText(bytes.first(whole));
    return u;
}

TLogFollower::TUpdate TLogFollower::reload(qint64 size)
{
    QFile file(path_);
    const qint64 from = qMax<qint64>(0, size - tailBytes_);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
        return failedRead(file);
    QByteArray bytes = file.read(size - from);
    TUpdate u;
    u.kind = TUpdate::Reloaded;
    u.fileSize = from + bytes.size();
    qsizetype start = 0;
    // A cut in the middle of a line: the tail starts with the next whole one.
    if (from > 0)
        start = bytes.indexOf('\n') + 1;
    const qsizetype whole = qMax(start, bytes.lastIndexOf('\n') + 1);
    u.leftOut = from + start;
    end_ = from + whole;
    known_ = true;
    u.text = logText(bytes.sliced(start, whole - start));
    return u;
}

} // namespace zeltor
