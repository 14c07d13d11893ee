// "Now", behind a small interface so that the scheduler, file names with dates and log lines
// can be tested at any date and time without sleeping. The process has one current clock, the
// system clock unless a test installs another.
//
// Thread-safety: now() of the system clock is thread-safe; install clocks before other threads
// run. ManualClock is for a test's own thread.
#pragma once

#include <QDateTime>

namespace zeltor::os {

class Clock
{
public:
    virtual ~Clock() = default;
    // Local date and time.
    virtual QDateTime now() const = 0;
};

class SystemClock final : public Clock
{
public:
    QDateTime now() const override;
};

// A clock that stands still until the test sets or advances it.
class ManualClock final : public Clock
{
public:
    explicit ManualClock(const QDateTime& start) : now_(start) {}
    QDateTime now() const override { return now_; }
    void set(const QDateTime& dateTime) { now_ = dateTime; }
    void advanceMs(qint64 ms) { now_ = now_.addMSecs(ms); }
    void advanceSecs(qint64 s) { now_ = now_.addSecs(s); }

private:
    QDateTime now_;
};

// The process's clock.
const Clock& clock();
// Installs a clock (not owned; must outlive its use), or the system clock with nullptr.
void setClock(const Clock* clock);

// Installs a clock for a scope, restoring the previous one.
class ScopedClock
{
public:
    explicit ScopedClock(const Clock* clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    const Clock* previous_;
};

} // namespace zeltor::os
