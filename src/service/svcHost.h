// The service-application framework: how the program runs as a service under a service manager.
//
// TServiceApplication owns the service modules (TService) and runs them: a dispatcher thread
// (TServiceStartThread) hands the manager the table of services; the manager calls the service
// main routine of each on a thread of its own, which registers the service's control handler and
// runs the service's worker thread (TServiceThread). Every control code the manager delivers is
// posted to that worker thread, which carries it out through the service's events (OnStart,
// OnStop, OnPause, ...) one at a time and reports each state change to the manager at once.
// Failures inside the framework are written to the system event log (TEventLogger), never shown.
//
// Threads: Run() is called on the main thread and runs its event loop until the dispatcher has
// returned or Terminate() is called. Service events run on the worker thread; they must reach
// the main thread's objects only by posting to them. Status may be assigned from any thread.
#pragma once

#include "platform/os/event_log.h"
#include "platform/os/service_installer.h"
#include "platform/os/service_manager.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class QEventLoop;

namespace zeltor {

class TService;
class TServiceApplication;

enum TServiceType
{
    stWin32,
    stDevice,
    stFileSystem
};

enum TStartType
{
    stBoot,
    stSystem,
    stAuto,
    stManual,
    stDisabled
};

enum TErrorSeverity
{
    esIgnore,
    esNormal,
    esSevere,
    esCritical
};

// In the order of the manager's state numbers 1 to 7.
enum TCurrentStatus
{
    csStopped,
    csStartPending,
    csStopPending,
    csRunning,
    csContinuePending,
    csPausePending,
    csPaused
};

// Writes events under one source name to the system event log.
class TEventLogger
{
public:
    explicit TEventLogger(const QString& name) : FName(name) {}
    void LogMessage(const QString& message, os::EventType eventType = os::EventType::Error,
                    int id = 0, int category = 0) const;
    QString Name() const { return FName; }

private:
    QString FName;
};

// A service or load-order group the service depends on.
struct TDependency
{
    QString Name;
    bool IsGroup = false;
};

class TDependencies
{
public:
    TDependency& Add(const QString& name = {}, bool isGroup = false);
    int Count() const { return int(FItems.size()); }
    const TDependency& Items(int index) const { return FItems.at(std::size_t(index)); }
    void Clear() { FItems.clear(); }

private:
    std::vector<TDependency> FItems;
};

// The worker thread of a running service: it carries out the control codes posted to it, one at
// a time. It belongs to its service, which frees it once it has ended.
class TServiceThread
{
public:
    explicit TServiceThread(TService* service);
    ~TServiceThread();
    TServiceThread(const TServiceThread&) = delete;
    TServiceThread& operator=(const TServiceThread&) = delete;

    void Start();
    void WaitFor();

    // Queues one control code (any thread) and resumes the thread when it is suspended.
    void PostControl(std::uint32_t code);
    // Takes the queued codes and carries them out: waiting for more until the thread is
    // terminated, or, without waiting, until none is left.
    void ProcessRequests(bool waitForMessage);

    void Terminate();
    bool Terminated() const { return FTerminated.load(); }
    bool Suspended() const;
    // Blocks the thread (called on it) until a code is posted or it is terminated.
    void Suspend();

private:
    void Execute();
    bool ProcessOne(std::uint32_t code);

    TService* FService;
    std::thread FThread;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<std::uint32_t> FQueue;
    std::atomic<bool> FTerminated{false};
    bool FSuspended = false;
};

// The dispatcher thread: hands the start table to the manager and keeps its result (0, or the
// manager's error code). `onDone` runs on the thread as it ends.
class TServiceStartThread
{
public:
    TServiceStartThread(os::ServiceManager& manager, std::vector<os::ServiceTableEntry> table,
                        std::function<void()> onDone);
    ~TServiceStartThread();
    TServiceStartThread(const TServiceStartThread&) = delete;
    TServiceStartThread& operator=(const TServiceStartThread&) = delete;

    void WaitFor();
    int ReturnValue() const { return FReturnValue.load(); }

private:
    std::vector<os::ServiceTableEntry> FServiceStartTable;
    std::atomic<int> FReturnValue{0};
    std::thread FThread;
};

class TService : public QObject
{
    Q_OBJECT
public:
    using TServiceEvent = std::function<void(TService* sender)>;
    using TServiceFlagEvent = std::function<void(TService* sender, bool& flag)>;

    // A service module named `name` (its component name), owned by `owner`.
    TService(TServiceApplication* owner, const QString& name);
    ~TService() override;

    bool AllowStop = true;
    bool AllowPause = true;
    TDependencies Dependencies;
    QString DisplayName() const { return FDisplayName.isEmpty() ? objectName() : FDisplayName; }
    void SetDisplayName(const QString& value) { FDisplayName = value; }
    std::uint32_t ErrCode = 0;
    TErrorSeverity ErrorSeverity = esNormal;
    bool Interactive() const { return FInteractive; }
    void SetInteractive(bool value);
    QString LoadGroup;
    QString Password() const { return FPassword; }
    void SetPassword(const QString& value);
    QString ServiceStartName() const { return FServiceStartName; }
    void SetServiceStartName(const QString& value);
    QString Param(int index) const { return FParams.value(index); }
    int ParamCount() const { return int(FParams.size()); }
    TServiceType ServiceType = stWin32;
    TStartType StartType = stAuto;
    std::uint32_t TagID = 0;
    std::uint32_t WaitHint = 5000;
    std::uint32_t Win32ErrorCode = 0;

