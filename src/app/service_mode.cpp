#include "src/app/service_mode.h"

#include <QCoreApplication>
#include <QTimer>
#include <csignal>

namespace zeltor {

ServiceModeHost::ServiceModeHost(os::ServiceManager& manager, const QString& serviceName)
    : application(manager)
{
    application.Initialize();
    application.SetTitle(QStringLiteral("Zeltor-service"));
    application.CreateForm(service);
    service->setObjectName(serviceName);

    main = std::make_unique<TfrmMain>(true);
    service->SetMainWindow(main.get(), [window = main.get()](const QString& message) {
        window->HandleMessage(message);
    });
    main->serviceController = service->GetServiceController();
}

ServiceModeHost::~ServiceModeHost() = default;

int ServiceModeHost::Run()
{
    application.Run();
    closedWithService = main->IsClosed();

    if (!closedWithService) {
        // The service has stopped but the window refused to close: a backup runs and is never
        // cut off. The manager waits for us (up to the unit's stop time-out); a second SIGTERM
        // must not end the backup either.
        std::signal(SIGTERM, SIG_IGN);
        QTimer retry;
        QEventLoop loop;
        QObject::connect(&retry, &QTimer::timeout, &loop, [&] {
            if (main->logic.backupRunning && main->logic.backupRunning())
                return;
            if (main->close())
                loop.quit();
        });
        retry.start(backupPoll);
        loop.exec();
    }
    main->logic.mails.WaitIdle(mailGraceMs);
    main.reset(); // writes "Ukončení programu" to the log
    return application.ExitCode();
}

} // namespace zeltor
