/*
 * Checks how a recorded process identity is judged against what runs now. thisProcess() and a
 * waiting child supply true records, and livenessOf() answers Running, Gone or Unknown for them.
 * The table test then changes one field at a time to show which differences prove an end and which
 * leave the question open.
 */
#include "platform/os/process_identity.h"
#include "tests/support/waiting_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zeltor::os {
namespace {

TEST(ProcessIdentityTest, ThisProcessRuns)
{
    const ProcessIdentity self = thisProcess();
    EXPECT_EQ(self.pid, qint64(::getpid()));
    EXPECT_FALSE(self.start.isEmpty());
    EXPECT_EQ(self.start, processStartTime(::getpid()));
    EXPECT_EQ(livenessOf(self), ProcessLiveness::Running);
}

TEST(ProcessIdentityTest, AnotherProcessRunsUntilItHasEnded)
{
    test::WaitingChild child;
    const ProcessIdentity other = child.identity();
    ASSERT_FALSE(other.start.isEmpty());
    EXPECT_NE(other.pid, qint64(::getpid()));
    EXPECT_EQ(livenessOf(other), ProcessLiveness::Running);
    // The record was copied while the child ran, so it can still be asked about after the end. A
    // process id with no process behind it has an empty start time.
    child.end();
    EXPECT_EQ(processStartTime(other.pid), QByteArray());
    EXPECT_EQ(livenessOf(other), ProcessLiveness::Gone);
}

// What is recorded against what runs: a later process with the same id, an earlier boot, and
// what this computer cannot tell (another computer, another pid namespace, no start time).
TEST(ProcessIdentityTest, RecordsThatCannotBeToldCountAsUnknown)
{
    const struct
    {
        const char* what;
        // Lambdas without captures convert to this plain function pointer.
        void (*change)(ProcessIdentity&);
        ProcessLiveness expected;
    } cases[] = {
        {"same", [](ProcessIdentity&) {}, ProcessLiveness::Running},
        {"id reused", [](ProcessIdentity& p) { p.start += '1'; }, ProcessLiveness::Gone},
        {"earlier boot", [](ProcessIdentity& p) { p.boot = "another-boot"; },
         ProcessLiveness::Gone},
        {"another computer", [](ProcessIdentity& p) { p.machine = "another-machine"; },
         ProcessLiveness::Unknown},
        {"another pid namespace", [](ProcessIdentity& p) { p.pidNamespace = "pid:[1]"; },
         ProcessLiveness::Unknown},
        {"no start time", [](ProcessIdentity& p) { p.start.clear(); }, ProcessLiveness::Unknown},
        {"no process id", [](ProcessIdentity& p) { p.pid = 0; }, ProcessLiveness::Unknown},
    };
    for (const auto& c : cases) {
        // A new record is taken for each row so that changes do not add up. The process itself
        // keeps running, so a Gone answer can come only from the changed field.
        ProcessIdentity recorded = thisProcess();
        c.change(recorded);
        EXPECT_EQ(livenessOf(recorded), c.expected) << c.what;
    }
}

} // namespace
} // namespace zeltor::os
