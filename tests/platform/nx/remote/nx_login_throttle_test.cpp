// The per-address login throttle, driven by a fake clock: scripts of failures, successes and
// waits with the delay each wait must give.
#include "platform/nx/remote/nx_login_throttle.h"

#include <gtest/gtest.h>
#include <vector>

using namespace zeltor::nx;

namespace {

constexpr qint64 Minute = 60 * 1000;

struct Step
{
    enum Kind
    {
        Fail,    // `count` refused logins from the address
        Succeed, // a login from the address succeeded
        Wait,    // the wait before the next check must be `expect`
        Pass,    // the clock moves on by `ms`
    } kind;
    const char* address = "";
    qint64 count = 1; // Fail: how many; Wait: the expected wait (ms); Pass: ms
};

Step fail(const char* address, int count = 1)
{
    return {Step::Fail, address, count};
}
Step succeed(const char* address)
{
    return {Step::Succeed, address};
}
Step wait(const char* address, qint64 expect)
{
    return {Step::Wait, address, expect};
}
Step pass(qint64 ms)
{
    return {Step::Pass, "", ms};
}

struct Case
{
    const char* name;
    std::vector<Step> steps;
};

TEST(NxLoginThrottle, DelaysFollowTheFailuresOfEachAddress)
{
    const char* a = "192.0.2.1";
    const char* b = "192.0.2.2";
    const Case cases[] = {
        {"the first three failures cost nothing", {wait(a, 0), fail(a, 3), wait(a, 0), wait(a, 0)}},
        {"the delay doubles with every further failure, counted from the failure",
         {fail(a, 4), wait(a, 1000), pass(1000), fail(a), wait(a, 2000), pass(2000), fail(a),
          pass(1000), wait(a, 3000)}},
        {"the delay stops growing at 30 s",
         {fail(a, 9), wait(a, 30000), pass(30000), fail(a, 20), wait(a, 30000)}},
        {"parallel logins from a slowed address are spaced by the delay",
         {fail(a, 5), wait(a, 2000), wait(a, 4000), wait(a, 6000), pass(10000), wait(a, 0)}},
        {"another address is not slowed", {fail(a, 10), wait(b, 0), fail(b, 3), wait(b, 0)}},
        {"15 quiet minutes forget an address",
         {fail(a, 10), pass(15 * Minute - 1), wait(a, 0), wait(a, 30000), pass(1), wait(a, 0),
          wait(a, 0), fail(a, 3), wait(a, 0), fail(a), wait(a, 1000)}},
        {"a failure within the quiet period keeps the count",
         {fail(a, 4), pass(10 * Minute), fail(a), pass(10 * Minute), wait(a, 0), fail(a),
          wait(a, 4000)}},
        {"a successful login clears the address, and only that one",
         {fail(a, 10), fail(b, 10), succeed(a), wait(a, 0), fail(a, 3), wait(a, 0),
          wait(b, 30000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qint64 now = 1000000;
        TnxLoginThrottle throttle({}, [&now] { return now; });
        int index = 0;
        for (const Step& s : c.steps) {
            ++index;
            const QString address = QString::fromLatin1(s.address);
            switch (s.kind) {
            case Step::Fail:
                for (qint64 i = 0; i < s.count; ++i)
                    throttle.Failed(address);
                break;
            case Step::Succeed:
                throttle.Succeeded(address);
                break;
            case Step::Wait:
                EXPECT_EQ(throttle.WaitBeforeCheck(address), s.count) << "step " << index;
                break;
            case Step::Pass:
                now += s.count;
                break;
            }
        }
    }
}

TEST(NxLoginThrottle, TheTableOfAddressesIsBounded)
{
    qint64 now = 0;
    TnxLoginThrottleLimits limits;
    limits.MaxAddresses = 100;
    TnxLoginThrottle throttle(limits, [&now] { return now; });
    const QString first = QStringLiteral("10.0.0.1");
    throttle.Failed(first);
    throttle.Failed(first);
    ++now;
    // A flood of addresses, each failing over and over, never grows the table past its bound.
    for (int i = 0; i < 10000; ++i) {
        const QString address = QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256);
        for (int k = 0; k < 4; ++k)
            throttle.Failed(address);
        ++now;
    }
    EXPECT_EQ(throttle.AddressCount(), 100);
    // The oldest went first; the latest are still slowed.
    EXPECT_EQ(throttle.DelayOf(first), 0);
    EXPECT_EQ(throttle.DelayOf(QStringLiteral("10.1.39.15")), 1000);    // the last one
    EXPECT_EQ(throttle.WaitBeforeCheck(QStringLiteral("10.1.0.0")), 0); // evicted

    // Addresses quiet long enough are dropped.
    now += limits.QuietMs;
    throttle.Failed(first);
    EXPECT_EQ(throttle.AddressCount(), 1);
}

} // namespace
