// A process other than the test's own for as long as the test wants one: a forked child that
// does nothing but wait until it is ended. It holds every descriptor the test had open when it
// was made (and so any flock on them), until it ends. end() lets it exit and reaps it; its
// identity then names a process that is gone.
//
// Made and ended on one thread.
#pragma once

#include "platform/os/process_identity.h"

namespace zeltor::test {

class WaitingChild
{
public:
    WaitingChild();
    ~WaitingChild() { end(); }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    // The child as a file recording its process would name it (taken while it runs).
    const os::ProcessIdentity& identity() const { return identity_; }
    // Lets the child exit and waits until it is gone.
    void end();

private:
    int release_ = -1; // the pipe's write end; the child exits once it is closed
    os::ProcessIdentity identity_;
};

// The identity of a process that has ended (a child made and ended at once).
inline os::ProcessIdentity endedProcess()
{
    WaitingChild child;
    const os::ProcessIdentity identity = child.identity();
    child.end();
    return identity;
}

} // namespace zeltor::test
