// The table copy controller: moves every table of one database into another, table by table,
// with its data dictionary, its named streams, its records (nested tables and BLOBs included)
// and its auto-increment values. Backup copies OriginalDatabase into CloneDatabase; Restore
// copies the other way.
//
// A backup copy has tables without indexes (filled fastest) and keeps each table's original
// dictionary in the stream "nxBackupOrgDict"; a restore creates the tables from that dictionary
// and has the engine rebuild their indexes. The target database is held exclusively for the
// run; the source is read through one snapshot, so the copy is consistent while others go on
// writing. Records travel in batches through one reused buffer, committed in slices of
// MaxTransSizeMB, or never leave the engine when both databases share one session.
//
// A database error in one table goes to OnReportError, which decides whether the run fails,
// aborts silently (zeltor::EAbort) or goes on with the next table; a table that a backup created
// and could not complete (records, streams, indexes, auto-increment values) is deleted from the
// target, so no half-filled table is left behind.
//
// A restore is all or nothing, in two phases:
// 1. Build: every table of the backup is built beside its live one under a staging name
//    ("$zr$" + name), complete with records, streams, auto-increment values and indexes, one
//    table after another in the order OnIncludeTable sees them. No live table changes. When a
//    table fails, its staging table is deleted and the error (the engine's meaning only; the
//    technical text goes to the system log) says "Tabulka <name> nebyla obnovena a zůstala
//    beze změny: ..."; unless OnReportError goes on with the next table (which then leaves that
//    table out of the restore), the run fails, every staging table is deleted and the whole
//    database stays as it was.
// 2. Replace: once every table is complete, OnReplaceTables is called and the staging tables
//    replace the live ones in one engine call (TnxDatabase::ReplaceTables), in the order they
//    were built. The engine checks everything first and undoes the renames it did when one
//    fails, so a failure leaves every live table as it was: "Tabulky databáze nebyly nahrazeny
//    a databáze zůstala beze změny: ...". Only when that undoing fails too (or a server older
//    than that call renames one table after another and fails part way) are some tables
//    replaced: "Tabulky databáze byly nahrazeny jen zčásti: ..." naming the replaced and the
//    unchanged ones. A connection lost during the call leaves it unknown what the server did:
//    "Nahrazení tabulek databáze nebylo serverem potvrzeno, ...". Staging tables left after a
//    failure are deleted.
//
// Not thread-safe: Backup and Restore run synchronously on the caller's thread and call every
// event there. The waits between attempts go through TnxControllerWaiter so tests need not
// sleep.
#pragma once

#include "platform/nx/nx_database.h"
#include "platform/nx/nx_table.h"
#include "platform/nx/nx_thread_priority.h"

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>

namespace zeltor {

enum class TnxbcOption
{
    bcoCloseInactiveOnSource = 0x1,
    bcoCloseInactiveOnTarget = 0x2
};
using TnxbcOptions = unsigned;

enum class TnxbcMode
{
    bcmNone,
    bcmBackup,
    bcmRestore
};

enum class TnxErrorAction
{
    eaFail,
    eaAbort,
    eaTryNext
};

class TnxBackupController;

using TnxOnTableNameEvent =
    std::function<void(TnxBackupController& aSender, const QString& aTableName, bool& aUseTable)>;
using TnxAfterTableOpenEvent =
    std::function<void(TnxBackupController& aSender, nx::TnxTable& aTable, bool aIsSource)>;
using TnxOnReportErrorEvent =
    std::function<void(TnxBackupController& aSender, const QString& aTableName,
                       const std::exception& aException, TnxErrorAction& aAction)>;
using TnxOnTableProgressEvent = std::function<void(TnxBackupController& aSender, int aPercentDone)>;
// Backup only: the table was copied completely and is closed in the target, so its file there
// is final (the backup compresses it while the next table is copied). aRecordCount is the
// number of records of the table's main record set, counted in the source's snapshot.
using TnxOnTableCopiedEvent = std::function<void(TnxBackupController& aSender,
                                                 const QString& aTableName, qint64 aRecordCount)>;
// Restore only: every table of the run is complete under its staging name and the live tables
// are about to be replaced; aTables are their names, in the order they are replaced.
using TnxOnReplaceTablesEvent =
    std::function<void(TnxBackupController& aSender, const QStringList& aTables)>;
using TnxOnGetPasswordEvent =
    std::function<void(TnxBackupController& aSender, QString& aTablePassword)>;

// How the controller waits between attempts and polls (200 ms, 250 ms). The default sleeps.
class TnxControllerWaiter
{
public:
    virtual ~TnxControllerWaiter() = default;
    virtual void Wait(int milliseconds) = 0;
};

// Waits with the caller's event loop running, so that windows repaint and timers fire while the
// controller waits for a table that is in use. For the main thread of a program with windows;
// on any other thread it sleeps.
class TnxEventLoopWaiter final : public TnxControllerWaiter
{
public:
    void Wait(int milliseconds) override;
};

class TnxBackupController
{
public:
    // The stream in which a backup keeps each table's original dictionary.
    static QString OriginalDictionaryStream() { return QStringLiteral("nxBackupOrgDict"); }

