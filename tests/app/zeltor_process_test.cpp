// The zeltor executable run as a user runs it (offscreen): it starts, writes its start block,
// loads the jobs, lets a second start wake it instead of starting twice, and ends cleanly on the
// close message with its end line in the log.
#include "platform/os/endpoint_registry.h"
#include "tests/app/process_support.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

class ZeltorProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        exe = test::copyProgram(dir);
        ASSERT_FALSE(exe.isEmpty());
        env = test::programEnvironment(dir);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        os::setEndpointRegistryFolderForTesting(env.value(QStringLiteral("XDG_RUNTIME_DIR")) +
                                                QStringLiteral("/zeltor-endpoints"));
        dir.writeFile(QStringLiteral("Rodarari.ini"), "[Noční]\r\nServer=a@127.0.0.1\r\n"
                                                      "Active=1\r\n\r\n");
    }
    void TearDown() override { os::setEndpointRegistryFolderForTesting({}); }

    QByteArray log() const { return test::readFile(dir.filePath(QStringLiteral("ZeltorLog.txt"))); }

    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
    {
        return test::waitFor(condition, timeoutMs);
    }

    std::unique_ptr<QProcess> start()
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(exe, {});
        return p;
    }

    test::TempDir dir;
    QString exe;
    QProcessEnvironment env;
};

TEST_F(ZeltorProcessTest, StartsOnceAndEndsOnTheCloseMessage)
{
    auto first = start();
    ASSERT_TRUE(first->waitForStarted());
    const auto endpoints = [&] {
        QList<os::EndpointInfo> mine;
        for (const os::EndpointInfo& e : os::findEndpoints(QStringLiteral("TfrmMain")))
            if (e.pid == first->processId())
                mine.append(e);
        return mine;
    };
    ASSERT_TRUE(waitFor([&] { return !endpoints().isEmpty() && log().contains("*\r\n"); }))
        << "the main window is up and has written its start block";
    EXPECT_EQ(log().count("Spuštění programu - aplikace"), 1);
    EXPECT_TRUE(test::readFile(dir.filePath(QStringLiteral("Rodarari.ini"))).contains("Noční"));

    // A second start wakes the first and ends at once with exit code 0.
    auto second = start();
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(log().count("Spuštění programu - aplikace"), 1) << "no second start line";
    EXPECT_EQ(first->state(), QProcess::Running);

    // The close message ends the program; the jobs are saved and the end line written.
    ASSERT_TRUE(
        os::postEndpointMessage(endpoints().first(), QStringLiteral("ZeltorServiceStoped")));
    ASSERT_TRUE(first->waitForFinished(20000));
    EXPECT_EQ(first->exitCode(), 0);
    const QByteArray separator(56, '*');
    const QByteArray end = QByteArray("Ukončení programu\r\n") + separator + "\r\n";
    EXPECT_TRUE(log().endsWith(end)) << log().toStdString();
    const QByteArray jobs = test::readFile(dir.filePath(QStringLiteral("Rodarari.ini")));
    EXPECT_TRUE(jobs.contains("[Noční]\r\nServer=a@127.0.0.1\r\n")) << jobs.toStdString();
    EXPECT_TRUE(jobs.contains("Port=16000\r\n"));
}

TEST_F(ZeltorProcessTest, AKilledInstanceLeavesNothingThatBlocksTheNextStart)
{
    auto first = start();
    ASSERT_TRUE(waitFor([&] { return log().contains("*\r\n"); }));
    first->kill();
    ASSERT_TRUE(first->waitForFinished(20000));

    // The next start becomes the instance (it does not end as a "second" start).
    auto next = start();
    ASSERT_TRUE(waitFor([&] { return log().count("Spuštění programu - aplikace") == 2; }));
    EXPECT_EQ(next->state(), QProcess::Running);
    QList<os::EndpointInfo> mine;
    for (const os::EndpointInfo& e : os::findEndpoints(QStringLiteral("TfrmMain")))
        if (e.pid == next->processId())
            mine.append(e);
    ASSERT_FALSE(mine.isEmpty());
    ASSERT_TRUE(os::postEndpointMessage(mine.first(), QStringLiteral("ZeltorServiceStoped")));
    ASSERT_TRUE(next->waitForFinished(20000));
    EXPECT_EQ(next->exitCode(), 0);
}

} // namespace
} // namespace zeltor
