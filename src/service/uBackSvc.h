// TZeltorService: the program's one service module. It reports to the service manager and passes
// start and stop on to the main window; all real work (scheduler, backups, restores) stays on the
// main thread, in the main window, as in the tray program.
//
// Towards the main window it only posts the messages "ZeltorServiceStarted" and
// "ZeltorServiceStoped" through the main thread's event queue, never calling it and never
// waiting for it.
//
// Threads: created on the main thread; its events run on the service's worker thread.
#pragma once

#include "src/service/svcHost.h"

#include <QPointer>
#include <functional>

namespace zeltor {

class TZeltorService : public TService
{
    Q_OBJECT
public:
    // Named "ZeltorService", displayed as "Zeltor service", interactive.
    explicit TZeltorService(TServiceApplication* owner);

    // Where the two messages go: `handler` is called on the main thread with the message name
    // while `window` exists. Until one is set (and after the window is gone) the messages are
    // dropped.
    void SetMainWindow(QObject* window, std::function<void(const QString& message)> handler);

    os::ServiceControlHandler GetServiceController() override;

private:
    void ServiceCreate();
    void ServiceStart(TService* sender, bool& started);
    void ServiceStop(TService* sender, bool& stopped);
    void PostToMainWindow(const QString& message);

    std::mutex FWindowMutex;
    QPointer<QObject> FMainWindow;
    std::function<void(const QString&)> FHandler;
};

} // namespace zeltor
