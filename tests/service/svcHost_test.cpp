/*
 * Runs the service framework against a manager inside the process and compares the status reports
 * and logged events with what a real service manager would receive. The application runs on the
 * test's thread while a second thread plays the manager: it waits for a state and then sends
 * controls. A start has to be requested before Run, and a driver that lets the service start ends
 * with a stop or a shutdown. Small subclasses of the service and the manager bring in failures
 * such as raising handlers, refused reports or a missing manager.
 */
#include "src/service/svcHost.h"

#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zeltor {
namespace {

using os::ServiceState;
using namespace os::service_control;

const QString kName = QStringLiteral("TestSvc");
// The controls a running service accepts by default. While the start is pending, the reports carry
// 0 instead.
constexpr std::uint32_t kAll =
    os::service_accept::kStop | os::service_accept::kPauseContinue | os::service_accept::kShutdown;

// Notes the custom codes that arrive and passes them on, so the base class's handling and result
// stay in force. The constructor takes only the owner, which is the form in which CreateForm
// builds a service.
class TTestService : public TService
{
public:
    explicit TTestService(TServiceApplication* owner) : TService(owner, kName) {}
    std::vector<std::uint32_t> custom;

protected:
    bool DoCustomControl(std::uint32_t code) override
    {
        custom.push_back(code);
        return TService::DoCustomControl(code);
    }
};

// Events the framework writes while a test runs.
class EventCapture
{
public:
    std::vector<os::CapturedEvent> events() const
    {
        // Returns a copy made under the lock, because an event may be written on another thread
        // than the one reading the list.
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    // The order of these members matters: the capture's callback uses the mutex and the list, so
    // the capture is declared last, starting after them and ending before them.
    mutable std::mutex mutex_;
    std::vector<os::CapturedEvent> events_;
    os::ScopedEventLogCapture capture_{[this](const os::CapturedEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }};
};

class ServiceHostTest : public ::testing::Test
{
protected:
    // CreateForm builds the service with app as its owner and stores the pointer in service.
    ServiceHostTest() { app.CreateForm(service); }

    // Runs the application on this thread while `driver` plays the manager's part.
    void run(const std::function<void()>& driver)
    {
        // The start is requested before the driver thread exists, so its wait for Running always
        // refers to a start under way.
        manager.beginStart(kName);
        std::thread thread(driver);
        app.Run();
        thread.join();
    }

    std::vector<os::ServiceStatus> statuses() const
    {
        std::vector<os::ServiceStatus> result;
        for (const auto& report : manager.reports()) {
            // EXPECT is required here, since GoogleTest's ASSERT macros work only in functions
            // returning void.
            EXPECT_EQ(report.serviceName, kName);
            result.push_back(report.status);
        }
        return result;
    }

    // For tests that care only about the order of states; accepted controls, check points and exit
    // codes are dropped.
    std::vector<ServiceState> states() const
    {
        std::vector<ServiceState> result;
        for (const auto& status : statuses())
            result.push_back(status.currentState);
        return result;
    }

    static os::ServiceStatus status(ServiceState state, std::uint32_t accepted,
                                    std::uint32_t checkPoint = 0)
    {
        os::ServiceStatus s;
        s.currentState = state;
        s.controlsAccepted = accepted;
        s.checkPoint = checkPoint;
        // Part of each comparison: the reports are expected to carry the same wait hint in every
        // state, including those that are not pending.
        s.waitHintMs = 5000;
        return s;
    }

