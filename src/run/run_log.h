// The run log, shared by the backup run, the restore run and the main window.
//
// The log "ZeltorLog.txt" lies where the job file lies (ConfigDir, or the executable's folder).
// It is append-only text in the system code page with CR LF line ends; a new file starts with
// the header "Soubor  <full path>" and an empty line. There is one process-wide log handle, open
// only between OpenLog and CloseLog; writers call OpenLog, then WriteLog/WriteLogLines, then
// CloseLog in a cleanup. WriteLog flushes every line, so a failure keeps all earlier lines.
//
// The log and its viewing copy are the owner's alone: created with mode 0600 whatever the umask;
// an existing one keeps only its owner's read and write bits.
//
// Main thread only (one run at a time, so writers never interleave). TLogFollower below reads
// the log for the log window while runs append to it.
#pragma once

#include <QString>
#include <QStringList>

namespace zeltor {

// The separator line written before every run block and after start-up and shutdown lines.
QString LogSeparator();

QString LogFileName();
// Opens the log for appending, creating it with its header when missing. On failure shows the
// failure's text in a plain message box and returns false; the handle stays closed.
bool OpenLog();
// Writes the line and a line break, then flushes. Throws zeltor::Error when the handle is
// closed or the write fails.
void WriteLog(const QString& line);
// Writes every line with WriteLog; on a failure shows "Chyba při zápisu do log souboru !" in an
// error box and returns false.
bool WriteLogLines(const QStringList& lines);
// Flushes and closes the log. Throws zeltor::Error when the handle was not open.
void CloseLog();
// Whether the process-wide handle is open.
bool IsLogOpen();
// Deletes the log file; a missing or undeletable file is left without a message.
void DeleteLog();
// Copies the log over its viewing copy (".BAK" beside it) and opens the copy with an external
// viewer: the setting LogViewer, or else the first found on PATH of xdg-open, "gio open" and a
// few common text editors. The viewer is started with an argument list, never through a shell,
// and not waited for: ShowLog returns at once. Without a log a configured viewer starts without
// a file and the default ones are not started. Failures show "Chyba při otevření log souboru !":
// at once for no copy, no viewer found or a launcher that refuses; later (from the event loop),
// with a second line saying which, for a viewer that cannot be started, exits with a non-zero
// code or crashes. A viewer still open when the program ends goes on running.
void ShowLog();
// The viewing copy's path for a log path: its extension replaced by ".BAK".
QString LogViewingCopyName(const QString& logPath);
// The viewers ShowLog started whose end has not been seen yet.
int RunningLogViewers();

// How ShowLog starts the viewer: program and arguments; returns whether the start may go on.
// The default starts it asynchronously as described at ShowLog. Tests replace it (nullptr
// restores the default).
using ViewerLauncher = bool (*)(const QString& program, const QStringList& arguments);
void SetViewerLauncherForTesting(ViewerLauncher launcher);

// How much of the end of a long log the log window shows.
inline constexpr qint64 kLogTailBytes = 4 << 20;

// Reads the log for a window that shows it and follows it as it grows: the first read gives the
// log's last `tailBytes` (from a line start), every later one what was appended since. Only
// whole lines are given (the part of a line still being written waits for its line break), in
// Unicode (read as os::fromCodePage reads), with line breaks as "\n" and no break after the
// last line. A log that shrank, was replaced by another file or grew by more than `tailBytes`
// since the last read is read anew from its tail. A missing log is said once (Missing), until it
// is there again.
// Reading never blocks on more than the file itself; one object per reader, on one thread.
class TLogFollower
{
public:
    struct TUpdate
    {
        enum Kind
        {
            Unchanged, // nothing new
            Missing,   // there is no log (any more)
            Reloaded,  // `text` replaces all that was shown
            Appended,  // `text` follows what was shown, on a new line
            Failed,    // the log cannot be read: `error`
        };
        Kind kind = Unchanged;
        QString text;
        qint64 fileSize = 0; // the log's size as far as it was read
        qint64 leftOut = 0;  // Reloaded: the bytes before the part given (0: the whole log)
        QString error;
    };

    explicit TLogFollower(QString path, qint64 tailBytes = kLogTailBytes);
    const QString& path() const { return path_; }
    TUpdate read();

private:
    TUpdate reload(qint64 size);

    QString path_;
    qint64 tailBytes_;
    bool known_ = false; // a file was read and is followed
    bool missingSaid_ = false;
    quint64 device_ = 0, inode_ = 0;
    qint64 end_ = 0; // the offset after the last whole line given
};

} // namespace zeltor
