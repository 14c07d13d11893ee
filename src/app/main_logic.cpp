#include "src/app/main_logic.h"

#include "platform/os/clock.h"
#include "platform/os/error.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/message_box.h"
#include "platform/zip/zipper.h"
#include "src/core/settings.h"
#include "src/notify/report_mail.h"
#include "src/run/backup_run.h"
#include "src/run/restore_run.h"
#include "src/run/utBkMsg.h"

#include <QChar>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace zeltor {

namespace {

const QString kAutoRestoreEvent = QStringLiteral("AutoRestore");
// How long after its time of day a job is still due.
constexpr int kDueWindowSecs = 13;
const QString kRefusalText = QStringLiteral("Záloha nebyla spuštěna. Právě probíhá jiná záloha !");

// The job field of a weekday (QDate::dayOfWeek: 1 Monday .. 7 Sunday).
const QString& weekdayField(int dayOfWeek)
{
    static const QString* const fields[] = {&job::Po, &job::Ut, &job::St, &job::Ct,
                                            &job::Pa, &job::So, &job::Ne};
    return *fields[std::clamp(dayOfWeek, 1, 7) - 1];
}

// Moves source to target, replacing a file there. Across file systems the file is copied
// beside the target, renamed over it and the source deleted. False leaves the source in place.
bool moveReplacing(const QString& source, const QString& target)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    if (std::rename(from.constData(), to.constData()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    const QString partial = target + QStringLiteral(".part");
    QFile::remove(partial);
    if (!QFile::copy(source, partial))
        return false;
    if (std::rename(QFile::encodeName(partial).constData(), to.constData()) != 0) {
        QFile::remove(partial);
        return false;
    }
    return QFile::remove(source);
}

} // namespace

MainLogic::MainLogic(bool serviceMode, QObject* parent) : QObject(parent), serviceMode_(serviceMode)
{
    nxBackupController.SetOriginalDatabase(&server.nxDbMain);
    nxBackupController.SetCloneDatabase(&local.nxDBBackup);
    nxBackupController.OnIncludeTable = [this](TnxBackupController&, const QString& table,
                                               bool& use) { includeTable(table, use); };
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
}

MainLogic::~MainLogic() = default;

QString MainLogic::StartText() const
{
    return serviceMode_ ? QStringLiteral("Spuštění programu - služba")
                        : QStringLiteral("Spuštění programu - aplikace");
}

void MainLogic::Start()
{
    LoadSettings();
    try {
        jobs.LoadJobs();
        jobsLoaded_ = true;
    } catch (const Error& e) {
        // Nothing was loaded; the file keeps its jobs (SaveJobs never writes over it).
        ui::showError(e.message());
    }
    appendToLog({StartText(), LogSeparator()});
    Q_EMIT commandsChanged();
    alarmDays_ = loadAlarmDays(AlarmDaysFileName());
    // The first check waits for the event loop: start-up is not held up by a mail server, and
    // the main window has shown its tray icon by then.
    QTimer::singleShot(0, this, &MainLogic::CheckStaleBackups);
    tmrStaleCheck.start();
}

void MainLogic::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    tmrStaleCheck.stop();
    tlsTimers_.setActive(false);
    tlsTimers_.clear();
    jobs.mmdBackup.close();
    jobs.mmdBackupCopy.close();
    appendToLog({QStringLiteral("Ukončení programu"), LogSeparator()});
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

bool MainLogic::CanClose()
{
    if (backupRunning && backupRunning()) {
        ui::showWarning(QStringLiteral("Právě probíhá záloha ! Program nelze ukončit !"));
        return false;
    }
    bool saved = false;
    try {
        saved = SaveJobs();
    } catch (const Error& e) {
        ui::showError(e.message()); // the file cannot be created: the program stays open
        return false;
    }
    if (saved)
        return true;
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
    jobs.AddJob(editor);
    saveAfterCommand();
    Q_EMIT commandsChanged();
}

void MainLogic::EditJob(TJobEditor& editor)
{
    if (!jobCommandsEnabled())
        return;
    jobs.EditJob(editor);
    saveAfterCommand();
}

void MainLogic::DeleteJob()
{
    if (!jobCommandsEnabled())
        return;
    const QString name = jobs.mmdBackup.text(job::Name);
    if (ui::askYesNoCancel(QStringLiteral("Opravdu chcete zrušit zálohu ") % name %
                           QLatin1Char('?')) == ui::Answer::Yes)
        jobs.DeleteCurrentJob();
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

void MainLogic::includeTable(const QString& tableName, bool& useTable)
{
    if (!backupRun_ && !restoreRun_)
        return;
    IncludeTable(backupRun_, restoreRun_, psnxRemoteMessagingPlugin, tableName, useTable);
    QCoreApplication::processEvents();
}

void MainLogic::AllowManual(bool allow)
{
    manualAllowed_ = allow;
    Q_EMIT commandsChanged();
    QCoreApplication::processEvents(); // the change is drawn at once
}

bool MainLogic::jobCommandsEnabled() const
{
    return manualAllowed_ && jobs.mmdBackup.isActive() && !jobs.mmdBackup.isEmpty();
}

bool MainLogic::runInProgress() const
{
    return BackupRun() != nullptr || RestoreRun() != nullptr || (backupRunning && backupRunning());
}

void MainLogic::CheckStaleBackups()
{
    // A run changes the job rows and holds the log; the next check catches up.
    if (finished_ || runInProgress())
        return;
    const ProgramSettings& s = settings();
    const std::vector<StaleAlarm> alarms =
        dueStaleAlarms(staleAlarmJobs(jobs.mmdBackup), s.AlarmAfterDays, os::clock(), alarmDays_);
    if (alarms.empty())
        return;
    // Stored first: whatever happens while reporting, a restart today stays quiet. A file that
    // cannot be written only means another alarm after a restart.
    saveAlarmDays(AlarmDaysFileName(), alarmDays_);
    const QString now = os::formatDateTime(os::clock().now());
    for (const StaleAlarm& alarm : alarms) {
        Q_EMIT staleBackupAlarm(alarm.text());
        appendToLog({now + QLatin1Char(' ') + alarm.text()});
        if (s.SendEmail)
            SendReportMail(s.EFrom, s.ETo, alarm.mailSubject(), s.SMTP, alarm.mailBody(),
                           s.EUserName, s.EPassword);
    }
}

// --- the scheduler --------------------------------------------------------------------------

void MainLogic::tlsTimers_Timers(int handle)
{
    const QString name = tlsTimers_.name(handle);
    if (name.isEmpty())
        return;
    ui::MemoryTable& copy = jobs.mmdBackupCopy;
    if (copy.isActive()) {
        const int tname = copy.fieldIndex(job::TName);
        for (int row = 0; row < copy.rowCount(); ++row) {
            if (copy.valueAt(row, tname).toString() == name) {
                copy.setCurrentRow(row);
                runJobIfDue();
                return;
            }
        }
    }
    if (name == kAutoRestoreEvent && settings().AutoRestore)
        restoreWatchedFolder();
}

void MainLogic::runJobIfDue()
{
    ui::MemoryTable& copy = jobs.mmdBackupCopy;
    const QDateTime now = os::clock().now();
    if (!copy.boolean(weekdayField(now.date().dayOfWeek())))
        return;
    const QDateTime due(now.date(), copy.time(job::BackTime));
    if (now < due || now > due.addSecs(kDueWindowSecs))
        return;
    // A run that ends within the window must not start the job again at its next tick.
    const QString name = copy.text(job::Name);
    const auto last = lastDueWindow_.find(name);
    if (last != lastDueWindow_.end() && last->second == due)
        return;
    // A refused start is no run: a later tick in the same window may still start it.
    if (!runInProgress())
        lastDueWindow_[name] = due;
    tlsTimers_.setActive(false);
    RunScheduledBackup();
    // The window may have been closed during the run (Finish): the list then stays off.
    tlsTimers_.setActive(!finished_);
}

void MainLogic::restoreWatchedFolder()
{
    const ProgramSettings& s = settings();
    const QDir from(s.AutoRestoreFromDirectory);
    if (!from.exists()) {
        seenFiles_.clear();
        return;
    }
    QStringList names =
        from.entryList({QStringLiteral("*.zip")}, QDir::Files | QDir::Dirs | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot);
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });

