/*
 * Turns asynchronous signals into queued work for the Qt event loop. The handler writes the number
 * to a pipe, and the notifier reads it back outside signal context, where slots may run ordinary
 * code. The global writeEnd links the two and marks which object owns the signals.
 */
#include "platform/os/termination_signals.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace zeltor::os {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe of the one live object; -1 while none.
std::atomic<int> writeEnd{-1};

extern "C" void onTerminationSignal(int signal)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const int fd = writeEnd.load();
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t n = ::write(fd, &number, 1);
    }
    errno = saved;
}

} // namespace

struct TerminationSignals::Previous
{
    struct sigaction actions[std::size(kSignals)] = {};
};

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent)
{
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    int expected = -1;
    // Claims ownership before the handlers go in, so the first signal finds a pipe.
    if (!writeEnd.compare_exchange_strong(expected, pipe_[1])) {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    previous_ = std::make_unique<Previous>();
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &action, &previous_->actions[i]);

    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char number = 0;
        // Empties the pipe; being non-blocking, it ends the loop when drained.
        while (::read(pipe_[0], &number, 1) == 1)
            Q_EMIT received(number);
    });
}

TerminationSignals::~TerminationSignals()
{
    if (!notifier_)
        return;
    // Handlers go back before the descriptors close, since a closed number can be reused.
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &previous_->actions[i], nullptr);
    writeEnd.store(-1);
    delete notifier_;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

} // namespace zeltor::os