    EventCapture events;
    os::InProcessServiceManager manager;
    // Holds on to the manager, so it is declared after it and destroyed before it.
    TServiceApplication app{manager};
    TTestService* service = nullptr;
};

TEST_F(ServiceHostTest, StartRunsAndStopEndsWithTheirStatusReports)
{
    bool started = false, stopped = false;
    // Neither handler touches its flag, and the service still starts and stops: the flag comes in
    // as consent, and a handler has to clear it to decline.
    service->SetOnStart([&](TService*, bool&) { started = true; });
    service->SetOnStop([&](TService*, bool&) { stopped = true; });
    run([&] {
        manager.waitForState(kName, ServiceState::Running);
        EXPECT_FALSE(manager.isServiceStarting(kName));
        manager.sendControl(kName, kStop);
    });
    EXPECT_TRUE(started);
    EXPECT_TRUE(stopped);
    // The check point rises from 1 to 2 during the start and is 0 afterwards. The accepted
    // controls are not withdrawn at the end, so even Stopped still carries kAll.
    const std::vector<os::ServiceStatus> expected = {
        status(ServiceState::StartPending, 0, 1), status(ServiceState::StartPending, 0, 2),
        status(ServiceState::Running, kAll), status(ServiceState::StopPending, kAll),
        status(ServiceState::Stopped, kAll)};
    EXPECT_EQ(statuses(), expected);
    EXPECT_EQ(service->ServiceThread(), nullptr);
    // The service's name is the first parameter even when the start passes no arguments.
    EXPECT_EQ(service->Param(0), kName);
    EXPECT_TRUE(events.events().empty());
}

TEST_F(ServiceHostTest, PauseInterrogateAndContinue)
{
    run([&] {
        // Before Running is reported the service accepts no controls, so the driver has to wait
        // here before sending the first one.
        manager.waitForState(kName, ServiceState::Running);
        manager.sendControl(kName, kPause);
        manager.waitForState(kName, ServiceState::Paused);
        manager.sendControl(kName, kInterrogate);
        manager.sendControl(kName, kContinue);
        // Windows leaves the codes from 128 to 255 to the service itself; such a code goes to
        // DoCustomControl and causes no status report.
        manager.sendControl(kName, 128);
        manager.sendControl(kName, kInterrogate);
        manager.sendControl(kName, kShutdown);
    });
    const std::vector<os::ServiceStatus> expected = {
        status(ServiceState::StartPending, 0, 1),
        status(ServiceState::StartPending, 0, 2),
        status(ServiceState::Running, kAll),
        status(ServiceState::PausePending, kAll),
        status(ServiceState::Paused, kAll),
        status(ServiceState::Paused, kAll), // interrogate repeats the state
        status(ServiceState::ContinuePending, kAll),
        status(ServiceState::Running, kAll),
        status(ServiceState::Running, kAll), // 128 changed nothing; interrogate repeats
        status(ServiceState::StopPending, kAll),
        status(ServiceState::Stopped, kAll)};
    EXPECT_EQ(statuses(), expected);
    // Only the custom code gets here; pause, continue, interrogate and shutdown are handled
    // elsewhere.
    EXPECT_EQ(service->custom, std::vector<std::uint32_t>{128});
}

// Declining is an ordinary outcome: the service goes from the pending start straight to Stopped,
// nothing is logged, and OnStop is not called for a service that never ran.
TEST_F(ServiceHostTest, DecliningStartLeavesTheServiceStopped)
{
    bool stopCalled = false;
    service->SetOnStart([](TService*, bool& started) { started = false; });
    service->SetOnStop([&](TService*, bool&) { stopCalled = true; });
    // The driver has nothing to do, because a declined start ends the run without any control.
    run([] {});
    EXPECT_EQ(states(),
              (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::StartPending,
                                         ServiceState::Stopped}));
    EXPECT_FALSE(stopCalled);
    EXPECT_TRUE(events.events().empty());
}

// A handler that declines or raises puts the state it found back; what raises is logged.
TEST_F(ServiceHostTest, FailingHandlersRestoreTheStateAndLogTheirText)
{
    // Tells the two stop controls apart: the first is declined, the second raises. The shutdown
    // does not go through OnStop, or "kaputt" would be logged a second time.
    int stops = 0;
    service->SetOnStop([&](TService*, bool& stopped) {
        if (++stops == 1)
            stopped = false;
        else
            throw std::runtime_error("kaputt");
    });
    service->SetOnPause([](TService*, bool&) { throw std::runtime_error("nelze"); });
    service->SetOnContinue([](TService*, bool& continued) { continued = false; });
    service->OnShutdown = [](TService*) { throw std::runtime_error("konec"); };
    run([&] {
        manager.waitForState(kName, ServiceState::Running);
        manager.sendControl(kName, kStop);     // declined
        manager.sendControl(kName, kStop);     // raises
        manager.sendControl(kName, kPause);    // raises
        // The pause before it failed, so this arrives while the service is running. Declining it
        // returns to Running, the state it was found in, and not to Paused.
        manager.sendControl(kName, kContinue); // declined
        manager.sendControl(kName, kShutdown); // raises, ends the service anyway
    });
    // Each failed control shows as a pair, the pending state and then Running again, four times in
    // all. The shutdown is different: its handler raises too, but Stopped follows.
    EXPECT_EQ(states(),
              (std::vector<ServiceState>{
                  ServiceState::StartPending, ServiceState::StartPending, ServiceState::Running,
                  ServiceState::StopPending, ServiceState::Running, ServiceState::StopPending,
                  ServiceState::Running, ServiceState::PausePending, ServiceState::Running,
                  ServiceState::ContinuePending, ServiceState::Running, ServiceState::StopPending,
                  ServiceState::Stopped}));
    QStringList texts;
    for (const auto& e : events.events()) {
        EXPECT_EQ(e.source, kName);
        EXPECT_EQ(e.type, os::EventType::Error);
        texts << e.message;
    }
    // Three texts for five failures: the declined stop and the declined continue are not errors
    // and leave no event.
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Service failed on stop: kaputt"),
                                  QStringLiteral("Service failed on pause: nelze"),
                                  QStringLiteral("Service failed on shutdown: konec")}));
}

