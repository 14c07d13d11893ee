/*
 * Checks TimerList, which keeps named timer events under integer handles and passes their ticks to
 * one handler. Apart from the last test, ticks are made by calling deliver() directly, and the
 * intervals of 10 seconds keep real timers out of the way. A tick reaches the handler only when
 * the list is active, the event is enabled and a handler is set. The last test runs an event loop
 * to check the same path from real QTimer objects.
 */
#include "platform/ui/timer_list.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

using zeltor::ui::TimerList;

namespace {

// Looks at the QTimer children of the list, so it sees what really runs and not what the flags
// claim.
int runningTimers(const TimerList& list)
{
    int running = 0;
    for (const QTimer* timer : list.findChildren<QTimer*>())
        running += timer->isActive() ? 1 : 0;
    return running;
}

TEST(TimerList, HandlesNamesAndFlags)
{
    TimerList list;
    // The arguments are name, interval in milliseconds, whether the event repeats, and whether it
    // is enabled.
    const int first = list.add(QStringLiteral("TMR1"), 10000, true, true);
    const int second = list.add(QStringLiteral("AutoRestore"), 5000, true, false);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(list.name(second), QStringLiteral("AutoRestore"));
    EXPECT_EQ(list.interval(second), 5000);
    EXPECT_TRUE(list.isEnabled(first));
    EXPECT_FALSE(list.isEnabled(second));
    EXPECT_EQ(list.find(QStringLiteral("AutoRestore")), second);
    // Names are compared with case, and 0 means not found, which works because handles start at 1.
    EXPECT_EQ(list.find(QStringLiteral("autorestore")), 0);
    list.setName(first, QStringLiteral("TMR9"));
    EXPECT_EQ(list.find(QStringLiteral("TMR9")), first);

    list.remove(first);
    list.remove(999); // unknown: ignored
    EXPECT_FALSE(list.contains(first));
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(list.name(first), QString());
    EXPECT_FALSE(list.isEnabled(first));
    EXPECT_EQ(list.add(QStringLiteral("x"), 10, true, true), 3) << "handles are never reused";
    list.clear();
    EXPECT_EQ(list.count(), 0);
    // clear() does not restart the numbering: handles 1 to 3 were given out before, so the next
    // one is 4.
    EXPECT_EQ(list.add(QStringLiteral("y"), 10, true, true), 4);
}

TEST(TimerList, ActiveSwitchStartsOnlyEnabledEvents)
{
    TimerList list;
    const int on = list.add(QStringLiteral("on"), 10000, true, true);
    const int off = list.add(QStringLiteral("off"), 10000, true, false);
    list.add(QStringLiteral("on2"), 10000, true, true);
    EXPECT_FALSE(list.isActive());
    EXPECT_EQ(runningTimers(list), 0);
    list.setActive(true);
    EXPECT_EQ(runningTimers(list), 2);
    // Enabling an event in an active list starts its timer at once, without another setActive().
    list.setEnabled(off, true);
    EXPECT_EQ(runningTimers(list), 3);
    list.setActive(false);
    EXPECT_EQ(runningTimers(list), 0);
    // Switching the list off stopped the timers but kept the enabled flags, so all three run
    // again, including the one enabled later.
    list.setActive(true);
    EXPECT_EQ(runningTimers(list), 3);
    list.remove(on);
    EXPECT_EQ(runningTimers(list), 2);
}

TEST(TimerList, DeliverTicksOnlyEnabledEventsOfAnActiveList)
{
    struct Case
    {
        bool active;
        bool enabled;
        bool ticks;
    };
    for (const Case& c : {Case{true, true, true}, Case{true, false, false},
                          Case{false, true, false}, Case{false, false, false}}) {
        TimerList list;
        QList<int> ticks;
        list.setHandler([&](int handle) { ticks << handle; });
        const int handle = list.add(QStringLiteral("e"), 10000, true, c.enabled);
        list.setActive(c.active);
        EXPECT_EQ(list.deliver(handle), c.ticks);
        EXPECT_EQ(ticks, c.ticks ? QList<int>{handle} : QList<int>{});
    }

    TimerList list;
    int calls = 0;
    list.setActive(true);
    const int once = list.add(QStringLiteral("once"), 10000, false, true);
    EXPECT_FALSE(list.deliver(once)) << "no handler";
    // Enabled again so that the next delivery does not depend on whether the one without a handler
    // used up the one-shot event.
    list.setEnabled(once, true);
    list.setHandler([&](int) { ++calls; });
    EXPECT_TRUE(list.deliver(once));
    EXPECT_FALSE(list.isEnabled(once)) << "a one-shot event disables itself";
    EXPECT_FALSE(list.deliver(once));
    EXPECT_FALSE(list.deliver(12345));
    EXPECT_EQ(calls, 1);
}

TEST(TimerList, HandlerMayRemoveOrClearDuringItsTick)
{
    TimerList list;
    list.setActive(true);
    const int self = list.add(QStringLiteral("self"), 10000, true, true);
    const int other = list.add(QStringLiteral("other"), 10000, true, true);
    // The handler changes the list while deliver() is still working on the event, so deliver()
    // must not rely on the event or on the stored handler after the call.
    list.setHandler([&](int handle) {
        if (handle == self) {
            list.remove(handle);
        } else {
            list.clear();
            list.setHandler({}); // the running handler replaces itself
        }
    });
    EXPECT_TRUE(list.deliver(self));
    EXPECT_FALSE(list.contains(self));
    EXPECT_TRUE(list.deliver(other));
    EXPECT_EQ(list.count(), 0);
    EXPECT_FALSE(list.deliver(other));
}

// Real QTimer wiring: a repeating event removes itself in its third tick, a one-shot event ticks
// once. The loop is bounded by a guard timer.
TEST(TimerList, RealTicksReachTheHandler)
{
    TimerList list;
    QEventLoop loop;
    const int repeating = list.add(QStringLiteral("rep"), 20, true, true);
    const int once = list.add(QStringLiteral("once"), 20, false, true);
    int repeatingTicks = 0;
    int onceTicks = 0;
    list.setHandler([&](int handle) {
        if (handle == once)
            ++onceTicks;
        if (handle == repeating && ++repeatingTicks == 3) {
            list.remove(handle);
            loop.quit();
        }
    });
    list.setActive(true);
    // Three ticks of 20 ms need about 60 ms; the guard ends the loop after a second if they never
    // come.
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(repeatingTicks, 3);
    EXPECT_EQ(onceTicks, 1);
    EXPECT_FALSE(list.isEnabled(once));
    // The removed timer is deleted through a posted event, which is delivered here explicitly
    // because the loop has ended. The one child left belongs to the one-shot event, which is
    // disabled but still listed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(list.findChildren<QTimer*>().size(), 1) << "the removed event's timer is deleted";
}

} // namespace
