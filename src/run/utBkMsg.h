// The run log and the per-run temporary folder, shared by the backup run, the restore run and
// the main window.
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
// A run's temporary folder is the base folder (TmpDir, or the system temporary folder) with
// "ID" and a random run number appended, mode 0700. PrepareTempFolder makes it exist, hold no
// files and carry the run's marker (RunMarkerName(): the job, the process running it and whether
// the folder is kept; docs/run-log.md, "Temporary folders"). The folder goes when its run ends
// (RemoveTempFolder), or a failed backup keeps it for inspection (KeepTempFolder, at most one per
// job); whatever a run that is gone left behind is removed at the next run's start
// (RemoveLeftTempFolders). Nothing but "ID<digits>" folders of this user carrying the marker is
// ever removed, and never one whose process still runs.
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

// The base folder of the runs' temporary folders: TmpDir, or the system temporary folder, with
// a trailing "/".
QString TempBaseFolder();
// The name of the marker file in a run's temporary folder.
QString RunMarkerName();

// Sets folder to the run's temporary folder, makes it exist (mode 0700) and hold no plain files
// but the marker naming the job and this process. error stays empty on success; otherwise it
// holds the message (nothing is shown or thrown).
// The base folder is usually shared with other users, so an existing run folder is reused only
// when it is a real folder owned by this process's user and no other run's (kept, or of a
// process that may still run): a symbolic link (to anything), another user's folder or another
// run's gives the deletion message and nothing is deleted.
void PrepareTempFolder(QString& folder, const QString& runId, const QString& job, QString& error);
// Writes the marker of this process's run for job into its folder again (after something that
// may have written over it, such as an extraction into the folder). False when it fails.
bool MarkTempFolder(const QString& folder, const QString& job);
// Removes a run's temporary folder with everything in it, when it carries this process's marker
// (links inside are removed as links, never followed). True when no such folder is left.
bool RemoveTempFolder(const QString& folder);
// A failed run's temporary folder kept for inspection: when it carries this process's marker
// and holds anything besides, it is marked kept and the folder kept earlier for the same job
// goes; a folder holding nothing is removed instead. True when the folder is kept.
bool KeepTempFolder(const QString& folder, const QString& job);
// At a run's start: removes the "ID<digits>" folders of this user in the base folder whose marker
// names a process that is gone and that are not kept. Folders without the marker, of a process
// that runs (this one included) or may run (another computer, another process id namespace),
// are left. Returns the folders removed.
QStringList RemoveLeftTempFolders();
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
