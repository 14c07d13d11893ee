/*
 * Runs the main routines of a service table, one thread per entry, while the calling thread acts
 * as dispatcher and passes control codes to the handlers those routines register. The systemd
 * backend sleeps in poll on two pipes, one fed by the SIGTERM handler and one by finished
 * routines; the in-process backend waits on a condition variable over a queue of codes. In both, a
 * routine must register before its status reports are accepted. A mutex guards the shared tables
 * and is released before a handler runs.
 */
#include "platform/os/service_manager.h"

#include "platform/os/errno_text.h"

#include <QProcess>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <thread>
#include <unistd.h>

namespace zeltor::os {

namespace {

// Only in these states does notifyMessage turn a wait hint into a longer timeout; in a settled
// state the hint is ignored.
bool isPending(ServiceState state)
{
    return state == ServiceState::StartPending || state == ServiceState::StopPending ||
           state == ServiceState::ContinuePending || state == ServiceState::PausePending;
}

// A number outside the enumerators matches no case and reaches the last return, so the result is
// never null.
const char* statusText(ServiceState state)
{
    switch (state) {
    case ServiceState::Stopped:
        return "Stopped";
    case ServiceState::StartPending:
        return "Starting";
    case ServiceState::StopPending:
        return "Stopping";
    case ServiceState::Running:
        return "Running";
    case ServiceState::ContinuePending:
        return "Continuing";
    case ServiceState::PausePending:
        return "Pausing";
    case ServiceState::Paused:
        return "Paused";
    }
    return "Unknown";
}

// A name that already has the suffix is kept: "backup" and "backup.service" both give
// "backup.service", the form compared with the ownUnit probe's answer.
QString unitNameOf(const QString& serviceName)
{
    return serviceName.endsWith(QLatin1String(".service"))
               ? serviceName
               : serviceName + QLatin1String(".service");
}

// The write end of the self-pipe that carries SIGTERM out of the signal handler; -1 while no
// dispatcher runs. The handler only writes one byte: all work happens on the dispatcher thread.
std::atomic<int> gSignalWriteFd{-1};

extern "C" void onTerminateSignal(int)
{
    // The signal can land between a failed call and the code that reads its errno, so the value is
    // put back before returning.
    const int savedErrno = errno;
    const int fd = gSignalWriteFd.load();
    if (fd >= 0) {
        const char byte = 1;
        // The pipe is non-blocking, so a full one cannot hang the handler. Losing the byte then
        // does no harm, as the bytes already queued wake the dispatcher.
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

// What registering a control handler means in both backends (their mutex held by the caller):
// the service must be one of the table the dispatcher runs now; a second registration for it
// replaces the first.
bool addControlHandler(bool running, const QStringList& names,
                       std::map<QString, ServiceControlHandler>& handlers,
                       const QString& serviceName, ServiceControlHandler handler, QString* error)
{
    // The flag matters as well as the list: the in-process backend keeps its names after a run,
    // and only the flag refuses them then.
    if (!running || !names.contains(serviceName)) {
        if (error)
            *error =
                QStringLiteral("The service %1 is not run by the dispatcher.").arg(serviceName);
        return false;
    }
    handlers[serviceName] = std::move(handler);
    return true;
}

// Skips ends that are -1, so it also works on a pair that was never opened, and resets both so
// that a second call closes nothing.
void closePipe(int fds[2])
{
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0)
            ::close(fds[i]);
        fds[i] = -1;
    }
}

} // namespace

// ---- systemd -------------------------------------------------------------------------------

struct SystemdServiceManager::Private
{
    Probe probe;
    // Guards running, names and handlers, which service threads and the dispatcher share. The
    // probe is set in the constructor and only read afterwards, so it is used without the lock.
    std::mutex mutex;
    bool running = false;
    QStringList names;
    std::map<QString, ServiceControlHandler> handlers;
};

SystemdServiceManager::Probe SystemdServiceManager::systemProbe()
{
    Probe probe;
    probe.ownUnit = []() -> std::optional<QString> {
        char* unit = nullptr;
        // Pid 0 stands for the calling process. On success the library allocates the string and
        // the caller must free it, hence the copy into a QString first.
        if (sd_pid_get_unit(0, &unit) < 0 || unit == nullptr)
            return std::nullopt;
        QString result = QString::fromUtf8(unit);
        std::free(unit);
        return result;
    };
    probe.systemctl = [](const QStringList& args) -> std::optional<QString> {
        QProcess process;
        process.start(QStringLiteral("systemctl"), args);
        // A program that cannot be started, runs past 30 seconds, crashes or exits non-zero gives
        // nothing, so callers see one kind of failure.
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    return probe;
}

SystemdServiceManager::SystemdServiceManager(Probe probe) : d_(std::make_unique<Private>())
{
    d_->probe = std::move(probe);
}

SystemdServiceManager::~SystemdServiceManager() = default;

int SystemdServiceManager::runDispatcher(const std::vector<ServiceTableEntry>& table)
{
    // Tested before the table, so an empty table without a notify socket still gives the connect
    // error and not 0.
    if (qEnvironmentVariableIsEmpty("NOTIFY_SOCKET"))
        return kErrorFailedServiceControllerConnect;
    if (table.empty())
        return 0;

    int signalPipe[2] = {-1, -1};
    int donePipe[2] = {-1, -1};
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
        ::pipe2(donePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Saved first because the close calls below may overwrite errno. If only the second pipe
        // failed, closePipe closes the first and skips the -1 entries of the other.
        const int error = errno;
        closePipe(signalPipe);
        closePipe(donePipe);
        return error;
    }
    // A process has one SIGTERM disposition, so the descriptor doubles as the ownership mark. The
    // exchange succeeds only from -1; if another dispatcher has stored 7, it fails and this call
    // leaves that dispatcher's handler alone.
    int expected = -1;
    if (!gSignalWriteFd.compare_exchange_strong(expected, signalPipe[1])) {
        // Another dispatcher of this process already owns SIGTERM.
        closePipe(signalPipe);
        closePipe(donePipe);
        return EBUSY;
    }
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = onTerminateSignal;
    sigemptyset(&action.sa_mask);
    // Lets many system calls interrupted on other threads resume by themselves. poll is not
    // restarted this way, which is why the loop below handles EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previous);

    {
        // Must come before the threads start: a routine may register its handler at once and would
        // be refused while running is false or its name is absent.
        std::lock_guard lock(d_->mutex);
        d_->running = true;
        d_->names.clear();
        for (const auto& entry : table)
            d_->names << entry.name;
    }

    std::vector<std::thread> threads;
    const int doneFd = donePipe[1];
    for (const auto& entry : table) {
        // The entry is copied into the thread, and the byte written after main returns is the only
        // sign of completion the dispatcher gets.
        threads.emplace_back([entry, doneFd] {
            entry.main(QStringList{entry.name});
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(doneFd, &byte, 1);
        });
    }

    std::size_t remaining = table.size();
    while (remaining > 0) {
        // The wait has no timeout; it ends on a stop signal or a finished routine.
        pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {donePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        char buffer[64];
        if (fds[0].revents & POLLIN) {
            // Empties the pipe until the non-blocking read fails, so several SIGTERMs that arrived
            // together lead to one stop call per handler.
            while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            // The manager's stop request applies to every service of the process.
            std::vector<ServiceControlHandler> handlers;
            {
                // Handlers are copied and called without the lock, since one that calls
                // reportStatus would otherwise block on the mutex its own thread holds.
                std::lock_guard lock(d_->mutex);
                for (const auto& [name, handler] : d_->handlers)
                    handlers.push_back(handler);
            }
            for (const auto& handler : handlers)
                handler(service_control::kStop);
        }
        if (fds[1].revents & POLLIN) {
            // Each byte is one finished routine: with 3 services, a read of 2 bytes leaves
            // remaining at 1. Bytes beyond the buffer stay in the pipe and make the next poll
            // return at once.
            const auto count = ::read(donePipe[0], buffer, sizeof buffer);
            if (count > 0)
                remaining -= std::min<std::size_t>(remaining, std::size_t(count));
        }
    }
    // Also covers leaving the loop on a poll error: the routines still run to their end before the
    // pipes they write to are closed.
    for (auto& thread : threads)
        thread.join();

    ::sigaction(SIGTERM, &previous, nullptr);
    // The old disposition is back by now, and the descriptor is withdrawn before the pipe closes,
    // so that a later signal does not write to a reused number.
    gSignalWriteFd.store(-1);
    closePipe(signalPipe);
    closePipe(donePipe);
    {
        std::lock_guard lock(d_->mutex);
        d_->running = false;
        d_->handlers.clear();
        d_->names.clear();
    }
    return 0;
}

bool SystemdServiceManager::registerControlHandler(const QString& serviceName,
                                                   ServiceControlHandler handler, QString* error)
{
    std::lock_guard lock(d_->mutex);
    return addControlHandler(d_->running, d_->names, d_->handlers, serviceName, std::move(handler),
                             error);
}

QByteArray SystemdServiceManager::notifyMessage(const ServiceStatus& status)
{
    QList<QByteArray> lines;
    if (status.currentState == ServiceState::Running)
        lines << "READY=1";
    if (status.currentState == ServiceState::StopPending)
        lines << "STOPPING=1";
    QByteArray text = "STATUS=" + QByteArray(statusText(status.currentState));
    if (status.win32ExitCode != 0) {
        // The generic code 1066 only points to the service's own code: win32ExitCode 1066 with
        // serviceSpecificExitCode 5 gives "STATUS=Stopped (error 5)" for a stopped service.
        const auto code = status.win32ExitCode == kErrorServiceSpecificError
                              ? status.serviceSpecificExitCode
                              : status.win32ExitCode;
        text += " (error " + QByteArray::number(code) + ")";
    }
    lines << text;
    // Milliseconds become microseconds in 64 bits, as a hint of 5000000 ms gives 5000000000, too
    // large for 32 bits. StartPending with a hint of 3000 yields "STATUS=Starting" and then
    // "EXTEND_TIMEOUT_USEC=3000000".
    if (isPending(status.currentState) && status.waitHintMs > 0)
        lines << "EXTEND_TIMEOUT_USEC=" + QByteArray::number(quint64(status.waitHintMs) * 1000);
    return lines.join('\n');
}

bool SystemdServiceManager::notify(const QByteArray& message)
{
    // The 0 keeps NOTIFY_SOCKET in the environment, where runDispatcher and later reports still
    // need it. A result of 0 (no socket set) and a negative one (sending failed) both become
    // false.
    return sd_notify(0, message.constData()) > 0;
}

bool SystemdServiceManager::reportStatus(const QString& serviceName, const ServiceStatus& status,
                                         QString* error)
{
    {
        // The lock covers only the lookup, so sending does not hold up other threads that register
        // or report.
        std::lock_guard lock(d_->mutex);
        if (!d_->handlers.contains(serviceName)) {
            if (error)
                *error = QStringLiteral("The service %1 has no control handler.").arg(serviceName);
            return false;
        }
    }
    const int result = sd_notify(0, notifyMessage(status).constData());
    if (result > 0)
        return true;
    if (error)
        *error = result < 0 ? errnoText(-result) : QStringLiteral("No service manager listens.");
    return false;
}

bool SystemdServiceManager::isServiceStarting(const QString& serviceName)
{
    // systemd sets INVOCATION_ID for the processes of its units; without it the answer is false
    // and no systemctl process is started.
    if (qEnvironmentVariableIsEmpty("INVOCATION_ID") || serviceName.isEmpty())
        return false;
    const QString unit = unitNameOf(serviceName);
    if (!d_->probe.ownUnit || !d_->probe.systemctl)
        return false;
    // The unit this process belongs to rules out other units at once; where it cannot be told
    // (no systemd control group), the manager's answer below decides alone.
    if (const auto ownUnit = d_->probe.ownUnit(); ownUnit && *ownUnit != unit)
        return false;
    const auto shown = d_->probe.systemctl({QStringLiteral("show"), QStringLiteral("-p"),
                                            QStringLiteral("ActiveState"), QStringLiteral("-p"),
                                            QStringLiteral("MainPID"), unit});
    if (!shown)
        return false;
    QString activeState;
    qint64 mainPid = -1;
    // Lines are matched by prefix, so their order does not matter. The offsets 12 and 8 are the
    // lengths of "ActiveState=" and "MainPID=".
    for (const QString& line : shown->split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("ActiveState=")))
            activeState = trimmed.mid(12);
        else if (trimmed.startsWith(QLatin1String("MainPID="))) {
            bool ok = false;
            mainPid = trimmed.mid(8).toLongLong(&ok);
            if (!ok)
                mainPid = -1;
        }
    }
    // Both must hold. A missing or unreadable pid stays -1, which no process has, so it cannot
    // match by accident.
    return activeState == QLatin1String("activating") && mainPid == qint64(::getpid());
}

// ---- in-process ----------------------------------------------------------------------------

struct InProcessServiceManager::Private
{
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    QStringList names;
    // Routines of the current run that have not returned yet; at 0 with an empty queue the
    // dispatcher loop ends.
    std::size_t remaining = 0;
    std::map<QString, ServiceControlHandler> handlers;
    // The latest state per service. Like reports, it is not cleared when a run ends, so both can
    // be read after runDispatcher has returned.
    std::map<QString, ServiceState> states;
    std::deque<std::pair<QString, std::uint32_t>> controls;
    std::vector<Report> reports;
};

InProcessServiceManager::InProcessServiceManager() : d_(std::make_unique<Private>()) {}

InProcessServiceManager::~InProcessServiceManager() = default;

int InProcessServiceManager::runDispatcher(const std::vector<ServiceTableEntry>& table)
{
    {
        std::lock_guard lock(d_->mutex);
        d_->running = true;
        d_->names.clear();
        for (const auto& entry : table)
            d_->names << entry.name;
        d_->remaining = table.size();
    }
    std::vector<std::thread> threads;
    for (const auto& entry : table) {
        threads.emplace_back([this, entry] {
            entry.main(QStringList{entry.name});
            // Counting down under the mutex keeps the dispatcher from missing the change between
            // testing its condition and going to sleep.
            std::lock_guard lock(d_->mutex);
            --d_->remaining;
            d_->changed.notify_all();
        });
    }
    {
        std::unique_lock lock(d_->mutex);
        for (;;) {
            // Queued codes win over the end of the run: with remaining at 0 and two codes waiting,
            // both are taken from the queue before the loop breaks.
            d_->changed.wait(lock, [&] { return !d_->controls.empty() || d_->remaining == 0; });
            if (d_->controls.empty())
                break;
            // A copy, not a reference, because pop_front destroys the element.
            const auto [name, control] = d_->controls.front();
            d_->controls.pop_front();
            const auto it = d_->handlers.find(name);
            const auto handler = it != d_->handlers.end() ? it->second : ServiceControlHandler();
            // Released for the call so that the handler can report status or queue another code,
            // both of which lock this mutex.
            lock.unlock();
            if (handler)
                handler(control);
            lock.lock();
        }
        // The lock has been held since the queue was seen empty, so sendControl either queued its
        // code in time for delivery or now finds running false.
        d_->running = false;
        d_->handlers.clear();
        d_->controls.clear();
    }
    for (auto& thread : threads)
        thread.join();
    return 0;
}

bool InProcessServiceManager::registerControlHandler(const QString& serviceName,
                                                     ServiceControlHandler handler, QString* error)
{
    std::lock_guard lock(d_->mutex);
    return addControlHandler(d_->running, d_->names, d_->handlers, serviceName, std::move(handler),
                             error);
}

bool InProcessServiceManager::reportStatus(const QString& serviceName, const ServiceStatus& status,
                                           QString* error)
{
    std::lock_guard lock(d_->mutex);
    // Same condition and message as the systemd backend, so a report before registration fails
    // alike in both; a refused report is not recorded.
    if (!d_->handlers.contains(serviceName)) {
        if (error)
            *error = QStringLiteral("The service %1 has no control handler.").arg(serviceName);
        return false;
    }
    d_->reports.push_back({serviceName, status});
    d_->states[serviceName] = status.currentState;
    // One condition variable serves the dispatcher and the waiters in waitForState, so all are
    // woken and each tests its own condition.
    d_->changed.notify_all();
    return true;
}

bool InProcessServiceManager::isServiceStarting(const QString& serviceName)
{
    std::lock_guard lock(d_->mutex);
    const auto it = d_->states.find(serviceName);
    // A service that was neither begun nor has reported has no entry and counts as not starting.
    return it != d_->states.end() && it->second == ServiceState::StartPending;
}

void InProcessServiceManager::beginStart(const QString& serviceName)
{
    std::lock_guard lock(d_->mutex);
    d_->states[serviceName] = ServiceState::StartPending;
}

bool InProcessServiceManager::sendControl(const QString& serviceName, std::uint32_t control)
{
    std::lock_guard lock(d_->mutex);
    // True means queued, not handled: the handler runs later on the dispatcher thread.
    if (!d_->running || !d_->handlers.contains(serviceName))
        return false;
    d_->controls.emplace_back(serviceName, control);
    d_->changed.notify_all();
    return true;
}

void InProcessServiceManager::waitForState(const QString& serviceName, ServiceState state)
{
    std::unique_lock lock(d_->mutex);
    // There is no timeout, and only the latest state is compared: a state replaced before this
    // thread wakes goes unnoticed. reports() still lists it.
    d_->changed.wait(lock, [&] {
        const auto it = d_->states.find(serviceName);
        return it != d_->states.end() && it->second == state;
    });
}

std::vector<InProcessServiceManager::Report> InProcessServiceManager::reports() const
{
    std::lock_guard lock(d_->mutex);
    return d_->reports;
}

} // namespace zeltor::os
