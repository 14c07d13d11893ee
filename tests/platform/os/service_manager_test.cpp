/*
 * Drives two service manager backends through a service's life and checks what each one reports.
 * For the systemd backend the test owns the datagram socket that NOTIFY_SOCKET names, so a status
 * report travels from the service main routine through the manager to the socket, where the test
 * reads it back as text. The in-process backend is checked through the reports it records. Where a
 * dispatcher runs on its own thread, control codes pass from the handler through a locked queue to
 * the main routine, and the test thread waits for a report or state before its next step. Results
 * written by that thread are read after it is joined.
 */
#include "platform/os/service_manager.h"
#include "tests/support/temp_dir.h"

#include <QFile>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zeltor::os {
namespace {

using namespace service_control;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv
{
public:
    // The old state is captured in the initializer list, before the body changes the variable. A
    // null value removes the variable, while an empty but non-null value sets it to an empty
    // string.
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals passed
    // here do.
    const char* name_;
    // Tells a variable that was unset from one that was set but empty, so that the destructor
    // restores exactly the state it found.
    bool had_;
    QByteArray old_;
};

// The datagram socket a Type=notify unit's manager listens on, owned by the test; NOTIFY_SOCKET
// points to it while the object lives.
class NotifySocket
{
public:
    // The socket is bound before NOTIFY_SOCKET is set, so the variable does not point to a path
    // where nobody listens yet. A constructor cannot return a failure, so it is kept in bound_ and
    // each test asserts bound() first.
    NotifySocket()
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        path_ = QFile::encodeName(dir_.filePath(QStringLiteral("notify")));
        // Only the bytes of the path are copied; the zeroed address supplies the null byte that
        // ends it.
        std::memcpy(address.sun_path, path_.constData(), size_t(path_.size()));
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Only a guard against a hang when a report never comes; no test depends on it.
        timeval guard = {30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        // The optional delays the change of the environment until the path is known, and lets the
        // destructor undo it at a chosen moment.
        env_.emplace("NOTIFY_SOCKET", path_);
    }
    ~NotifySocket()
    {
        // The variable is put back before the descriptor is closed, so it does not name a socket
        // that has already gone.
        env_.reset();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }

    // A datagram socket keeps message boundaries, so one call returns one whole report and the
    // order of calls is the order of sending. A failed or timed-out read gives a marker text,
    // which differs from an empty datagram and shows up clearly in a failed comparison.
    QByteArray receive()
    {
        char buffer[4096];
        const auto count = ::recv(fd_, buffer, sizeof buffer, 0);
        return count < 0 ? QByteArray("<nothing>") : QByteArray(buffer, int(count));
    }

private:
    test::TempDir dir_;
    QByteArray path_;
    int fd_ = -1;
    bool bound_ = false;
    std::optional<ScopedEnv> env_;
};

// Control codes a handler received, handed to the service main routine.
class ControlQueue
{
public:
    // Each code goes into both lists under one lock: codes_ is used up by take(), while all_ keeps
    // the full history for the checks at the end of a test.
    void push(std::uint32_t code)
    {
        std::lock_guard lock(mutex_);
        codes_.push_back(code);
        all_.push_back(code);
        changed_.notify_all();
    }
    // Blocks without a time limit until a code is there. The predicate covers a code pushed before
    // the wait began as well as a wake-up without a new code.
    std::uint32_t take()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !codes_.empty(); });
        const auto code = codes_.front();
        codes_.pop_front();
        return code;
    }
    std::vector<std::uint32_t> all() const
    {
        std::lock_guard lock(mutex_);
        return all_;
    }

private:
    // Mutable so that the const all() can lock it too.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint32_t> codes_;
    std::vector<std::uint32_t> all_;
};

// The exit code fields keep their defaults; a test that needs them sets them on the result.
ServiceStatus statusOf(ServiceState state, std::uint32_t accepted, std::uint32_t checkPoint,
                       std::uint32_t waitHint)
{
    ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted = accepted;
    status.checkPoint = checkPoint;
    status.waitHintMs = waitHint;
    return status;
}

