// Slows down password guessing per peer address: after a few failed logins from one address,
// that address's next login checks wait a delay that doubles with every further failure, up to
// a cap. Other addresses are not affected. An address without a failure for a quiet period is
// forgotten, and a successful login from it clears it at once. The table of addresses is
// bounded: when it is full, the address that failed longest ago makes room, so a flood of
// addresses cannot grow memory.
//
// The class only computes delays; the caller waits them before it checks a password (a blocked
// connection thread, or a timer of an event loop). WaitBeforeCheck reserves the moment it
// returns, so parallel logins from one slowed address are spaced by the delay instead of all
// being checked at the same instant.
//
// Times are milliseconds of the injected monotonic clock (the steady clock by default), which
// lets tests drive it. Thread-safe.
#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <list>
#include <mutex>

namespace zeltor::nx {

struct TnxLoginThrottleLimits
{
    int FreeFailures = 3;            // failures from an address that cost nothing
    qint64 FirstDelayMs = 1000;      // the delay after the first failure beyond those
    qint64 MaxDelayMs = 30000;       // doubling stops here
    qint64 QuietMs = 15 * 60 * 1000; // an address without a failure this long is forgotten
    int MaxAddresses = 10000;        // the most addresses remembered at once
};

class TnxLoginThrottle
{
public:
    using Clock = std::function<qint64()>; // milliseconds, monotonic

    explicit TnxLoginThrottle(TnxLoginThrottleLimits limits = {}, Clock clock = {});
    TnxLoginThrottle(const TnxLoginThrottle&) = delete;
    TnxLoginThrottle& operator=(const TnxLoginThrottle&) = delete;

    // How long (ms) a login from the address must wait before its password is checked; 0 at
    // once. The check's moment is reserved: the next call for the address gets a later one.
    qint64 WaitBeforeCheck(const QString& address);
    // A login from the address was refused.
    void Failed(const QString& address);
    // A login from the address succeeded: the address is forgotten.
    void Succeeded(const QString& address);

    // The delay the address's failures have earned now (0 when none); for the log.
    qint64 DelayOf(const QString& address) const;
    // How many addresses are remembered.
    int AddressCount() const;

private:
    struct Entry
    {
        QString address;
        int failures = 0;
        qint64 lastFailure = 0; // clock time
        qint64 nextCheck = 0;   // the earliest moment not yet reserved for a check
    };
    using List = std::list<Entry>; // oldest failure first

    qint64 delayFor(int failures) const;
    // The address's entry, or end() when unknown or quiet long enough to be forgotten (which
    // drops it).
    List::iterator find(const QString& address, qint64 now);
    void forgetQuiet(qint64 now);

    TnxLoginThrottleLimits limits_;
    Clock clock_;
    mutable std::mutex m_;
    List entries_;
    QHash<QString, List::iterator> index_;
};

} // namespace zeltor::nx
