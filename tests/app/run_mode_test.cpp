/*
 * Checks how the arguments and surroundings of a start decide the run mode and the Qt platform.
 * The mode is decided against a fake installer and a service manager that the test drives step by
 * step, each step building on the state left by the one before. The platform cases work through
 * this process's own environment variables, which are put back at the end.
 */
#include "platform/os/service_installer.h"
#include "platform/os/service_manager.h"
#include "src/app/run_mode.h"

#include <gtest/gtest.h>

namespace zeltor {
namespace {

// Knows one program path only: `service` is the name found for it, and stays null, meaning none
// installed, until the test sets it.
class OneServiceInstaller : public os::ServiceInstaller
{
public:
    QString service;
    bool install(const os::ServiceDefinition&, QString*) override { return false; }
    bool remove(const QString&, QString*) override { return false; }
    QString findServiceName(const QString& executable) override
    {
        return executable == QLatin1String("/opt/zeltor/zeltor") ? service : QString();
    }
};

TEST(RunMode, InstallCommandsThenServiceStartThenApplication)
{
    OneServiceInstaller installer;
    os::InProcessServiceManager manager;
    const QString exe = QStringLiteral("/opt/zeltor/zeltor");
    // The path goes in twice: as the first argument, as in argv, and as the key for the
    // installer's lookup.
    auto decide = [&](const QStringList& parameters) {
        return DecideRunMode(QStringList{exe} + parameters, exe, installer, manager);
    };

    EXPECT_EQ(decide({"/I"}).mode, RunMode::Install);
    EXPECT_EQ(decide({"\\u"}).mode, RunMode::Install);

    RunDecision d = decide({});
    EXPECT_EQ(d.mode, RunMode::Application);
    EXPECT_EQ(d.serviceName, QStringLiteral("ZeltorService")) << "the name when none is installed";

    installer.service = QStringLiteral("Zalohy");
    manager.beginStart(QStringLiteral("ZeltorService"));
    EXPECT_EQ(decide({}).mode, RunMode::Application) << "another service is starting";
    // Now the starting service is the one installed for this path, which makes the start a service
    // start.
    manager.beginStart(QStringLiteral("Zalohy"));
    d = decide({});
    EXPECT_EQ(d.mode, RunMode::Service);
    EXPECT_EQ(d.serviceName, QStringLiteral("Zalohy"));
    // "Zalohy" is still starting here, so the command is weighed against a pending service start.
    EXPECT_EQ(decide({"-install"}).mode, RunMode::Install) << "an install command wins";
}

TEST(RunMode, PlatformForStart)
{
    const struct
    {
        QStringList arguments;
        const char* invocationId;
        const char* display;
        const char* wayland;
        const char* platform;
        QByteArray expected;
    } cases[] = {
        {{"zeltor"}, "", "", "", "", ""},
        {{"zeltor"}, "", ":0", "", "", ""},
        {{"zeltor", "-install"}, "", "", "", "", "offscreen"},
        {{"zeltor", "-install"}, "", ":0", "", "", "xcb;offscreen"},
        {{"zeltor"}, "1f2e", "", "", "", "offscreen"},
        {{"zeltor"}, "1f2e", "", "wayland-0", "", "wayland;xcb;offscreen"},
        {{"zeltor"}, "1f2e", "", "", "minimal", ""},
    };
    const QByteArray saved[] = {qgetenv("INVOCATION_ID"), qgetenv("DISPLAY"),
                                qgetenv("WAYLAND_DISPLAY"), qgetenv("QT_QPA_PLATFORM")};
    for (const auto& c : cases) {
        qputenv("INVOCATION_ID", c.invocationId);
        qputenv("DISPLAY", c.display);
        qputenv("WAYLAND_DISPLAY", c.wayland);
        qputenv("QT_QPA_PLATFORM", c.platform);
        // EXPECT, not ASSERT: a failed ASSERT would leave the test before the variables are put
        // back.
        EXPECT_EQ(PlatformForStart(c.arguments), c.expected) << c.arguments.join(' ').toStdString();
    }
    qputenv("INVOCATION_ID", saved[0]);
    qputenv("DISPLAY", saved[1]);
    qputenv("WAYLAND_DISPLAY", saved[2]);
    qputenv("QT_QPA_PLATFORM", saved[3]);
}

} // namespace
} // namespace zeltor