constexpr std::uint32_t kAll =
    service_accept::kShutdown | service_accept::kStop | service_accept::kPauseContinue;

// A service main routine as the framework runs it: register, report start pending then
// running, carry out codes until a stop, report stop pending then stopped.
ServiceMainRoutine simpleService(ServiceManager& manager, ControlQueue& queue,
                                 std::vector<QString>* failures)
{
    // The routine holds references to the manager and the queue and a plain pointer to the
    // failures, so these three must outlive its run. The tests ensure this by joining the
    // dispatcher thread before they leave the scope.
    return [&manager, &queue, failures](const QStringList& args) {
        const QString name = args.value(0);
        QString error;
        // A refused report is recorded and the routine carries on, so one failure neither ends the
        // service early nor leaves the test waiting for a stop.
        const auto report = [&](const ServiceStatus& status) {
            if (!manager.reportStatus(name, status, &error))
                failures->push_back(error);
        };
        // Registration comes first because a manager refuses reports from a service without a
        // handler. If it fails, the routine returns at once instead of waiting for codes that
        // could not arrive.
        if (!manager.registerControlHandler(
                name, [&queue](std::uint32_t code) { queue.push(code); }, &error)) {
            failures->push_back(error);
            return;
        }
        report(statusOf(ServiceState::StartPending, 0, 0, 5000));
        report(statusOf(ServiceState::Running, kAll, 0, 5000));
        // Codes other than kStop are taken and dropped without a report; they remain visible
        // through ControlQueue::all().
        while (queue.take() != kStop) {
        }
        report(statusOf(ServiceState::StopPending, kAll, 0, 5000));
        report(statusOf(ServiceState::Stopped, kAll, 0, 5000));
    };
}

