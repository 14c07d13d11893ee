#include "src/app/main_logic.h"

#include "platform/os/error.h"
#include "platform/ui/message_box.h"
#include "src/core/settings.h"
#include "src/run/utBkMsg.h"

#include <QChar>
#include <QCoreApplication>

namespace zeltor {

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
}

void MainLogic::Finish()
{
    if (finished_)
        return;
    finished_ = true;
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

} // namespace zeltor
