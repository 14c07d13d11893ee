// What the main window does, without the window: the job table, the scheduler's timer list and
// the scheduler it owns (wired to the unattended runs), start-up and shutdown (settings, jobs, the
// log's start and end lines), the close decision, the job commands with their saves, the job states
// and whether manual commands are allowed. TfrmMain shows and forwards; service mode runs the same
// logic; tests drive it without widgets. Questions and errors go through the message-box facade
// (platform/ui/message_box.h).
//
// Main thread only.
#pragma once

#include "platform/ui/timer_list.h"
#include "src/app/run_request.h"
#include "src/core/backup_state.h"
#include "src/core/job_table.h"
#include "src/core/scheduler.h"
#include "src/core/stale_alarm.h"
#include "src/notify/mail_queue.h"
#include "src/run/run_host.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>
#include <set>

namespace zeltor {

class MainLogic : public QObject, public TRunHost
{
    Q_OBJECT
public:
    explicit MainLogic(bool serviceMode, QObject* parent = nullptr);
    ~MainLogic() override;

    ui::TimerList tlsTimers_;
    JobTable jobs{tlsTimers_};

    // The database components the runs use, the controller between them and the messaging
    // plug-in on the server session.
    TClientComponentSet server;
    TLocalComponentSet local;
    TnxBackupController nxBackupController;
    TpsnxRemoteMessagingPlugin psnxRemoteMessagingPlugin;
    // The controller's waits (a table in use) let the windows repaint.
    TnxEventLoopWaiter controllerWaiter;

    bool serviceMode() const { return serviceMode_; }

    // Start-up: reads the settings, loads the jobs and starts the scheduler's timers, then
    // appends the start text and the separator to the log. A settings file that cannot be used
    // (see LoadSettings) is reported, and no backup or restore starts in this session
    // (RunRefusal). A job file that cannot be read or is damaged is reported and the program
    // starts without jobs; that file is then never written over. When its backup copy
    // (JobTable::BackupFileName) exists, the program (not the service) asks whether to load the
    // jobs from the copy instead; the next save then writes them over the damaged file. Each
    // report is also a log line after the start lines.
    // The stale-backup check then runs as soon as the event loop runs, and every kStaleCheckMs
    // after that (until Finish). Mails an earlier session left unsent are queued again.
    void Start();
    // Why no backup or restore may start: the settings file is damaged (SettingsFileFault). A
    // sentence naming the file and the problem; empty when runs may start. Scheduled, made-up,
    // requested and automatic runs check it themselves; the main window checks it before an
    // interactive run.
    QString RunRefusal() const;
    // "Spuštění programu - aplikace" or "- služba".
    QString StartText() const;
    // Shutdown: the timer list off and emptied, the mail queue stopped (unsent mails stay
    // spooled for the next start), the job tables closed, a line for each refused scheduled
    // backup that was never made up, "Ukončení programu" and the separator appended to the log.
    // Safe to call once after Start.
    void Finish();

    // The program is ending (its window closed): no scheduled run, made-up run, requested run
    // or alarm starts any more; Finish follows.
    void StopScheduling();

    // Whether the main window may close: refused with a warning while a backup run goes on;
    // otherwise the jobs are saved, and a failed save asks whether to end anyway. An unattended
    // close (service mode, or a termination signal: nobody is there to answer) never asks: a
    // failed save is written to the system log and the log with every job's last result, so
    // nothing is lost silently, and the close goes on; only a running backup holds it.
    bool CanClose(bool unattended = false);
    // Whether a backup run exists (one that told RunStarted, or what the window says).
    std::function<bool()> backupRunning = [this] { return backupRunExists(); };

    // The job commands of the menus and the toolbar, each followed by a save of the job file
    // whatever the editor answered (EditJob: unless `save` is false, as for the grid's double
    // click). A save that cannot create the file shows the error. Each command acts on the job
    // that was current when it began, whatever happens to the current row while its dialog is
    // open (a scheduled run meanwhile moves it).
    void AddJob(TJobEditor& editor);
    void EditJob(TJobEditor& editor, bool save = true);
    // Asks "Opravdu chcete zrušit zálohu <name>?" and deletes that job on Yes.
    void DeleteJob();
    // Asks "Opravdu chcete smazat log soubor ? " and deletes the log on Yes.
    void DeleteLogCommand();

