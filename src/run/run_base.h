// What every run is, backup or restore: the job's values it works with (the B… fields), its
// status line, progress bar and detail lines (which it keeps and shows through its TRunView),
// the zip component's messages and progress, and its place with the host. A run exists for the
// host from its construction to its destruction (TRunHost::RunStarted/RunEnded), and for that
// whole time it is the table copy controller's inclusion hook (OnIncludeTable): the controller
// asks the run about each table, the run reports it in its window and answers. The path of a
// backup is run → controller → run; the host hands nothing back and forth.
//
// TBackupRun and TRestoreRun derive from it and add their steps.
//
// Main thread only. The run lets the event loop run at each step and on every progress event
// (repaint), so its window repaints.
#pragma once

#include "src/connect/nxProtocolType.h"
#include "src/core/job_profile.h"
#include "src/run/run_host.h"
#include "src/run/run_view.h"
#include "src/run/table_inclusion.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace zeltor {

namespace zip {
class Zipper;
struct TZipProgress;
} // namespace zip

class TRunBase : public TRunProgress
{
public:
    TRunBase(const TRunBase&) = delete;
    TRunBase& operator=(const TRunBase&) = delete;

    // The job's values. BName is the job's name in a backup and the archive in a restore.
    QString BServer;
    QString BDatabase;
    QString BBackupDir;
    QString BTmpDir; // the run's temporary folder
    QString BName;
    QString BUnique; // the run id "ID<number>"
    QString BLogin;
    qint32 BPort = kDefaultPort;
    TnxProtocolType BProtocol = ptTCPIP;
    bool SilentMode = false;

    // Fills the job's connection and target values (server, database, target folder, login,
    // port, protocol) from the job.
    void AssignJob(const TJobProfile& job);

    // TRunProgress: the run's status line, detail lines and progress bar.
    void SetStatus(const QString& text) override;
    void AddDetail(const QString& line) override;
    void StepProgress() override;

    QString Status() const { return status_; }
    // The run's one-line outcome once it has ended: what it did when it succeeded, the cause
    // when it failed (empty while it goes on).
    QString Verdict() const { return verdict_; }
    const QStringList& Details() const { return details_; }
    int ProgressPosition() const { return position_; }
    int ProgressMaximum() const { return maximum_; }

    // The zip component's events: its messages become detail lines (an error code above 0 adds
    // "Error Msg from DLL: <message>"); each new file steps the bar, with "<verb> <file>" in the
    // status line.
    void ZipperMessage(int errorCode, const QString& message);
    void ZipperProgress(const zip::TZipProgress& details);

protected:
    // zipVerb: "komprimuji" or "dekomprimuji". Tells the host the run exists and becomes the
    // controller's inclusion hook.
    TRunBase(TRunHost& host, TRunView* view, TRunKind kind, QString zipVerb);
    // EndRun, when the derived run has not called it.
    ~TRunBase() override;

    // The run is over for the host and the controller: the inclusion hook is cleared and the
    // host told. The derived destructor calls it once its components are closed, before it
    // gives the manual commands back (a click then is no longer refused for this run). Once.
    void EndRun();

    // The controller asks whether to copy a table (see table_inclusion.h).
    virtual void includeTable(const QString& table, bool& use) = 0;

    // Connects the zip component's events to ZipperMessage and ZipperProgress.
    void connectZipper(zip::Zipper& zipper);
    void clearDetails();
    void setVerdict(const QString& verdict) { verdict_ = verdict; }
    void setProgress(int position, int maximum);
    // Lets the event loop run once, so the window repaints.
    void repaint();

    TRunHost& host_;
    TRunView* view_;

private:
    TRunKind kind_;
    QString zipVerb_;
    bool ended_ = false;
    QString status_;
    QString verdict_;
    QStringList details_;
    int position_ = 0;
    int maximum_ = 100;
};

} // namespace zeltor
