// The scheduler: decides, at each tick of the scheduler's timer list, which job is due and which
// file of the watched folder is to be restored, and hands them to the program as values (a
// TJobProfile). It runs nothing itself: the program's hooks run the backup or the restore, write
// the log, mail and raise the failures nobody would otherwise see.
//
// Backups. A job's timer event (its TName) runs the job when today is one of its weekdays and
// now (os::clock()) lies from its BackTime up to and including kDueWindowSecs later, at most once
// per such window. A window that passes while the timer list is off, or while the program is not
// running, is not caught up. A job refused because another run existed at its time (the hook
// runInProgress) is remembered and run as soon as no run exists (runEnded), the same day, with a
// log line saying so; a refusal that cannot be made up that day gives a log line and a failure
// naming the job; one still waiting when the program ends gives a log line (takeNeverRunLines).
//
// Automatic restores. The "AutoRestore" event restores the backup files of the watched folder
// (settings AutoRestoreFromDirectory; "*.zip" in any case; names sorted without regard to case)
// with the first job whose Prefix is the name without its last 10 characters (letter case
// aside) and that has AutoRestore set, and moves each restored file into
// AutoRestoreMoveDirectory (replacing a file there). A file is taken only when its size and
// modification time are those of the previous tick and it opens as a zip archive, so a file
// still being written is left for a later tick. What it remembers of the folder's files, each
// until the file changes or leaves the folder:
//   - a stable file that is no archive (or a folder): logged once;
//   - a file whose restore failed: not tried again (a refused restore is no failure);
//   - a file restored whose move failed: never restored again, only the move is retried; this
//     memory is kept over restarts in "zeltor-restored.txt" beside the job file, and the
//     failure is logged with its reason, mailed and raised as a failure.
//
// The timer list is off around every run it starts, and comes back on afterwards unless the
// program is ending (the hook ending).
//
// Main thread only (the thread of the timer list).
#pragma once

#include "src/core/job_profile.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>

namespace zeltor {

namespace ui {
class MemoryTable;
class TimerList;
} // namespace ui

class Scheduler : public QObject
{
    Q_OBJECT
public:
    // How long after its time of day a job is still due.
    static constexpr int kDueWindowSecs = 13;

    enum class RestoreOutcome
    {
        Restored,
        Refused, // not started (another run, a damaged settings file): tried again next tick
        Failed,
    };

    // What the scheduler asks of the program; every hook must be set.
    struct Hooks
    {
        // Whether a backup or restore run exists now.
        std::function<bool()> runInProgress;
        // The program is ending: nothing starts any more.
        std::function<bool()> ending;
        // Runs the job's unattended backup (which refuses itself when a run exists).
        std::function<void(const TJobProfile& job)> runBackup;
        // Restores the archive file into the job's database.
        std::function<RestoreOutcome(const TJobProfile& job, const QString& file)> restoreFile;
        // Appends lines to the log.
        std::function<void(const QStringList& lines)> log;
        // Mails a failure report (when mailing is on).
        std::function<void(const QString& subject, const QStringList& body)> mailFailure;
        // Unattended work failed in a way nobody would otherwise see at once.
        std::function<void(const QString& text)> failure;
    };

    // jobs: the job rows it reads (mmdBackupCopy); timers: the scheduler's timer list, which it
    // switches off around its runs. Neither is owned.
    Scheduler(const ui::MemoryTable& jobs, ui::TimerList& timers, Hooks hooks,
              QObject* parent = nullptr);

    // The timer list's common handler.
    void onTimer(int handle);
    // One tick of the job's event: runs it when it is due (see above).
    void runIfDue(const TJobProfile& job);
    // One tick of the "AutoRestore" event (whatever the AutoRestore setting says).
    void restoreWatchedFolder();

    // A run ended: the refused backups are made up once the event loop runs again.
    void runEnded();
    // Runs the backups refused while a run existed, now, when no run exists.
    void makeUpRefusedRuns();
    bool hasRefusedRuns() const { return !refusedRuns_.empty(); }
    // The program ends: the log lines of the refused backups never made up; forgets them.
    QStringList takeNeverRunLines();

    // Reads the restored-but-not-moved files kept by an earlier session (start-up).
    void loadRestoredFiles();
    // The file that keeps them: "zeltor-restored.txt" beside the job file.
    static QString restoredFilesName();

private:
    struct SeenFile
    {
        qint64 size = -1;
        QDateTime modified;
        bool operator==(const SeenFile&) const = default;
    };

    // The job of the timer event `name`, or of the job name `jobName`, from the job rows.
    std::optional<TJobProfile> jobOfEvent(const QString& name) const;
    std::optional<TJobProfile> jobNamed(const QString& jobName) const;
    // The first job with AutoRestore whose prefix matches the file name.
    std::optional<TJobProfile> jobForFile(const QString& fileName) const;
    // Runs the backup with the timer list off.
    void runBackup(const TJobProfile& job);
    void restoreFile(const TJobProfile& job, const QString& path, const QString& target,
                     const SeenFile& now);
    void forgetGoneFiles();
    void saveRestoredFiles();

    const ui::MemoryTable& jobs_;
    ui::TimerList& timers_;
    Hooks hooks_;

    // Per job name: the start of the due window in which it last ran.
    std::map<QString, QDateTime> lastDueWindow_;
    // Backups refused because a run existed: job name -> the due time.
    std::map<QString, QDateTime> refusedRuns_;
    bool makeUpPending_ = false;
    // The watched folder's files as seen at the previous tick (by name).
    std::map<QString, SeenFile> seenFiles_;
    // By full path: restored but not moved; reported as no archive; failed to restore.
    std::map<QString, SeenFile> restoredFiles_;
    std::map<QString, SeenFile> reportedFiles_;
    std::map<QString, SeenFile> failedFiles_;
};

} // namespace zeltor
