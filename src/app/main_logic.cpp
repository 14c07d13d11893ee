#include "src/app/main_logic.h"

#include "platform/os/atomic_file.h"
#include "platform/os/clock.h"
#include "platform/os/error.h"
#include "platform/os/event_log.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/message_box.h"
#include "platform/zip/zipper.h"
#include "src/core/settings.h"
#include "src/run/backup_run.h"
#include "src/run/restore_run.h"
#include "src/run/utBkMsg.h"

#include <QChar>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QStringBuilder>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
// beside the target, renamed over it and the source deleted. False leaves the source in place
// (and says why in `error`).
bool moveReplacing(const QString& source, const QString& target, QString* error)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    if (std::rename(from.constData(), to.constData()) == 0)
        return true;
    if (errno != EXDEV) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const QString partial = target + QStringLiteral(".part");
    QFile::remove(partial);
    QFile copy(source);
    if (!copy.copy(partial)) {
        *error = copy.errorString();
        return false;
    }
    if (std::rename(QFile::encodeName(partial).constData(), to.constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(partial);
        return false;
    }
    if (!QFile::remove(source)) {
        *error = QStringLiteral("the source file could not be removed");
        return false;
    }
    return true;
}

// The file of the restored files whose move failed, beside the job file.
QString restoredFilesName()
{
    return ConfigFilePath(QStringLiteral("zeltor-restored.txt"));
}

QString nowText()
{
    return os::formatDateTime(os::clock().now());
}

// The log lines of a scheduled backup refused because a run window was open at its time.
QString refusedLabel(const QString& name, const QDateTime& due)
{
    return QStringLiteral("Záloha \"") + name + QStringLiteral("\" odmítnutá v ") +
           os::formatDateTime(due) + QStringLiteral(" (probíhala jiná záloha)");
}
QString refusedMadeUpText(const QString& name, const QDateTime& due)
{
    return nowText() + QLatin1Char(' ') + refusedLabel(name, due) +
           QStringLiteral(" se spouští dodatečně.");
}
QString refusedNeverRunText(const QString& name, const QDateTime& due)
{
    return nowText() + QLatin1Char(' ') + refusedLabel(name, due) +
           QStringLiteral(" nebyla ten den spuštěna.");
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
    alarmDays_ = loadAlarmDays(AlarmDaysFileName());
    loadRestoredFiles();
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
    QStringList lines;
    for (const auto& [name, due] : std::exchange(refusedRuns_, {}))
        lines << refusedNeverRunText(name, due);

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
    jobs.AddJob(editor);
    saveAfterCommand();
    Q_EMIT commandsChanged();
}

