// One backup of one job: checks the target folder and settles the backup file's name
// ("<prefix><yymmdd>.ZIP" in the target folder), connects to the job's server database, copies
// every table into a fresh local database in the run's temporary folder with the host's table
// copy controller, zips that folder's files into the backup file, removes the folder, records
// the outcome in the job's row, mails the detail lines after an unattended run (when mailing is
// on) and appends them to the log as one block.
//
// The temporary folder never outlives the run, except that a failed run keeps its copied tables
// for inspection (the last failed run of each job only; a detail line names the folder). At its
// start a run removes what runs that are gone left behind: their temporary folders and this
// job's unfinished archives in its target folder (RemoveLeftTempFolders, RemoveLeftArchives).
// Archives are the owner's alone (docs/zip.md, "File modes and left temporary files").
//
// The run is widget-free: the backup window (TfrmRunBackup) shows it through TRunView, and an
// unattended run uses it without any view. It exists for the host as the backup run for its
// whole life, and is the controller's table inclusion hook meanwhile (run_base.h).
//
// A backup never replaces a good archive with a bad one: an existing backup file of the same
// name is not deleted before the run; the new archive is written under a temporary name beside
// it and renamed over it only when complete, so a failed run leaves the old file untouched. An
// archive-only job whose tables all stayed unchanged since the last backup has nothing to
// archive: it writes no file, leaves an existing one as it is, and succeeds.
//
// Made, started and ended on the main thread, which asks the questions; its long steps run
// off that thread (run_base.h), so the windows stay responsive, and RequestCancel stops them at
// their next safe point.
// A cancelled backup removes its temporary folder and drops the unfinished archive (the old
// file stays); its result is a failure.
#pragma once

#include "platform/zip/zipper.h"
#include "src/run/run_base.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

namespace zeltor {

class TBackupRun : public TRunBase, public TBackupInclusion
{
public:
    // Return codes of CheckTarget.
    enum
    {
        kTargetOk = 0,
        kTargetMissing = -1,
        kTargetIsTempFolder = -2,
        kTargetDeclined = -3,
        kTargetNotReplaceable = -4,
    };

    // FormCreate: SilentMode false; the run exists for the host as a backup run. view may be
    // null (unattended run, tests); it must outlive the run.
    explicit TBackupRun(TRunHost& host, TRunView* view = nullptr);
    // FormDestroy: the server session off and the remote engine closed (errors ignored), the
    // run's end told to the host; after an unattended run the manual commands come back, the
    // status bar is emptied and the job is bsActive again.
    ~TBackupRun() override;
    TBackupRun(const TBackupRun&) = delete;
    TBackupRun& operator=(const TBackupRun&) = delete;

    // The fields beside TRunBase's (BArchiv and BAliasPath come with TBackupInclusion: the
    // job's archive-only flag, and the database's folder on the server ending in "/", filled by
    // ConnectDatabases for archive-only jobs).
    QStringList SelectedList; // the files handed to the zip component, only inside CompressFolder
    QString BackFile;         // this run's backup file, set by CheckTarget
    QString BPrefix;
    bool BActive = false;
    TRetention BRetention; // which of the job's archives stay after a verified backup

    zip::Zipper Zipper;

    // Fills the job's fields (all but SilentMode) from the job.
    void AssignJob(const TJobProfile& job);

    // The backup file of a given day: NormalizeFolder(BBackupDir) + BPrefix + "yymmdd" + ".ZIP".
    QString BackupFileName(const QDate& date) const;

    // The whole run; true when the backup file was written, or when an archive-only job found
    // no table changed since the last backup (nothing is written then). Some errors are left to
    // the caller (listing the server's tables; updating the job row or writing the log) propagate.
    bool RunBackup();
    // The Start button: asks "Opravdu chcete okamžitě spustit zálohu  <name>  ?" and on Yes runs
    // with the buttons disabled; afterwards (also when the run raised) the job's state follows
    // BActive, the status bar is emptied and the buttons come back. Returns whether it ran.
    bool btnStartClick();

    // Steps of RunBackup.
    // Removes the temporary archives (".<name>.tmp-XXXXXX") of this job's backup files
    // (BPrefix + six digits + ".ZIP") in BBackupDir that no live process holds.
    void RemoveLeftArchives();
    int CheckTarget();
    bool ConnectDatabases();
    bool CopyTables();
    // Zips the folder's files into backupFile. For an archive-only job with an empty folder (no
    // table copied) it writes nothing, says so in the detail lines and succeeds.
    bool CompressFolder(const QString& backupFile, const QString& folder);
    // Hands the files of the tables copied so far to the zip component, which compresses them
    // in the background for CompressFolder (called by the controller after each table).
    void CompressFinishedFiles();
    // With VerifyAfterBackup (RunBackup calls it once the copied tables are removed): checks the
    // archive CompressFolder left under a temporary name
    // against its manifest, adds the outcome to the detail lines, and only when it checks out
    // puts it in place of the old file. Returns whether the backup file was written.
    bool VerifyAndCommit();
    // After a backup that succeeded and was verified: removes the job's archives that its
    // retention rule does not keep (never the one just written, never the last one), each with
    // a detail line; a file that cannot be removed is said and does not fail the run.
    void PruneArchives();
    // The manifest stored with the archive (docs/backup-manifest.md).
    QByteArray Manifest(const QList<zip::Zipper::TEntryDigest>& entries) const;
    // Called with the complete archive before it is checked (tests use it to damage it).
    std::function<void(const QString& pendingArchive)> OnArchiveWritten;
    void CollectFiles(const QString& folder);

private:
    void includeTable(const QString& table, bool& use) override;
    void closeComponents();
    void recordOutcome(bool succeeded, const QDateTime& end);
    void mailOutcome(bool succeeded);
    void writeLogBlock();

    QSet<QString> handedOver_;            // files given to CompressFinishedFiles' zip component
    QDateTime startedAt_;                 // when RunBackup began (manifest, run record)
    QHash<QString, qint64> tableRecords_; // table -> records in the source's snapshot
    bool nothingArchived_ = false;        // an archive-only run found nothing to archive
    bool verified_ = false;               // the archive was checked before it was put in place
};

// Hands the files of a backup's table folder that are final (no log beside them) and not yet in
// handedOver to zipper.CompressAhead, and adds them to handedOver. For the time between tables,
// when the copy's target has no table open.
void HandOverFinishedFiles(zip::Zipper& zipper, const QString& folder, QSet<QString>& handedOver);

} // namespace zeltor
