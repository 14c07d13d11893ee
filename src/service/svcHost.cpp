/*
 * Carries a control code from the service manager's callback to the worker thread, and each
 * resulting state change back to the manager. Run() either installs or removes the services, or
 * starts the dispatcher, which leads to TService::Main() for the named service. Main() registers
 * the control handler, starts the worker and waits for it; Controller() only queues codes, and
 * ProcessOne() calls the matching Do... method on the worker. FMutex guards the queue and the
 * suspend flag, FStatusMutex the reported state, and FThreadMutex the worker pointer and the
 * creation of the logger. None of these mutexes is recursive, so handlers and manager reports run
 * with the framework's own locks released.
 */
#include "src/service/svcHost.h"

#include "platform/os/app_paths.h"
#include "platform/ui/message_box.h"
#include "src/service/svcInstall.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>

namespace zeltor {

namespace {

// The manager's text for an error code the dispatcher returned.
QString systemMessage(int code)
{
    if (code == os::kErrorFailedServiceControllerConnect)
        return QStringLiteral("The service process could not connect to the service controller.");
    return QStringLiteral("Error %1.").arg(code);
}

QString applicationSourceName()
{
    // The file path can be asked for only while an application object exists, so a fixed name
    // serves as the event source before that.
    if (QCoreApplication::instance())
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return QStringLiteral("zeltor");
}

// The states in which ReportStatus() counts checkpoints; stopped, running and paused are settled
// and report 0.
bool isPending(TCurrentStatus status)
{
    return status == csStartPending || status == csStopPending || status == csContinuePending ||
           status == csPausePending;
}

} // namespace

// ---- TEventLogger, TDependencies ---------------------------------------------------------------

void TEventLogger::LogMessage(const QString& message, os::EventType eventType, int id,
                              int category) const
{
    os::writeEvent(FName, eventType, message, id, category);
}

// The returned reference points into the vector, so it holds only until the next Add() or Clear().
TDependency& TDependencies::Add(const QString& name, bool isGroup)
{
    FItems.push_back({name, isGroup});
    return FItems.back();
}

// ---- TServiceThread ----------------------------------------------------------------------------

TServiceThread::TServiceThread(TService* service) : FService(service) {}

// Joins but does not terminate: the worker must already be ending, or this blocks until it does.
TServiceThread::~TServiceThread()
{
    WaitFor();
}

// Call once per object, because assigning to a std::thread that is still joinable ends the
// process.
void TServiceThread::Start()
{
    FThread = std::thread([this] { Execute(); });
}

// A second call finds the thread no longer joinable and returns at once, so Main() and the
// destructor can both wait. It must not be called on the worker itself, which cannot join itself.
void TServiceThread::WaitFor()
{
    if (FThread.joinable())
        FThread.join();
}

void TServiceThread::PostControl(std::uint32_t code)
{
    std::lock_guard lock(FMutex);
    FQueue.push_back(code);
    // Cleared for every code, not just continue. An interrogate sent to a paused service wakes the
    // worker, which reports the state, still csPaused, and then waits in ProcessRequests()
    // instead.
    FSuspended = false;
    FChanged.notify_all();
}

void TServiceThread::Terminate()
{
    // The flag is atomic, yet it is set under the mutex so that a waiter cannot test it, miss the
    // change and then sleep through the notification.
    std::lock_guard lock(FMutex);
    FTerminated = true;
    FChanged.notify_all();
}

bool TServiceThread::Suspended() const
{
    std::lock_guard lock(FMutex);
    return FSuspended;
}

// A suspended thread runs on only when a code is posted to it.
void TServiceThread::Suspend()
{
    std::unique_lock lock(FMutex);
    // A code that arrived before the worker got here has already had its notification, so blocking
    // now could leave it lying in the queue.
    if (!FQueue.empty())
        return;
    FSuspended = true;
    FChanged.wait(lock, [&] { return !FSuspended || FTerminated.load(); });
    FSuspended = false;
}

void TServiceThread::Execute()
{
    try {
        FService->SetStatus(csStartPending);
        bool started = true;
        // With no handler `started` stays true. A handler that clears it ends the worker before
        // csRunning is ever reported, and Main() then reports csStopped.
        if (FService->FOnStart)
            FService->FOnStart(FService, started);
        if (!started)
            return;
    } catch (const std::exception& error) {
        // Logged here because an exception that leaves a std::thread function ends the whole
        // process.
        FService->LogMessage(QStringLiteral("Service failed on %1: %2")
                                 .arg(QStringLiteral("start"), QString::fromUtf8(error.what())));
        return;
    }
    try {
        FService->SetStatus(csRunning);
        // An OnExecute handler replaces the waiting loop, so posted codes stay queued until it
        // calls ProcessRequests() itself or returns.
        if (FService->OnExecute)
            FService->OnExecute(FService);
        else
            ProcessRequests(true);
        // The waiting loop returns on termination even with codes still queued. This pass carries
        // those out, such as an interrogate posted just behind a stop.
        ProcessRequests(false);
    } catch (const std::exception& error) {
        FService->LogMessage(QStringLiteral("Service failed on %1: %2")
                                 .arg(QStringLiteral("execute"), QString::fromUtf8(error.what())));
    }
}

void TServiceThread::ProcessRequests(bool waitForMessage)
{
    for (;;) {
        std::uint32_t code = 0;
        {
            // The lock covers only taking the code. ProcessOne() may call Terminate() or
            // Suspend(), which lock the same mutex and would deadlock if it were still held.
            std::unique_lock lock(FMutex);
            if (waitForMessage)
                FChanged.wait(lock, [&] { return !FQueue.empty() || FTerminated.load(); });
            if (FQueue.empty() || (waitForMessage && FTerminated.load()))
                return;
            code = FQueue.front();
            FQueue.pop_front();
        }
        ProcessOne(code);
    }
}

bool TServiceThread::ProcessOne(std::uint32_t code)
{
    // Indexed by the control code itself, so the order must follow the numbers of the codes from
    // stop to shutdown.
    static const char* const kNames[] = {"",         "stop",        "pause",
                                         "continue", "interrogate", "shutdown"};
    // Taken before the handler reports a pending state. If a running service refuses a stop, the
    // manager sees csStopPending and then csRunning again.
    const auto remembered = FService->Status();
    bool result = true;
    try {
        switch (code) {
        case os::service_control::kStop:
            result = FService->DoStop();
            break;
        case os::service_control::kPause:
            result = FService->DoPause();
            break;
        case os::service_control::kContinue:
            result = FService->DoContinue();
            break;
        case os::service_control::kInterrogate:
            FService->DoInterrogate();
            break;
        case os::service_control::kShutdown:
            result = FService->DoShutdown();
            break;
        default:
            result = FService->DoCustomControl(code);
            break;
        }
        if (!result)
            FService->SetStatus(remembered);
    } catch (const std::exception& error) {
        const auto message = QString::fromUtf8(error.what());
        // A failed shutdown still terminates the worker (see DoShutdown()), so going back to the
        // earlier state would report a service that is in fact ending.
        if (code != os::service_control::kShutdown)
            FService->SetStatus(remembered);
        if (code >= os::service_control::kStop && code <= os::service_control::kShutdown)
            FService->LogMessage(QStringLiteral("Service failed on %1: %2")
                                     .arg(QString::fromLatin1(kNames[code]), message));
        else
            FService->LogMessage(
                QStringLiteral("Service failed in custom message(%1): %2").arg(code).arg(message));
        result = false;
    }
    return result;
}

// ---- TServiceStartThread -----------------------------------------------------------------------

TServiceStartThread::TServiceStartThread(os::ServiceManager& manager,
                                         std::vector<os::ServiceTableEntry> table,
                                         std::function<void()> onDone)
    : FServiceStartTable(std::move(table))
{
    // Started in the body, once the table and the result field exist. The manager is captured by
    // reference and must outlive the thread. The result is stored before `onDone` runs, so whoever
    // that wakes can read it.
    FThread = std::thread([this, &manager, onDone = std::move(onDone)] {
        FReturnValue = manager.runDispatcher(FServiceStartTable);
        if (onDone)
            onDone();
    });
}

TServiceStartThread::~TServiceStartThread()
{
    WaitFor();
}

void TServiceStartThread::WaitFor()
{
    if (FThread.joinable())
        FThread.join();
}

// ---- TService ----------------------------------------------------------------------------------

TService::TService(TServiceApplication* owner, const QString& name)
    : QObject(owner), FApplication(owner)
{
    setObjectName(name);
}

TService::~TService() = default;

// An interactive service and one with its own account exclude each other: turning this on clears
// the account name and password, and setting either of those to a non-empty value turns it off.
void TService::SetInteractive(bool value)
{
    FInteractive = value;
    if (value) {
        FPassword.clear();
        FServiceStartName.clear();
    }
}

void TService::SetPassword(const QString& value)
{
    FPassword = value;
    if (!value.isEmpty())
        FInteractive = false;
}

void TService::SetServiceStartName(const QString& value)
{
    FServiceStartName = value;
    if (!value.isEmpty())
        FInteractive = false;
}

void TService::SetOnStop(TServiceFlagEvent handler)
{
    FOnStop = std::move(handler);
    AllowStop = true;
}

void TService::SetOnPause(TServiceFlagEvent handler)
{
    FOnPause = std::move(handler);
    AllowPause = true;
}

// Pause and continue share one accept bit in ReportStatus(), so a continue handler also switches
// AllowPause on.
void TService::SetOnContinue(TServiceFlagEvent handler)
{
    FOnContinue = std::move(handler);
    AllowPause = true;
}

os::ServiceManager& TService::Manager() const
{
    return FApplication->Manager();
}

TCurrentStatus TService::Status() const
{
    std::lock_guard lock(FStatusMutex);
    return FStatus;
}

// The lock is released before reporting, because ReportStatus() takes the same mutex.
void TService::SetStatus(TCurrentStatus value)
{
    {
        std::lock_guard lock(FStatusMutex);
        FStatus = value;
    }
    ReportStatus();
}

// For stWin32 the number depends on how many services the application owns: a single interactive
// one gives 16 | 256 = 272, one of several gives 32 | 256 = 288. The other two types return early
// and ignore the interactive flag.
std::uint32_t TService::ManagerServiceType() const
{
    switch (ServiceType) {
    case stDevice:
        return 1;
    case stFileSystem:
        return 2;
    case stWin32:
        break;
    }
    std::uint32_t type = FApplication && FApplication->ServiceCount() > 1 ? 32 : 16;
    if (FInteractive)
        type |= 256;
    return type;
}

// Boot and system start are kept for stDevice; other types fall back to 2, the number of stAuto.
// The remaining values pass through as their enum positions, so the order of TStartType matters.
std::uint32_t TService::ManagerStartType() const
{
    if ((StartType == stBoot || StartType == stSystem) && ServiceType != stDevice)
        return 2;
    return std::uint32_t(StartType);
}

void TService::ReportStatus()
{
    os::ServiceStatus status;
    {
        std::lock_guard lock(FStatusMutex);
        status.waitHintMs = WaitHint;
        status.serviceType = ManagerServiceType();
        // No control is offered while starting. Afterwards shutdown is always accepted, and stop
        // and pause depend on their flags.
        if (FStatus != csStartPending) {
            status.controlsAccepted = os::service_accept::kShutdown;
            if (AllowStop)
                status.controlsAccepted |= os::service_accept::kStop;
            if (AllowPause)
                status.controlsAccepted |= os::service_accept::kPauseContinue;
        }
        // Counts repeated reports of the same pending state, which shows the manager progress.
        // FLastStatus begins as csStartPending, so on a fresh service Main() reports 1, Execute()
        // reports 2, and csRunning resets it to 0.
        if (isPending(FStatus) && FStatus == FLastStatus)
            ++FCheckPoint;
        else
            FCheckPoint = 0;
        FLastStatus = FStatus;
        status.checkPoint = FCheckPoint;
        // The enum counts from 0 and the manager from 1: csStopped (0) becomes 1, csRunning (3)
        // becomes 4.
        status.currentState = os::ServiceState(std::uint32_t(FStatus) + 1);
        // A nonzero ErrCode takes precedence: Win32ErrorCode is then replaced by the marker that
        // points to the service-specific code.
        status.win32ExitCode = ErrCode != 0 ? os::kErrorServiceSpecificError : Win32ErrorCode;
        status.serviceSpecificExitCode = ErrCode;
    }
    QString error;
    if (!Manager().reportStatus(objectName(), status, &error))
        LogMessage(error);
}

// With no worker the answer is true, so a polling loop also ends once the service has gone.
bool TService::Terminated() const
{
    std::lock_guard lock(FThreadMutex);
    return FServiceThread ? FServiceThread->Terminated() : true;
}

TServiceThread* TService::ServiceThread() const
{
    std::lock_guard lock(FThreadMutex);
    return FServiceThread.get();
}

// The logger is created on first use and keeps the object name of that moment. This takes
// FThreadMutex, so it must not be called while that is held.
void TService::LogMessage(const QString& message, os::EventType eventType, int id, int category)
{
    {
        std::lock_guard lock(FThreadMutex);
        if (!FEventLogger)
            FEventLogger = std::make_unique<TEventLogger>(objectName());
    }
    FEventLogger->LogMessage(message, eventType, id, category);
}

os::ServiceControlHandler TService::GetServiceController()
{
    return [this](std::uint32_t code) { Controller(code); };
}

void TService::Controller(std::uint32_t code)
{
    // A stop while one is under way (the main window closing because the service stops) would
    // only repeat it.
    if (code == os::service_control::kStop && (Status() == csStopPending || Status() == csStopped))
        return;
    std::lock_guard lock(FThreadMutex);
    if (FServiceThread)
        FServiceThread->PostControl(code);
}

void TService::Main(const QStringList& args)
{
    FParams = args;
    QString error;
    // Registered before the first status report; on failure the routine ends without reporting any
    // state.
    if (!Manager().registerControlHandler(objectName(), GetServiceController(), &error)) {
        LogMessage(error);
        return;
    }
    try {
        SetStatus(csStartPending);
        {
            // Set before the thread can receive codes.
            std::lock_guard lock(FThreadMutex);
            FServiceThread = std::make_unique<TServiceThread>(this);
            FServiceThread->Start();
        }
        // Waits without FThreadMutex. Controller() needs that mutex to post codes, and DoStop()
        // needs it to reach the worker, so holding it here would keep the service from ever
        // stopping.
        ServiceThread()->WaitFor();
        std::unique_ptr<TServiceThread> ended;
        {
            std::lock_guard lock(FThreadMutex);
            // Moved out under the lock so that later codes find no worker and are dropped. The
            // object is then freed outside the lock, before csStopped is reported.
            ended = std::move(FServiceThread);
        }
        ended.reset();
        SetStatus(csStopped);
    } catch (const std::exception& error) {
        LogMessage(QStringLiteral("Service failed on %1: %2")
                       .arg(QStringLiteral("execute"), QString::fromUtf8(error.what())));
    }
}

bool TService::DoStop()
{
    SetStatus(csStopPending);
    // Starts true, so a stop without a handler goes ahead; the handler clears it to refuse. The
    // state stays csStopPending until Main() reports csStopped.
    bool stopped = true;
    if (FOnStop)
        FOnStop(this, stopped);
    if (stopped)
        ServiceThread()->Terminate();
    return stopped;
}

bool TService::DoPause()
{
    SetStatus(csPausePending);
    bool paused = true;
    if (FOnPause)
        FOnPause(this, paused);
    if (paused) {
        // Reported before suspending, because Suspend() blocks this thread until another code
        // arrives or the worker is terminated.
        SetStatus(csPaused);
        ServiceThread()->Suspend();
    }
    return paused;
}

// The worker is already awake here, since posting the code ended its suspension; only the handler
// and the state change remain.
bool TService::DoContinue()
{
    SetStatus(csContinuePending);
    bool continued = true;
    if (FOnContinue)
        FOnContinue(this, continued);
    if (continued)
        SetStatus(csRunning);
    return continued;
}

void TService::DoInterrogate()
{
    ReportStatus();
}

bool TService::DoShutdown()
{
    SetStatus(csStopPending);
    try {
        if (OnShutdown)
            OnShutdown(this);
    } catch (...) {
        // A failing handler must not keep the service alive, so the worker is terminated before
        // the error goes on to ProcessOne() for logging.
        ServiceThread()->Terminate();
        throw;
    }
    ServiceThread()->Terminate();
    return true;
}

// Codes without a method of their own count as handled and leave the state alone; a subclass
// overrides this to act on them.
bool TService::DoCustomControl(std::uint32_t)
{
    return true;
}

// ---- TServiceApplication -----------------------------------------------------------------------

TServiceApplication::TServiceApplication(os::ServiceManager& manager, QObject* parent)
    : QObject(parent), FManager(manager), FEventLogger(applicationSourceName())
{}

TServiceApplication::~TServiceApplication() = default;

void TServiceApplication::Initialize() {}

int TServiceApplication::ServiceCount() const
{
    return int(findChildren<TService*>(Qt::FindDirectChildrenOnly).size());
}

TService* TServiceApplication::FindService(const QString& name) const
{
    for (auto* service : findChildren<TService*>(Qt::FindDirectChildrenOnly))
        if (service->objectName().compare(name, Qt::CaseInsensitive) == 0)
            return service;
    return nullptr;
}

void TServiceApplication::HandleException(const std::exception& error) const
{
    FEventLogger.LogMessage(QString::fromUtf8(error.what()));
}

// The first argument is the service name, matched without regard to case. An unknown name or an
// empty list returns without starting anything.
void TServiceApplication::DispatchServiceMain(const QStringList& args)
{
    if (args.isEmpty())
        return;
    if (auto* service = FindService(args.first()))
        service->Main(args);
}

void TServiceApplication::Terminate()
{
    FTerminated = true;
    // FLoop is touched only on this object's thread, so the quit is queued there instead of being
    // called directly. If Run() has already cleared the pointer, the queued call does nothing.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (FLoop)
                FLoop->quit();
        },
        Qt::QueuedConnection);
}