void MainLogic::EditJob(TJobEditor& editor, bool save)
{
    if (!jobCommandsEnabled())
        return;
    jobs.EditJob(editor);
    if (save)
        saveAfterCommand();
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

void MainLogic::SetBackupRun(const TBackupInclusion* run)
{
    backupRun_ = run;
    if (!run && !refusedRuns_.empty() && !makeUpPending_) {
        makeUpPending_ = true;
        QTimer::singleShot(0, this, &MainLogic::makeUpRefusedRuns);
    }
}

void MainLogic::SetRestoreRun(TRunProgress* run)
{
    restoreRun_ = run;
    if (!run && !refusedRuns_.empty() && !makeUpPending_) {
        makeUpPending_ = true;
        QTimer::singleShot(0, this, &MainLogic::makeUpRefusedRuns);
    }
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
    return BackupRun() != nullptr || RestoreRun() != nullptr || (backupRunning && backupRunning());
}

void MainLogic::CheckStaleBackups()
{
    // A run changes the job rows and holds the log; the next check catches up.
    if (ending() || runInProgress())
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
        if (s.SendEmail) {
            const QString subject = alarm.mailSubject();
            mails.Send({subject, alarm.mailBody(),
                        subject + QStringLiteral(": E-mail byl odeslán."),
                        subject + QStringLiteral(": E-mail se nepodařilo odeslat.")});
        }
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

bool MainLogic::locateInCopy(const QString& name)
{
    ui::MemoryTable& copy = jobs.mmdBackupCopy;
    if (!copy.isActive())
        return false;
    const int field = copy.fieldIndex(job::Name);
    for (int row = 0; row < copy.rowCount(); ++row) {
        if (copy.valueAt(row, field).toString() == name) {
            copy.setCurrentRow(row);
            return true;
        }
    }
    return false;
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
    // A refused start is no run: it is made up once the window that refused it closes.
    if (runInProgress())
        refusedRuns_[name] = due;
    else
        lastDueWindow_[name] = due;
    tlsTimers_.setActive(false);
    RunScheduledBackup();
    // The window may have been closed during the run (Finish): the list then stays off.
    tlsTimers_.setActive(!ending());
}

void MainLogic::makeUpRefusedRuns()
{
    makeUpPending_ = false;
    if (ending() || runInProgress())
        return; // the next run's end tries again
    const QDate today = os::clock().now().date();
    while (!refusedRuns_.empty() && !ending() && !runInProgress()) {
        const auto [name, due] = *refusedRuns_.begin();
        refusedRuns_.erase(refusedRuns_.begin());
        if (!locateInCopy(name) || !jobs.mmdBackupCopy.boolean(job::JeAktivni))
            continue; // deleted or switched off meanwhile
        if (due.date() != today) {
            appendToLog({refusedNeverRunText(name, due)});
            Q_EMIT unattendedFailure(refusedLabel(name, due) +
                                     QStringLiteral(" nebyla ten den spuštěna."));
            continue;
        }
        const auto last = lastDueWindow_.find(name);
        if (last != lastDueWindow_.end() && last->second == due)
            continue; // a later tick of its window already ran it
        appendToLog({refusedMadeUpText(name, due)});
        lastDueWindow_[name] = due;
        const bool timersOn = tlsTimers_.isActive();
        tlsTimers_.setActive(false);
        RunScheduledBackup();
        tlsTimers_.setActive(timersOn && !ending());
    }
}

void MainLogic::loadRestoredFiles()
{
    restoredFiles_.clear();
    QFile file(restoredFilesName());
    if (!file.open(QIODevice::ReadOnly))
        return;
    // One line per file: size, modification time (ms since the epoch, UTC), path; tab between.
    while (!file.atEnd()) {
        const QList<QByteArray> parts = file.readLine().trimmed().split('\t');
        if (parts.size() != 3)
            continue;
        bool sizeOk = false, timeOk = false;
        const qint64 size = parts[0].toLongLong(&sizeOk);
        const qint64 ms = parts[1].toLongLong(&timeOk);
        if (sizeOk && timeOk)
            restoredFiles_[QString::fromUtf8(parts[2])] =
                SeenFile{size, QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)};
    }
}

void MainLogic::saveRestoredFiles()
{
    QByteArray text;
    for (const auto& [path, seen] : restoredFiles_)
        text += QByteArray::number(seen.size) + '\t' +
                QByteArray::number(seen.modified.toMSecsSinceEpoch()) + '\t' + path.toUtf8() + '\n';
    QString error;
    if (restoredFiles_.empty())
        QFile::remove(restoredFilesName());
    else if (!os::writeFileAtomically(restoredFilesName(), text, os::FileAccess::Private, &error))
        os::writeEvent(QStringLiteral("zeltor"), os::EventType::Warning,
                       restoredFilesName() + QStringLiteral(": ") + error);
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
        if (before == previous.end() || !(before->second == now))
            continue;
        const QString path = from.filePath(name);
        const QString target = QDir(s.AutoRestoreMoveDirectory).filePath(name);

        // Restored already, only its move failed: the move alone is tried again.
        if (const auto restored = restoredFiles_.find(path);
            restored != restoredFiles_.end() && restored->second == now) {
            QString error;
            if (moveReplacing(path, target, &error)) {
                restoredFiles_.erase(restored);
                saveRestoredFiles();
                appendToLog({nowText() + QStringLiteral(" Soubor ") + path +
                             QStringLiteral(" byl přesunut do ") + target});
            }
            continue;
        }

        // Its restore failed: the same file would fail the same way (and a bad archive would
        // be unpacked again and again); it is tried again once it changes.
        if (const auto failed = failedFiles_.find(path);
            failed != failedFiles_.end() && failed->second == now)
            continue;

        zip::Zipper probe;
        probe.setFileName(path);
        if (probe.entryCount() == 0) {
            // Stable, yet no archive (damaged, or a folder): said once, then left alone.
            if (const auto reported = reportedFiles_.find(path);
                reported == reportedFiles_.end() || !(reported->second == now)) {
                reportedFiles_[path] = now;
                appendToLog({nowText() + QStringLiteral(" Soubor ") + path +
                             QStringLiteral(" není čitelný archiv zálohy, obnova se neprovede.")});
            }
            continue;
        }

        copy.setCurrentRow(row);
        const QString jobName = copy.text(job::Name);
        tlsTimers_.setActive(false);
        // A restore refused (another run is going on, the settings file is damaged) is no
        // failure: it is tried again.
        const bool refused = runInProgress() || !RunRefusal().isEmpty();
        const bool restored = RunAutoRestore(path);
        if (!restored && !refused && !ending()) {
            failedFiles_[path] = now;
            appendToLog({nowText() + QStringLiteral(" Soubor ") + path +
                         QStringLiteral(" se nepodařilo obnovit, další pokus proběhne až po jeho "
                                        "změně.")});
        }
        if (restored) {
            QString error;
            if (!moveReplacing(path, target, &error)) {
                // Never restored again because of its move: it is remembered, even over a
                // restart, until it moves or changes.
                restoredFiles_[path] = now;
                saveRestoredFiles();
                const QString line =
                    QStringLiteral("Soubor ") + path +
                    QStringLiteral(" byl obnoven, ale nepodařilo se ho přesunout do ") + target +
                    QStringLiteral(" : ") + error;
                appendToLog({nowText() + QLatin1Char(' ') + line});
                mailFailure(QStringLiteral("zeltor db backup - obnova ") + jobName +
                                QStringLiteral(" - CHYBA"),
                            {line});
                Q_EMIT unattendedFailure(line);
            }
        }
        tlsTimers_.setActive(!ending());
        if (ending())
            return;
    }
    // Forget what left the folder.
    for (auto* files : {&reportedFiles_, &failedFiles_})
        for (auto it = files->begin(); it != files->end();)
            it = QFileInfo::exists(it->first) ? std::next(it) : files->erase(it);
    bool forgotten = false;
    for (auto it = restoredFiles_.begin(); it != restoredFiles_.end();) {
        if (QFileInfo::exists(it->first)) {
            ++it;
        } else {
            it = restoredFiles_.erase(it);
            forgotten = true;
        }
    }
    if (forgotten)
        saveRestoredFiles();
}