    TnxBackupController();
    ~TnxBackupController();
    TnxBackupController(const TnxBackupController&) = delete;
    TnxBackupController& operator=(const TnxBackupController&) = delete;

    // Published properties, in their order.
    nx::TnxDatabase* OriginalDatabase() const { return original_; }
    void SetOriginalDatabase(nx::TnxDatabase* database);
    nx::TnxDatabase* CloneDatabase() const { return clone_; }
    void SetCloneDatabase(nx::TnxDatabase* database);
    quint32 BatchSize = 131072;
    quint32 MaxTransSizeMB = 10;
    TnxOnTableNameEvent OnIncludeTable;
    TnxOnTableNameEvent OnOverwriteTable;
    TnxAfterTableOpenEvent OnAfterTableOpen;
    TnxOnTableProgressEvent OnTableProgress;
    TnxOnReportErrorEvent OnReportError;
    bool KeepIndexes = false;
    TnxOnGetPasswordEvent OnGetPasswordEvent;
    QString EncryptionEngine;
    QString BackupPassword;
    TnxbcOptions Options = 0;
    nx::TnxThreadPriority SourceThreadPriority = nx::NORMAL;
    nx::TnxThreadPriority TargetThreadPriority = nx::NORMAL;
    int SkippedTablesCount = 0;
    TnxOnTableCopiedEvent OnTableCopied;
    TnxOnReplaceTablesEvent OnReplaceTables;
    // Asked before each table, after each batch of records and before a restore replaces the
    // live tables: true ends the run with zeltor::EAbort at that point, undoing what it had
    // begun as a failure does (a half-copied table is deleted; a restore deletes its staging
    // tables and leaves every live table as it was). Once a restore replaces its tables it is
    // no longer asked.
    std::function<bool()> IsCancelled;

    // Public, read-only.
    TnxbcMode Mode() const { return mode_; }
    int ProcessedNoError() const { return processedNoError_; }
    QString CurrentAction() const { return currentAction_; }
    // The table being copied: records and bytes copied so far and the records of its main
    // record set in the source's snapshot (0 when not counted). Counted only while
    // OnTableProgress is set; read them from it.
    qint64 TableRecordsDone() const { return tableRecordsDone_; }
    qint64 TableRecordsTotal() const { return tableRecordsTotal_; }
    quint64 BytesCopied() const { return bytesCopied_; } // of the whole run

    // Activation: checks that both databases are assigned ("OriginalDatabase must be assigned",
    // "CloneDatabase must be assigned"). The controller stays active after a run; while it is
    // active its databases cannot be changed.
    bool Active() const { return active_; }
    void SetActive(bool active);

    // Copies OriginalDatabase into CloneDatabase / CloneDatabase into OriginalDatabase. Errors
    // reach the caller; Mode is bcmNone again afterwards in every case.
    void Backup();
    void Restore();

    // Tests replace the waits (not owned; nullptr restores the sleeping default).
    void SetWaiter(TnxControllerWaiter* waiter);

private:
    struct Run;
    void run(TnxbcMode mode);
    void setDatabase(nx::TnxDatabase*& slot, nx::TnxDatabase* database);
    void progress(int percent);
    void setAction(const QString& action);
    // Throws EAbort when IsCancelled says so.
    void checkCancelled() const;
    TnxControllerWaiter& waiter();

    nx::TnxDatabase* original_ = nullptr;
    nx::TnxDatabase* clone_ = nullptr;
    TnxbcMode mode_ = TnxbcMode::bcmNone;
    int processedNoError_ = 0;
    QString currentAction_;
    qint64 tableRecordsDone_ = 0;
    qint64 tableRecordsTotal_ = 0;
    quint64 bytesCopied_ = 0;
    bool active_ = false;
    TnxControllerWaiter* waiter_ = nullptr;
};

} // namespace zeltor
