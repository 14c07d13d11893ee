// The service manager: what starts this process as a service, hands it control requests and
// hears its status reports. The service framework is written against ServiceManager only; two
// backends exist:
//
// - SystemdServiceManager: the program runs as a unit of Type=notify. Status reports become
//   sd_notify messages (READY=1, STOPPING=1, STATUS=<text>, EXTEND_TIMEOUT_USEC from the wait
//   hint of a pending state). SIGTERM, the manager's stop request, becomes control code 1.
//   "Starting" means the unit is `activating` with this process as its main pid (and, where
//   the process's own unit can be told, that unit is the service's).
// - InProcessServiceManager: for tests. It runs the service main routines itself, delivers any
//   control code on request, records every status report and answers the lookup.
//
// Contract, shared by both backends (it mirrors a control manager with one dispatcher):
// 1. The program calls runDispatcher() on a thread of its own (the dispatcher thread). It blocks
//    until every service main routine it started has returned. Each routine runs on a thread of
//    the manager's, with the arguments {service name}.
// 2. A service main routine first registers its control handler under its service name, then
//    reports its status as its state changes. reportStatus() may be called from any thread and
//    sends at once.
// 3. The control handler is called on the dispatcher thread, one code at a time, only while
//    runDispatcher() runs. It must return quickly (hand the code on to a worker thread).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zeltor::os {

// The states a service reports, numbered as the control manager numbers them.
enum class ServiceState : std::uint32_t
{
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7
};

// Control codes. Codes from 128 up are the service's own (custom) codes.
namespace service_control {
constexpr std::uint32_t kStop = 1;
constexpr std::uint32_t kPause = 2;
constexpr std::uint32_t kContinue = 3;
constexpr std::uint32_t kInterrogate = 4;
constexpr std::uint32_t kShutdown = 5;
} // namespace service_control

// Bits of ServiceStatus::controlsAccepted.
namespace service_accept {
constexpr std::uint32_t kStop = 1;
constexpr std::uint32_t kPauseContinue = 2;
constexpr std::uint32_t kShutdown = 4;
} // namespace service_accept

// Returned by runDispatcher() when the process was not started by a service manager.
constexpr int kErrorFailedServiceControllerConnect = 1063;
// The exit code that says "see serviceSpecificExitCode".
constexpr std::uint32_t kErrorServiceSpecificError = 1066;

// One status report.
struct ServiceStatus
{
    std::uint32_t serviceType = 16; // own process
    ServiceState currentState = ServiceState::Stopped;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHintMs = 0;

    bool operator==(const ServiceStatus&) const = default;
};

using ServiceControlHandler = std::function<void(std::uint32_t control)>;
using ServiceMainRoutine = std::function<void(const QStringList& args)>;

struct ServiceTableEntry
{
    QString name;
    ServiceMainRoutine main;
};

class ServiceManager
{
public:
    virtual ~ServiceManager() = default;

    // Runs the services of the table (see the contract above) and returns 0 when all have
    // returned, or an error code (kErrorFailedServiceControllerConnect when no manager started
    // this process; nothing of the table runs then).
    virtual int runDispatcher(const std::vector<ServiceTableEntry>& table) = 0;

    // Registers the handler for `serviceName`, a name of the running table. False with a reason
    // in `error` otherwise.
    virtual bool registerControlHandler(const QString& serviceName, ServiceControlHandler handler,
                                        QString* error) = 0;

    // Sends one status report for a registered service. False with the reason when the manager
    // does not take it.
    virtual bool reportStatus(const QString& serviceName, const ServiceStatus& status,
                              QString* error) = 0;

    // True only when the manager is starting `serviceName` right now and this process is that
    // service's process. Any failure to find out gives false.
    virtual bool isServiceStarting(const QString& serviceName) = 0;
};

// The systemd backend. The unit name of a service is "<service name>.service".
class SystemdServiceManager : public ServiceManager
{
public:
    // The manager queries, replaceable so tests need no running systemd.
    struct Probe
    {
        // The unit this process belongs to (sd_pid_get_unit), or nothing.
        std::function<std::optional<QString>()> ownUnit;
        // Runs systemctl with the arguments; its standard output, or nothing when it failed.
        std::function<std::optional<QString>(const QStringList& args)> systemctl;
    };
    static Probe systemProbe();

    explicit SystemdServiceManager(Probe probe = systemProbe());
    ~SystemdServiceManager() override;

    int runDispatcher(const std::vector<ServiceTableEntry>& table) override;
    bool registerControlHandler(const QString& serviceName, ServiceControlHandler handler,
                                QString* error) override;
    bool reportStatus(const QString& serviceName, const ServiceStatus& status,
                      QString* error) override;
    bool isServiceStarting(const QString& serviceName) override;

    // The notify message one report becomes (lines joined with '\n').
    static QByteArray notifyMessage(const ServiceStatus& status);

    // Sends notify lines (joined with '\n') to the manager that started this process, outside
    // the dispatcher: for a process that must wait before its service can start (STATUS= to say
    // why, EXTEND_TIMEOUT_USEC= so that the start does not time out). False when no manager
    // listens or the message could not be sent.
    static bool notify(const QByteArray& message);

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

// The in-process backend for tests.
class InProcessServiceManager : public ServiceManager
{
public:
    struct Report
    {
        QString serviceName;
        ServiceStatus status;
    };

    InProcessServiceManager();
    ~InProcessServiceManager() override;

    int runDispatcher(const std::vector<ServiceTableEntry>& table) override;
    bool registerControlHandler(const QString& serviceName, ServiceControlHandler handler,
                                QString* error) override;
    bool reportStatus(const QString& serviceName, const ServiceStatus& status,
                      QString* error) override;
    bool isServiceStarting(const QString& serviceName) override;

    // What the manager does when it launches the service's process: the service is start
    // pending from now until it reports otherwise.
    void beginStart(const QString& serviceName);

    // Queues `control` for the service's handler, which the dispatcher thread calls. False when
    // the service has no handler registered.
    bool sendControl(const QString& serviceName, std::uint32_t control);

    // Blocks until the service's last report has `state`.
    void waitForState(const QString& serviceName, ServiceState state);

    // Every report so far, in order.
    std::vector<Report> reports() const;

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace zeltor::os
