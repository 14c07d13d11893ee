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
// Main thread only (one run at a time, so writers never interleave).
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
// Copies the log over its viewing copy (".BAK" beside it) and opens the copy with the log viewer:
// the setting LogViewer, or else the first found on PATH of xdg-open, "gio open" and a few
// common text editors. The viewer is started with an argument list, never through a shell.
// Without a log a configured viewer starts without a file and the default ones are not started.
// Failures (no copy, no viewer found, the viewer not started) show
// "Chyba při otevření log souboru !".
void ShowLog();
// The viewing copy's path for a log path: its extension replaced by ".BAK".
QString LogViewingCopyName(const QString& logPath);

// How ShowLog starts the viewer: program and arguments. Tests replace it; returns whether the
// program started.
using ViewerLauncher = bool (*)(const QString& program, const QStringList& arguments);
void SetViewerLauncherForTesting(ViewerLauncher launcher);

} // namespace zeltor