    // What the folder holds now; a file is taken only when it looked the same at the previous
    // tick, so one that is still being written waits.
    std::map<QString, SeenFile> seen;
    for (const QString& name : names) {
        const QFileInfo info(from.filePath(name));
        seen[name] = SeenFile{info.size(), info.lastModified()};
    }
    const std::map<QString, SeenFile> previous = std::exchange(seenFiles_, seen);

    ui::MemoryTable& copy = jobs.mmdBackupCopy;
    if (!copy.isActive())
        return;
    const int prefixField = copy.fieldIndex(job::Prefix);
    const int autoRestoreField = copy.fieldIndex(job::AutoRestore);
    for (const QString& name : names) {
        const QString prefix = name.size() > 10 ? name.left(name.size() - 10) : QString();
        int row = 0;
        for (; row < copy.rowCount(); ++row) {
            if (copy.valueAt(row, autoRestoreField).toBool() &&
                QString::compare(copy.valueAt(row, prefixField).toString(), prefix,
                                 Qt::CaseInsensitive) == 0)
                break;
        }
        if (row == copy.rowCount())
            continue;

        const auto before = previous.find(name);
        const SeenFile& now = seen[name];
        if (before == previous.end() || before->second.size != now.size ||
            before->second.modified != now.modified)
            continue;
        const QString path = from.filePath(name);
        zip::Zipper probe;
        probe.setFileName(path);
        if (probe.entryCount() == 0)
            continue; // not (yet) a complete archive

        copy.setCurrentRow(row);
        tlsTimers_.setActive(false);
        if (RunAutoRestore(path))
            moveReplacing(path, QDir(s.AutoRestoreMoveDirectory).filePath(name));
        tlsTimers_.setActive(!finished_);
        if (finished_)
            return;
    }
}

