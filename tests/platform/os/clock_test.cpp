/*
 * Checks that scoped clocks replace the process-wide clock, the innermost one winning, and that
 * each scope's end brings back the clock before it, down to the system clock.
 */
#include "platform/os/clock.h"

#include <gtest/gtest.h>

namespace zeltor::os {
namespace {

TEST(ClockTest, ScopedClocksNestAndRestore)
{
    const QDateTime start(QDate(2015, 10, 6), QTime(22, 30));
    ManualClock outer(start);
    ManualClock inner(start.addDays(1));
    {
        ScopedClock a(&outer);
        outer.advanceSecs(13);
        EXPECT_EQ(clock().now(), start.addSecs(13));
        {
            ScopedClock b(&inner);
            EXPECT_EQ(clock().now(), start.addDays(1));
        }
        EXPECT_EQ(&clock(), &outer);
    }
    EXPECT_NE(dynamic_cast<const SystemClock*>(&clock()), nullptr);
}

} // namespace
} // namespace zeltor::os