QStringList TServiceApplication::Arguments() const
{
    // A list that was set explicitly counts even when it is empty.
    return FArguments ? *FArguments : QCoreApplication::arguments();
}

void TServiceApplication::RegisterServices(bool install, bool silent)
{
    os::SystemdServiceInstaller systemInstaller;
    os::ServiceInstaller& installer = FInstaller ? *FInstaller : systemInstaller;
    bool failed = false;
    for (auto* service : findChildren<TService*>(Qt::FindDirectChildrenOnly)) {
        try {
            QString error;
            if (install) {
                if (service->BeforeInstall)
                    service->BeforeInstall(service);
                os::ServiceDefinition definition;
                definition.name = service->objectName();
                definition.displayName = service->DisplayName();
                definition.executable = os::executablePath();
                definition.startType = service->ManagerStartType();
                definition.account = service->ServiceStartName();
                for (int i = 0; i < service->Dependencies.Count(); ++i)
                    definition.dependencies.push_back({service->Dependencies.Items(i).Name,
                                                       service->Dependencies.Items(i).IsGroup});
                // The installer's error text becomes an exception, so it shares one failure path
                // with the callbacks.
                if (!installer.install(definition, &error))
                    throw std::runtime_error(error.toStdString());
                try {
                    if (service->AfterInstall)
                        service->AfterInstall(service);
                } catch (...) {
                    // Undoes the installation when AfterInstall fails. The removal's own error is
                    // not asked for, so the callback's error is the one shown.
                    installer.remove(definition.name, nullptr);
                    throw;
                }
            } else {
                if (service->BeforeUninstall)
                    service->BeforeUninstall(service);
                if (!installer.remove(service->objectName(), &error))
                    throw std::runtime_error(error.toStdString());
                if (service->AfterUninstall)
                    service->AfterUninstall(service);
            }
        } catch (const std::exception& error) {
            failed = true;
            const QString text =
                install ? QStringLiteral("Service \"%1\" failed to install with error: \"%2\"")
                        : QStringLiteral("Service \"%1\" failed to uninstall with error: \"%2\"");
            // Both values go in with one arg() call, so a "%2" inside the display name is not
            // taken for a placeholder.
            ui::showError(text.arg(service->DisplayName(), QString::fromUtf8(error.what())));
        }
    }
    if (failed)
        FExitCode = 1;
    else if (!silent)
        ui::showInformation(install ? QStringLiteral("Service installed successfully")
                                    : QStringLiteral("Service uninstalled successfully"));
}