    TCurrentStatus Status() const;
    // Stores the state and reports it to the manager at once.
    void SetStatus(TCurrentStatus value);
    // Sends the current state to the manager.
    void ReportStatus();
    bool Terminated() const;
    // The worker thread while the service runs, else null.
    TServiceThread* ServiceThread() const;

    // The manager's numbers for the service type and the start type to install.
    std::uint32_t ManagerServiceType() const;
    std::uint32_t ManagerStartType() const;

    void LogMessage(const QString& message, os::EventType eventType = os::EventType::Error,
                    int id = 0, int category = 0);

    // The control-handler routine registered with the manager. The default hands every code to
    // the worker thread (see Controller()).
    virtual os::ServiceControlHandler GetServiceController();
    // Posts `code` to the worker thread; ignored when there is none, and a stop is ignored while
    // the service is stopping or stopped.
    void Controller(std::uint32_t code);

    TServiceEvent BeforeInstall, AfterInstall, BeforeUninstall, AfterUninstall;
    TServiceEvent OnExecute, OnShutdown;
    void SetOnStart(TServiceFlagEvent handler) { FOnStart = std::move(handler); }
    void SetOnStop(TServiceFlagEvent handler);
    void SetOnPause(TServiceFlagEvent handler);
    void SetOnContinue(TServiceFlagEvent handler);

protected:
    virtual void Main(const QStringList& args);
    virtual bool DoStop();
    virtual bool DoPause();
    virtual bool DoContinue();
    virtual void DoInterrogate();
    virtual bool DoShutdown();
    virtual bool DoCustomControl(std::uint32_t code);

private:
    friend class TServiceThread;
    friend class TServiceApplication;

    os::ServiceManager& Manager() const;
    TServiceApplication* FApplication;
    QString FDisplayName;
    bool FInteractive = false;
    QString FPassword;
    QString FServiceStartName;
    QStringList FParams;
    std::unique_ptr<TEventLogger> FEventLogger;
    TServiceFlagEvent FOnStart, FOnStop, FOnPause, FOnContinue;

    mutable std::mutex FStatusMutex;
    TCurrentStatus FStatus = csStopped;
    TCurrentStatus FLastStatus = csStartPending;
    std::uint32_t FCheckPoint = 0;

    mutable std::mutex FThreadMutex;
    std::unique_ptr<TServiceThread> FServiceThread;
};

class TServiceApplication : public QObject
{
    Q_OBJECT
public:
    explicit TServiceApplication(os::ServiceManager& manager, QObject* parent = nullptr);
    ~TServiceApplication() override;

    QString Title() const { return FTitle; }
    void SetTitle(const QString& value) { FTitle = value; }

    // Constructs a service module of class T (T(TServiceApplication*)) owned by this
    // application. On failure `reference` is null and the error passed on.
    template <class T>
    void CreateForm(T*& reference)
    {
        reference = nullptr;
        reference = new T(this);
    }

    virtual void Initialize();
    // With an install switch (INSTALL or I; UNINSTALL or U; prefix "-", "/" or a backslash) among
    // Arguments(), installs or removes every service module through the installer and returns
    // (see RegisterServices). Otherwise runs the services (see the header comment): the main
    // thread's event loop runs until the dispatcher has returned or Terminate() is called. Run()
    // returns once the dispatcher has returned too, so whoever calls Terminate() first sends its
    // services the stop code (the main window closing does). A dispatcher error is logged under
    // the application's source. The message-loop exception handler belongs to the caller:
    // HandleException() is what that handler calls.
    virtual void Run();
    // Installs (true) or removes (false) each service module in turn. A failing module gets the
    // error box "Service "<display name>" failed to install with error: "<reason>"" (also with
    // SILENT) and the next module is tried; when none failed and SILENT is absent, the success
    // box follows. Writes nothing to any log.
    void RegisterServices(bool install, bool silent);
    // 0, or 1 when an install or removal failed or the dispatcher could not run.
    int ExitCode() const { return FExitCode; }

    // The command line Run() looks at (default: the application's arguments).
    QStringList Arguments() const;
    void SetArguments(const QStringList& arguments) { FArguments = arguments; }
    // What installs and removes the services (not owned; default: the systemd installer).
    void SetInstaller(os::ServiceInstaller* installer) { FInstaller = installer; }
    // Ends Run()'s event loop. Any thread.
    void Terminate();

    int ServiceCount() const;
    TService* FindService(const QString& name) const;
    os::ServiceManager& Manager() const { return FManager; }
    const TEventLogger& EventLogger() const { return FEventLogger; }
    // Logs an exception that reached the main thread's message handling.
    void HandleException(const std::exception& error) const;

private:
    void DispatchServiceMain(const QStringList& args);

    os::ServiceManager& FManager;
    TEventLogger FEventLogger;
    QString FTitle;
    std::atomic<bool> FTerminated{false};
    QEventLoop* FLoop = nullptr;
    std::optional<QStringList> FArguments;
    os::ServiceInstaller* FInstaller = nullptr;
    int FExitCode = 0;
};

} // namespace zeltor
