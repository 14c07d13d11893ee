// One restore run: puts a backup archive made by the backup run back into a server database.
// It unpacks the archive into the run's temporary folder (no more than the archive's manifest
// says the backup holds, when it has one), opens that folder as the local database, connects to
// the server database with the job's profile and lets the host's table copy controller copy
// every table of the backup into it (indexes rebuilt, auto-increment values kept): all tables
// are built beside the live ones first and replace them only when all are complete, so a
// failure before that leaves the database as it was ("Nahrazuji tabulky databáze / <time>"
// marks the replacing). Tables of the server database that are not in the backup stay as they
// are. Then it removes the temporary folder (whatever the outcome, an extraction that failed
// included) and appends its detail lines to the run log. At its start it removes the temporary
// folders of runs that are gone (RemoveLeftTempFolders).
//
// The run holds no widgets. Its window (or nothing, in an unattended run) takes part through
// TRestoreRunView: the values of its edit boxes, its status line, progress bar and detail list,
// and repainting. Without a view the run keeps the box values itself (RestoreFields), which is
// how an unattended run and the tests use it.
//
// While it exists the run is the host's restore run (the table inclusion hook reports into it
// and the host refuses other runs); the destructor closes the components and clears that.
//
// Main thread only. The run lets the event loop run (through the view's Repaint) at each step
// and while the zip component and the controller report progress.
#pragma once

#include "src/core/job_profile.h"
#include "src/run/run_host.h"
#include "src/run/table_inclusion.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace zeltor {

namespace zip {
struct TZipProgress;
}

// The values of the restore window's boxes: edtRestore, edtServer, edtDatabase, edtPort and
// rgpProtocol (item index = protocol ordinal).
struct TRestoreFields
{
    QString Restore;
    QString Server;
    QString Database;
    QString Port;
    int Protocol = 0;
};

// What the run needs of its window.
class TRestoreRunView
{
public:
    virtual ~TRestoreRunView() = default;
    // The boxes as the user left them (interactive runs read them).
    virtual TRestoreFields Fields() const = 0;
    // Shows values in the boxes (unattended runs, and a detection's choice).
    virtual void ShowFields(const TRestoreFields& fields) = 0;
    virtual void SetStatus(const QString& text) = 0;
    virtual void SetProgressMax(int maximum) = 0;
    virtual void SetProgressPosition(int position) = 0;
    virtual void StepProgress() = 0;
    // The detail lines changed (the run holds them; the view shows Details()).
    virtual void DetailsChanged() = 0;
    // Lets the window repaint (runs the event loop once).
    virtual void Repaint() = 0;
    // Shows the wait cursor (true) or ends that (false); calls come in pairs.
    virtual void SetWaitCursor(bool wait) = 0;
};

// The server detection for "Hledat": starts from the given profile, returns true with the
// chosen server, alias, protocol ordinal and port when the user confirmed one.
using TRestoreDetectHook =
    std::function<bool(QString& server, QString& database, int& protocol, int& port)>;

class TRestoreRun final : public TRunProgress
{
public:
    // Registers itself as the host's restore run. view may be null (unattended run, tests);
    // it must outlive the run.
    explicit TRestoreRun(TRunHost& host, TRestoreRunView* view = nullptr);
    // FormDestroy: closes the local and server components (the first error stops the closing),
    // in an unattended run allows the manual commands again, empties the status bar and marks
    // BName active; always clears the host's restore run.
    ~TRestoreRun() override;
    TRestoreRun(const TRestoreRun&) = delete;
    TRestoreRun& operator=(const TRestoreRun&) = delete;

    // Fields, in their order.
    QString BServer;
    QString BDatabase;
    QString BBackupDir;
    QString BTmpDir;
    QString BName;
    QString BUnique;
    QString BLogin;
    qint32 BPort = 16000;
    int BProtocol = 0; // TnxProtocolType ordinal
    bool SilentMode = false;

    // Fills the job's fields (server, database, target folder, protocol, port, login) from the
    // job; BName, the archive, is the caller's.
    void AssignJob(const TJobProfile& job);

    // The whole run; true when the controller's Restore completed.
    bool RunRestore();

    // FormShow: the box values the window starts with (BServer, BDatabase, BProtocol, BPort;
    // an empty file box).
    TRestoreFields InitialFields() const;

    // "Hledat": runs the detection from the boxes' profile and shows its choice in the boxes.
    void ChooseDatabase(const TRestoreDetectHook& detect);

    // The run's detail lines (the window's mmoDetail).
    const QStringList& Details() const { return details_; }
    // The box values when there is no view.
    TRestoreFields RestoreFields;

    // The zip component's events.
    void ZipperMessage(int errorCode, const QString& message);
    void ZipperProgress(const zip::TZipProgress& details);

    // TRunProgress, for the table inclusion hook.
    void SetStatus(const QString& text) override;
    void AddDetail(const QString& line) override;
    void StepProgress() override;

private:
    bool ExtractBackup();
    bool ConnectDatabases();
    bool RestoreTables();
    void closeComponents();

    TRestoreFields fields() const;
    void showFields(const TRestoreFields& fields);
    void setProgressMax(int maximum);
    void setProgressPosition(int position);
    void repaint();

    TRunHost& host_;
    TRestoreRunView* view_;
    QStringList details_;
    int progressMax_ = 0;
};

} // namespace zeltor