TEST_F(ServiceHostTest, FailuresOfStartAndCustomCodesAreLogged)
{
    struct Case
    {
        bool failStart;
        QString text;
    };
    for (const auto& c : {Case{true, QStringLiteral("Service failed on start: boom")},
                          Case{false, QStringLiteral("Service failed in custom message(200): "
                                                     "boom")}}) {
        SCOPED_TRACE(c.text.toStdString());
        // Each case gets its own capture, manager and application, so the count of one event below
        // is not affected by the case before.
        EventCapture captured;
        os::InProcessServiceManager m;
        TServiceApplication a(m);
        struct Raising : TService
        {
            explicit Raising(TServiceApplication* owner) : TService(owner, kName) {}
            bool DoCustomControl(std::uint32_t) override { throw std::runtime_error("boom"); }
        };
        Raising* s = nullptr;
        a.CreateForm(s);
        if (c.failStart)
            s->SetOnStart([](TService*, bool&) { throw std::runtime_error("boom"); });
        std::thread driver([&] {
            // A failed start never reaches Running, so waiting for it here could block the thread
            // and the join below.
            if (c.failStart)
                return;
            m.waitForState(kName, ServiceState::Running);
            m.sendControl(kName, 200);
            // Still answered after the custom code has raised: the exception is logged and the
            // service keeps running until this stop.
            m.sendControl(kName, kStop);
        });
        a.Run();
        driver.join();
        // ASSERT, because the lines below read the first event and must not run on an empty list.
        ASSERT_EQ(captured.events().size(), 1u);
        EXPECT_EQ(captured.events()[0].message, c.text);
        EXPECT_EQ(captured.events()[0].source, kName);
        EXPECT_EQ(m.reports().back().status.currentState, ServiceState::Stopped);
    }
}

// Started by hand, not by a manager: the dispatcher's error is logged under the application.
TEST(ServiceApplication, DispatcherErrorIsLogged)
{
    struct NoManager : os::InProcessServiceManager
    {
        // Returns the error that Windows gives a service program started from outside the service
        // manager. Run therefore comes back at once, and the test needs neither beginStart nor a
        // driver thread.
        int runDispatcher(const std::vector<os::ServiceTableEntry>&) override
        {
            return os::kErrorFailedServiceControllerConnect;
        }
    } manager;
    EventCapture events;
    TServiceApplication app(manager);
    TTestService* service = nullptr;
    app.CreateForm(service);
    app.Run();
    ASSERT_EQ(events.events().size(), 1u);
    // No service has been started, so the application's own logger is the source rather than
    // TestSvc.
    EXPECT_EQ(events.events()[0].source, app.EventLogger().Name());
    EXPECT_EQ(events.events()[0].message,
              QStringLiteral("The service process could not connect to the service controller."));
}

