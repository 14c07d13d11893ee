// Waiting for a condition in a test while this thread's events run (a watcher's signal, a
// process's end): no sleeping for a guessed time. The bound only keeps a broken test from
// hanging; reaching it is a failure of the condition, never a measurement.
// Use it from the thread whose events the condition waits for.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace zeltor::test {

// Whether the condition came true within the bound.
inline bool waitUntil(const std::function<bool()>& condition, int boundMs = 30000)
{
    const QDeadlineTimer deadline(boundMs);
    QTimer wake; // so that the bound is seen even when no other event comes
    wake.start(20);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace zeltor::test
