#include "src/app/main_logic.h"

#include "platform/os/clock.h"
#include "platform/os/error.h"
#include "platform/os/event_log.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/message_box.h"
#include "src/core/settings.h"
#include "src/run/backup_run.h"
#include "src/run/restore_run.h"
#include "src/run/utBkMsg.h"

#include <QChar>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QStringBuilder>
#include <algorithm>
#include <utility>

namespace zeltor {

namespace {

const QString kRefusalText = QStringLiteral("Záloha nebyla spuštěna. Právě probíhá jiná záloha !");

QString nowText()
{
    return os::formatDateTime(os::clock().now());
}

} // namespace

MainLogic::MainLogic(bool serviceMode, QObject* parent)
    : QObject(parent), scheduler(jobs.mmdBackupCopy, tlsTimers_, schedulerHooks()),
      serviceMode_(serviceMode)
{
    nxBackupController.SetOriginalDatabase(&server.nxDbMain);
    nxBackupController.SetCloneDatabase(&local.nxDBBackup);
    psnxRemoteMessagingPlugin.SetSession(&server.nxSession);
    // Windows keep repainting while a long table is copied and while a table in use is waited
    // for.
    nxBackupController.SetWaiter(&controllerWaiter);
    nxBackupController.OnTableProgress = [](TnxBackupController&, int) {
        QCoreApplication::processEvents();
    };
    // The command enabling follows whether the table holds a job.
    connect(&jobs.mmdBackup, &ui::MemoryTable::reset, this, &MainLogic::commandsChanged);
    connect(&jobs.mmdBackup, &ui::MemoryTable::rowInserted, this, &MainLogic::commandsChanged);
    connect(&jobs.mmdBackup, &ui::MemoryTable::rowRemoved, this, &MainLogic::commandsChanged);
    tlsTimers_.setHandler([this](int handle) { tlsTimers_Timers(handle); });
    tmrStaleCheck.setInterval(kStaleCheckMs);
    connect(&tmrStaleCheck, &QTimer::timeout, this, &MainLogic::CheckStaleBackups);
    connect(&mails, &TMailQueue::finished, this, [this](const QString& line, bool sent) {
        appendToLog({nowText() + QLatin1Char(' ') + line});
        Q_EMIT mailFinished(line, sent);
    });
}

MainLogic::~MainLogic() = default;

QString MainLogic::StartText() const
{
    return serviceMode_ ? QStringLiteral("Spuštění programu - služba")
                        : QStringLiteral("Spuštění programu - aplikace");
}

void MainLogic::Start()
{
    QStringList problems; // for the log, after the start lines
    if (!LoadSettings()) {
        problems << RunRefusal();
        ui::showError(problems.last());
    }
    try {
        jobs.LoadJobs();
        jobsLoaded_ = true;
    } catch (const Error& e) {
        problems << loadJobsFromBackup(e.message());
    }
    appendToLog({StartText(), LogSeparator()});
    for (const QString& problem : std::as_const(problems))
        appendToLog({nowText() + QLatin1Char(' ') + problem});
    Q_EMIT commandsChanged();
    alarmDays_ = loadAlarmDays(AlarmDaysFileName(), &firstSeen_);
    scheduler.loadRestoredFiles();
    mails.ResumeSpooled();
    // The first check waits for the event loop: start-up is not held up by a mail server, and
    // the main window has shown its tray icon by then.
    QTimer::singleShot(0, this, &MainLogic::CheckStaleBackups);
    tmrStaleCheck.start();
}

QStringList MainLogic::loadJobsFromBackup(const QString& fault)
{
    // Nothing was loaded; the file keeps its jobs (SaveJobs never writes over it).
    const QString text = fault + QStringLiteral(" Úlohy nebyly načteny a soubor se nepřepíše.");
    const QString backup = JobTable::BackupFileName();
    // Unattended, nobody can judge whether the backup copy is the list to go on with.
    if (serviceMode_ || !QFileInfo::exists(backup)) {
        ui::showError(text);
        return {text};
    }
    if (ui::askErrorYesNo(text + QStringLiteral("\n\nChcete načíst úlohy ze zálohy ") + backup +
                          QStringLiteral(" ?")) != ui::Answer::Yes)
        return {text};
    try {
        jobs.LoadJobs(backup);
        jobsLoaded_ = true;
    } catch (const Error& e) {
        ui::showError(e.message());
        return {text, e.message()};
    }
    // The damaged file stays as it is until the next save writes these jobs over it.
    return {text, QStringLiteral("Úlohy byly načteny ze zálohy ") + backup +
                      QStringLiteral(", příští uložení je zapíše do souboru ") +
                      JobTable::ConfigFileName() + QLatin1Char('.')};
}

QString MainLogic::RunRefusal() const
{
    const QString fault = SettingsFileFault();
    if (fault.isEmpty())
        return {};
    return QStringLiteral("Zálohy ani obnovy se nespouštějí. ") + fault +
           QStringLiteral(" Opravte ho a spusťte program znovu.");
}

void MainLogic::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    tmrStaleCheck.stop();
    tlsTimers_.setActive(false);
    tlsTimers_.clear();
    mails.Shutdown();
    QStringList lines = scheduler.takeNeverRunLines();