TEST(ServiceApplication, ReportedTypeExitCodeAndStartType)
{
    os::InProcessServiceManager manager;
    TServiceApplication app(manager);
    TTestService* service = nullptr;
    app.CreateForm(service);
    // The values are those of the Windows service API: 16 is a service alone in its process, 32
    // one that shares it, 256 the interactive flag and 1 a kernel driver.
    EXPECT_EQ(service->ManagerServiceType(), 16u);
    service->SetInteractive(true);
    EXPECT_EQ(service->ManagerServiceType(), 16u | 256u);
    service->SetPassword(QStringLiteral("x"));
    // Setting a password clears the interactive flag: Windows allows interaction only for services
    // under the local system account, which has no password.
    EXPECT_FALSE(service->Interactive());
    auto* second = new TService(&app, QStringLiteral("Other"));
    // The type depends on the whole application: as soon as a second service exists, the first is
    // reported as sharing its process.
    EXPECT_EQ(service->ManagerServiceType(), 32u);
    second->ServiceType = stDevice;
    second->StartType = stBoot;
    EXPECT_EQ(second->ManagerServiceType(), 1u);
    EXPECT_EQ(second->ManagerStartType(), 0u);
    service->StartType = stSystem;
    // Windows reserves boot and system start for drivers. The device above keeps its boot start as
    // 0, but for an ordinary service stSystem becomes 2, automatic start.
    EXPECT_EQ(service->ManagerStartType(), 2u);
    // The lookup ignores letter case.
    EXPECT_EQ(app.FindService(QStringLiteral("testsvc")), service);
    EXPECT_EQ(service->DisplayName(), kName);

    // A service's own code cannot stand in the general exit code. That field gets the fixed value
    // meaning "service specific", and the 7 travels in the second field.
    service->ErrCode = 7;
    service->SetOnStart([](TService*, bool& started) { started = false; });
    // Deleted before Run, so that TestSvc is the only service left in the application.
    delete second;
    manager.beginStart(kName);
    app.Run();
    const auto last = manager.reports().back().status;
    EXPECT_EQ(last.win32ExitCode, os::kErrorServiceSpecificError);
    EXPECT_EQ(last.serviceSpecificExitCode, 7u);
}

// The manager refuses the handler or a report: its text goes to the service's event source.
TEST(ServiceApplication, ManagerRefusalsAreLogged)
{
    // Refuses either the control handler or the StopPending report and forwards everything else to
    // the ordinary manager, so the rest of the run proceeds as usual.
    struct Refusing : os::InProcessServiceManager
    {
        bool refuseHandler = false;
        bool registerControlHandler(const QString& name, os::ServiceControlHandler handler,
                                    QString* error) override
        {
            if (!refuseHandler)
                return InProcessServiceManager::registerControlHandler(name, handler, error);
            *error = QStringLiteral("handler refused");
            return false;
        }
        bool reportStatus(const QString& name, const os::ServiceStatus& status,
                          QString* error) override
        {
            // Only StopPending is refused. Running must still get through, because the driver
            // waits for it, and so must Stopped, which is checked at the end.
            if (status.currentState != ServiceState::StopPending)
                return InProcessServiceManager::reportStatus(name, status, error);
            *error = QStringLiteral("report refused");
            return false;
        }
    };
    for (const bool refuseHandler : {true, false}) {
        Refusing manager;
        manager.refuseHandler = refuseHandler;
        EventCapture events;
        TServiceApplication app(manager);
        TTestService* service = nullptr;
        app.CreateForm(service);
        std::thread driver([&] {
            // Without a control handler the service never reaches Running, so there is nothing to
            // wait for.
            if (refuseHandler)
                return;
            manager.waitForState(kName, ServiceState::Running);
            manager.sendControl(kName, kStop);
        });
        app.Run();
        driver.join();
        ASSERT_FALSE(events.events().empty());
        EXPECT_EQ(events.events()[0].source, kName);
        EXPECT_EQ(events.events()[0].message, refuseHandler ? QStringLiteral("handler refused")
                                                            : QStringLiteral("report refused"));
        // When the handler is refused, no status is reported at all, not even Stopped. A refused
        // report, in contrast, is logged and does not keep the service from stopping.
        if (refuseHandler)
            EXPECT_TRUE(manager.reports().empty());
        else
            EXPECT_EQ(manager.reports().back().status.currentState, ServiceState::Stopped);
    }
}

} // namespace
} // namespace zeltor
