// The run log and the per-run temporary folder, shared by the backup run, the restore run and
// the main window.
//
// The log "ZeltorLog.txt" lies where the job file lies (ConfigDir, or the executable's folder).
// It is append-only text in the system code page with CR LF line ends; a new file starts with
// the header "Soubor  <full path>" and an empty line. There is one process-wide log handle, open
// only between OpenLog and CloseLog; writers call OpenLog, then WriteLog/WriteLogLines, then
// CloseLog in a cleanup. WriteLog flushes every line, so a failure keeps all earlier lines.
//
// A run's temporary folder is the base folder (TmpDir, or the system temporary folder) with
// "ID" and a random run number appended; PrepareTempFolder makes it exist and hold no files.
//
// Main thread only (one run at a time, so writers never interleave).
#pragma once

#include "src/core/backup_state.h"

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

// Sets folder to the run's temporary folder and makes it exist and hold no plain files. error
// stays empty on success; otherwise it holds the message (nothing is shown or thrown).
// The base folder is usually shared with other users, so an existing run folder is reused only
// when it is a real folder owned by this process's user: a symbolic link (to anything) or another
// user's folder gives the deletion message and nothing is deleted. A new run folder is created
// with mode 0700.
void PrepareTempFolder(QString& folder, const QString& runId, QString& error);
// A uniformly drawn number from 0 to 99999998.
int RandomRunNumber();
// The path with a trailing "/" ensured; an empty path stays empty.
QString NormalizeFolder(const QString& path);
// Deletes every entry directly in the folder that is not a directory (hidden files included);
// subfolders are not touched. Symbolic links are never followed: one inside the folder is
// removed as a link, and a folder path that is itself a link (or not a folder) is refused with
// false, deleting nothing. False when some file could not be deleted; true for a missing folder.
bool DeleteFolderFiles(const QString& folder);

// How ShowLog starts the viewer: program and arguments. Tests replace it; returns whether the
// program started.
using ViewerLauncher = bool (*)(const QString& program, const QStringList& arguments);
void SetViewerLauncherForTesting(ViewerLauncher launcher);

} // namespace zeltor
