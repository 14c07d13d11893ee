#include "src/run/restore_run.h"

#include "platform/os/error.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/message_box.h"
#include "platform/zip/zipper.h"
#include "src/connect/nxProtocolType.h"
#include "src/run/backup_verify.h"
#include "src/run/utBkMsg.h"

#include <QDateTime>
#include <QFileInfo>
#include <exception>
#include <limits>
#include <optional>

namespace zeltor {

namespace {

QString now()
{
    return os::formatDateTime(QDateTime::currentDateTime());
}

const QString kTableFileSuffix = QStringLiteral(".nx1");

} // namespace

QStringList ArchiveTables(const QString& archive)
{
    zip::Zipper zipper;
    zipper.setFileName(archive);
    QStringList tables;
    QString error;
    if (const std::optional<TBackupManifest> manifest =
            ReadBackupManifest(zipper.ReadNote(), &error)) {
        for (const TManifestFile& f : manifest->Files)
            if (!f.Table.isEmpty())
                tables << f.Table;
    } else {
        for (const QString& entry : zipper.entryNames())
            if (entry.endsWith(kTableFileSuffix, Qt::CaseInsensitive) && !entry.contains('/'))
                tables << entry.chopped(kTableFileSuffix.size());
    }
    tables.sort(Qt::CaseInsensitive);
    return tables;
}

void TRestoreRun::AssignJob(const TJobProfile& job)
{
    TRunBase::AssignJob(job);
    BPrefix = job.Prefix;
}

TRestoreRun::TRestoreRun(TRunHost& host, TRunView* view)
    : TRunBase(host, view, TRunKind::Restore, QStringLiteral("dekomprimuji"))
{}

void TRestoreRun::includeTable(const QString& table, bool& use)
{
    IncludeTable(nullptr, this, host_.MessagingPlugin(), table, use, BTables);
}

TRestoreRun::~TRestoreRun()
{
    try {
        TLocalComponentSet& local = host_.LocalComponents();
        TClientComponentSet& server = host_.ServerComponents();
        local.nxDBBackup.Close();
        local.nxSessionB.Close();
        local.nxEngineB.Close();
        server.nxDbMain.Close();
        server.nxSession.Close();
        server.nxEngine.Close();
        if (nx::TnxBaseTransport* transport = server.nxEngine.Transport())
            transport->Close();
    } catch (const std::exception&) {
        // The first failure ends the closing; nothing more is to be done about it here.
    }
    // The run is over before the commands come back: a click while AllowManual lets the
    // window repaint must not be refused for this run.
    EndRun();
    try {
        if (SilentMode) {
            host_.AllowManual(true);
            host_.SetStatusText(QString());
            host_.SetState(TBackupState::bsActive, BName);
        }
    } catch (const std::exception&) {
    }
}

TRestoreFields TRestoreRun::InitialFields() const
{
    return TRestoreFields{QString(), BServer, BDatabase, QString::number(BPort), int(BProtocol)};
}

bool TRestoreRun::RunRestore()
{
    // 1. The main window shows what runs; the status line starts empty.
    beginRun();
    host_.SetStatusText(QStringLiteral(" Probíhá obnova dat ") + BName + QStringLiteral(" "));
    host_.SetState(TBackupState::bsRunning, BName);
    SetStatus(QString());
    repaint();

    bool result = false;
    bool go = true;
    // 2. An interactive run asks twice, once the file is known to be there: a file that is not
    // there is said at once, without the questions.
    if (!SilentMode && !QFileInfo(archiveName()).isFile()) {
        ui::showError(QStringLiteral("Nebyl nalezen soubor: ") + archiveName());
        return false;
    }
    // Chosen tables are named in the questions and the header lines.
    const QString tableList = BTables.join(QStringLiteral(", "));
    const QString tablesNote =
        BTables.isEmpty() ? QString() : QStringLiteral(" (tabulky: ") + tableList + ')';
    if (!SilentMode) {
        const TRestoreFields f = fields();
        // The question names the server too: the boxes may point at another server than the
        // job's, and the data there is overwritten.
        const QString confirm = QStringLiteral("Opravdu chcete obnovit data  ze souboru ") +
                                f.Restore + QStringLiteral(" do databáze ") + f.Database +
                                QStringLiteral(" na serveru ") + f.Server + tablesNote +
                                QStringLiteral(" ?\n\rPozor, nevratná akce ! Existující soubory "
                                               "budou přepsány !");
        if (ui::askYesNo(confirm) != ui::Answer::Yes)
            return false;
        const ui::BoxRequest warning{
            ui::BoxKind::Warning, ui::Buttons::YesNo,
            QStringLiteral("Pozor, nevratná akce ! Existující soubory budou přepsány !\n\r"
                           "Opravdu chcete provést obnovu dat") +
                tablesNote + QStringLiteral(" ?"),
            QString()};
        go = ui::messageBoxes().show(warning) == ui::Answer::Yes;
    }

    if (go) {
        // 3. The values: shown in the window (unattended) or taken from it (interactive).
        if (SilentMode) {
            showFields(
                TRestoreFields{BName, BServer, BDatabase, QString::number(BPort), int(BProtocol)});
        } else {
            const TRestoreFields f = fields();
            BServer = f.Server;
            BDatabase = f.Database;
            BProtocol = ProtocolFromOrdinal(f.Protocol).value_or(ptTCPIP);
            BPort = PortFromText(f.Port);
        }

        // 4. The header lines.
        const TRestoreFields f = fields();
        clearDetails();
        AddDetail(QStringLiteral("Start obnovy  /") + now());
        AddDetail(QStringLiteral("Obnova ze souboru  : ") + f.Restore);
        AddDetail(QStringLiteral("Server        : ") + f.Server);
        AddDetail(QStringLiteral("Databáze      : ") + f.Database);
        if (!BTables.isEmpty())
            AddDetail(QStringLiteral("Obnovované tabulky : ") + tableList);

        // 5. A new run id; the temporary folders of runs that are gone go first.
        BUnique = QStringLiteral("ID") + QString::number(RandomRunNumber());
        BTmpDir.clear();
        RemoveLeftTempFolders();

        // 6. Unpack and copy back. The temporary folder goes when the run ends, whatever the
        // outcome: a failure is examined with the archive, which stays where it is.
        const struct FolderEnd
        {
            const QString& folder;
            ~FolderEnd()
            {
                if (!folder.isEmpty())
                    RemoveTempFolder(folder);
            }
        } folderEnd{BTmpDir};
        // The long steps run off the window's thread; the window shows what they report. They
        // read the boxes' values as they are now.
        runFields_ = fields();
        const struct FieldsEnd
        {
            std::optional<TRestoreFields>& fields;
            ~FieldsEnd() { fields.reset(); }
        } fieldsEnd{runFields_};
        runOffThread([&] {
            try {
                if (ExtractBackup())
                    result = RestoreTables();
            } catch (const EAbort&) {
                result = false;
            }
        });
        if (!result && CancelRequested()) {
            AddDetail(CancelledLine());
            if (!replacing_)
                AddDetail(QStringLiteral("Žádná tabulka databáze nebyla změněna."));
        }
    }

    // 7. The end line and the verdict.
    SetStatus(QString());
    setProgress(0, ProgressMaximum());
    repaint();
    AddDetail(QStringLiteral("Konec obnovy   /") + now());
    AddDetail(QString());
    if (result)
        showVerdict(QStringLiteral("Obnova dokončena"), true);
    else if (CancelRequested())
        showVerdict(QStringLiteral("Obnova přerušena uživatelem"), false);
    else if (go)
        showVerdict(
            QStringLiteral("Obnova skončila chybou") +
                (failureCause().isEmpty() ? QString() : QStringLiteral(": ") + failureCause()),
            false);

    // 8. The run's block in the log.
    if (OpenLog()) {
        try {
            WriteLog(LogSeparator());
            WriteLogLines(Details());
        } catch (const std::exception&) {
            ui::showError(QStringLiteral("Chyba při zápisu do log souboru !"));
        }
        try {
            CloseLog();
        } catch (const std::exception&) {
        }
    }
    return result;
}

bool TRestoreRun::ExtractBackup()
{
    // 1-2. The file, without the double quotes it may have been typed with.
    const QString name = archiveName();
    if (!QFileInfo(name).isFile()) {
        AddDetail(QStringLiteral("Nebyl nalezen soubor: ") + name);
        noteFailure(QStringLiteral("Nebyl nalezen soubor: ") + name);
        return false;
    }

    // A chosen table the archive does not hold: nothing is unpacked or touched.
    if (!ChosenTablesPresent(name))
        return false;

    // 3. The run's temporary folder.
    QString error;
    PrepareTempFolder(BTmpDir, BUnique, BName, error);
    if (!error.isEmpty()) {
        AddDetail(error);
        return false;
    }
    // An entry of the marker's name may write over it: the marker is written again however the
    // extraction ends.
    const struct MarkAgain
    {
        const QString& folder;
        const QString& job;
        ~MarkAgain() { MarkTempFolder(folder, job); }
    } markAgain{BTmpDir, BName};

    // 4-6. The archive, the progress bar, the base folder.
    zip::Zipper zipper;
    connectZipper(zipper);
    zipper.setFileName(name);
    AddDetail(QString());
    AddDetail(QStringLiteral("Startuji dekompresi / ") + now());
    AddDetail(QStringLiteral("Zdrojový soubor : ") + zipper.fileName());
    repaint();
    setPhase(0.0, 0.3);
    setProgress(0, zipper.entryCount());
    zipper.setBaseDir(BTmpDir);
    zipper.setThreads(settings().ZipThreads);
    // A backup of ours says in its manifest what it holds: the archive may unpack to no more.
    // (Without one the archive's own declared sizes and the free space bound it.)
    QString manifestError;
    if (const std::optional<TBackupManifest> manifest =
            ReadBackupManifest(zipper.ReadNote(), &manifestError)) {
        qint64 total = 0;
        for (const TManifestFile& f : manifest->Files)
            total = f.Bytes > std::numeric_limits<qint64>::max() - total
                        ? std::numeric_limits<qint64>::max()
                        : total + f.Bytes;
        zipper.setMaxTotalBytes(total);
    }

    // 7. Extraction.
    bool ok = true;
    try {
        zipper.Extract();
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        AddDetail(QStringLiteral("Chyba při dekompresi dat : Fatal DLL Exception "));
        noteFailure(QStringLiteral("Chyba při dekompresi dat: ") + errorMessage(e));
        ok = false;
    }

    // 8. The count.
    const int count = zipper.SuccessCnt();
    AddDetail((count == 1 ? QStringLiteral("Byl") : QStringLiteral("Bylo")) +
              QStringLiteral(" dekomprimováno ") + QString::number(count) +
              QStringLiteral(" souborů"));
    if (ok)
        AddDetail(QStringLiteral("Dekomprese úspěšně ukončena ! "));
    AddDetail(QString());
    return ok;
}

bool TRestoreRun::ChosenTablesPresent(const QString& archive)
{
    const QStringList held = ArchiveTables(archive);
    bool present = true;
    for (const QString& table : BTables)
        if (!held.contains(table, Qt::CaseInsensitive)) {
            const QString line = QStringLiteral("Tabulka ") + table +
                                 QStringLiteral(" není v záloze, obnova neproběhla.");
            AddDetail(line);
            if (present)
                noteFailure(line);
            present = false;
        }
    return present;
}

bool TRestoreRun::ConnectDatabases()
{
    try {
        const TConnectionProfile profile{BServer, BProtocol, BDatabase, BPort, BLogin};
        {
            const ConnectingScope connecting(*this);
            ConnectToServer(host_.ServerComponents(), &host_.LocalComponents(), profile);
        }
        OpenLocalDatabase(host_.LocalComponents(), BTmpDir);
        return true;
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        if (!CancelRequested()) // a cancel ends the attempt; the run says so once
            addErrorLines(QStringLiteral("Chyba při připojení k databázi !"), errorMessage(e));
        return false;
    }
}

bool TRestoreRun::RestoreTables()
{
    // 4. In every case, also when listing the tables fails: everything closed.
    struct Close
    {
        TRestoreRun& run;
        ~Close() { run.closeComponents(); }
    } close{*this};

    // 1. Connected, or the failure is in the detail lines.
    if (!ConnectDatabases())
        return false;

    // 2. One progress step per table (the inclusion hook steps it). A failure to list the
    // tables reaches the caller.
    const QStringList names = host_.LocalComponents().nxDBBackup.GetTableNames();
    int steps = 0;
    for (const QString& name : names)
        steps += BTables.isEmpty() || BTables.contains(name, Qt::CaseInsensitive) ? 1 : 0;
    setPhase(0.3, 0.65);
    setProgress(0, steps);
    // 3. The controller builds every table of the backup beside the live ones, then replaces
    // the live tables with them; a failure before that leaves the database as it was.
    AddDetail(QString());
    AddDetail(QStringLiteral("Startuji obnovu / ") + now());
    TnxBackupController& controller = host_.Controller();
    replacing_ = false;
    controller.OnReplaceTables = [this](TnxBackupController&, const QStringList&) {
        // From here on the tables are replaced in one step, which a cancel no longer stops.
        replacing_ = true;
        setCancelAvailable(false);
        setPhase(0.95, 0.05);
        const QString line = QStringLiteral("Nahrazuji tabulky databáze / ") + now();
        SetStatus(line);
        AddDetail(line);
        repaint();
    };
    controller.OnTableProgress = [this](TnxBackupController& c, int percent) {
        showTableProgress(c, percent, QStringLiteral("obnovuji"));
    };
    const struct HookEnd
    {
        TnxBackupController& c;
        ~HookEnd()
        {
            c.OnReplaceTables = nullptr;
            c.OnTableProgress = nullptr;
        }
    } hookEnd{controller};
    try {
        controller.Restore();
    } catch (const EAbort&) {
        SetStatus(QString());
        throw;
    } catch (const std::exception& e) {
        SetStatus(QString());
        addErrorLines(QStringLiteral("Chyba při obnově ! "), errorMessage(e));
        // Once replacing began, the controller's message says what became of the tables.
        if (!replacing_)
            AddDetail(QStringLiteral("Žádná tabulka databáze nebyla změněna."));
        return false;
    }
    SetStatus(QString());
    AddDetail(QStringLiteral("Obnova úspěšně ukončena ! "));
    setProgress(ProgressMaximum(), ProgressMaximum());
    return true;
}

void TRestoreRun::closeComponents()
{
    CloseComponents(host_.ServerComponents(), host_.LocalComponents());
}

void TRestoreRun::ChooseDatabase(const TRestoreDetectHook& detect)
{
    if (!detect)
        return;
    TRestoreFields f = fields();
    QString server = f.Server, database = f.Database;
    int protocol = f.Protocol, port = PortFromText(f.Port);
    if (!detect(server, database, protocol, port))
        return;
    f.Server = server;
    f.Database = database;
    f.Protocol = protocol;
    f.Port = QString::number(port);
    showFields(f);
}

QString UnquotedFileName(const QString& text)
{
    return text.startsWith(QLatin1Char('"')) ? text.mid(1, text.size() - 2) : text;
}

QString TRestoreRun::archiveName() const
{
    return UnquotedFileName(fields().Restore);
}

TRestoreFields TRestoreRun::fields() const
{
    if (runFields_)
        return *runFields_;
    if (view_)
        if (const std::optional<TRestoreFields> shown = view_->Fields())
            return *shown;
    return RestoreFields;
}

void TRestoreRun::showFields(const TRestoreFields& fields)
{
    RestoreFields = fields;
    if (view_)
        view_->ShowFields(fields);
}

} // namespace zeltor