void MainLogic::writeRefusal(const QString& opening, const QString& reason)
{
    const ui::MemoryTable& copy = jobs.mmdBackupCopy;
    appendToLog({LogSeparator(),
                 opening + copy.text(job::Name) + QStringLiteral(" \"  /") +
                     os::formatDateTime(os::clock().now()),
                 QStringLiteral("Server        : ") + copy.text(job::Server),
                 QStringLiteral("Databáze      : ") + copy.text(job::Database),
                 QStringLiteral("Cílová složka : ") + copy.text(job::BackupDir), reason,
                 QString()});
}

bool MainLogic::RunScheduledBackup(QStringList* detail)
{
    if (const QString refusal = RunRefusal(); !refusal.isEmpty()) {
        writeRefusal(QStringLiteral("Start zálohy \" "), refusal);
        if (detail)
            *detail = QStringList{refusal};
        Q_EMIT unattendedFailure(QStringLiteral("Záloha \"") + jobs.mmdBackupCopy.text(job::Name) +
                                 QStringLiteral("\" : ") + refusal);
        return false;
    }
    if (runInProgress()) {
        writeRefusal(QStringLiteral("Start zálohy \" "), kRefusalText);
        if (detail)
            *detail = QStringList{kRefusalText};
        return false;
    }
    const QString name = jobs.mmdBackupCopy.text(job::Name);
    AllowManual(false);
    QStringList lines;
    bool succeeded = false;
    QString error;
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
            QStringList& lines;
            ~Keep() { lines = run.Detail(); }
        } keep{run, lines};
        succeeded = run.RunBackup();
    } catch (const std::exception& e) {
        error = errorMessage(e);
    }
    if (!error.isNull()) {
        // Nobody is there to ask: it ends as a failed run that the user can see.
        AllowManual(true);
        reportEscapedError(name, lines, error, true);
        lines << error;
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

RunReply MainLogic::RunRequestedBackup(const QString& name)
{
    RunReply reply;
    ui::MemoryTable& copy = jobs.mmdBackupCopy;
    if (ending()) {
        reply.lines << QStringLiteral("the program is ending");
        return reply;
    }
    if (!jobsLoaded_ || !copy.isActive()) {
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
    tlsTimers_.setActive(timersOn && !ending());
    return reply;
}

bool MainLogic::RunAutoRestore(const QString& file)
{
    if (const QString refusal = RunRefusal(); !refusal.isEmpty()) {
        if (refusedRestores_.insert(file).second) // the file waits: said once
            writeRefusal(QStringLiteral("Start automatické obnovy \" "), refusal);
        return false;
    }
    if (runInProgress()) {
        writeRefusal(QStringLiteral("Start automatické obnovy \" "), kRefusalText);
        return false;
    }
    AllowManual(false);
    const ui::MemoryTable& copy = jobs.mmdBackupCopy;
    QStringList lines;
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
        struct Keep
        {
            const TRestoreRun& run;
            QStringList& lines;
            ~Keep() { lines = run.Details(); }
        } keep{run, lines};
        return run.RunRestore();
    } catch (const std::exception& e) {
        AllowManual(true);
        reportEscapedError(copy.text(job::Name), lines, errorMessage(e), false);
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
        const int remembered = t.currentRow();
        if (t.isActive() && t.locate({job::Name}, {jobName})) {
            t.edit();
            t.setValue(job::LastBackupTS, end);
            t.setValue(job::LastBackupResult, 2);
            if (!t.post())
                t.cancel();
        }
        t.setCurrentRow(remembered);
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
                             jobName + QStringLiteral("\" : ") + text);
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
