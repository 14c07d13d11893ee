#include "src/run/backup_run.h"

#include "platform/os/clock.h"
#include "platform/os/error.h"
#include "platform/os/event_log.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/memory_table.h"
#include "platform/ui/message_box.h"
#include "src/core/job_table.h"
#include "src/core/metrics.h"
#include "src/core/run_history.h"
#include "src/core/settings.h"
#include "src/run/backup_verify.h"
#include "src/run/run_host.h"
#include "src/run/utBkMsg.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <exception>

namespace zeltor {

namespace {

QString now()
{
    return os::formatDateTime(os::clock().now());
}

// A folder as a comparable path: absolute, cleaned, without a trailing separator.
QString comparableFolder(const QString& folder)
{
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

// Closing must not stop the cleanup that follows it.
} // namespace

TBackupRun::TBackupRun(TRunHost& host, TRunView* view)
    : TRunBase(host, view, TRunKind::Backup, QStringLiteral("komprimuji"))
{
    window = this;
    SilentMode = false;
    Zipper.setStoredExtensions(zip::Zipper::defaultStoredExtensions());
    connectZipper(Zipper);
}

TBackupRun::~TBackupRun()
{
    TClientComponentSet& server = host_.ServerComponents();
    try {
        if (server.nxSession.Active())
            server.nxSession.Close();
        server.nxEngine.Close();
    } catch (const std::exception&) {
    }
    // The run is over before the commands come back: a click while AllowManual lets the
    // window repaint must not be refused for this run.
    EndRun();
    if (SilentMode) {
        host_.AllowManual(true);
        host_.SetStatusText(QString());
        host_.SetState(TBackupState::bsActive, BName);
    }
}

void TBackupRun::AssignJob(const TJobProfile& job)
{
    TRunBase::AssignJob(job);
    BName = job.Name;
    BPrefix = job.Prefix;
    BActive = job.JeAktivni;
    BArchiv = job.Archiv;
    BRetention = job.Retention;
}

void TBackupRun::includeTable(const QString& table, bool& use)
{
    IncludeTable(this, nullptr, host_.MessagingPlugin(), table, use);
}

QString TBackupRun::BackupFileName(const QDate& date) const
{
    return NormalizeFolder(BBackupDir) + BPrefix + date.toString(QStringLiteral("yyMMdd")) +
           QStringLiteral(".ZIP");
}

// --- the run ------------------------------------------------------------------------------

bool TBackupRun::RunBackup()
{
    beginRun();
    BUnique = QStringLiteral("ID") + QString::number(RandomRunNumber());
    BTmpDir.clear();
    // What runs that are gone left behind: their temporary folders, and this job's archives that
    // were never completed.
    RemoveLeftTempFolders();
    RemoveLeftArchives();
    // The run's temporary folder goes when the run ends, however it ends; only a failed run may
    // keep it for inspection (below).
    struct FolderEnd
    {
        const QString& folder;
        bool kept = false;
        ~FolderEnd()
        {
            if (!kept && !folder.isEmpty())
                RemoveTempFolder(folder);
        }
    } folderEnd{BTmpDir};
    startedAt_ = os::clock().now();
    tableRecords_.clear();
    nothingArchived_ = false;
    verified_ = false;
    host_.SetStatusText(QStringLiteral(" Probíhá záloha ") + BName + QStringLiteral(" "));
    host_.SetState(TBackupState::bsRunning, BName);

    clearDetails();
    AddDetail(QStringLiteral("Start zálohy \" ") + BName + QStringLiteral(" \"  /") + now());
    AddDetail(QStringLiteral("Server        : ") + BServer);
    AddDetail(QStringLiteral("Databáze      : ") + BDatabase);
    AddDetail(QStringLiteral("Cílová složka : ") + BBackupDir);
    SetStatus(QString());
    repaint();

    bool succeeded = false;
    const auto refuse = [this](const QString& line) {
        AddDetail(line);
        noteFailure(line);
    };
    switch (CheckTarget()) {
    case kTargetNotReplaceable:
        refuse(QStringLiteral("Chyba při mazání souboru !"));
        break;
    case kTargetIsTempFolder:
        refuse(QStringLiteral("Nelze zálohovat do těchto adresářů !"));
        break;
    case kTargetMissing:
        refuse(QStringLiteral("Chyba v nastavení adresáře pro zálohování !"));
        break;
    case kTargetDeclined:
        noteFailure(QStringLiteral("soubor zálohy již existuje"));
        break;
    case kTargetOk:
        if (view_)
            view_->BackupFileChanged(BackFile);
        // The long steps run off the window's thread; the window shows what they report.
        runOffThread([&] {
            try {
                if (CopyTables() && CompressFolder(BackFile, BTmpDir)) {
                    RemoveTempFolder(BTmpDir);
                    // The check extracts the archive again: with the copied tables gone first,
                    // the temporary folder never holds the database twice.
                    succeeded = Zipper.pendingFile().isEmpty() || VerifyAndCommit();
                    if (succeeded && verified_)
                        PruneArchives();
                }
            } catch (const EAbort&) {
                succeeded = false;
                closeComponents();
            } catch (...) {
                Zipper.Discard();
                throw;
            }
            Zipper.Discard(); // what a failed copy had started
        });
        handedOver_.clear();
        break;
    }
    // A cancel that came in time: the run stopped where it was, and says so.
    const bool cancelled = !succeeded && CancelRequested();
    if (cancelled)
        AddDetail(CancelledLine());
    // A failure's copied tables stay for inspection, the last failure's of each job only.
    if (!succeeded && !cancelled && !BTmpDir.isEmpty() && KeepTempFolder(BTmpDir, BName)) {
        folderEnd.kept = true;
        AddDetail(QStringLiteral("Dočasný adresář %1 byl ponechán ke kontrole.").arg(BTmpDir));
    }

    SetStatus(QString());
    setProgress(0, ProgressMaximum());
    repaint();
    const QDateTime end = os::clock().now();
    AddDetail(QStringLiteral("Konec zálohy \" ") + BName + QStringLiteral(" \"  /") +
              os::formatDateTime(end));
    AddDetail(QString());
    if (succeeded)
        showVerdict(nothingArchived_ ? QStringLiteral("Záloha dokončena, žádná tabulka se "
                                                      "nezměnila")
                    : verified_      ? QStringLiteral("Záloha dokončena a ověřena")
                                     : QStringLiteral("Záloha dokončena"),
                    true);
    else if (cancelled)
        showVerdict(QStringLiteral("Záloha přerušena uživatelem"), false);
    else
        showVerdict(
            QStringLiteral("Záloha skončila chybou") +
                (failureCause().isEmpty() ? QString() : QStringLiteral(": ") + failureCause()),
            false);

    try {
        recordOutcome(succeeded, end);
        mailOutcome(succeeded);
        writeLogBlock();
    } catch (...) {
        if (IsLogOpen())
            CloseLog();
        throw;
    }
    if (IsLogOpen())
        CloseLog();
    return succeeded;
}

void TBackupRun::recordOutcome(bool succeeded, const QDateTime& end)
{
    // The job's row is found by its name; the user's current row stays where it is.
    ui::MemoryTable& jobs = host_.Jobs();
    const int row = rowOfJob(jobs, BName);
    if (row < 0) {
        AddDetail(QStringLiteral("Záloha ") + BName +
                  QStringLiteral(" nebyla nalezena v databázi !!!"));
        return;
    }
    QString error;
    if (!jobs.updateRow(row, {{job::LastBackupTS, end}, {job::LastBackupResult, succeeded ? 1 : 2}},
                        &error))
        throw Error(error);

    // The run record and the metrics file are for monitoring: failing them never fails the run.
    const auto warn = [](const QString& text) {
        os::writeEvent(QStringLiteral("zeltor"), os::EventType::Warning, text);
    };
    const auto records = LoadRunRecords();
    const auto previous = records.find(BName);
    const RunRecord record =
        RecordOfRun(previous != records.end() ? previous->second : RunRecord(), startedAt_, end,
                    succeeded, nothingArchived_ ? QString() : BackFile);
    if (!SaveRunRecord(BName, record, &error))
        warn(QStringLiteral("The run record of job ") + BName + QStringLiteral(" was not saved: ") +
             error);
    if (const QString metrics = settings().MetricsFile; !metrics.isEmpty()) {
        if (!WriteMetricsFile(metrics, &error))
            warn(QStringLiteral("The metrics file ") + metrics +
                 QStringLiteral(" was not written: ") + error);
    }
}

void TBackupRun::mailOutcome(bool succeeded)
{
    if (!SilentMode || !settings().SendEmail)
        return;
    // The mail leaves in the background: the run (and the scheduler after it) never waits for
    // a mail server. Its outcome reaches the log as a line of its own.
    const QString subject = QStringLiteral("zeltor db backup - zaloha ") + BName +
                            (succeeded ? QStringLiteral(" - OK") : QStringLiteral(" - CHYBA"));
    const QString label = QStringLiteral("Záloha \"") + BName + QStringLiteral("\": ");
    host_.QueueMail({subject, Details(),
                     label + QStringLiteral("E-mail o provedené záloze byl odeslán."),
                     label + QStringLiteral("E-mail o provedené záloze se nepodařilo odeslat.")});
}

void TBackupRun::writeLogBlock()
{
    OpenLog();
    WriteLog(LogSeparator());
    WriteLogLines(Details());
}

bool TBackupRun::btnStartClick()
{
    if (ui::askYesNoCancel(
            QStringLiteral("Opravdu chcete okamžitě spustit zálohu  %1  ?").arg(BName)) !=
        ui::Answer::Yes)
        return false;
    if (view_)
        view_->ButtonsEnabled(false);
    const auto restore = [this] {
        host_.SetState(BActive ? TBackupState::bsActive : TBackupState::bsNonActive, BName);
        host_.SetStatusText(QString());
        if (view_)
            view_->ButtonsEnabled(true);
    };
    try {
        RunBackup();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return true;
}

// --- the steps ----------------------------------------------------------------------------

int TBackupRun::CheckTarget()
{
    if (BBackupDir.isEmpty() || !QFileInfo(BBackupDir).isDir())
        return kTargetMissing;

    // The run's temporary folders are never a target: neither the base folder in which they are
    // made (TmpDir, or the system's temporary folder) nor this run's own folder in it.
    const QString base = TempBaseFolder();
    const QString target = comparableFolder(BBackupDir);
    if (target == comparableFolder(base) || target == comparableFolder(base + BUnique) ||
        (!BTmpDir.isEmpty() && target == comparableFolder(BTmpDir)))
        return kTargetIsTempFolder;

    BackFile = BackupFileName(os::clock().now().date());

    // An existing file is not deleted here: the new archive replaces it only once complete, so
    // a failed run keeps it. What cannot be replaced by a file (a folder of that name, a target
    // folder without write access) is refused now, as a file that cannot be deleted.
    const QFileInfo existing(BackFile);
    const auto replaceable = [&] {
        return !existing.isDir() && QFileInfo(NormalizeFolder(BBackupDir)).isWritable();
    };
    if (!existing.exists() && !existing.isSymLink())
        return kTargetOk;
    if (SilentMode)
        return replaceable() ? kTargetOk : kTargetNotReplaceable;

    if (ui::askYesNo(QStringLiteral("Soubor %1 již existuje. Chcete ho přepsat ?").arg(BackFile)) ==
        ui::Answer::Yes)
        return replaceable() ? kTargetOk : kTargetNotReplaceable;
    if (ui::askYesNo(QStringLiteral("Chcete vytvořit nový soubor ?")) == ui::Answer::Yes && view_) {
        const QString chosen = view_->ChooseNewFile(NormalizeFolder(BBackupDir));
        if (!chosen.isEmpty()) {
            BackFile = chosen;
            return kTargetOk;
        }
    }
    return kTargetDeclined;
}

void TBackupRun::RemoveLeftArchives()
{
    if (BBackupDir.isEmpty() || !QFileInfo(BBackupDir).isDir())
        return;
    // The job's backup files: the prefix, a date of six digits, ".ZIP" (BackupFileName).
    const QRegularExpression backupFile(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(BPrefix) + QStringLiteral("[0-9]{6}\\.ZIP")));
    zip::Zipper::RemoveLeftTemporaryFiles(
        BBackupDir, [&](const QString& archive) { return backupFile.match(archive).hasMatch(); });
}

bool TBackupRun::ConnectDatabases()
{
    TClientComponentSet& server = host_.ServerComponents();
    TLocalComponentSet& local = host_.LocalComponents();
    try {
        TConnectionProfile profile;
        profile.Server = BServer;
        profile.Protocol = BProtocol;
        profile.Database = BDatabase;
        profile.Port = BPort;
        profile.Login = BLogin;
        const ConnectingScope connecting(*this);
        ConnectToServer(server, &local, profile, [this] {
            QString error;
            PrepareTempFolder(BTmpDir, BUnique, BName, error);
            if (!error.isEmpty())
                throw Error(error);
        });
        if (BArchiv) {
            BAliasPath = server.nxSession.GetAliasPath(BDatabase);
            if (!BAliasPath.endsWith(QLatin1Char('/')))
                BAliasPath += QLatin1Char('/');
        }
        OpenLocalDatabase(local, BTmpDir);
        return true;
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        if (!CancelRequested()) // a cancel ends the attempt; the run says so once
            addErrorLines(QStringLiteral("Chyba při připojení k databázi !"), errorMessage(e));
        return false;
    }
}

void TBackupRun::closeComponents()
{
    // Closing the embedded engine releases the table files, so that they can be compressed.
    CloseComponents(host_.ServerComponents(), host_.LocalComponents());
}

bool TBackupRun::CopyTables()
{
    bool succeeded = false;
    if (ConnectDatabases()) {
        QStringList names;
        try {
            names = host_.ServerComponents().nxDbMain.GetTableNames();
        } catch (...) {
            closeComponents();
            throw;
        }
        setPhase(0.0, 0.8);
        setProgress(ProgressPosition(), int(names.size()));
        if (names.isEmpty()) {
            AddDetail(QString());
            AddDetail(QStringLiteral("Žádné soubory pro zálohování"));
        } else {
            setProgress(0, ProgressMaximum());
            AddDetail(QString());
            AddDetail(QStringLiteral("Startuji zálohování /  ") + now());
            // Each table's file is compressed as soon as the controller has finished it, while
            // the next table is copied; CompressFolder then completes the archive.
            TnxBackupController& controller = host_.Controller();
            controller.OnTableCopied = [this](TnxBackupController&, const QString& table,
                                              qint64 records) {
                tableRecords_.insert(table, records);
                CompressFinishedFiles();
            };
            // Within a table: records copied of the table's count, and the run's share done.
            controller.OnTableProgress = [this](TnxBackupController& c, int percent) {
                showTableProgress(c, percent, QStringLiteral("zálohuji"));
            };
            const struct HookEnd
            {
                TnxBackupController& c;
                ~HookEnd()
                {
                    c.OnTableCopied = nullptr;
                    c.OnTableProgress = nullptr;
                }
            } hookEnd{controller};
            try {
                controller.Backup();
                AddDetail(QStringLiteral("Konec zálohování /  ") + now());
                succeeded = true;
            } catch (const EAbort&) {
                SetStatus(QString());
            } catch (const std::exception& e) {
                SetStatus(QString());
                if (!CancelRequested())
                    addErrorLines(QStringLiteral("Chyba při zálohování databáze ! "),
                                  errorMessage(e));
            }
        }
    }
    closeComponents();
    return succeeded;
}

void TBackupRun::CompressFinishedFiles()
{
    // Closing the idle tables folds each finished table's log into its file.
    try {
        host_.LocalComponents().nxSessionB.CloseInactiveTables();
    } catch (const std::exception&) {
        return; // nothing is handed over; CompressFolder compresses everything
    }
    Zipper.setFileName(BackFile);
    Zipper.setThreads(settings().ZipThreads);
    HandOverFinishedFiles(Zipper, BTmpDir, handedOver_);
}

void HandOverFinishedFiles(zip::Zipper& zipper, const QString& folder, QSet<QString>& handedOver)
{
    const QString dir = NormalizeFolder(folder);
    const QStringList names =
        QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        // A file with a log beside it is still open somewhere, or not final.
        if (name == RunMarkerName() || name.endsWith(QLatin1String("-wal")) ||
            name.endsWith(QLatin1String("-shm")) || name.endsWith(QLatin1String("-journal")) ||
            names.contains(name + QLatin1String("-wal")) ||
            names.contains(name + QLatin1String("-journal")) || handedOver.contains(name))
            continue;
        handedOver.insert(name);
        zipper.CompressAhead(dir + name);
    }
}

bool TBackupRun::CompressFolder(const QString& backupFile, const QString& folder)
{
    Zipper.setFileName(backupFile);
    Zipper.setThreads(settings().ZipThreads);
    Zipper.setNoteMaker(
        [this](const QList<zip::Zipper::TEntryDigest>& entries) { return Manifest(entries); });
    Zipper.setCommitLater(settings().VerifyAfterBackup);
    AddDetail(QString());
    AddDetail(QStringLiteral("Startuji kompresi / ") + now());
    AddDetail(QStringLiteral("Cílový soubor : ") + Zipper.fileName());
    setPhase(0.8, 0.1);
    repaint();

    CollectFiles(NormalizeFolder(folder));
    setProgress(0, int(SelectedList.size()));
    const auto addCount = [this](int count) {
        AddDetail((count == 1 ? QStringLiteral("Byl") : QStringLiteral("Bylo")) +
                  QStringLiteral(" komprimováno ") + QString::number(count) +
                  QStringLiteral(" souborů"));
    };

    // An archive-only job whose tables all stayed unchanged since the last backup copied
    // nothing: there is nothing to archive, which is a success. No archive is written, so an
    // existing backup file of the same name stays exactly as it is.
    if (BArchiv && SelectedList.isEmpty()) {
        addCount(0);
        AddDetail(QStringLiteral("Od poslední zálohy se nezměnila žádná tabulka, soubor zálohy "
                                 "nebyl vytvořen."));
        nothingArchived_ = true;
        return true;
    }

    Zipper.setFileSpecs(SelectedList);
    SelectedList.clear();

    bool succeeded = true;
    try {
        Zipper.Add();
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        AddDetail(QStringLiteral("Chyba při kompresi dat : Fatal DLL Exception "));
        noteFailure(QStringLiteral("Chyba při kompresi dat: ") + errorMessage(e));
        succeeded = false;
    }
    addCount(Zipper.SuccessCnt());
    if (succeeded)
        AddDetail(QStringLiteral("Komprimace úspěšně ukončena ! "));
    return succeeded;
}

bool TBackupRun::VerifyAndCommit()
{
    // The new archive replaces the old one only when it checks out against its manifest.
    if (OnArchiveWritten)
        OnArchiveWritten(Zipper.pendingFile());
    checkCancelled();
    setPhase(0.9, 0.1);
    SetStatus(QStringLiteral("ověřuji zálohu"));
    repaint();
    const QString pending = Zipper.pendingFile();
    // The check unpacks into a run folder of its own, marked like every run's: a kill during it
    // leaves nothing that the next run's start would not remove.
    QString scratch, error;
    PrepareTempFolder(scratch, QStringLiteral("ID") + QString::number(RandomRunNumber()), BName,
                      error);
    if (!error.isEmpty())
        scratch.clear(); // the check's own scratch folder in the temporary base folder
    const TVerifyResult result = VerifyBackupArchive(pending, scratch);
    if (!scratch.isEmpty())
        RemoveTempFolder(scratch);
    SetStatus(QString());
    if (!result.Ok) {
        Zipper.Discard();
        constexpr int kShown = 20;
        for (int i = 0; i < result.Problems.size() && i < kShown; ++i)
            AddDetail((i == 0 ? QStringLiteral("Ověření zálohy selhalo: ") : QString()) +
                      QString(result.Problems[i]).replace(pending, BackFile));
        if (result.Problems.size() > kShown)
            AddDetail(
                QStringLiteral("… a další problémy: %1").arg(result.Problems.size() - kShown));
        AddDetail(QStringLiteral("Nový soubor zálohy nebyl uložen."));
        noteFailure(QStringLiteral("ověření zálohy selhalo"));
        return false;
    }
    // A cancel during the check: the new archive goes, the old file stays.
    checkCancelled();
    try {
        Zipper.Commit();
    } catch (const std::exception& e) {
        AddDetail(QStringLiteral("Chyba při ukládání souboru zálohy: ") + errorMessage(e));
        noteFailure(errorMessage(e));
        return false;
    }
    AddDetail(QStringLiteral("Ověření zálohy: v pořádku"));
    verified_ = true;
    setProgress(ProgressMaximum(), ProgressMaximum());
    return true;
}

void TBackupRun::PruneArchives()
{
    if (BRetention.KeepsEverything())
        return;
    const TPruneResult pruned =
        PruneJobArchives(NormalizeFolder(BBackupDir), BPrefix, BRetention, BackFile);
    if (pruned.Removed.isEmpty() && pruned.Failures.isEmpty())
        return;
    AddDetail(QString());
    for (const QString& file : pruned.Removed)
        AddDetail(QStringLiteral("Smazána stará záloha : ") + file);
    for (const QString& failure : pruned.Failures)
        AddDetail(QStringLiteral("Starou zálohu nelze smazat : ") + failure);
}

QByteArray TBackupRun::Manifest(const QList<zip::Zipper::TEntryDigest>& entries) const
{
    TBackupManifest m = ManifestOf(entries, tableRecords_);
    m.Job = BName;
    m.Server = BServer;
    m.Database = BDatabase;
    m.Started = startedAt_;
    return WriteBackupManifest(m);
}

void TBackupRun::CollectFiles(const QString& folder)
{
    const QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names)
        if (name != RunMarkerName()) // the run's own, no table
            SelectedList << folder + name;
}

} // namespace zeltor
