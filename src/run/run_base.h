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
// Threads: a run is made, started and ended on the window's (main) thread, and asks its
// questions there. Its long steps (connecting, copying, compressing, verifying, extracting,
// restoring) go to a thread of their own (runOffThread) while the main thread goes on with its
// event loop, so windows repaint and timers fire. SetStatus, AddDetail, StepProgress and the
// progress calls may come from that thread: the run's own values change at once, its view is
// told on the main thread, in order (progress and status only with their latest value). The
// view's and the host's calls are always made on the main thread.
//
// Cancel (RequestCancel, main thread): the step that runs ends at its next safe point (the copy
// after its batch, the zip component after its block, a connection attempt at once), leaves
// nothing half done, and the run reports that the user cancelled it.
#pragma once

#include "src/connect/nxProtocolType.h"
#include "src/core/job_profile.h"
#include "src/run/run_host.h"
#include "src/run/run_view.h"
#include "src/run/table_inclusion.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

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

    QString Status() const;
    // The run's one-line outcome once it has ended: what it did when it succeeded, the cause
    // when it failed (empty while it goes on).
    QString Verdict() const { return verdict_; }
    QStringList Details() const;
    int ProgressPosition() const { return position_; }
    int ProgressMaximum() const { return maximum_; }

    // Asks the run to stop as soon as it safely can (main thread; any time, also before or
    // after the run). The detail lines and the log then say that the user cancelled it, and
    // its result is a failure.
    void RequestCancel();
    bool CancelRequested() const { return cancelled_; }
    // The detail line of a cancelled run.
    static QString CancelledLine();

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
    // A new run begins (in the same window, too): no cancel, no verdict, progress from 0.
    void beginRun();
    void clearDetails();
    void setProgress(int position, int maximum);
    // Lets the event loop run once, so the window repaints (main thread; elsewhere nothing).
    void repaint();

    // Runs work on a thread of its own while this thread's event loop goes on; returns when it
    // has ended and everything it reported has reached the view, and passes on what it threw.
    // Meanwhile the view may offer Cancel. Without an application object, work runs here.
    void runOffThread(const std::function<void()>& work);
    // The run is connecting to the server (true) or done with that (false). Only while it
    // connects does a cancel end the attempt at once (the connection is cut); later steps stop
    // at their safe points with the connection intact, so that they can undo what they began.
    // Once this returns false no cut can come any more. Any thread.
    void setConnecting(bool connecting);
    // setConnecting(true) for the scope's life.
    struct ConnectingScope
    {
        // Throws EAbort when the run is cancelled already.
        explicit ConnectingScope(TRunBase& r) : run(r) { run.setConnecting(true); }
        ~ConnectingScope() { run.setConnecting(false); }
        ConnectingScope(const ConnectingScope&) = delete;
        ConnectingScope& operator=(const ConnectingScope&) = delete;
        TRunBase& run;
    };
    // Whether the view offers Cancel now (any thread).
    void setCancelAvailable(bool available);
    // Throws EAbort when the user cancelled (for the run's own safe points).
    void checkCancelled() const;
    // The share of the run's work done (0..1) for the summary line (percent, rate, time left)
    // and the host's status bar. A phase covers [base, base + weight] of the run; the progress
    // bar's steps move through it, and stepFraction is how far the current step (the bar's
    // position counts it as begun) has got. bytesMoved: what the run moved so far, for the
    // rate. Any thread.
    void setPhase(double base, double weight);
    void setStepFraction(double fraction, quint64 bytesMoved);
    // The controller's progress within a table (its OnTableProgress): while records are copied
    // the status line says "<verb> <table> – <done> z <count> záznamů"; the step's fraction
    // follows percent.
    void showTableProgress(const TnxBackupController& controller, int percent,
                           const QString& verb);
    // An error in the detail lines: the headline, a line that names the cause and what to do
    // (when it is known), and the error's own text. The first failure of a run is its verdict's
    // cause. Any thread.
    void addErrorLines(const QString& headline, const QString& error);
    // The cause of the run's first failure (empty: none noted).
    void noteFailure(const QString& cause);
    QString failureCause() const;
    // The run's verdict: kept (Verdict()) and shown at the top of the window.
    void showVerdict(const QString& verdict, bool succeeded);
    // Whether this is the main thread (the view's and the host's).
    bool onMainThread() const;

    TRunHost& host_;
    TRunView* view_;

private:
    // Runs f on the main thread: at once there, else posted to its event loop.
    void onMain(std::function<void()> f);
    void postProgress();
    void setOverall(double done);
    QString summaryText() const;

    TRunKind kind_;
    QString zipVerb_;
    bool ended_ = false;
    QString verdict_;
    mutable std::mutex m_; // status_ and details_, written by the run's thread
    QString status_;
    QStringList details_;
    std::atomic<int> position_ = 0;
    std::atomic<int> maximum_ = 100;
    std::atomic<bool> cancelled_ = false;
    std::atomic<bool> progressPosted_ = false;
    std::atomic<bool> statusPosted_ = false;
    std::atomic<double> overall_ = 0.0;
    std::atomic<double> phaseBase_ = 0.0;
    std::atomic<double> phaseWeight_ = 1.0;
    QString failureCause_; // under m_
    QString currentTable_; // the table the controller works on (the run's thread)
    std::atomic<quint64> bytesMoved_ = 0;
    std::atomic<bool> offThread_ = false;
    std::mutex connectingMutex_;
    bool connecting_ = false; // under connectingMutex_
    QElapsedTimer started_;
    std::unique_ptr<QObject> relay_; // lives on the main thread; receives the posted calls
};

} // namespace zeltor
