#include "tests/support/waiting_child.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace zeltor::test {

WaitingChild::WaitingChild()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only what is safe after a fork: wait for the end of the pipe, then go.
        ::close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        return;
    }
    release_ = fds[1];
    identity_ = os::thisProcess();
    identity_.pid = pid;
    identity_.start = os::processStartTime(pid);
}

void WaitingChild::end()
{
    if (release_ < 0)
        return;
    ::close(std::exchange(release_, -1));
    int status = 0;
    while (::waitpid(pid_t(identity_.pid), &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace zeltor::test
