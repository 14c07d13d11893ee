// The zeltor executable. Decides the role before any window exists (see run_mode.h):
// - a command for scripts and monitoring (--status, --metrics, ...; see command_line.h) runs
//   without a display or window and ends;
// - an install command installs or removes the service and ends;
// - otherwise one instance per user and executable runs (see single_instance.h: a lock in a
//   folder only the user may enter, the same for the service, a root shell and sudo). A start
//   while the tray program or the service runs asks it to show its window and ends with 0; a
//   start while a headless `zeltor --run` runs waits for that run to end, then starts;
// - when the service manager is starting the service that runs this executable, it runs as that
//   service: the main window hidden, its boxes written to the system log, until the service is
//   stopped;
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
#include "src/core/product.h"
#include "src/service/svcInstall.h"
#include "src/service/uBackSvc.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>
#include <cstdio>
#include <memory>
#include <optional>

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

// Takes the run requests of `zeltor --run JOB` and `zeltor --restore` for this instance's jobs. A
// socket that cannot be had is reported in the system log; the program runs without it.
std::unique_ptr<RunRequestServer> serveRunRequests(MainLogic& logic)
{
    const QPointer<MainLogic> guarded(&logic);
    auto server = std::make_unique<RunRequestServer>(
        [logic = guarded](const QString& job) {
            if (!logic) // the service freed its window while stopping
                return RunReply{false, {QStringLiteral("the program is ending")}};
            return logic->RunRequestedBackup(job);
        },
        nullptr,
        [logic = guarded](const RestoreRequest& r) {
            if (!logic)
                return RunReply{false, {QStringLiteral("the program is ending")}};
            return logic->RunRequestedRestore(r.job, r.archive, r.tables, r.database);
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
        boxes.setDefaultCaption(kProductTitle);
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

// How often a start that waits for a headless run looks at the lock again.
constexpr int kHeadlessRunPollMs = 500;
// While the service waits, its start time-out is extended by this much, renewed a third of the
// way through.
constexpr int kStartExtensionMs = 60000;

// Says once per headless run what the start waits for: a line on stderr (the journal, for the
// service), and for the service its status text with a longer start time-out, renewed while the
// wait goes on, so that the manager does not give up on the start.
class HeadlessRunWait
{
public:
    explicit HeadlessRunWait(bool service) : service_(service) {}

    void tell(const os::SingleInstance::Holder& run)
    {
        const QString what = QStringLiteral("waiting for the headless backup run of job \"%1\" "
                                            "(zeltor --run, process %2) to end")
                                 .arg(run.job)
                                 .arg(run.pid);
        if (run.pid != announced_)
            std::fprintf(stderr, "zeltor: %s\n", what.toLocal8Bit().constData());
        if (service_ && (run.pid != announced_ || renew_.hasExpired())) {
            os::SystemdServiceManager::notify(
                "EXTEND_TIMEOUT_USEC=" + QByteArray::number(qint64(kStartExtensionMs) * 1000) +
                "\nSTATUS=Starting: " + what.toUtf8());
            renew_.setRemainingTime(kStartExtensionMs / 3);
        }
        announced_ = run.pid;
    }

private:
    bool service_;
    qint64 announced_ = 0;
    QDeadlineTimer renew_;
};

// Makes this process the one instance (see the top of this file). nullopt when it is; otherwise
// the exit code of this start: 0 when the running program was asked to show itself, 1 when the
// lock cannot be had at all (the reason on stderr and in the system log).
std::optional<int> becomeTheInstance(os::SingleInstance& instance, RunMode mode)
{
    HeadlessRunWait wait(mode == RunMode::Service);
    while (!instance.acquire()) {
        const std::optional<os::SingleInstance::Holder> holder = instance.holder();
        if (!holder) {
            const QString text =
                QStringLiteral("The program does not start: no single-instance lock: ") +
                instance.errorString();
            std::fprintf(stderr, "zeltor: %s\n", text.toLocal8Bit().constData());
            os::writeEvent(QStringLiteral("zeltor"), os::EventType::Error, text);
            return 1;
        }
        if (holder->role == os::SingleInstance::Role::Program) {
            instance.activateRunningInstance();
            return 0;
        }
        // A headless run and the program side by side would both save the job file and could
        // run the same job twice: the program starts once the run is over.
        wait.tell(*holder);
        QThread::msleep(kHeadlessRunPollMs);
    }
    return std::nullopt;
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

    os::SingleInstance instance;
    if (const std::optional<int> exitCode = becomeTheInstance(instance, decision.mode))
        return *exitCode;
    if (decision.mode == RunMode::Service)
        return runService(app, instance, decision.serviceName);
    return runApplication(instance);
}
