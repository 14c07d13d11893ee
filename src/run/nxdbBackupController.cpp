#include "src/run/nxdbBackupController.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_session.h"
#include "platform/os/error.h"
#include "platform/os/event_log.h"
#include "src/core/settings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <climits>
#include <future>
#include <vector>

namespace zeltor {

using namespace nx;

namespace {

constexpr int kOpenAttempts = 50;
constexpr int kOpenRetryMs = 200;
constexpr int kTaskPollMs = 250;
constexpr int kServerCopyTimeoutMs = 3600000;
constexpr quint64 kMegabyte = 1048576;

const QString kDictStream = QStringLiteral("DICT");
// A restore builds each table under this prefix beside the live one and swaps it in when it is
// complete. The "$" makes it a system table, hidden from ordinary table lists.
const QString kStagingPrefix = QStringLiteral("$zr$");
const QString kSystemTableOption = QStringLiteral("ALLOWSYSTEMTABLEACCESS");

class SleepingWaiter final : public TnxControllerWaiter
{
public:
    void Wait(int milliseconds) override { QThread::msleep(ulong(milliseconds)); }
};

// Runs a clean-up step whose failure must not replace the error that is already on its way.
template <typename Step>
void ignoreErrors(Step&& step) noexcept
{
    try {
        step();
    } catch (...) {
    }
}

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Gives every descriptor of `reduced` an auto-increment descriptor of the same kind wherever
// the matching descriptor of `full` has one, walking nested tables at every depth side by side.
void copyAutoIncDescriptors(const TnxTableDescriptor& full, TnxTableDescriptor& reduced)
{
    if (full.AutoIncDescriptor)
        reduced.AddAutoIncDescriptor(full.AutoIncDescriptor->Kind);
    const auto& fullChildren = full.TablesDescriptor();
    auto& reducedChildren = reduced.TablesDescriptor();
    const size_t n = std::min(fullChildren.size(), reducedChildren.size());
    for (size_t i = 0; i < n; ++i)
        copyAutoIncDescriptors(fullChildren[i], reducedChildren[i]);
}

// A table whose records were copied, with the auto-increment value read from its source.
struct CopiedTable
{
    QString name;
    quint64 autoInc = 0;
};

// A restored table, complete under its staging name, waiting to replace the live one.
struct StagedTable
{
    QString name;
    QString staging;
    QString password;
};

} // namespace

// The working state of one run, freed at its end.
struct TnxBackupController::Run
{
    TnxBackupController& c;
    TnxbcMode mode;
    TnxDatabase& source;
    TnxDatabase& target;
    TnxTable sourceTable;
    TnxTable targetTable;
    std::vector<CopiedTable> copied;
    std::vector<StagedTable> staged; // restore: built, not yet swapped in
    QByteArray buffer;
    QString password;          // the current target table's
    bool created = false;      // the current target table was created by this run
    qint64 sourceRecords = -1; // the current table's, for OnTableCopied
    quint64 transLimit = 0;

    Run(TnxBackupController& controller, TnxbcMode m, TnxDatabase& s, TnxDatabase& t)
        : c(controller), mode(m), source(s), target(t), sourceTable(&s), targetTable(&t)
    {}