void MainLogic::writeRefusal(const QString& opening)
{
    const ui::MemoryTable& copy = jobs.mmdBackupCopy;
    appendToLog({LogSeparator(),
                 opening + copy.text(job::Name) + QStringLiteral(" \"  /") +
                     os::formatDateTime(os::clock().now()),
                 QStringLiteral("Server        : ") + copy.text(job::Server),
                 QStringLiteral("Databáze      : ") + copy.text(job::Database),
                 QStringLiteral("Cílová složka : ") + copy.text(job::BackupDir), kRefusalText,
                 QString()});
}

bool MainLogic::RunScheduledBackup(QStringList* detail)
{
    if (runInProgress()) {
        writeRefusal(QStringLiteral("Start zálohy \" "));
        if (detail)
            *detail = QStringList{kRefusalText};
        return false;
    }
    AllowManual(false);
    try {
        // Its destruction in silent mode allows the manual commands again, empties the status
        // bar and sets the job back to bsActive, on every path.
        TBackupRun run(*this);
        run.SilentMode = true;
        run.AssignJob(jobs.mmdBackupCopy);
        // A throw leaves the lines gathered so far.
        struct Keep
        {
            const TBackupRun& run;
            QStringList* detail;
            ~Keep()
            {
                if (detail)
                    *detail = run.Detail();
            }
        } keep{run, detail};
        return run.RunBackup();
    } catch (const std::exception& e) {
        // The run's detail lines and the log hold what went wrong; nobody is there to ask.
        AllowManual(true);
        if (detail)
            detail->append(QString::fromUtf8(e.what()));
        return false;
    }
}

bool MainLogic::LoadForRequestedRun(QString* error)
{
    LoadSettings();
    try {
        jobs.LoadJobs();
    } catch (const Error& e) {
        if (error)
            *error = e.message();
        return false;
    }
    tlsTimers_.setActive(false);
    jobsLoaded_ = true;
    return true;
}

RunReply MainLogic::RunRequestedBackup(const QString& name)
{
    RunReply reply;
    ui::MemoryTable& copy = jobs.mmdBackupCopy;
    if (!jobsLoaded_ || finished_ || !copy.isActive()) {
        reply.lines << QStringLiteral("the job file could not be read");
        return reply;
    }
    const int field = copy.fieldIndex(job::Name);
    int row = 0;
    while (row < copy.rowCount() && copy.valueAt(row, field).toString() != name)
        ++row;
    if (row == copy.rowCount()) {
        reply.lines << QStringLiteral("unknown job: ") + name;
        return reply;
    }
    copy.setCurrentRow(row);
    const bool timersOn = tlsTimers_.isActive();
    tlsTimers_.setActive(false);
    reply.ok = RunScheduledBackup(&reply.lines);
    tlsTimers_.setActive(timersOn && !finished_);
    return reply;
}

bool MainLogic::RunAutoRestore(const QString& file)
{
    if (runInProgress()) {
        writeRefusal(QStringLiteral("Start automatické obnovy \" "));
        return false;
    }
    AllowManual(false);
    const ui::MemoryTable& copy = jobs.mmdBackupCopy;
    try {
        TRestoreRun run(*this);
        run.SilentMode = true;
        run.BServer = copy.text(job::Server);
        run.BDatabase = copy.text(job::Database);
        run.BBackupDir = copy.text(job::BackupDir);
        run.BProtocol = copy.integer(job::Protocol);
        run.BPort = copy.integer(job::Port);
        run.BLogin = copy.text(job::Login);
        run.BName = file;
        return run.RunRestore();
    } catch (const std::exception&) {
        AllowManual(true);
        return false;
    }
}

} // namespace zeltor
