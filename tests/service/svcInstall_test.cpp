/*
 * Tests the command line that registers or removes the service, first the parsing functions alone,
 * then the whole path through a TServiceApplication. The fixture's run() builds a fresh
 * application for each command line, with a recording installer in place of a real one and
 * scripted message boxes. The tests compare what the installer was asked, which texts were shown
 * and the exit code. These outlive a single run(), so a test that compares them per command has to
 * clear the lists in between.
 */
#include "platform/ui/message_box.h"
#include "src/service/svcInstall.h"
#include "src/service/uBackSvc.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace zeltor {
namespace {

QStringList commandLine(QStringList parameters)
{
    parameters.prepend(QStringLiteral("/opt/zeltor/zeltor"));
    return parameters;
}

TEST(ServiceCommandLine, SwitchesTheEntryTakesForInstallCommands)
{
    // A switch needs one leading "-", "/" or "\", ignores letter case and must match as a whole,
    // so "-installed" and "--install" are refused. The uninstall switches count as install
    // commands too. "-install" is found even where "-servicename" could take it as its value.
    const struct
    {
        QStringList parameters;
        bool install;
    } cases[] = {
        {{"-install"}, true},
        {{"/I"}, true},
        {{"-INSTALL", "-silent"}, true},
        {{"\\uninstall"}, true},
        {{"x", "/u"}, true},
        {{"install"}, false},
        {{"-installed"}, false},
        {{"--install"}, false},
        {{"-silent"}, false},
        {{"-servicename", "-install"}, true},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsInstallCommand(commandLine(c.parameters)), c.install)
            << c.parameters.join(' ').toStdString();
    EXPECT_FALSE(IsInstallCommand({QStringLiteral("-install")}))
        << "the program itself is no parameter";
}

TEST(ServiceCommandLine, ServiceNameValueAndIdentifierRule)
{
    // The value comes back as typed, space and accent included; the identifier rule is a separate
    // step and refuses both.
    EXPECT_EQ(ServiceNameSwitchValue(commandLine({"-i", "/SERVICENAME", "Zálohy A"})),
              QStringLiteral("Zálohy A"));
    EXPECT_EQ(ServiceNameSwitchValue(commandLine({"-i", "-servicename"})), std::nullopt)
        << "the last parameter has no value";
    EXPECT_EQ(ServiceNameSwitchValue(commandLine({"-i"})), std::nullopt);

    for (const char* valid : {"ZeltorService", "_x1", "Zalohy_serveru"})
        EXPECT_TRUE(IsValidIdent(QString::fromUtf8(valid))) << valid;
    for (const char* invalid : {"", "1abc", "Zálohyserveru", "a-b", "a.b", "a b"})
        EXPECT_FALSE(IsValidIdent(QString::fromUtf8(invalid))) << invalid;
}

// An installer that records what it was asked and fails with a given text.
class RecordingInstaller : public os::ServiceInstaller
{
public:
    QStringList calls;
    os::ServiceDefinition installed;
    // Empty means success; otherwise each install and remove fails with this text until a test
    // changes it.
    QString failWith;

    bool install(const os::ServiceDefinition& service, QString* error) override
    {
        calls << QStringLiteral("install ") + service.name;
        installed = service;
        return succeeds(error);
    }
    bool remove(const QString& name, QString* error) override
    {
        calls << QStringLiteral("remove ") + name;
        return succeeds(error);
    }
    // Lookups leave no trace in calls, which therefore holds only installs and removals, in order.
    QString findServiceName(const QString&) override { return {}; }

private:
    bool succeeds(QString* error)
    {
        if (failWith.isEmpty())
            return true;
        if (error)
            *error = failWith;
        return false;
    }
};

class InstallCommandTest : public ::testing::Test
{
protected:
    // Runs the install path of the entry: the service module, the servicename switch, Run().
    // Returns the naming error, if any.
    QString run(const QStringList& parameters)
    {
        const QStringList arguments = commandLine(parameters);
        TServiceApplication app(manager);
        app.SetInstaller(&installer);
        app.SetArguments(arguments);
        TZeltorService* service = nullptr;
        app.CreateForm(service);
        // The hook runs when the service exists but Run() has not started, so a test can still set
        // the service's events.
        if (before)
            before(*service);
        const QString error = ApplyServiceNameSwitch(arguments, *service);
        // A naming error ends the command here: Run() is skipped and exitCode keeps its former
        // value.
        if (error.isEmpty()) {
            app.Run();
            exitCode = app.ExitCode();
        }
        return error;
    }