    jobs.mmdBackup.close();
    jobs.mmdBackupCopy.close();
    appendToLog(lines << QStringLiteral("Ukončení programu") << LogSeparator());
}

void MainLogic::StopScheduling()
{
    ending_ = true;
    tmrStaleCheck.stop();
    tlsTimers_.setActive(false);
}

void MainLogic::appendToLog(const QStringList& lines)
{
    // OpenLog reports its own failure; start-up and shutdown go on without the lines.
    if (!OpenLog())
        return;
    try {
        for (const QString& line : lines)
            WriteLog(line);
    } catch (const Error& e) {
        ui::showError(e.message());
    }
    try {
        CloseLog();
    } catch (const Error&) {
    }
}

bool MainLogic::SaveJobs()
{
    return jobsLoaded_ && jobs.SaveJobs();
}

bool MainLogic::CanClose(bool unattended)
{
    if (backupRunning && backupRunning()) {
        const QString warning = QStringLiteral("Právě probíhá záloha ! Program nelze ukončit !");
        // A box nobody is there to click would stay on the screen: the system log has it.
        if (unattended && !serviceMode_)
            os::writeEvent(QStringLiteral("zeltor"), os::EventType::Warning, warning);
        else
            ui::showWarning(warning);
        return false;
    }
    bool saved = false;
    QString error;
    try {
        saved = SaveJobs();
    } catch (const Error& e) {
        error = e.message();
    }
    if (saved)
        return true;
    if (unattended && !jobsLoaded_)
        return true; // nothing was loaded, so nothing can be lost; the file stays as it is
    if (unattended) {
        // Nobody can answer: the results go to the system log and the log, and the program ends.
        QStringList lines{QStringLiteral("Chyba při uložení konfigurace záloh do souboru ") +
                          JobTable::ConfigFileName() +
                          (error.isEmpty() ? QString() : QStringLiteral(" : ") + error)};
        const ui::MemoryTable& t = jobs.mmdBackup;
        if (t.isActive()) {
            for (int row = 0; row < t.rowCount(); ++row) {
                const QDateTime last = t.valueAt(row, t.fieldIndex(job::LastBackupTS)).toDateTime();
                lines << QStringLiteral("%1: LastBackupTS=%2 LastBackupResult=%3")
                             .arg(t.valueAt(row, t.fieldIndex(job::Name)).toString(),
                                  last.isValid() ? last.toString(Qt::ISODate) : QString(),
                                  t.valueAt(row, t.fieldIndex(job::LastBackupResult)).toString());
            }
        }
        os::writeEvent(QStringLiteral("zeltor"), os::EventType::Error, lines.join(u'\n'));
        appendToLog(lines);
        return true;
    }
    if (!error.isEmpty()) {
        ui::showError(error); // the file cannot be created: the program stays open
        return false;
    }
    const QString lineBreak = QStringLiteral("\n\r");
    const QString question = QStringLiteral("Chyba při uložení konfigurace záloh do souboru ") %
                             lineBreak % JobTable::ConfigFileName() % lineBreak %
                             QStringLiteral("Všechny informace o konfiguraci budou ztraceny !") %
                             lineBreak % QStringLiteral("Chcete program přesto ukončit ? ");
    return ui::askErrorYesNo(question) == ui::Answer::Yes;
}

void MainLogic::saveAfterCommand()
{
    try {
        SaveJobs(); // false (the old file kept) is not reported after a command
    } catch (const Error& e) {
        ui::showError(e.message());
    }
}

void MainLogic::AddJob(TJobEditor& editor)
{
    if (!manualAllowed_)
        return;
    const int rows = jobs.mmdBackup.rowCount();
    jobs.AddJob(editor);
    if (jobs.mmdBackup.rowCount() > rows)
        noteCommandedJob(std::nullopt);
    saveAfterCommand();
    Q_EMIT commandsChanged();
}

void MainLogic::EditJob(TJobEditor& editor, bool save)
{
    if (!jobCommandsEnabled())
        return;
    const TJobProfile before = CurrentJob();
    jobs.EditJob(editor);
    noteCommandedJob(before);
    if (save)
        saveAfterCommand();
}