void TServiceApplication::Run()
{
    const QStringList arguments = Arguments();
    const bool silent = FindCmdLineSwitch(arguments, QStringLiteral("SILENT"));
    // Install is tested first, so it wins when both switches are given.
    if (FindCmdLineSwitch(arguments, QStringLiteral("INSTALL")) ||
        FindCmdLineSwitch(arguments, QStringLiteral("I"))) {
        RegisterServices(true, silent);
        return;
    }
    if (FindCmdLineSwitch(arguments, QStringLiteral("UNINSTALL")) ||
        FindCmdLineSwitch(arguments, QStringLiteral("U"))) {
        RegisterServices(false, silent);
        return;
    }
    std::vector<os::ServiceTableEntry> table;
    for (auto* service : findChildren<TService*>(Qt::FindDirectChildrenOnly))
        table.push_back({service->objectName(),
                         [this](const QStringList& args) { DispatchServiceMain(args); }});
    QEventLoop loop;
    FLoop = &loop;
    TServiceStartThread startThread(FManager, std::move(table), [this] { Terminate(); });
    // A quit delivered before FLoop was set had no loop to end, so the flag is checked as well. A
    // Terminate() after this check still works, because its queued quit is delivered inside
    // exec().
    if (!FTerminated)
        loop.exec();
    // Cleared while `loop` still exists, so a quit delivered later finds null rather than a
    // destroyed loop.
    FLoop = nullptr;
    // The dispatcher ends when its services have; a loop ended by Terminate() waits for it.
    startThread.WaitFor();
    if (startThread.ReturnValue() != 0) {
        FExitCode = 1;
        FEventLogger.LogMessage(systemMessage(startThread.ReturnValue()));
    }
}

} // namespace zeltor