    os::InProcessServiceManager manager;
    RecordingInstaller installer;
    ui::ScriptedMessageBoxes boxes;
    // Declared after boxes, so it is destroyed first and does not outlive the object it points to.
    ui::ScopedMessageBoxes scope{&boxes};
    std::function<void(TZeltorService&)> before;
    int exitCode = -1;
};

TEST_F(InstallCommandTest, InstallAndRemoveWithTheirBoxes)
{
    const struct
    {
        QStringList parameters;
        QStringList calls;
        QStringList boxes;
    } cases[] = {
        {{"-install"}, {"install ZeltorService"}, {"Service installed successfully"}},
        {{"/I"}, {"install ZeltorService"}, {"Service installed successfully"}},
        {{"-INSTALL", "-silent"}, {"install ZeltorService"}, {}},
        {{"\\install"}, {"install ZeltorService"}, {"Service installed successfully"}},
        {{"-u"}, {"remove ZeltorService"}, {"Service uninstalled successfully"}},
        {{"-uninstall", "-servicename", "Zalohy serveru"},
         {"remove Zalohyserveru"},
         {"Service uninstalled successfully"}},
        {{"-u", "-i"}, {"install ZeltorService"}, {"Service installed successfully"}},
        {{"-i", "-servicename"}, {"install ZeltorService"}, {"Service installed successfully"}},
    };
    // With both -u and -i the install wins, and a -servicename without a value leaves the default
    // name in place.
    for (const auto& c : cases) {
        installer.calls.clear();
        boxes.clear();
        EXPECT_EQ(run(c.parameters), QString());
        const std::string what = c.parameters.join(' ').toStdString();
        EXPECT_EQ(installer.calls, c.calls) << what;
        EXPECT_EQ(boxes.shownTexts(), c.boxes) << what;
        EXPECT_EQ(exitCode, 0) << what;
    }
}

TEST_F(InstallCommandTest, RegisteredValues)
{
    run({"-install", "-servicename", "Zalohy serveru"});
    // The registered name loses the space, while the display name keeps the text as typed.
    EXPECT_EQ(installer.installed.name, QStringLiteral("Zalohyserveru"));
    EXPECT_EQ(installer.installed.displayName, QStringLiteral("Zalohy serveru"));
    EXPECT_EQ(installer.installed.startType, 2u) << "automatic start";
    EXPECT_EQ(installer.installed.account, QString()) << "the system account";
    EXPECT_FALSE(installer.installed.executable.isEmpty());

    run({"-install"});
    EXPECT_EQ(installer.installed.displayName, QStringLiteral("Zeltor service"));
}

TEST_F(InstallCommandTest, FailuresShowTheSystemsTextAlsoWhenSilent)
{
    installer.failWith = QStringLiteral("/etc/systemd/system/ZeltorService.service: File exists");
    run({"-install", "-silent"});
    // -silent suppresses the success box but not this one. The text uses the display name, not
    // ZeltorService.
    EXPECT_EQ(boxes.shownTexts(),
              QStringList{"Service \"Zeltor service\" failed to install with error: "
                          "\"/etc/systemd/system/ZeltorService.service: File exists\""});
    EXPECT_EQ(boxes.shown().at(0).kind, ui::BoxKind::Error);
    EXPECT_EQ(exitCode, 1);

    boxes.clear();
    installer.failWith = QStringLiteral("Permission denied");
    run({"-uninstall"});
    EXPECT_EQ(boxes.shownTexts(), QStringList{"Service \"Zeltor service\" failed to uninstall "
                                              "with error: \"Permission denied\""});
}

TEST_F(InstallCommandTest, AfterInstallFailingRemovesTheServiceAgain)
{
    before = [](TZeltorService& service) {
        service.AfterInstall = [](TService*) { throw std::runtime_error("no"); };
    };
    run({"-i"});
    // The installer itself succeeds here, as failWith is empty. The exception comes after the
    // registration, so the service is removed again and the exception's text goes into the box.
    EXPECT_EQ(installer.calls, (QStringList{"install ZeltorService", "remove ZeltorService"}));
    EXPECT_EQ(boxes.shownTexts(),
              QStringList{"Service \"Zeltor service\" failed to install with error: \"no\""});
}

TEST_F(InstallCommandTest, ANameThatIsNoIdentifierInstallsNothing)
{
    // Dropping spaces does not rescue these names: "1 Zalohy" becomes "1Zalohy", which still
    // starts with a digit, and the others keep an accented letter or a hyphen.
    for (const char* name : {"Zálohy serveru", "1 Zalohy", "a-b"}) {
        const QString error = run({"-install", "-servicename", QString::fromUtf8(name)});
        EXPECT_TRUE(error.contains(QStringLiteral("is not valid"))) << name;
    }
    EXPECT_TRUE(installer.calls.isEmpty());
}

} // namespace
} // namespace zeltor