void MainLogic::noteCommandedJob(const std::optional<TJobProfile>& before)
{
    const ui::MemoryTable& t = jobs.mmdBackup;
    if (t.currentRow() < 0 || t.valueAt(t.currentRow(), t.fieldIndex(job::LastBackupTS)).isValid())
        return;
    const TJobProfile now = CurrentJob();
    if (before && before->Name == now.Name && before->Days == now.Days &&
        before->BackTime == now.BackTime)
        return; // the same job on the same schedule: still known since it was first seen
    firstSeen_[now.Name] = os::clock().now();
    saveAlarmDays(AlarmDaysFileName(), alarmDays_, nullptr, firstSeen_);
}

void MainLogic::DeleteJob()
{
    if (!jobCommandsEnabled())
        return;
    // The job chosen now is the one deleted, wherever the current row is once the user answers.
    const QString name = jobs.mmdBackup.text(job::Name);
    const int handle = jobs.mmdBackup.integer(job::THandle);
    if (ui::askYesNoCancel(QStringLiteral("Opravdu chcete zrušit zálohu ") % name %
                           QLatin1Char('?')) == ui::Answer::Yes)
        jobs.DeleteJob(handle);
    saveAfterCommand();
    Q_EMIT commandsChanged();
}

void MainLogic::DeleteLogCommand()
{
    if (ui::askYesNoCancel(QStringLiteral("Opravdu chcete smazat log soubor ? ")) ==
        ui::Answer::Yes)
        DeleteLog();
}

void MainLogic::SetState(TBackupState state, const QString& name)
{
    jobs.SetState(int(state), name);
    Q_EMIT stateChanged();
}

void MainLogic::RunStarted(TRunKind kind)
{
    ++(kind == TRunKind::Backup ? backupRuns_ : restoreRuns_);
}

void MainLogic::RunEnded(TRunKind kind)
{
    int& runs = kind == TRunKind::Backup ? backupRuns_ : restoreRuns_;
    runs = std::max(runs - 1, 0);
    scheduler.runEnded();
    Q_EMIT boardChanged();
}