    // SaveJobs, except that the jobs of a file that could not be read are never written over
    // it (false). Throws zeltor::Error when the file cannot be created.
    bool SaveJobs();

    // TRunHost.
    TClientComponentSet& ServerComponents() override { return server; }
    TLocalComponentSet& LocalComponents() override { return local; }
    TnxBackupController& Controller() override { return nxBackupController; }
    TpsnxRemoteMessagingPlugin& MessagingPlugin() override { return psnxRemoteMessagingPlugin; }
    ui::MemoryTable& Jobs() override { return jobs.mmdBackup; }
    void SetState(TBackupState state, const QString& name) override;
    // Allows or forbids the manual commands and has the change drawn at once (only the pending
    // repaints run here, no other events).
    void AllowManual(bool allow) override;
    void SetStatusText(const QString& text) override { Q_EMIT statusTextChanged(text); }
    void ShowRunProgress(const QString& job, int percent) override
    {
        Q_EMIT runProgress(job, percent);
    }
    void RunStarted(TRunKind kind) override;
    // The run's end; the scheduled backups refused meanwhile are made up once the event loop
    // runs again. The status board is told (boardChanged).
    void RunEnded(TRunKind kind) override;
    bool backupRunExists() const { return backupRuns_ > 0; }
    bool restoreRunExists() const { return restoreRuns_ > 0; }
    // The mail goes to the background queue; its outcome becomes a log line.
    void QueueMail(const TQueuedMail& mail) override { mails.Send(mail); }

    // The unattended mails (after scheduled backups, alarms, failed automatic restores).
    TMailQueue mails;

    // The scheduler (src/core/scheduler.h) over the job copy mmdBackupCopy: it decides what is
    // due and hands it to RunScheduledBackup and RunAutoRestore.
    Scheduler scheduler;
    // The timer list's common handler: the scheduler's tick.
    void tlsTimers_Timers(int handle) { scheduler.onTimer(handle); }
    // The unattended backup of a job, without a window. While another run exists it only
    // appends the refusal block to the log. True when the backup succeeded; `detail` (when
    // given) receives the run's detail lines, or the refusal line. A run that fails says so at
    // once: backupFailed with the job and the run's verdict. An error that escapes the run
    // still ends as a failed run: result 2 in the job's row, the lines so far and the error in
    // the log (or the system log when the log cannot be written), the mail when mailing is on,
    // and unattendedFailure.
    bool RunScheduledBackup(const TJobProfile& job, QStringList* detail = nullptr);
    // A run asked for from outside (zeltor --run): the job named `name` (exactly) runs as the
    // scheduler runs it, the scheduler's timers off meanwhile. Refused for an unknown job, when
    // the job file could not be read, while the settings file cannot be used and while another
    // run exists (the refusal block is logged).
    RunReply RunRequestedBackup(const QString& name);
    // A restore asked for from outside (zeltor --restore): archive goes back into the database
    // of the job named `name` (exactly), or into the alias `database` when it is not empty, on
    // the job's server with its port, protocol and login; only `tables` when not empty. The
    // reply holds the run's detail lines. Refused as RunRequestedBackup is.
    RunReply RunRequestedRestore(const QString& name, const QString& archive,
                                 const QStringList& tables, const QString& database);
    // For a run without a running program (zeltor --run headless): the settings and the jobs
    // only, the scheduler's timers off, nothing written to the log. False with `error` when the
    // settings file cannot be used or the job file cannot be read (nothing is loaded from a
    // backup copy: nobody is asked).
    bool LoadForRequestedRun(QString* error);
    // The unattended restore of file into the job's database; true when the restore succeeded.
    // While another run exists it appends the refusal block and returns false. An error that
    // escapes the run is reported as for a backup (log or system log, mail, unattendedFailure)
    // and gives false. tables: only these (empty: all); detail receives the run's detail lines
    // (or why it was refused).
    bool RunAutoRestore(const TJobProfile& job, const QString& file, const QStringList& tables = {},
                        QStringList* detail = nullptr);
    // Whether a backup or restore run exists (interactive or not).
    bool runInProgress() const;

