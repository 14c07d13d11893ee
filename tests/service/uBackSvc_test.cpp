#include "src/service/uBackSvc.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

namespace zeltor {
namespace {

// Runs the service application while the manager starts the service and, once it runs, stops it.
void runStartThenStop(os::InProcessServiceManager& manager, TServiceApplication& app,
                      const QString& name)
{
    manager.beginStart(name);
    std::thread driver([&] {
        manager.waitForState(name, os::ServiceState::Running);
        manager.sendControl(name, os::service_control::kStop);
    });
    app.Run();
    driver.join();
}

// The service tells the main window about its start and stop only through the main thread's
// queue: the window's handler runs on the main thread, after the service has moved on.
TEST(ZeltorService, PostsStartAndStopToTheMainWindowOnTheMainThread)
{
    os::InProcessServiceManager manager;
    TServiceApplication app(manager);
    TZeltorService* service = nullptr;
    app.CreateForm(service);
    EXPECT_EQ(service->objectName(), QStringLiteral("ZeltorService"));
    EXPECT_EQ(service->DisplayName(), QStringLiteral("Zeltor service"));
    EXPECT_TRUE(service->Interactive());

    QObject window;
    QStringList received;
    bool onMainThread = true;
    service->SetMainWindow(&window, [&](const QString& message) {
        onMainThread = onMainThread && QThread::currentThread() == window.thread();
        received << message;
    });

    runStartThenStop(manager, app, service->objectName());
    QCoreApplication::processEvents(); // what was still queued as Run() ended

    EXPECT_EQ(received, (QStringList{"ZeltorServiceStarted", "ZeltorServiceStoped"}));
    EXPECT_TRUE(onMainThread);
}

TEST(ZeltorService, MessagesForAWindowThatIsGoneAreDropped)
{
    os::InProcessServiceManager manager;
    TServiceApplication app(manager);
    TZeltorService* service = nullptr;
    app.CreateForm(service);
    int calls = 0;
    {
        QObject window;
        service->SetMainWindow(&window, [&](const QString&) { ++calls; });
        runStartThenStop(manager, app, service->objectName());
    } // the window goes before the queued messages are delivered
    const int before = calls;
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, before);
}

} // namespace
} // namespace zeltor
