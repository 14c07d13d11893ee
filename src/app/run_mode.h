// The roles one executable can have, decided by the entry before any window exists:
// - Install: the command line asks to install or remove the service (see svcInstall.h); the
//   process does that and ends, creating no window and writing no log.
// - Service: the service manager is starting the service that runs this very executable.
// - Application: the interactive tray program, in every other case.
#pragma once

#include <QString>
#include <QStringList>

namespace zeltor {

namespace os {
class ServiceInstaller;
class ServiceManager;
} // namespace os

enum class RunMode
{
    Install,
    Service,
    Application,
};

struct RunDecision
{
    RunMode mode = RunMode::Application;
    // The service this executable runs as: the installed service found for it, or
    // "ZeltorService". Only looked up when the command line is not an install command.
    QString serviceName;
};

// `arguments` as QCoreApplication::arguments() gives them; `executable` the program's full path.
RunDecision DecideRunMode(const QStringList& arguments, const QString& executable,
                          os::ServiceInstaller& installer, os::ServiceManager& manager);

// The Qt platform a role needs, decided before the application object exists: an install
// command or a process the service manager started (INVOCATION_ID set) must never fail for want
// of a display, so without DISPLAY and WAYLAND_DISPLAY it runs offscreen, and with one it falls
// back to offscreen when the display cannot be reached. Empty: leave Qt's choice (an explicit
// QT_QPA_PLATFORM is always kept, as is everything in application mode).
QByteArray PlatformForStart(const QStringList& arguments);

} // namespace zeltor
