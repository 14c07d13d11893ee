#include "platform/os/termination_signals.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <csignal>
#include <gtest/gtest.h>

namespace zeltor::os {
namespace {

// Each signal arrives as received() on the owner's thread instead of ending the process; with
// the object gone the earlier actions are back; a second object meanwhile is refused.
TEST(TerminationSignals, EachSignalArrivesThroughTheEventLoopWhileTheObjectLives)
{
    struct sigaction before = {};
    ::sigaction(SIGHUP, nullptr, &before);
    {
        TerminationSignals termination;
        ASSERT_TRUE(termination.isActive());
        EXPECT_FALSE(TerminationSignals().isActive());
        QList<int> received;
        QObject::connect(&termination, &TerminationSignals::received,
                         [&](int signal) { received << signal; });
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            ::raise(signal);
        const QDeadlineTimer deadline(10000);
        while (received.size() < 3 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        EXPECT_EQ(received, (QList<int>{SIGTERM, SIGINT, SIGHUP}));
    }
    struct sigaction after = {};
    ::sigaction(SIGHUP, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

} // namespace
} // namespace zeltor::os