// The dispatcher runs on the test's own thread here, so the nine reports wait in the socket's
// buffer and are read only after it has returned.
TEST(SystemdServiceManager, ReportsGoToTheNotifySocketAsExactLines)
{
    NotifySocket socket;
    ASSERT_TRUE(socket.bound());
    // With kErrorServiceSpecificError as the general exit code, the service's own code 7 is the
    // one that appears in the status text.
    ServiceStatus failed = statusOf(ServiceState::Stopped, kAll, 0, 5000);
    failed.win32ExitCode = kErrorServiceSpecificError;
    failed.serviceSpecificExitCode = 7;
    // Wait hints are in milliseconds and the notify line is in microseconds, so 5000 becomes
    // 5000000. The line appears only for pending states with a non-zero hint: start pending with
    // hint 0 omits it, and so does running with hint 5000.
    const struct
    {
        ServiceStatus status;
        QByteArray lines;
    } cases[] = {
        {statusOf(ServiceState::StartPending, 0, 0, 5000),
         "STATUS=Starting\nEXTEND_TIMEOUT_USEC=5000000"},
        {statusOf(ServiceState::StartPending, 0, 1, 0), "STATUS=Starting"},
        {statusOf(ServiceState::Running, kAll, 0, 5000), "READY=1\nSTATUS=Running"},
        {statusOf(ServiceState::PausePending, kAll, 0, 2000),
         "STATUS=Pausing\nEXTEND_TIMEOUT_USEC=2000000"},
        {statusOf(ServiceState::Paused, kAll, 0, 2000), "STATUS=Paused"},
        {statusOf(ServiceState::ContinuePending, kAll, 0, 1000),
         "STATUS=Continuing\nEXTEND_TIMEOUT_USEC=1000000"},
        {statusOf(ServiceState::StopPending, kAll, 0, 5000),
         "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=5000000"},
        {statusOf(ServiceState::Stopped, kAll, 0, 5000), "STATUS=Stopped"},
        {failed, "STATUS=Stopped (error 7)"},
    };

    SystemdServiceManager manager;
    std::vector<QString> failures;
    const int result =
        manager.runDispatcher({{QStringLiteral("ZeltorService"), [&](const QStringList& args) {
                                    QString error;
                                    // The handler ignores its codes; it is registered only because
                                    // reports are refused without one.
                                    if (!manager.registerControlHandler(
                                            args.value(0), [](std::uint32_t) {}, &error))
                                        failures.push_back(error);
                                    for (const auto& c : cases)
                                        if (!manager.reportStatus(args.value(0), c.status, &error))
                                            failures.push_back(error);
                                }}});
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(failures.empty());
    for (const auto& c : cases)
        EXPECT_EQ(socket.receive(), c.lines);

    // Outside the dispatcher nothing is registered, so nothing is sent.
    QString error;
    // This is a status that was accepted during the run, so the refusal comes from the moment of
    // the call and not from its content.
    EXPECT_FALSE(manager.reportStatus(QStringLiteral("ZeltorService"), cases[0].status, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(SystemdServiceManager, WithoutANotifySocketTheDispatcherFailsAndRunsNothing)
{
    // The null array removes the variable for this test, even if the test program itself was
    // started with one.
    ScopedEnv noSocket("NOTIFY_SOCKET", QByteArray());
    SystemdServiceManager manager;
    bool ran = false;
    EXPECT_EQ(manager.runDispatcher(
                  {{QStringLiteral("ZeltorService"), [&](const QStringList&) { ran = true; }}}),
              kErrorFailedServiceControllerConnect);
    EXPECT_FALSE(ran);
}

// The main routine blocks until it gets a stop, so the dispatcher needs its own thread while this
// one reads the socket and raises the signal.
TEST(SystemdServiceManager, TerminateSignalBecomesStopForTheHandler)
{
    NotifySocket socket;
    ASSERT_TRUE(socket.bound());
    // With a null new action, sigaction() only reads the current one, which is compared at the
    // end.
    struct sigaction before = {};
    ::sigaction(SIGTERM, nullptr, &before);

    SystemdServiceManager manager;
    ControlQueue queue;
    std::vector<QString> failures;
    // Written by the dispatcher thread and read only after join(). The start value -1 cannot pass
    // for the expected 0.
    int result = -1;
    std::thread dispatcher([&] {
        result = manager.runDispatcher(
            {{QStringLiteral("ZeltorService"), simpleService(manager, queue, &failures)}});
    });
    EXPECT_EQ(socket.receive(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=5000000");
    // This is also the synchronization point: once READY=1 has arrived, the main routine has
    // registered its handler and reported running.
    EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=Running");
    // The handler is in place while the service runs, so the signal only reaches the backend.
    ::raise(SIGTERM);
    // The signal reaches the handler as kStop, the handler queues it, and take() then releases the
    // main routine to send its last two reports.
    EXPECT_EQ(socket.receive(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=5000000");
    EXPECT_EQ(socket.receive(), "STATUS=Stopped");
    dispatcher.join();

    EXPECT_EQ(result, 0);
    EXPECT_TRUE(failures.empty());
    // The whole history is compared, so a second stop or another code would fail the test too.
    EXPECT_EQ(queue.all(), std::vector<std::uint32_t>{kStop});
    struct sigaction after = {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the previous SIGTERM action is back";
}

// Each row replaces the two questions the manager asks the system with fixed answers, so the
// outcome does not depend on a real systemd.
TEST(SystemdServiceManager, StartingOnlyWhenOwnUnitIsActivatingWithThisProcessAsMain)
{
    const QString pid = QString::number(::getpid());
    // The process id is filled in at run time, so this answer names the test process itself as the
    // main process.
    const QString activating = QStringLiteral("ActiveState=activating\nMainPID=") + pid + "\n";
    const struct
    {
        // The empty states differ in meaning: a null invocationId removes the variable, a missing
        // ownUnit means the unit could not be determined, and a missing shown means that systemctl
        // failed.
        const char* what;
        QByteArray invocationId;
        std::optional<QString> ownUnit;
        std::optional<QString> shown;
        bool starting;
    } cases[] = {
        {"activating, main pid is us", "abc", QStringLiteral("ZeltorService.service"), activating,
         true},
        {"already running", "abc", QStringLiteral("ZeltorService.service"),
         QStringLiteral("MainPID=") + pid + "\nActiveState=active\n", false},
        {"another main process", "abc", QStringLiteral("ZeltorService.service"),
         QStringLiteral("ActiveState=activating\nMainPID=1\n"), false},
        {"another unit", "abc", QStringLiteral("session-2.scope"), activating, false},
        {"own unit unknown: the manager's answer decides", "abc", std::nullopt, activating, true},
        {"not started by the manager", QByteArray(), QStringLiteral("ZeltorService.service"),
         activating, false},
        {"systemctl fails", "abc", QStringLiteral("ZeltorService.service"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        ScopedEnv invocation("INVOCATION_ID", c.invocationId);
        QStringList asked;
        SystemdServiceManager::Probe probe;
        probe.ownUnit = [&] { return c.ownUnit; };
        probe.systemctl = [&](const QStringList& args) {
            asked = args;
            return c.shown;
        };
        SystemdServiceManager manager(probe);
        EXPECT_EQ(manager.isServiceStarting(QStringLiteral("ZeltorService")), c.starting) << c.what;
        // A positive answer needs systemctl's output, so these rows also check the exact command
        // and the added ".service" suffix. The other rows leave open whether systemctl was asked.
        if (c.starting) {
            EXPECT_EQ(asked, (QStringList{"show", "-p", "ActiveState", "-p", "MainPID",
                                          "ZeltorService.service"}));
        }
    }
}

TEST(InProcessServiceManager, RecordsStartAndStopAndDeliversEveryControlCode)
{
    InProcessServiceManager manager;
    const QString name = QStringLiteral("ZeltorService");
    EXPECT_FALSE(manager.isServiceStarting(name));
    // Marks the start as requested before a dispatcher exists; the service counts as starting
    // until it reports running.
    manager.beginStart(name);
    EXPECT_TRUE(manager.isServiceStarting(name));
    EXPECT_FALSE(manager.sendControl(name, kStop)) << "no handler before the dispatcher runs";

    ControlQueue queue;
    std::vector<QString> failures;
    int result = -1;
    std::thread dispatcher([&] {
        result = manager.runDispatcher({{name, simpleService(manager, queue, &failures)}});
    });
    // Waiting for the running report makes sure the handler is registered before the codes are
    // sent.
    manager.waitForState(name, ServiceState::Running);
    EXPECT_FALSE(manager.isServiceStarting(name));
    // kStop has to come last because it ends the main routine. The cast on 128 gives the braced
    // list a single element type.
    for (const std::uint32_t code : {kInterrogate, std::uint32_t(128), kPause, kContinue, kStop})
        EXPECT_TRUE(manager.sendControl(name, code));
    manager.waitForState(name, ServiceState::Stopped);
    dispatcher.join();

    EXPECT_EQ(result, 0);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(queue.all(),
              (std::vector<std::uint32_t>{kInterrogate, 128, kPause, kContinue, kStop}));
    // Five codes lead to only four reports, because simpleService() answers nothing but the stop.
    const std::vector<ServiceStatus> expected = {
        statusOf(ServiceState::StartPending, 0, 0, 5000),
        statusOf(ServiceState::Running, kAll, 0, 5000),
        statusOf(ServiceState::StopPending, kAll, 0, 5000),
        statusOf(ServiceState::Stopped, kAll, 0, 5000),
    };
    const auto reports = manager.reports();
    // Must hold before the loop, which indexes reports by the size of expected.
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reports[i].serviceName, name);
        EXPECT_EQ(reports[i].status, expected[i]) << "report " << i;
    }
    EXPECT_FALSE(manager.sendControl(name, kStop)) << "no handler after the dispatcher returned";
}

} // namespace
} // namespace zeltor::os
