/*
 * Turns the service's start and stop events into two message names and queues each for the main
 * thread. The window and its handler are stored together under a mutex; the posting thread copies
 * both under it and works on the copies.
 */
#include "src/service/uBackSvc.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace zeltor {

TZeltorService::TZeltorService(TServiceApplication* owner)
    : TService(owner, QStringLiteral("ZeltorService"))
{
    ServiceCreate();
}

void TZeltorService::ServiceCreate()
{
    SetDisplayName(QStringLiteral("Zeltor service"));
    SetInteractive(true);
    SetOnStart([this](TService* sender, bool& started) { ServiceStart(sender, started); });
    SetOnStop([this](TService* sender, bool& stopped) { ServiceStop(sender, stopped); });
}

void TZeltorService::SetMainWindow(QObject* window,
                                   std::function<void(const QString& message)> handler)
{
    std::lock_guard lock(FWindowMutex);
    FMainWindow = window;
    FHandler = std::move(handler);
}

os::ServiceControlHandler TZeltorService::GetServiceController()
{
    // The returned handler holds a bare pointer to this object, so it must not be called after the
    // service is destroyed.
    return [this](std::uint32_t code) { Controller(code); };
}

void TZeltorService::ServiceStart(TService*, bool&)
{
    // The flag is left alone, so the value the caller put in it stands.
    PostToMainWindow(QStringLiteral("ZeltorServiceStarted"));
}

void TZeltorService::ServiceStop(TService*, bool&)
{
    PostToMainWindow(QStringLiteral("ZeltorServiceStoped"));
}

void TZeltorService::PostToMainWindow(const QString& message)
{
    QPointer<QObject> window;
    std::function<void(const QString&)> handler;
    {
        // The lock covers just the copying, so SetMainWindow can swap the pair at any time; a
        // message already queued keeps the old one.
        std::lock_guard lock(FWindowMutex);
        window = FMainWindow;
        handler = FHandler;
    }
    if (!handler || !QCoreApplication::instance())
        return;
    // Queued to the main thread; the window is looked at there, where it may have gone meanwhile.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [window, handler, message] {
            if (window)
                handler(message);
        },
        Qt::QueuedConnection);
}

} // namespace zeltor
