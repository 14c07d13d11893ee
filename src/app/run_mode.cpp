/*
 * Chooses the process's role from its arguments first and the service manager second, and
 * separately picks the Qt platform plug-ins from the environment and the same install test.
 */
#include "src/app/run_mode.h"

#include "src/service/svcInstall.h"

namespace zeltor {

RunDecision DecideRunMode(const QStringList& arguments, const QString& executable,
                          os::ServiceInstaller& installer, os::ServiceManager& manager)
{
    RunDecision decision;
    if (IsInstallCommand(arguments)) {
        decision.mode = RunMode::Install;
        return decision;
    }
    decision.serviceName = FindServiceName(executable, installer);
    // With no installed service found, the manager is still asked, under this name.
    if (decision.serviceName.isEmpty())
        decision.serviceName = QStringLiteral("ZeltorService");
    decision.mode =
        IsServiceStarting(decision.serviceName, manager) ? RunMode::Service : RunMode::Application;
    return decision;
}

QByteArray PlatformForStart(const QStringList& arguments)
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return {};
    if (!IsInstallCommand(arguments) && qEnvironmentVariableIsEmpty("INVOCATION_ID"))
        return {};
    // Qt tries the listed plug-ins from left to right, so Wayland wins when both displays are set.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return "wayland;xcb;offscreen";
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        return "xcb;offscreen";
    return "offscreen";
}

} // namespace zeltor
