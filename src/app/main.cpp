// The zeltor executable. Decides the role before any window exists: the install and remove
// commands and service mode arrive with the service host (see run_mode.h); everything else is
// application mode: one instance per user and executable, the splash while the main window is
// created, then the message loop until the main window closes.
#include "platform/os/single_instance.h"
#include "platform/ui/message_box.h"
#include "platform/ui/qt_message_boxes.h"
#include "platform/ui/qt_translations.h"
#include "src/app/fmMain.h"
#include "src/app/fmSplash.h"
#include "src/app/run_mode.h"

#include <QApplication>
#include <memory>

using namespace zeltor;

namespace {

int runApplication(QApplication& app)
{
    // A second start asks the first instance to show its window and ends.
    os::SingleInstance instance;
    if (!instance.acquire()) {
        instance.activateRunningInstance();
        return 0;
    }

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
    main->ShowAtStart();
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Morvic"));
    QApplication::setApplicationName(QStringLiteral("zeltor"));
    QApplication::setApplicationVersion(QStringLiteral(ZELTOR_VERSION));
    QApplication::setQuitOnLastWindowClosed(false); // the tray icon keeps the program
    ui::installQtTranslations();

    switch (DecideRunMode(QCoreApplication::arguments())) {
    case RunMode::Application:
        return runApplication(app);
    }
    return 0;
}
