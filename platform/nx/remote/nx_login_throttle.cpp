/*
 * Keeps failures per address in a list ordered by latest failure, with a hash of iterators into it
 * for lookup, both under one mutex. A caller asks WaitBeforeCheck first, then reports the outcome
 * through Failed or Succeeded. List and hash must change together, or the hash would hold dangling
 * iterators.
 */
#include "platform/nx/remote/nx_login_throttle.h"

#include <algorithm>
#include <chrono>

namespace zeltor::nx {

TnxLoginThrottle::TnxLoginThrottle(TnxLoginThrottleLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] {
            return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
        };
    // Failed evicts the front entry when the table is full; a limit of 0 would make it do so on an
    // empty list.
    limits_.MaxAddresses = std::max(limits_.MaxAddresses, 1);
}

qint64 TnxLoginThrottle::delayFor(int failures) const
{
    const int beyond = failures - limits_.FreeFailures;
    if (beyond <= 0)
        return 0;
    // With the default limits the 4th failure gives 1000 ms, the 5th 2000 and the 9th 32000, cut
    // to 30000. Stopping at the cap also keeps the doubling from overflowing.
    qint64 delay = limits_.FirstDelayMs;
    for (int i = 1; i < beyond && delay < limits_.MaxDelayMs; ++i)
        delay *= 2;
    return std::min(delay, limits_.MaxDelayMs);
}

TnxLoginThrottle::List::iterator TnxLoginThrottle::find(const QString& address, qint64 now)
{
    const auto it = index_.constFind(address);
    if (it == index_.cend())
        return entries_.end();
    const List::iterator entry = *it;
    if (now - entry->lastFailure >= limits_.QuietMs) {
        entries_.erase(entry);
        index_.erase(it);
        return entries_.end();
    }
    return entry;
}

void TnxLoginThrottle::forgetQuiet(qint64 now)
{
    // The front holds the oldest failure, so the first entry that is still recent ends the sweep.
    while (!entries_.empty() && now - entries_.front().lastFailure >= limits_.QuietMs) {
        index_.remove(entries_.front().address);
        entries_.pop_front();
    }
}

qint64 TnxLoginThrottle::WaitBeforeCheck(const QString& address)
{
    std::lock_guard l(m_);
    const qint64 now = clock_();
    const List::iterator e = find(address, now);
    if (e == entries_.end())
        return 0;
    const qint64 delay = delayFor(e->failures);
    if (delay == 0)
        return 0;
    // With a delay of 1000 and a failure at 0, two calls at 200 get the moments 1000 and 2000, so
    // they wait 800 and 1800.
    const qint64 at = std::max({now, e->lastFailure + delay, e->nextCheck});
    e->nextCheck = at + delay;
    return at - now;
}

void TnxLoginThrottle::Failed(const QString& address)
{
    std::lock_guard l(m_);
    const qint64 now = clock_();
    forgetQuiet(now);
    List::iterator e = find(address, now);
    if (e == entries_.end()) {
        if (int(entries_.size()) >= limits_.MaxAddresses) {
            index_.remove(entries_.front().address);
            entries_.pop_front();
        }
        e = entries_.insert(entries_.end(), Entry{address, 0, now, now});
        index_.insert(address, e);
    } else {
        // Splicing moves the node without invalidating the iterator stored in index_.
        entries_.splice(entries_.end(), entries_, e); // now the latest failure
    }
    e->failures = std::min(e->failures + 1, 1 << 20);
    e->lastFailure = now;
}

void TnxLoginThrottle::Succeeded(const QString& address)
{
    std::lock_guard l(m_);
    const auto it = index_.constFind(address);
    if (it == index_.cend())
        return;
    // The list goes first, because the hash entry holds the iterator to erase.
    entries_.erase(*it);
    index_.erase(it);
}

qint64 TnxLoginThrottle::DelayOf(const QString& address) const
{
    std::lock_guard l(m_);
    const auto it = index_.constFind(address);
    if (it == index_.cend() || clock_() - (*it)->lastFailure >= limits_.QuietMs)
        return 0;
    return delayFor((*it)->failures);
}

int TnxLoginThrottle::AddressCount() const
{
    std::lock_guard l(m_);
    return int(entries_.size());
}

} // namespace zeltor::nx
