// One restore run: puts a backup archive made by the backup run back into a server database.
// It unpacks the archive into the run's temporary folder (no more than the archive's manifest
// says the backup holds, when it has one), opens that folder as the local database, connects to
// the server database with the job's profile and lets the host's table copy controller copy
// every table of the backup into it, or only the tables chosen in BTables (indexes rebuilt,
// auto-increment values kept): all tables
// are built beside the live ones first and replace them only when all are complete, so a
// failure before that leaves the database as it was ("Nahrazuji tabulky databáze / <time>"
// marks the replacing). Tables of the server database that are not in the backup stay as they
// are, and so do the tables of the backup that were not chosen. A chosen table the archive does
// not hold ends the run before it unpacks anything. Then it removes the temporary folder (whatever
// the outcome, an extraction that failed included) and appends its detail lines to the run log. At
// its start it removes the temporary folders of runs that are gone (RemoveLeftTempFolders).
//
// The run holds no widgets. Its window (or nothing, in an unattended run) takes part through
// TRunView: the values of its edit boxes, its status line, progress bar and detail list, and the
// wait cursor. Without a view with boxes the run keeps the box values itself (RestoreFields),
// which is how an unattended run and the tests use it.
//
// While it exists the run is the host's restore run and the controller's table inclusion hook
// (run_base.h); the destructor closes the components and ends that.
//
// Made, started and ended on the main thread, which asks the questions; its long steps run
// off that thread (run_base.h), so the windows stay responsive, and RequestCancel stops them at
// their next safe point.
// A cancelled restore leaves every live table as it was, unless the tables were already being
// replaced (which is one step that a cancel no longer stops).
#pragma once

#include "src/run/run_base.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace zeltor {

// The server detection for "Hledat": starts from the given profile, returns true with the
// chosen server, alias, protocol ordinal and port when the user confirmed one.
using TRestoreDetectHook =
    std::function<bool(QString& server, QString& database, int& protocol, int& port)>;

// The tables a backup archive holds, sorted: those its manifest names, or, without a readable
// manifest, the names of its entries ending ".nx1" (letter case aside) without that ending.
// Empty when the file cannot be read. Any thread.
QStringList ArchiveTables(const QString& archive);

// A file box's value without the double quotes it may have been typed with.
QString UnquotedFileName(const QString& text);

class TRestoreRun final : public TRunBase
{
public:
    // The run exists for the host as a restore run. view may be null (unattended run, tests);
    // it must outlive the run.
    explicit TRestoreRun(TRunHost& host, TRunView* view = nullptr);
    // FormDestroy: closes the local and server components (the first error stops the closing),
    // tells the host the run ended, and in an unattended run allows the manual commands again,
    // empties the status bar and marks BName active.
    ~TRestoreRun() override;
    TRestoreRun(const TRestoreRun&) = delete;
    TRestoreRun& operator=(const TRestoreRun&) = delete;

    // The job's values (TRunBase::AssignJob) and its archive prefix.
    void AssignJob(const TJobProfile& job);

    // The job's archive prefix (its archives are BBackupDir + BPrefix + "yymmdd.ZIP").
    QString BPrefix;
    // The tables to restore, as named in the archive (letter case aside); empty: all of them.
    QStringList BTables;

    // The whole run; true when the controller's Restore completed.
    bool RunRestore();

    // FormShow: the box values the window starts with (BServer, BDatabase, BProtocol, BPort;
    // an empty file box).
    TRestoreFields InitialFields() const;

    // "Hledat": runs the detection from the boxes' profile and shows its choice in the boxes.
    void ChooseDatabase(const TRestoreDetectHook& detect);

    // The box values when there is no view with boxes.
    TRestoreFields RestoreFields;

private:
    void includeTable(const QString& table, bool& use) override;
    bool ExtractBackup();
    // False, with a detail line per table, when a chosen table is not in the archive.
    bool ChosenTablesPresent(const QString& archive);
    bool ConnectDatabases();
    bool RestoreTables();
    void closeComponents();

    TRestoreFields fields() const;
    // The file box's value, unquoted (UnquotedFileName).
    QString archiveName() const;

    std::optional<TRestoreFields> runFields_; // the boxes' values while the long steps run
    bool replacing_ = false; // the live tables are being replaced (no cancel from then on)
    void showFields(const TRestoreFields& fields);
};

} // namespace zeltor
