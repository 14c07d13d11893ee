// The zeltor executable. Decides the role before any window exists (see run_mode.h):
// - a command for scripts and monitoring (--status, --metrics, ...; see command_line.h) runs
//   without a display or window and ends;
// - an install command installs or removes the service and ends;
// - otherwise one instance per user and executable runs; when the service manager is starting
//   the service that runs this executable, it runs as that service: the main window hidden, its
//   boxes written to the system log, until the service is stopped;
// - in every other case as the tray program: the splash while the main window is created, then
//   the message loop until the main window closes.
#include "platform/os/app_paths.h"
#include "platform/os/event_log.h"
#include "platform/os/service_installer.h"
#include "platform/os/service_manager.h"
#include "platform/os/single_instance.h"
#include "platform/os/termination_signals.h"
#include "platform/ui/message_box.h"
#include "platform/ui/qt_message_boxes.h"
#include "platform/ui/qt_translations.h"
#include "src/app/command_line.h"
#include "src/app/fmMain.h"
#include "src/app/fmSplash.h"
#include "src/app/run_mode.h"
#include "src/app/run_request.h"
#include "src/app/service_mode.h"
#include "src/service/svcInstall.h"
#include "src/service/uBackSvc.h"

#include <QApplication>
#include <QPointer>
#include <cstdio>
#include <memory>

using namespace zeltor;

namespace {

// The application object. An exception that reaches the message loop is shown in a box, or, in
// service mode, written to the system log; it never ends the program.
class ZeltorApplication : public QApplication
{
public:
    using QApplication::QApplication;
    std::function<void(const std::exception&)> exceptionHandler;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            if (exceptionHandler)
                exceptionHandler(error);
            else
                ui::showError(QString::fromUtf8(error.what()));
        }
        return false;
    }
};

// How long the ending program waits for a report mail in progress.
constexpr int kMailGraceMs = 5000;

QStringList argumentsOf(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// Takes the run requests of `zeltor --run JOB` for this instance's jobs. A socket that cannot
// be had is reported in the system log; the program runs without it.
std::unique_ptr<RunRequestServer> serveRunRequests(MainLogic& logic)
{
    auto server = std::make_unique<RunRequestServer>(
        [logic = QPointer<MainLogic>(&logic)](const QString& job) {
            if (!logic) // the service freed its window while stopping
                return RunReply{false, {QStringLiteral("the program is ending")}};
            return logic->RunRequestedBackup(job);
        });
    if (!server->listen())
        os::writeEvent(QStringLiteral("zeltor"), os::EventType::Warning,
                       QStringLiteral("Run requests are not taken: ") + server->errorString());
    return server;
}

// Install or remove the service, then end. Boxes appear on a reachable display; without one
// their texts go to the terminal. No window, no log.
int runInstall(const QStringList& arguments)
{
    ui::LoggingMessageBoxes terminalBoxes(
        [](const QString& line) { std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData()); });
    ui::QtMessageBoxes screenBoxes;
    screenBoxes.setDefaultCaption(QStringLiteral("Zeltor-service"));
    const bool onScreen = QGuiApplication::platformName() != QLatin1String("offscreen");
    const ui::ScopedMessageBoxes boxesScope(onScreen ? static_cast<ui::MessageBoxes*>(&screenBoxes)
                                                     : &terminalBoxes);

    os::SystemdServiceManager manager;
    os::SystemdServiceInstaller installer;
    TServiceApplication application(manager);
    application.Initialize();
    application.SetInstaller(&installer);
    application.SetArguments(arguments);
    TZeltorService* service = nullptr;
    application.CreateForm(service);
    if (const QString error = ApplyServiceNameSwitch(arguments, *service); !error.isEmpty()) {
        ui::showError(error); // nothing is installed or removed
        return 1;
    }
    application.Run();
    return application.ExitCode();
}

// The service: the main window runs hidden inside the service application until the service is
// stopped (or the window is closed, which stops the service first).
int runService(ZeltorApplication& app, os::SingleInstance& instance, const QString& serviceName)
{
    // Nothing may wait for a click: every box goes to the system log.
    ui::LoggingMessageBoxes boxes([](const QString& line) {
        os::writeEvent(QStringLiteral("zeltor"), os::EventType::Warning, line);
    });
    const ui::ScopedMessageBoxes boxesScope(&boxes);

    os::SystemdServiceManager manager;
    ServiceModeHost host(manager, serviceName);
    app.exceptionHandler = [&host](const std::exception& error) {
        host.application.HandleException(error);
    };
    QObject::connect(&instance, &os::SingleInstance::activationRequested, host.main.get(),
                     &TfrmMain::ShowMainForm);
    const auto runRequests = serveRunRequests(host.main->logic);
    host.mailGraceMs = kMailGraceMs * 6;
    const int result = host.Run();
    app.exceptionHandler = nullptr;
    return result;
}

int runApplication(os::SingleInstance& instance)
{
    ui::QtMessageBoxes boxes;
    const ui::ScopedMessageBoxes boxesScope(&boxes);

    std::unique_ptr<TfrmMain> main;
    {
        TfrmSplash splash;
        splash.showNow();
        // The application's title: the caption of its message boxes. (Not Qt's display name,
        // which desktops append to every window title.)
        boxes.setDefaultCaption(QStringLiteral("Dazodazede vud OD oderoda"));
        main = std::make_unique<TfrmMain>(false);
        boxes.setParentWindow(main.get());
    }
    QObject::connect(&instance, &os::SingleInstance::activationRequested, main.get(),
                     &TfrmMain::ShowMainForm);
    // kill, a logout or Ctrl+C end the program as "Konec" does: the jobs and their results are
    // saved and the end line is logged; a running backup is waited for.
    os::TerminationSignals termination;
    QObject::connect(&termination, &os::TerminationSignals::received, main.get(),
                     &TfrmMain::CloseOnSignal);
    const auto runRequests = serveRunRequests(main->logic);
    main->ShowAtStart();
    const int result = QApplication::exec();
    // A mail being sent gets a moment to finish; what is left is sent at the next start.
    main->logic.mails.WaitIdle(kMailGraceMs);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const QStringList arguments = argumentsOf(argc, argv);
    if (const Command command = ParseCommandLine(arguments); command.kind != CommandKind::None) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Morvic"));
        QCoreApplication::setApplicationName(QStringLiteral("zeltor"));
        QCoreApplication::setApplicationVersion(QStringLiteral(ZELTOR_VERSION));
        return RunCommand(command);
    }
    if (const QByteArray platform = PlatformForStart(arguments); !platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform);

    ZeltorApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Morvic"));
    QApplication::setApplicationName(QStringLiteral("zeltor"));
    QApplication::setApplicationVersion(QStringLiteral(ZELTOR_VERSION));
    QApplication::setQuitOnLastWindowClosed(false); // the tray icon keeps the program
    ui::installQtTranslations();

    os::SystemdServiceInstaller installer;
    os::SystemdServiceManager manager;
    const RunDecision decision =
        DecideRunMode(QCoreApplication::arguments(), os::executablePath(), installer, manager);
    if (decision.mode == RunMode::Install)
        return runInstall(QCoreApplication::arguments());

    // A second start asks the first instance to show its window and ends.
    os::SingleInstance instance;
    if (!instance.acquire()) {
        instance.activateRunningInstance();
        return 0;
    }
    if (decision.mode == RunMode::Service)
        return runService(app, instance, decision.serviceName);
    return runApplication(instance);
}
