// The per-run temporary folder, shared by the backup run, the restore run and the main window,
// and the file helpers it is made with.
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
// Main thread only (one run at a time).
#pragma once

#include <QString>
#include <QStringList>

namespace zeltor {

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

} // namespace zeltor