void MainLogic::AllowManual(bool allow)
{
    manualAllowed_ = allow;
    Q_EMIT commandsChanged();
    // The change is drawn at once: the pending repaints, and nothing else. A click, a run
    // request or a timer handled here would start work inside the run that calls this (before
    // it has begun, or while it is being taken down); they come once it has ended.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

bool MainLogic::jobCommandsEnabled() const
{
    return manualAllowed_ && jobs.mmdBackup.isActive() && !jobs.mmdBackup.isEmpty();
}

bool MainLogic::runInProgress() const
{
    return backupRunExists() || restoreRunExists() || (backupRunning && backupRunning());
}

void MainLogic::CheckStaleBackups()
{
    // A run changes the job rows and holds the log; the next check catches up.
    if (ending() || runInProgress())
        return;
    const ProgramSettings& s = settings();
    const QDateTime at = os::clock().now();
    const FirstSeen seenBefore = firstSeen_;
    noteFirstSeen(jobs.mmdBackup, at, firstSeen_);
    const std::vector<StaleAlarm> alarms = dueStaleAlarms(
        staleAlarmJobs(jobs.mmdBackup, firstSeen_, at), s.AlarmAfterDays, os::clock(), alarmDays_);
    // Stored first: whatever happens while reporting, a restart today stays quiet. A file that
    // cannot be written only means another alarm after a restart (or a new job seen later).
    if (!alarms.empty() || firstSeen_ != seenBefore)
        saveAlarmDays(AlarmDaysFileName(), alarmDays_, nullptr, firstSeen_);
    const QString now = os::formatDateTime(at);
    for (const StaleAlarm& alarm : alarms) {
        Q_EMIT staleBackupAlarm(alarm.text(), alarm.job);
        appendToLog({now + QLatin1Char(' ') + alarm.text()});
        if (s.SendEmail) {
            const QString subject = alarm.mailSubject();
            mails.Send({subject, alarm.mailBody(),
                        subject + QStringLiteral(": E-mail byl odeslán."),
                        subject + QStringLiteral(": E-mail se nepodařilo odeslat.")});
        }
    }
}

// --- the scheduler's hooks ------------------------------------------------------------------

Scheduler::Hooks MainLogic::schedulerHooks()
{
    Scheduler::Hooks hooks;
    hooks.runInProgress = [this] { return runInProgress(); };
    hooks.ending = [this] { return ending(); };
    hooks.runBackup = [this](const TJobProfile& job) { RunScheduledBackup(job); };
    hooks.restoreFile = [this](const TJobProfile& job, const QString& file) {
        // A restore refused (another run is going on, the settings file is damaged) is no
        // failure: it is tried again.
        const bool refused = runInProgress() || !RunRefusal().isEmpty();
        const bool restored = RunAutoRestore(job, file);
        return restored  ? Scheduler::RestoreOutcome::Restored
               : refused ? Scheduler::RestoreOutcome::Refused
                         : Scheduler::RestoreOutcome::Failed;
    };
    hooks.log = [this](const QStringList& lines) { appendToLog(lines); };
    hooks.mailFailure = [this](const QString& subject, const QStringList& body) {
        mailFailure(subject, body);
    };
    hooks.failure = [this](const QString& text) { Q_EMIT unattendedFailure(text); };
    return hooks;
}

void MainLogic::writeRefusal(const QString& opening, const QString& reason, const TJobProfile& job)
{
    appendToLog(
        {LogSeparator(),
         opening + job.Name + QStringLiteral(" \"  /") + os::formatDateTime(os::clock().now()),
         QStringLiteral("Server        : ") + job.Server,
         QStringLiteral("Databáze      : ") + job.Database,
         QStringLiteral("Cílová složka : ") + job.BackupDir, reason, QString()});
}

bool MainLogic::RunScheduledBackup(const TJobProfile& job, QStringList* detail)
{
    if (const QString refusal = RunRefusal(); !refusal.isEmpty()) {
        writeRefusal(QStringLiteral("Start zálohy \" "), refusal, job);
        if (detail)
            *detail = QStringList{refusal};
        Q_EMIT unattendedFailure(
            QStringLiteral("Záloha \"") + job.Name + QStringLiteral("\" : ") + refusal, job.Name);
        return false;
    }
    if (runInProgress()) {
        writeRefusal(QStringLiteral("Start zálohy \" "), kRefusalText, job);
        if (detail)
            *detail = QStringList{kRefusalText};
        return false;
    }
    const QString name = job.Name;
    AllowManual(false);
    QStringList lines;
    bool succeeded = false;
    QString error;
    QString verdict;
    try {
        // Its destruction in silent mode allows the manual commands again, empties the status
        // bar and sets the job back to bsActive, on every path.
        TBackupRun run(*this);
        run.SilentMode = true;
        run.AssignJob(job);
        // A throw leaves the lines gathered so far.
        struct Keep
        {
            const TBackupRun& run;
            QStringList& lines;
            ~Keep() { lines = run.Details(); }
        } keep{run, lines};
        succeeded = run.RunBackup();
        verdict = run.Verdict();
    } catch (const std::exception& e) {
        error = errorMessage(e);
    }
    if (!error.isNull()) {
        // Nobody is there to ask: it ends as a failed run that the user can see.
        AllowManual(true);
        reportEscapedError(name, lines, error, true);
        lines << error;
    } else if (!succeeded) {
        if (verdict.isEmpty())
            verdict = QStringLiteral("Záloha skončila chybou");
        Q_EMIT backupFailed(QStringLiteral("Záloha \"") + name + QStringLiteral("\" : ") + verdict,
                            name);
    }
    if (detail)
        *detail = lines;
    return succeeded;
}

bool MainLogic::LoadForRequestedRun(QString* error)
{
    QString fault;
    if (!LoadSettings(&fault)) {
        if (error)
            *error = QStringLiteral("the settings file cannot be used: ") + fault;
        return false;
    }
    try {
        jobs.LoadJobs();
    } catch (const Error& e) {
        if (error)
            *error = QStringLiteral("the job file cannot be read: ") + e.message();
        return false;
    }
    tlsTimers_.setActive(false);
    jobsLoaded_ = true;
    return true;
}

std::optional<TJobProfile> MainLogic::requestedJob(const QString& name, RunReply& reply)
{
    ui::MemoryTable& copy = jobs.mmdBackupCopy;
    if (ending()) {
        reply.lines << QStringLiteral("the program is ending");
        return std::nullopt;
    }
    if (!jobsLoaded_ || !copy.isActive()) {
        reply.lines << QStringLiteral("the job file could not be read");
        return std::nullopt;
    }
    const int row = rowOfJob(copy, name);
    if (row < 0) {
        reply.lines << QStringLiteral("unknown job: ") + name;
        return std::nullopt;
    }
    return JobProfileAt(copy, row);
}

RunReply MainLogic::RunRequestedBackup(const QString& name)
{
    RunReply reply;
    const std::optional<TJobProfile> job = requestedJob(name, reply);
    if (!job)
        return reply;
    const bool timersOn = tlsTimers_.isActive();
    tlsTimers_.setActive(false);
    reply.ok = RunScheduledBackup(*job, &reply.lines);
    tlsTimers_.setActive(timersOn && !ending());
    return reply;
}

RunReply MainLogic::RunRequestedRestore(const QString& name, const QString& archive,
                                        const QStringList& tables, const QString& database)
{
    RunReply reply;
    std::optional<TJobProfile> job = requestedJob(name, reply);
    if (!job)
        return reply;
    if (!database.isEmpty())
        job->Database = database;
    const bool timersOn = tlsTimers_.isActive();
    tlsTimers_.setActive(false);
    reply.ok = RunAutoRestore(*job, archive, tables, &reply.lines);
    tlsTimers_.setActive(timersOn && !ending());
    return reply;
}

bool MainLogic::RunAutoRestore(const TJobProfile& job, const QString& file,
                               const QStringList& tables, QStringList* detail)
{
    if (const QString refusal = RunRefusal(); !refusal.isEmpty()) {
        if (refusedRestores_.insert(file).second) // the file waits: said once
            writeRefusal(QStringLiteral("Start automatické obnovy \" "), refusal, job);
        if (detail)
            *detail << refusal;
        return false;
    }
    if (runInProgress()) {
        writeRefusal(QStringLiteral("Start automatické obnovy \" "), kRefusalText, job);
        if (detail)
            *detail << kRefusalText;
        return false;
    }
    AllowManual(false);
    QStringList lines;
    try {
        TRestoreRun run(*this);
        run.SilentMode = true;
        run.AssignJob(job);
        run.BName = file;
        run.BTables = tables;
        struct Keep
        {
            const TRestoreRun& run;
            QStringList& lines;
            QStringList* detail;
            ~Keep()
            {
                lines = run.Details();
                if (detail)
                    *detail = lines;
            }
        } keep{run, lines, detail};
        return run.RunRestore();
    } catch (const std::exception& e) {
        AllowManual(true);
        if (detail)
            *detail << errorMessage(e);
        reportEscapedError(job.Name, lines, errorMessage(e), false);
        return false;
    }
}

void MainLogic::reportEscapedError(const QString& jobName, QStringList lines, const QString& error,
                                   bool backup)
{
    const QDateTime end = os::clock().now();
    if (backup) {
        // The job's row records the failure (when the row itself is what failed, the system log
        // below still has it).
        ui::MemoryTable& t = jobs.mmdBackup;
        if (const int row = rowOfJob(t, jobName); row >= 0)
            t.updateRow(row, {{job::LastBackupTS, end}, {job::LastBackupResult, 2}});
        Q_EMIT stateChanged();
    }
    if (lines.isEmpty())
        lines << (backup ? QStringLiteral("Start zálohy \" ") + jobName + QStringLiteral(" \"")
                         : QStringLiteral("Start automatické obnovy \" ") + jobName +
                               QStringLiteral(" \""));
    const QString text = (backup ? QStringLiteral("Záloha skončila chybou : ")
                                 : QStringLiteral("Obnova skončila chybou : ")) +
                         error;
    lines << text << os::formatDateTime(end) << QString();
    logOrJournal(QStringList{LogSeparator()} + lines);
    mailFailure(QStringLiteral("zeltor db backup - ") +
                    (backup ? QStringLiteral("zaloha ") : QStringLiteral("obnova ")) + jobName +
                    QStringLiteral(" - CHYBA"),
                lines);
    Q_EMIT unattendedFailure((backup ? QStringLiteral("Záloha \"") : QStringLiteral("Obnova \"")) +
                                 jobName + QStringLiteral("\" : ") + text,
                             jobName);
}

void MainLogic::logOrJournal(const QStringList& lines)
{
    try {
        if (!OpenLog())
            throw Error(QStringLiteral("the log cannot be opened"));
        WriteLogLines(lines);
        CloseLog();
        return;
    } catch (const std::exception& e) {
        if (IsLogOpen()) {
            try {
                CloseLog();
            } catch (const std::exception&) {
            }
        }
        os::writeEvent(QStringLiteral("zeltor"), os::EventType::Error,
                       lines.join(u'\n') + QStringLiteral("\n(log: ") + errorMessage(e) +
                           QLatin1Char(')'));
    }
}

void MainLogic::mailFailure(const QString& subject, const QStringList& body)
{
    if (!settings().SendEmail)
        return;
    mails.Send({subject, body, subject + QStringLiteral(": E-mail byl odeslán."),
                subject + QStringLiteral(": E-mail se nepodařilo odeslat.")});
}

} // namespace zeltor
