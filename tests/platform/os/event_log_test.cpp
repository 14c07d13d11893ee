/*
 * Checks that a scoped capture receives the events written while it is the innermost one, and that
 * an outer capture gets events again once the inner scope ends.
 */
#include "platform/os/event_log.h"

#include <gtest/gtest.h>
#include <vector>

namespace zeltor::os {
namespace {

TEST(EventLog, CaptureTakesEventsAndNests)
{
    // The handlers append by reference, so the vectors are declared before the captures and
    // outlive them.
    std::vector<CapturedEvent> outer, inner;
    ScopedEventLogCapture a([&](const CapturedEvent& e) { outer.push_back(e); });
    {
        ScopedEventLogCapture b([&](const CapturedEvent& e) { inner.push_back(e); });
        writeEvent(QStringLiteral("zeltor"), EventType::Error, QStringLiteral("Service failed"), 3,
                   1);
    }
    writeEvent(QStringLiteral("zeltor"), EventType::Information, QStringLiteral("started"));
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].message, QStringLiteral("Service failed"));
    EXPECT_EQ(inner[0].type, EventType::Error);
    EXPECT_EQ(inner[0].id, 3);
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0].message, QStringLiteral("started"));
}

} // namespace
} // namespace zeltor::os