    void openTarget();
    void copyTables();
    void copyTable(const QString& name, bool rebuild);
    void restoreTable(const QString& name);
    void replaceTables();
    void dropStaged() noexcept;
    void dropTable(const QString& staging, const QString& tablePassword) noexcept;
    void copyTableAs(const QString& name, const QString& targetName, bool rebuild);
    void copyRecords(const QString& name, const QString& targetName,
                     const TnxDataDictionary& reduced);
    void copyInBatches(const QString& targetName);
    void rebuild(const QString& name, const TnxDataDictionary& full);
    void cleanUp() noexcept;
};

TnxBackupController::TnxBackupController() = default;

TnxBackupController::~TnxBackupController()
{
    SetOriginalDatabase(nullptr);
    SetCloneDatabase(nullptr);
}

void TnxBackupController::setDatabase(TnxDatabase*& slot, TnxDatabase* database)
{
    if (slot == database)
        return;
    nxRequireInactive(active_ && database, "database of an active backup controller");
    if (slot)
        slot->RemoveFreeNotification(&slot);
    slot = database;
    if (slot) {
        TnxDatabase** ref = &slot;
        slot->AddFreeNotification(&slot, [this, ref] {
            *ref = nullptr;
            active_ = false;
        });
    }
}

void TnxBackupController::SetOriginalDatabase(TnxDatabase* database)
{
    setDatabase(original_, database);
}

void TnxBackupController::SetCloneDatabase(TnxDatabase* database)
{
    setDatabase(clone_, database);
}

void TnxBackupController::SetActive(bool active)
{
    if (active) {
        if (!original_)
            throw Error(QStringLiteral("OriginalDatabase must be assigned"));
        if (!clone_)
            throw Error(QStringLiteral("CloneDatabase must be assigned"));
    }
    active_ = active;
}

void TnxEventLoopWaiter::Wait(int milliseconds)
{
    // A run's own thread has no windows to keep alive: it sleeps.
    if (!QCoreApplication::instance() ||
        QThread::currentThread() != QCoreApplication::instance()->thread()) {
        QThread::msleep(ulong(milliseconds));
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

void TnxBackupController::SetWaiter(TnxControllerWaiter* waiter)
{
    waiter_ = waiter;
}

TnxControllerWaiter& TnxBackupController::waiter()
{
    static SleepingWaiter sleeping;
    return waiter_ ? *waiter_ : sleeping;
}

void TnxBackupController::progress(int percent)
{
    if (OnTableProgress)
        OnTableProgress(*this, percent);
}

void TnxBackupController::setAction(const QString& action)
{
    currentAction_ = action;
}

void TnxBackupController::checkCancelled() const
{
    if (IsCancelled && IsCancelled())
        throw EAbort();
}

void TnxBackupController::Backup()
{
    run(TnxbcMode::bcmBackup);
}

void TnxBackupController::Restore()
{
    run(TnxbcMode::bcmRestore);
}

void TnxBackupController::run(TnxbcMode mode)
{
    SetActive(true);
    mode_ = mode;
    struct ModeReset
    {
        TnxbcMode& mode;
        ~ModeReset() { mode = TnxbcMode::bcmNone; }
    } reset{mode_};

    // Step 1: both databases must be there.
    if (!original_)
        throw Error(QStringLiteral("OriginalDatabase must be assigned"));
    if (!clone_)
        throw Error(QStringLiteral("CloneDatabase must be assigned"));
    TnxDatabase& source = mode == TnxbcMode::bcmBackup ? *original_ : *clone_;
    TnxDatabase& target = mode == TnxbcMode::bcmBackup ? *clone_ : *original_;

    Run r(*this, mode, source, target);
    try {
        source.Open();
        r.openTarget();
        r.transLimit = quint64(MaxTransSizeMB) * kMegabyte;
        processedNoError_ = 0;
        SkippedTablesCount = 0;
        bytesCopied_ = 0;
        setAction(QStringLiteral("Copying data dictionary ..."));
        progress(0);
        source.StartTransaction(true);
        r.copyTables();
        if (mode == TnxbcMode::bcmRestore)
            r.replaceTables();
    } catch (...) {
        r.dropStaged();
        r.cleanUp();
        throw;
    }
    r.cleanUp();
}

void TnxBackupController::Run::openTarget()
{
    target.Close();
    target.SetExclusive(true);
    for (int failures = 0;;) {
        try {
            target.Open();
        } catch (const std::exception&) {
        }
        if (target.Active())
            return;
        if (++failures >= kOpenAttempts)
            throw Error(QStringLiteral("Could not open target database \"") + target.AliasName() +
                        target.AliasPath() +
                        QStringLiteral("\" exclusively, ensure database is not in use."));
        c.waiter().Wait(kOpenRetryMs);
    }
}

void TnxBackupController::Run::copyTables()
{
    // Tables protected with the fixed password open through the session's password list.
    try {
        source.Session()->PasswordAdd(settings().BackupTablePassword);
    } catch (const EnxDatabaseError& e) {
        if (e.ErrorCode() != DBIERR_PASSWORDINLIST)
            throw;
    }
    source.OptionSet(kSystemTableOption, QStringLiteral("1"));
    target.OptionSet(kSystemTableOption, QStringLiteral("1"));

    const QStringList names = source.GetTableNames();
    for (const QString& name : names) {
        c.checkCancelled();
        bool use = true;
        if (c.OnIncludeTable)
            c.OnIncludeTable(c, name, use);
        if (!use) {
            ++c.SkippedTablesCount;
            continue;
        }
        if (target.TableExists(name)) {
            use = true;
            if (c.OnOverwriteTable)
                c.OnOverwriteTable(c, name, use);
            if (!use) {
                ++c.SkippedTablesCount;
                continue;
            }
        }
        const bool rebuild = c.KeepIndexes || name.startsWith(QStringLiteral("$SQL$"));
        try {
            copyTable(name, rebuild);
        } catch (const EDatabaseError& e) {
            TnxErrorAction action = TnxErrorAction::eaFail;
            if (c.OnReportError)
                c.OnReportError(c, name, e, action);
            if (action == TnxErrorAction::eaAbort)
                throw EAbort();
            if (action == TnxErrorAction::eaFail)
                throw;
            // eaTryNext: neither processed nor skipped.
        }
    }
}

void TnxBackupController::Run::copyTable(const QString& name, bool rebuildIndexes)
{
    if (mode == TnxbcMode::bcmRestore) {
        restoreTable(name);
    } else {
        created = false;
        try {
            copyTableAs(name, name, rebuildIndexes);
        } catch (...) {
            // A copy that failed part way (its streams, records, indexes or auto-increment
            // values) goes, so the copy never holds a table that looks complete but is not.
            if (created)
                ignoreErrors([&] {
                    if (target.Session())
                        target.Session()->CloseInactiveTables();
                    if (target.TableExists(name))
                        target.DeleteTable(name, password);
                });
            throw;
        }
    }
    c.setAction(QString());
    ++c.processedNoError_;
    if (mode == TnxbcMode::bcmBackup && c.OnTableCopied)
        c.OnTableCopied(c, name, sourceRecords);
}

// A restore never leaves a live table worse than before: the table is built beside it under
// a staging name, complete with records, streams, indexes and auto-increment values, and waits
// there until every table of the run is complete (replaceTables). On any failure the staging
// table goes and the live one stays.
void TnxBackupController::Run::restoreTable(const QString& name)
{
    const QString staging = kStagingPrefix + name;
    password.clear();
    try {
        copyTableAs(name, staging, true);
        staged.push_back({name, staging, password});
    } catch (const EDatabaseError& e) {
        dropTable(staging, password);
        // The engine's message is meant for people (its technical detail went to the system
        // log when it was raised); the user also learns that the live table was not touched.
        os::writeEvent(QStringLiteral("zeltor"), os::EventType::Warning,
                       QStringLiteral("Restore of table %1 failed: %2").arg(name, e.message()));
        // The engine names the table it worked on: the staging name, which is the user's table.
        const QString message = QStringLiteral("Tabulka ") + name +
                                QStringLiteral(" nebyla obnovena a zůstala beze změny: ") +
                                QString(e.message()).replace(staging, name);
        if (const auto* nxError = dynamic_cast<const EnxDatabaseError*>(&e))
            throw EnxDatabaseError(nxError->ErrorCode(), message);
        throw EDatabaseError(message);
    } catch (...) {
        dropTable(staging, password);
        throw;
    }
}

// Every table of the run is complete beside its live one: the staging tables replace the live
// ones in one engine call, all or none as far as the engine can (a server older than that call
// renames one after another). The error says precisely what became of the live tables.
void TnxBackupController::Run::replaceTables()
{
    if (staged.empty())
        return;
    QStringList names, stagings, passwords;
    for (const StagedTable& t : staged) {
        names << t.name;
        stagings << t.staging;
        passwords << t.password;
    }
    c.checkCancelled(); // the last moment at which the run may still end with no change
    if (c.OnReplaceTables)
        c.OnReplaceTables(c, names);
    c.setAction(QStringLiteral("Replacing tables..."));
    try {
        target.ReplaceTables(stagings, names, passwords);
    } catch (const EnxDatabaseError& e) {
        QString detail = e.message();
        for (const StagedTable& t : staged)
            detail.replace(t.staging, t.name);
        os::writeEvent(QStringLiteral("zeltor"), os::EventType::Warning,
                       QStringLiteral("Replacing the restored tables failed: %1").arg(detail));
        QString what;
        switch (e.ErrorCode()) {
        case DBIERR_REPLACEDINPART:
            what = QStringLiteral("Tabulky databáze byly nahrazeny jen zčásti: ");
            break;
        case DBIERR_CONNECTIONLOST:
        case DBIERR_REQUESTTIMEOUT:
            // The server may have done it all, part of it or nothing.
            what = QStringLiteral("Nahrazení tabulek databáze nebylo serverem potvrzeno, není "
                                  "známo, které tabulky byly nahrazeny: ");
            break;
        default:
            what = QStringLiteral("Tabulky databáze nebyly nahrazeny a databáze zůstala beze "
                                  "změny: ");
            break;
        }
        throw EnxDatabaseError(e.ErrorCode(), what + detail);
    }
    staged.clear();
    c.setAction(QString());
}

// After a failed restore: the staging tables that are still there go (their live tables stay).
void TnxBackupController::Run::dropStaged() noexcept
{
    for (const StagedTable& t : staged)
        dropTable(t.staging, t.password);
    staged.clear();
}

void TnxBackupController::Run::dropTable(const QString& staging,
                                         const QString& tablePassword) noexcept
{
    ignoreErrors([&] {
        if (target.TableExists(staging))
            target.DeleteTable(staging, tablePassword);
    });
}

void TnxBackupController::Run::copyTableAs(const QString& name, const QString& targetName,
                                           bool rebuildIndexes)
{
    struct CloseTables
    {
        Run& r;
        ~CloseTables()
        {
            ignoreErrors([&] {
                r.targetTable.Close();
                r.targetTable.SetTableName(QString());
            });
            ignoreErrors([&] {
                r.sourceTable.Close();
                r.sourceTable.SetTableName(QString());
            });
        }
    } closeTables{*this};

    sourceTable.Close();
    sourceTable.SetTableName(name);
    sourceTable.Open();
    if (c.OnAfterTableOpen)
        c.OnAfterTableOpen(c, sourceTable, true);
    sourceRecords =
        mode == TnxbcMode::bcmBackup && c.OnTableCopied ? sourceTable.RecordCount() : -1;

    // The dictionary to copy: on restore the original one a backup kept, else the table's own.
    buffer.clear();
    buffer.reserve(qsizetype(c.BatchSize) * 4);
    if (mode == TnxbcMode::bcmRestore) {
        try {
            buffer = sourceTable.ReadStream(OriginalDictionaryStream());
        } catch (const std::exception&) {
            buffer.clear();
        }
    }
    if (buffer.isEmpty())
        buffer = sourceTable.ReadStream(kDictStream);

    TnxDataDictionary full;
    full.ReadFromStream(buffer);
    TnxDataDictionary reduced;
    reduced.AssignOnlyFields(full);
    copyAutoIncDescriptors(full, reduced);

    password = c.BackupPassword;
    if (password.isEmpty() && c.OnGetPasswordEvent)
        c.OnGetPasswordEvent(c, password);
    reduced.EncryptionEngine = c.EncryptionEngine;
    if (!reduced.FilesDescriptor.isEmpty() && !full.FilesDescriptor.isEmpty())
        reduced.FilesDescriptor[0].BlockSize = full.FilesDescriptor[0].BlockSize;

    target.CreateTable(true, targetName, password, reduced, TnxTableScope::nxtsPersistent);
    created = true;
    targetTable.SetTableName(targetName);
    targetTable.SetPassword(password);
    targetTable.Open();
    targetTable.First();
    if (c.OnAfterTableOpen)
        c.OnAfterTableOpen(c, targetTable, false);

    if (mode == TnxbcMode::bcmBackup)
        targetTable.WriteStream(OriginalDictionaryStream(), buffer);
    buffer.clear();

    for (const QString& stream : sourceTable.GetStreamList()) {
        if (sameName(stream, kDictStream) || sameName(stream, OriginalDictionaryStream()))
            continue;
        buffer = sourceTable.ReadStream(stream);
        targetTable.WriteStream(stream, buffer);
        buffer.clear();
    }

    copied.clear();
    copyRecords(name, targetName, reduced);
    for (const QString& nested : reduced.AllTableFullNames())
        copyRecords(name + QLatin1Char(':') + nested, targetName + QLatin1Char(':') + nested,
                    reduced);

    if (mode == TnxbcMode::bcmRestore || rebuildIndexes)
        rebuild(targetName, full);
}

void TnxBackupController::Run::rebuild(const QString& name, const TnxDataDictionary& full)
{
    c.setAction(QStringLiteral("Rebuilding Table Indexes..."));
    c.progress(0);
    TnxTableMapperDescriptor mapper;
    mapper.MapAllTablesAndFieldsByName(TnxDataLossAction::dlaFail);
    targetTable.Close();
    if (auto task = target.RestructureTable(name, QString(), full, &mapper)) {
        for (;;) {
            bool completed = false;
            TnxTaskStatus status;
            task->GetStatus(completed, status);
            if (completed) {
                if (status.tsErrorCode != 0)
                    nxRaise(status.tsErrorCode, status.tsErrorMessage);
                c.progress(100);
                break;
            }
            c.progress(status.tsPercentDone);
            c.waiter().Wait(kTaskPollMs);
        }
    }
    for (const CopiedTable& table : copied) {
        targetTable.Close();
        targetTable.SetTableName(table.name);
        targetTable.Open();
        if (targetTable.TableDescriptor().AutoIncDescriptor)
            targetTable.SetAutoIncValue(table.autoInc);
        targetTable.Close();
    }
}

void TnxBackupController::Run::copyRecords(const QString& name, const QString& targetName,
                                           const TnxDataDictionary& reduced)
{
    struct Finally
    {
        Run& r;
        ~Finally()
        {
            ignoreErrors([&] { r.c.progress(100); });
            ignoreErrors([&] { r.targetTable.Close(); });
        }
    } finally{*this};

    sourceTable.Close();
    sourceTable.SetTableName(name);
    sourceTable.Open();
    targetTable.Close();
    targetTable.SetTableName(targetName);
    targetTable.Open();

    quint64 autoInc = 0;
    if (sourceTable.TableDescriptor().AutoIncDescriptor) {
        autoInc = sourceTable.GetAutoIncValue();
        targetTable.SetAutoIncValue(autoInc);
    }

    c.setAction(QStringLiteral("Copying records..."));
    c.progress(0);
    sourceTable.Cursor().SetRemoteThreadPriority(c.SourceThreadPriority);
    targetTable.Cursor().SetRemoteThreadPriority(c.TargetThreadPriority);

    if (source.Session() && source.Session() == target.Session()) {
        // Both databases live behind one session: the engine copies without the records ever
        // reaching us.
        sourceTable.SetTimeout(kServerCopyTimeoutMs);
        targetTable.SetTimeout(kServerCopyTimeoutMs);
        const quint32 blockBytes =
            reduced.FilesDescriptor.isEmpty() ? 4096u : reduced.FilesDescriptor[0].BlockSizeBytes();
        targetTable.CopyRecordsEx(sourceTable, true, quint32(transLimit / blockBytes), false);
    } else {
        copyInBatches(targetName);
    }
    copied.push_back({targetName, autoInc});
}

void TnxBackupController::Run::copyInBatches(const QString& targetName)
{
    const int timeout = int(std::min<quint64>(quint64(c.MaxTransSizeMB) * 5000, INT_MAX));
    sourceTable.SetTimeout(timeout);
    targetTable.SetTimeout(timeout);
    qint64 records = 0;
    quint64 bytes = 0;
    try {
        target.StartTransactionWith({&targetTable});
        sourceTable.Cursor().SetToBegin();
        // The source is read through the run's snapshot, so its record count stays put.
        const qint64 total = c.OnTableProgress ? sourceTable.RecordCount() : 0;
        c.tableRecordsDone_ = 0;
        c.tableRecordsTotal_ = total;
        auto fetch = [this](QByteArray& into) {
            into.clear();
            sourceTable.Cursor().RecordGetBatch(c.BatchSize, gboBlobs | gboBlobPieces, into, 0,
                                                true);
        };
        // Large BLOBs come as references; their bytes go from the source's cursor into the
        // target piece by piece, read in the source's snapshot like the batch that named them.
        const TnxBlobPieceSource pieces = [this, &bytes](qint64 rowId, int field, quint64 offset,
                                                         quint32 length) {
            QByteArray out = sourceTable.Cursor().ReadBlobPiece(rowId, field, offset, length);
            while (quint32(out.size()) < length) {
                const QByteArray more = sourceTable.Cursor().ReadBlobPiece(
                    rowId, field, offset + quint64(out.size()), length - quint32(out.size()));
                if (more.isEmpty())
                    break;
                out.append(more);
            }
            bytes += quint64(out.size());
            c.bytesCopied_ += quint64(out.size());
            return out;
        };
        // While one batch is inserted the next one is already being read, so the source (a
        // server, as a rule) and the target work at the same time instead of taking turns. The
        // reading thread touches only the source table; events stay on this thread.
        QByteArray next;
        next.reserve(buffer.capacity());
        fetch(buffer);
        for (bool last = false; !last;) {
            if (buffer.size() < 8)
                nxRaise(DBIERR_INVALIDBATCH, QStringLiteral("a batch without its header"));
            const quint32 status = qFromLittleEndian<quint32>(buffer.constData());
            records += qFromLittleEndian<quint32>(buffer.constData() + 4);
            last = status == quint32(DBIERR_ENDOFTABLE);
            if (!last && status != 0)
                nxRaise(int(status), QStringLiteral("reading a batch of ") + targetName);
            std::future<void> reading; // waited for before anything it uses goes away
            if (!last)
                reading = std::async(std::launch::async, fetch, std::ref(next));
            qToLittleEndian<quint32>(0, buffer.data());
            targetTable.Cursor().RecordInsertBatch(buffer, pieces);
            bytes += quint64(buffer.size());
            c.bytesCopied_ += quint64(buffer.size());
            c.tableRecordsDone_ = records;
            if (bytes >= transLimit) {
                target.Commit();
                target.StartTransactionWith({&targetTable});
                bytes = 0;
            }
            if (c.OnTableProgress && total != 0)
                c.progress(int(std::min<qint64>(records * 100 / total, 100)));
            if (!last) {
                reading.get();
                std::swap(buffer, next);
                c.checkCancelled();
            }
        }
        target.Commit();
    } catch (...) {
        // Leave no half-filled table behind: undo, close, and delete the table.
        ignoreErrors([&] {
            if (target.InTransaction())
                target.Rollback();
        });
        targetTable.Cancel();
        ignoreErrors([&] { targetTable.Close(); });
        ignoreErrors([&] {
            if (target.Session())
                target.Session()->CloseInactiveTables();
        });
        ignoreErrors([&] {
            target.DeleteTable(targetName.section(QLatin1Char(':'), 0, 0), targetTable.Password());
        });
        throw;
    }
}

void TnxBackupController::Run::cleanUp() noexcept
{
    ignoreErrors([&] {
        if (source.Active())
            source.OptionSet(kSystemTableOption, QString());
    });
    ignoreErrors([&] {
        if (target.Active())
            target.OptionSet(kSystemTableOption, QString());
    });
    ignoreErrors([&] { targetTable.Close(); });
    ignoreErrors([&] { sourceTable.Close(); });
    ignoreErrors([&] {
        if (source.Active() && source.InTransaction())
            source.Rollback();
    });
    ignoreErrors([&] {
        target.Close();
        target.SetExclusive(false);
        target.Open();
    });
    auto closeInactive = [&](TnxDatabase& db) {
        ignoreErrors([&] {
            if (db.Session() && db.Session()->Active()) {
                db.Session()->CloseInactiveTables();
                db.Session()->CloseInactiveFolders();
            }
        });
    };
    if (c.Options & unsigned(TnxbcOption::bcoCloseInactiveOnSource))
        closeInactive(source);
    if (c.Options & unsigned(TnxbcOption::bcoCloseInactiveOnTarget))
        closeInactive(target);
}

} // namespace zeltor