    // The stale-backup alarm (src/core/stale_alarm.h): raises the alarms due now for the jobs
    // of mmdBackup (staleBackupAlarm, a log line "<now> <text>", and the mail when SendEmail is
    // on) and stores the days of the alarms, and the first sightings of the jobs that have not
    // run yet, in the alarm file. Skipped while a run exists. A job added, or edited to another
    // name or schedule, while it has not run yet counts as first seen at that moment.
    void CheckStaleBackups();
    static constexpr int kStaleCheckMs = 10 * 60 * 1000;
    QTimer tmrStaleCheck;

    // The job of the grid's current row (mmdBackup), as a value; jobCommandsEnabled() first.
    TJobProfile CurrentJob() const
    {
        return JobProfileAt(jobs.mmdBackup, jobs.mmdBackup.currentRow());
    }

    bool manualAllowed() const { return manualAllowed_; }
    // The commands that need a job (delete, change, backup, restore): allowed and a job exists.
    bool jobCommandsEnabled() const;

Q_SIGNALS:
    // Manual commands were allowed or forbidden, or the job table became empty or not.
    void commandsChanged();
    // The status bar's text (the runs' progress).
    void statusTextChanged(const QString& text);
    // A job's state changed (the grid redraws).
    void stateChanged();
    // A stale-backup alarm was raised for `job` (the main window shows the tray's error
    // balloon).
    void staleBackupAlarm(const QString& text, const QString& job = QString());
    // Unattended work failed in a way nobody would otherwise see at once (an error that escaped
    // a run, a restored file that could not be moved, a refused backup never made up); the
    // main window shows the tray's error balloon. `job`: the job it concerns, when one does.
    void unattendedFailure(const QString& text, const QString& job = QString());
    // An unattended backup of `job` ended as a failed run: "Záloha "<job>" : <verdict>" (the
    // main window shows the tray's error balloon).
    void backupFailed(const QString& text, const QString& job);
    // The running job's progress in percent.
    void runProgress(const QString& job, int percent);
    // A run ended: the job results and run records may have changed.
    void boardChanged();
    // A mail of the queue was delivered or not (its log line).
    void mailFinished(const QString& line, bool sent);

private:
    // The job named `name` of the job file's copy; nullopt with the reason in reply.lines.
    std::optional<TJobProfile> requestedJob(const QString& name, RunReply& reply);
    void saveAfterCommand();
    void appendToLog(const QStringList& lines);

    // The refusal block of a job: `opening` and the job, then `reason`.
    void writeRefusal(const QString& opening, const QString& reason, const TJobProfile& job);
    // Start: the report of a job file that could not be loaded (`fault`), with the offer of its
    // backup copy; the lines for the log.
    QStringList loadJobsFromBackup(const QString& fault);
    Scheduler::Hooks schedulerHooks();
    // The report of an error that escaped an unattended run (see RunScheduledBackup).
    void reportEscapedError(const QString& jobName, QStringList lines, const QString& error,
                            bool backup);
    // Appends lines to the log; when the log cannot be written, to the system log instead.
    void logOrJournal(const QStringList& lines);
    // Mails a failure report when mailing is on.
    void mailFailure(const QString& subject, const QStringList& body);

    // Files whose automatic restore was refused for the settings file (said once each).
    std::set<QString> refusedRestores_;
    // Per job name: the day of its last stale-backup alarm; when a job not run yet was first
    // seen.
    AlarmDays alarmDays_;
    FirstSeen firstSeen_;
    // After a job command: the current job is first seen now when it is new, or was edited to
    // another name or schedule, and has not run yet (`before`: the job before the command).
    void noteCommandedJob(const std::optional<TJobProfile>& before);

    int backupRuns_ = 0;
    int restoreRuns_ = 0;
    bool serviceMode_;
    bool manualAllowed_ = true;
    bool jobsLoaded_ = false;
    bool finished_ = false;
    bool ending_ = false;
    bool ending() const { return finished_ || ending_; }
};

} // namespace zeltor
