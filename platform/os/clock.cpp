/*
 * Holds the process's current clock as one atomic pointer, with null falling back to the system
 * clock.
 */
#include "platform/os/clock.h"

#include <atomic>

namespace zeltor::os {

namespace {

// nullptr stands for the system clock.
std::atomic<const Clock*> installedClock{nullptr};

const SystemClock& systemClock()
{
    static const SystemClock c;
    return c;
}

} // namespace

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

const Clock& clock()
{
    // Acquire pairs with the release in setClock, so a thread that sees the pointer also sees the
    // clock's earlier initialisation.
    const Clock* c = installedClock.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

void setClock(const Clock* clock)
{
    installedClock.store(clock, std::memory_order_release);
}

ScopedClock::ScopedClock(const Clock* clock)
    : previous_(installedClock.exchange(clock, std::memory_order_acq_rel))
{}

ScopedClock::~ScopedClock()
{
    installedClock.store(previous_, std::memory_order_release);
}

} // namespace zeltor::os
