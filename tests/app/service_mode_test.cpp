#include "platform/os/atomic_file.h"
#include "platform/os/event_log.h"
#include "src/app/service_mode.h"
#include "tests/support/app_environment.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QTimer>
#include <gtest/gtest.h>
#include <thread>

namespace zeltor {
namespace {

using os::ServiceState;

const std::vector<ServiceState> kStartAndStop = {ServiceState::StartPending,
                                                 ServiceState::StartPending, ServiceState::Running,
                                                 ServiceState::StopPending, ServiceState::Stopped};

class ServiceModeTest : public ::testing::Test
{
protected:
    // Plays the manager's part on a thread of its own while the host runs on this one.
    int run(const std::function<void()>& driver)
    {
        manager.beginStart(name);
        std::thread thread(driver);
        const int result = host.Run();
        thread.join();
        return result;
    }
    // Runs until the manager has stopped the service, which the window follows at once.
    void runUntilStopped()
    {
        run([&] {
            manager.waitForState(name, ServiceState::Running);
            manager.sendControl(name, os::service_control::kStop);
            manager.waitForState(name, ServiceState::Stopped);
        });
        EXPECT_TRUE(host.closedWithService);
        EXPECT_EQ(states(), kStartAndStop);
    }
    std::vector<ServiceState> states() const
    {
        std::vector<ServiceState> result;
        for (const auto& report : manager.reports())
            result.push_back(report.status.currentState);
        return result;
    }
    QString log() const
    {
        return QString::fromUtf8(test::readFile(env.dir.filePath(QStringLiteral("ZeltorLog.txt"))));
    }

    test::AppEnvironment env;
    os::InProcessServiceManager manager;
    const QString name = QStringLiteral("Zalohy");
    ServiceModeHost host{manager, name};
};

TEST_F(ServiceModeTest, AStopFromTheManagerClosesTheWindowAndEnds)
{
    EXPECT_FALSE(host.main->isVisible()) << "the service's window stays hidden";
    EXPECT_TRUE(host.main->tmrTry.isActive()) << "the tray icon waits for a panel";
    runUntilStopped();
    EXPECT_TRUE(log().contains(QStringLiteral("Spuštění programu - služba")));
    EXPECT_TRUE(log().contains(QStringLiteral("Ukončení programu")));
    EXPECT_TRUE(env.boxes.shownTexts().isEmpty());
}

TEST_F(ServiceModeTest, ClosingTheWindowStopsTheServiceFirst)
{
    run([&] {
        manager.waitForState(name, ServiceState::Running);
        QMetaObject::invokeMethod(host.main.get(), [&] { host.main->mniExit->trigger(); });
    });
    EXPECT_EQ(states(), kStartAndStop);
    EXPECT_TRUE(host.closedWithService);
}

// A stop while a backup runs: the service stops at once, the window (and the process) only when
// the backup has ended.
TEST_F(ServiceModeTest, AStopDuringABackupWaitsForTheBackup)
{
    int asked = 0;
    host.main->logic.backupRunning = [&] { return ++asked < 4; };
    host.backupPoll = std::chrono::milliseconds(1);
    run([&] {
        manager.waitForState(name, ServiceState::Running);
        manager.sendControl(name, os::service_control::kStop);
    });
    EXPECT_EQ(states(), kStartAndStop);
    EXPECT_FALSE(host.closedWithService);
    EXPECT_GE(asked, 4) << "the window closed only once the backup had ended";
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList{QStringLiteral("Právě probíhá záloha ! Program nelze ukončit !")})
        << "refused once, then waited for without more boxes";
    EXPECT_TRUE(log().contains(QStringLiteral("Ukončení programu")));
}

// A job file that cannot be saved does not hold a stop (systemd would otherwise wait until its
// stop time-out): the failure and the jobs' results go to the system log, and the service ends.
TEST_F(ServiceModeTest, AStopEndsAlsoWhenTheJobFileCannotBeSaved)
{
    std::vector<os::CapturedEvent> events;
    const os::ScopedEventLogCapture capture(
        [&](const os::CapturedEvent& event) { events.push_back(event); });
    const os::WriteFaultInjection fault([](const QString&) { return QStringLiteral("disk full"); });
    runUntilStopped();
    bool reported = false;
    for (const os::CapturedEvent& e : events)
        reported |=
            e.message.startsWith(QStringLiteral("Chyba při uložení konfigurace záloh do souboru "));
    EXPECT_TRUE(reported);
    EXPECT_TRUE(log().contains(QStringLiteral("Ukončení programu")));
}

} // namespace
} // namespace zeltor
