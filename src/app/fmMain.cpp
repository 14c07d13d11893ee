/*
 * Builds the main window and connects it to MainLogic. User commands pass from actions, grid keys,
 * tray clicks and endpoint messages into slots that call logic, while its signals come back to the
 * status labels, the grid, the tray icon and the error balloon. A balloon and its job are held
 * here until the tray icon is visible. The constructor creates the controls and connections first,
 * restores the saved placement next, and only then starts logic and the board timer. Every close
 * goes through closeEvent, which saves the placement and ends the event loop once logic agrees.
 */
#include "src/app/fmMain.h"

#include "platform/os/clock.h"
#include "platform/os/endpoint_registry.h"
#include "platform/os/locale_formats.h"
#include "platform/os/user_settings.h"
#include "platform/ui/message_box.h"
#include "src/app/log_window.h"
#include "src/app/program_font.h"
#include "src/connect/fmEdtBackup.h"
#include "src/connect/uDetectNX.h"
#include "src/core/job_status.h"
#include "src/core/product.h"
#include "src/notify/fmAbout.h"
#include "src/notify/fmParams.h"
#include "src/resources/pictures.h"
#include "src/run/fmRunBackup.h"
#include "src/run/fmRunRestore.h"
#include "src/run/utBkMsg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QWindowStateChangeEvent>

namespace zeltor {

namespace {

// Placement is stored as three separate values, so one that is absent leaves the others usable.
// Renaming a key makes the value stored under the old one unreachable.
const QString kPlacementKey = QStringLiteral("frmMain/Geometry");
const QString kPlacementStateKey = QStringLiteral("frmMain/State");
const QString kColumnWidthsKey = QStringLiteral("frmMain/Columns");

// The program icon in every size it is drawn in.
QIcon programIcon()
{
    QIcon icon;
    for (const QString& file : pictures::kProgramIconFiles)
        icon.addFile(file);
    return icon;
}

// The program icon with a red disc in its lower right quarter: an active job's last run failed.
QIcon failureIcon(const QIcon& normal)
{
    // The mark is painted separately for each size the normal icon offers. At 32 pixels d is 16,
    // the disc's square starts at (16, 16) and the white rim is 2 wide; at 10 pixels half would be
    // 5, so the minimum of 6 applies and keeps the disc visible.
    QIcon icon;
    for (const QSize& size : normal.availableSizes()) {
        QPixmap picture = normal.pixmap(size);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal d = std::max<qreal>(6, size.width() * 0.5);
        const QRectF disc(size.width() - d, size.height() - d, d, d);
        painter.setPen(QPen(Qt::white, std::max<qreal>(1, d / 8)));
        painter.setBrush(QColor(220, 0, 0));
        painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
        // Painting must be finished before the pixmap is handed to the icon.
        painter.end();
        icon.addPixmap(picture);
    }
    return icon;
}

} // namespace

TfrmMain::TfrmMain(bool serviceMode, QWidget* parent) : QMainWindow(parent), logic(serviceMode)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Zálohování databáze"));
    setWindowIcon(programIcon());
    setFont(programFont());
    // The name list is built on each call, so every editor gets the job names as they are when it
    // opens. MakeDetectHook is likewise called anew for each editor.
    makeJobEditor = [this](QWidget* owner) -> std::unique_ptr<TJobEditor> {
        return std::make_unique<TDialogJobEditor>(owner, MakeDetectHook(),
                                                  JobNamesOf(logic.jobs.mmdBackup));
    };

    // The registered messages reach the window through its endpoint.
    endpoint_ =
        std::make_unique<os::RegisteredEndpoint>(QStringLiteral("TfrmMain"), windowTitle(), this);
    // Only the message name is used; the bytes that come with it are dropped.
    connect(endpoint_.get(), &os::RegisteredEndpoint::messageReceived, this,
            [this](const QString& message, const QByteArray&) { HandleMessage(message); });

    pictures_ = TJobPictures::load();
    // The actions must exist before the key connections below, which copy the action pointers, and
    // before updateCommands, which dereferences them. The tray icon must exist before the window
    // can be shown or minimised, because showEvent and changeEvent use it.
    createActions();
    createMenus();
    grdBackup = new TJobGrid(&logic.jobs.mmdBackup, pictures_, this);
    grdBackup->setContextMenuPolicy(Qt::CustomContextMenu);
    setCentralWidget(grdBackup);
    barMain = new QLabel(this);
    barMain->setObjectName(QStringLiteral("barMain"));
    // Stretch 1 gives barMain the spare width. barBoard is added as a permanent widget, which
    // keeps it at the right end, where temporary status messages do not cover it.
    statusBar()->addWidget(barMain, 1);
    barBoard = new QLabel(this);
    barBoard->setObjectName(QStringLiteral("barBoard"));
    statusBar()->addPermanentWidget(barBoard);
    createTray();

    tmrTry.setObjectName(QStringLiteral("tmrTry"));
    tmrTry.setInterval(10000);
    connect(&tmrTry, &QTimer::timeout, this, &TfrmMain::tmrTryTimer);

    connect(grdBackup, &QTableView::doubleClicked, this, [this] {
        // The double click does not go through btnEditBackup, so it asks for permission itself.
        if (!logic.manualAllowed())
            return;
        std::unique_ptr<TJobEditor> editor = makeJobEditor(this);
        logic.EditJob(*editor, false); // without a save of the job file
    });
    connect(grdBackup, &QWidget::customContextMenuRequested, this, &TfrmMain::showJobMenu);
    // The grid's keys run the commands as far as they are allowed.
    const auto command = [this](QAction* action) {
        // The enabled state is read when the key is pressed, not when the connection is made, so
        // the keys follow what updateCommands set last.
        return [action] {
            if (action->isEnabled())
                action->trigger();
        };
    };
    connect(grdBackup, &TJobGrid::addRequested, this, command(btnAddBackup));
    connect(grdBackup, &TJobGrid::editRequested, this, command(btnEditBackup));
    connect(grdBackup, &TJobGrid::deleteRequested, this, command(btnDelBackup));
    connect(&logic, &MainLogic::commandsChanged, this, &TfrmMain::updateCommands);
    connect(&logic, &MainLogic::statusTextChanged, barMain, &QLabel::setText);
    connect(&logic, &MainLogic::stateChanged, grdBackup->viewport(), qOverload<>(&QWidget::update));
    // The alarm's first argument is left out, so its balloon has the standard text without a
    // detail line. The two failure signals below pass both arguments on.
    connect(&logic, &MainLogic::staleBackupAlarm, this,
            [this](const QString&, const QString& job) { ShowErrorBalloon({}, job); });
    connect(&logic, &MainLogic::unattendedFailure, this, &TfrmMain::ShowErrorBalloon);
    connect(&logic, &MainLogic::backupFailed, this, &TfrmMain::ShowErrorBalloon);

    // The board follows the runs, the job rows and the clock.
    connect(&logic, &MainLogic::boardChanged, this, [this] {
        // Forgetting the job name discards the last percentage. Otherwise a new run of the same
        // job would start out showing the progress of the previous one.
        progressJob_.clear();
        refreshBoard();
    });
    connect(&logic, &MainLogic::runProgress, this, [this](const QString& job, int percent) {
        progressJob_ = job;
        // Values outside the range are pulled in: -5 becomes 0 and 130 becomes 100. After the
        // first report the percentage is therefore never negative again, and it is the cleared job
        // name that hides an old value.
        progressPercent_ = std::clamp(percent, 0, 100);
        updateBoardSummary();
    });
    connect(&logic, &MainLogic::stateChanged, this, [this] {
        updateBoardSummary();
        updateTrayIcon();
    });
    const ui::MemoryTable* jobs = &logic.jobs.mmdBackup;
    // Table changes update only the summary and the tray mark. The grid model's own board refresh
    // is left to refreshBoard.
    const auto jobsChanged = [this] {
        updateBoardSummary();
        updateTrayIcon();
    };
    connect(jobs, &ui::MemoryTable::reset, this, jobsChanged);
    connect(jobs, &ui::MemoryTable::rowChanged, this, jobsChanged);
    connect(jobs, &ui::MemoryTable::rowInserted, this, jobsChanged);
    connect(jobs, &ui::MemoryTable::rowRemoved, this, jobsChanged);
    tmrBoard.setObjectName(QStringLiteral("tmrBoard"));
    tmrBoard.setInterval(kBoardRefreshMs);
    connect(&tmrBoard, &QTimer::timeout, this, &TfrmMain::refreshBoard);
    closeRetry_.setInterval(1000);
    connect(&closeRetry_, &QTimer::timeout, this, [this] {
        // backupRunning may be unset, which counts as no backup running. The timer repeats, so a
        // refused close is tried again at the next tick, and only an accepted one stops it.
        if (logic.backupRunning && logic.backupRunning())
            return; // still running: asked again in a second
        if (close())
            closeRetry_.stop();
    });

    // The 905 by 455 pixels are meant for the grid, so the bars' heights are added on top. With
    // bars of 22, 30 and 22 the window becomes 905 by 529.
    resize(905, 455 + menuBar()->sizeHint().height() + ToolBar1->sizeHint().height() +
                    statusBar()->sizeHint().height());
    // Subtracting the window's own centre makes the two centres meet: on a free area of 1920 by
    // 1040 at the origin, a 905 by 529 window goes to (507, 255). Restoring the placement comes
    // afterwards so that a saved geometry wins over this default.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    restorePlacement();

    // All connections are in place by now, so signals sent during Start already reach the window.
    // The command states are then set once explicitly, without waiting for commandsChanged.
    logic.Start();
    updateCommands();
    refreshBoard(); // the settings say now where the run records are
    tmrBoard.start();

    if (serviceMode)
        tmrTry.start(); // the tray icon waits for a desktop panel
    else if (trayAvailable())
        TrayIcon->show();
    else
        tmrTry.start();
}

// There is one slot for a waiting balloon. A second error that arrives before the tray icon is
// visible replaces the detail and job of the first, and only the later one is shown.
void TfrmMain::ShowErrorBalloon(const QString& detail, const QString& job)
{
    balloonPending_ = true;
    balloonDetail_ = detail;
    balloonJob_ = job;
    showPendingBalloon();
}

void TfrmMain::showPendingBalloon()
{
    if (!balloonPending_ || !TrayIcon->isVisible())
        return;
    // The mark is cleared before the balloon is shown, so the callers that retry after the tray
    // icon appears cannot show it twice.
    balloonPending_ = false;
    // The job is copied because the shown balloon can still be clicked after a newer error has
    // overwritten balloonJob_.
    shownBalloonJob_ = balloonJob_;
    showBalloon(QStringLiteral("Zálohování databáze Zeltor"),
                QStringLiteral("Při zálohování databáze došlo k chybě.\n\r"
                               "Podrobné informace najdete v log. souboru.") +
                    (balloonDetail_.isEmpty() ? QString() : QLatin1Char('\n') + balloonDetail_));
}

// Uses the job of the balloon shown last, not of one still waiting. With an empty job name, or a
// name no longer in the table, the row is -1 and the current row stays as it was.
void TfrmMain::BalloonClicked()
{
    ShowMainForm();
    ui::MemoryTable& jobs = logic.jobs.mmdBackup;
    if (const int row = shownBalloonJob_.isEmpty() ? -1 : rowOfJob(jobs, shownBalloonJob_);
        row >= 0)
        jobs.setCurrentRow(row);
    grdBackup->setFocus();
}

void TfrmMain::CloseOnSignal()
{
    // Set before close(), because closeEvent reads it to tell CanClose that nobody can answer. It
    // stays set, so the retries are unattended too.
    unattendedClose_ = true;
    // Once a close has been accepted, a further signal does nothing. A refused close starts the
    // one-second retry.
    if (!closed_ && !close())
        closeRetry_.start();
}

TfrmMain::~TfrmMain()
{
    // Both calls run in the destructor's body, while the window's members, logic among them, still
    // exist.
    TrayIcon->hide();
    logic.Finish();
}

void TfrmMain::createActions()
{
    auto action = [this](const char* name, const QString& text, const QString& icon) {
        auto* a = new QAction(text, this);
        a->setObjectName(QLatin1String(name));
        if (!icon.isEmpty())
            a->setIcon(QIcon(icon));
        return a;
    };
    btnAddBackup = action("btnAddBackup", QStringLiteral("Vložit novou zálohu"), pictures::kBarAdd);
    btnDelBackup = action("btnDelBackup", QStringLiteral("Smazat zálohu"), pictures::kBarDelete);
    btnEditBackup = action("btnEditBackup", QStringLiteral("Opravit zálohu"), pictures::kBarEdit);
    btnBackupNow =
        action("btnBackupNow", QStringLiteral("Spustit zálohování"), pictures::kBarBackup);
    btnRestoreNow = action("btnRestoreNow", QStringLiteral("Spustit obnovu dat ze zálohy"),
                           pictures::kBarRestore);
    connect(btnAddBackup, &QAction::triggered, this, &TfrmMain::AddJob);
    connect(btnDelBackup, &QAction::triggered, this, &TfrmMain::DeleteJob);
    connect(btnEditBackup, &QAction::triggered, this, &TfrmMain::EditJob);
    connect(btnBackupNow, &QAction::triggered, this, &TfrmMain::StartBackup);
    connect(btnRestoreNow, &QAction::triggered, this, &TfrmMain::StartRestore);

    ToolBar1 = addToolBar(QStringLiteral("ToolBar1"));
    // saveState and restoreState recognise a toolbar by its object name, so a changed name would
    // no longer match the stored state.
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setIconSize(QSize(20, 20));
    ToolBar1->addSeparator();
    for (QAction* a : {btnAddBackup, btnDelBackup, btnEditBackup, btnBackupNow, btnRestoreNow}) {
        a->setToolTip(a->text());
        ToolBar1->addAction(a);
    }
}

void TfrmMain::createMenus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("mnuMain"));
    mnuSystem = bar->addMenu(QStringLiteral("&Systém"));
    mniSettings = mnuSystem->addAction(QStringLiteral("&Nastavení"));
    QMenu* log = mnuSystem->addMenu(QStringLiteral("&Log"));
    mniShowLog = log->addAction(QStringLiteral("&Otevřít"));
    mniDelLog = log->addAction(QStringLiteral("&Smazat"));
    mnuSystem->addSeparator();
    mniExit = mnuSystem->addAction(QStringLiteral("&Konec"));

    mnuBackup = bar->addMenu(QStringLiteral("&Záloha"));
    mniAddBackup = mnuBackup->addAction(QStringLiteral("&Vložit"));
    mniEditBackup = mnuBackup->addAction(QStringLiteral("&Upravit"));
    mniDelBackup = mnuBackup->addAction(QStringLiteral("&Smazat"));
    mnuBackup->addSeparator();
    mniStartBackup = mnuBackup->addAction(QStringLiteral("S&tart"));

    mnuRestore = bar->addMenu(QStringLiteral("&Obnova"));
    mniStartRestore = mnuRestore->addAction(QStringLiteral("&Start"));

    mnuHelp = bar->addMenu(QStringLiteral("&Nápověda"));
    mniAbout = mnuHelp->addAction(QStringLiteral("&O aplikaci"));

    // F10 opens the first menu, as on any desktop.
    actMenuBar = new QAction(this);
    actMenuBar->setObjectName(QStringLiteral("actMenuBar"));
    actMenuBar->setShortcut(Qt::Key_F10);
    actMenuBar->setShortcutContext(Qt::WindowShortcut);
    // The action is in no menu or toolbar; adding it to the window itself is what makes its
    // shortcut work.
    addAction(actMenuBar);
    connect(actMenuBar, &QAction::triggered, this, [this] {
        menuBar()->setFocus(Qt::MenuBarFocusReason);
        menuBar()->setActiveAction(mnuSystem->menuAction());
    });

    // The commands of the job under the pointer.
    pumJob = new QMenu(this);
    pumJob->setObjectName(QStringLiteral("pumJob"));
    mniJobEdit = pumJob->addAction(QIcon(pictures::kBarEdit), QStringLiteral("&Upravit"));
    mniJobDelete = pumJob->addAction(QIcon(pictures::kBarDelete), QStringLiteral("&Smazat"));
    pumJob->addSeparator();
    mniJobBackup =
        pumJob->addAction(QIcon(pictures::kBarBackup), QStringLiteral("&Zálohovat nyní"));
    mniJobRestore =
        pumJob->addAction(QIcon(pictures::kBarRestore), QStringLiteral("&Obnovit\u2026"));
    // These are separate actions from those on the toolbar, though they call the same slots, so
    // updateCommands has to enable and disable them as well. The slots work on the current job,
    // which showJobMenu sets before the menu opens.
    connect(mniJobEdit, &QAction::triggered, this, &TfrmMain::EditJob);
    connect(mniJobDelete, &QAction::triggered, this, &TfrmMain::DeleteJob);
    connect(mniJobBackup, &QAction::triggered, this, &TfrmMain::StartBackup);
    connect(mniJobRestore, &QAction::triggered, this, &TfrmMain::StartRestore);

    connect(mniSettings, &QAction::triggered, this, [this] { ShowSettings(this); });
    connect(mniShowLog, &QAction::triggered, this, [this] { ShowLogWindow(this); });
    connect(mniDelLog, &QAction::triggered, this, [this] { logic.DeleteLogCommand(); });
    // Exit only asks for a close, so closeEvent can still refuse it. The tray menu's exit takes
    // the same path.
    connect(mniExit, &QAction::triggered, this, &QWidget::close);
    connect(mniAddBackup, &QAction::triggered, this, &TfrmMain::AddJob);
    connect(mniEditBackup, &QAction::triggered, this, &TfrmMain::EditJob);
    connect(mniDelBackup, &QAction::triggered, this, &TfrmMain::DeleteJob);
    connect(mniStartBackup, &QAction::triggered, this, &TfrmMain::StartBackup);
    connect(mniStartRestore, &QAction::triggered, this, &TfrmMain::StartRestore);
    connect(mniAbout, &QAction::triggered, this, [this] { ShowAbout(this); });
}

// Creates the tray icon but leaves it hidden; the constructor, the retry timer or showEvent shows
// it when a tray is available.
void TfrmMain::createTray()
{
    pumTray = new QMenu(this);
    pumTray->setObjectName(QStringLiteral("pumTray"));
    mniTrayAbout = pumTray->addAction(QIcon(pictures::kTrayAbout), QStringLiteral("O aplikaci"));
    mniOpen = pumTray->addAction(QIcon(pictures::kTrayOpen), QStringLiteral("Otevřít"));
    pumTray->addSeparator();
    mniTrayExit = pumTray->addAction(QIcon(pictures::kTrayQuit), QStringLiteral("Ukončit"));
    connect(mniTrayAbout, &QAction::triggered, this, [this] { ShowAbout(this); });
    connect(mniOpen, &QAction::triggered, this, &TfrmMain::ShowMainForm);
    connect(mniTrayExit, &QAction::triggered, this, &QWidget::close);

    // The position in the array follows trayFailure_: 0 for no failure, 1 for the marked icon,
    // which is derived from the first.
    trayIcons_[0] = programIcon();
    trayIcons_[1] = failureIcon(trayIcons_[0]);
    TrayIcon = new QSystemTrayIcon(trayIcons_[0], this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setToolTip(kProductTitle);
    TrayIcon->setContextMenu(pumTray);
    showBalloon = [this](const QString& title, const QString& text) {
        TrayIcon->showMessage(title, text, QSystemTrayIcon::Critical);
    };
    connect(TrayIcon, &QSystemTrayIcon::messageClicked, this, &TfrmMain::BalloonClicked);
    connect(TrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A double click may report a single click as well; showing the window twice does
                // no harm. Other reasons, such as the context click, are ignored here.
                if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
                    ShowMainForm();
            });
}

// Two conditions apply. Adding and the two menus need only manual work to be allowed, while the
// commands that act on a job need jobCommandsEnabled. When only the first holds, the menus open
// and adding works, but editing, deleting, backup and restore are greyed.
void TfrmMain::updateCommands()
{
    const bool allowed = logic.manualAllowed();
    const bool withJob = logic.jobCommandsEnabled();
    mnuBackup->setEnabled(allowed);
    mnuRestore->setEnabled(allowed);
    btnAddBackup->setEnabled(allowed);
    mniAddBackup->setEnabled(allowed);
    for (QAction* a :
         {btnDelBackup, btnEditBackup, mniDelBackup, mniEditBackup, mniJobEdit, mniJobDelete})
        a->setEnabled(withJob);
    for (QAction* a : {btnBackupNow, mniStartBackup, btnRestoreNow, mniStartRestore, mniJobBackup,
                       mniJobRestore})
        a->setEnabled(withJob);
}

void TfrmMain::SetState(TBackupState state, const QString& name)
{
    logic.SetState(state, name);
}

void TfrmMain::AllowManual(bool allow)
{
    logic.AllowManual(allow);
}

// The label is not written here; barMain gets its text through the statusTextChanged connection.
void TfrmMain::SetStatusText(const QString& text)
{
    logic.SetStatusText(text);
}

void TfrmMain::AddJob()
{
    // The editor lives only for this command and is destroyed when the method returns.
    std::unique_ptr<TJobEditor> editor = makeJobEditor(this);
    logic.AddJob(*editor);
}

void TfrmMain::EditJob()
{
    std::unique_ptr<TJobEditor> editor = makeJobEditor(this);
    logic.EditJob(*editor);
}

void TfrmMain::DeleteJob()
{
    logic.DeleteJob();
    if (logic.jobs.mmdBackup.isEmpty()) {
        // Drawn empty at once.
        grdBackup->hide();
        grdBackup->show();
    }
}

void TfrmMain::StartBackup()
{
    // This test comes first so that the user is told about the other backup. When the job commands
    // are disabled the method returns silently, and a non-empty RunRefusal is shown as the reason.
    if (logic.backupRunExists()) {
        ui::showError(QStringLiteral("Záloha nebyla spuštěna. Právě probíhá jiná záloha !"));
        return;
    }
    if (!logic.jobCommandsEnabled())
        return;
    if (const QString refusal = logic.RunRefusal(); !refusal.isEmpty()) {
        ui::showError(refusal);
        return;
    }
    // The window registers its run with the logic for its whole life.
    TfrmRunBackup window(logic, this);
    // The job is assigned before the caption is extended, so BName is read from a run that already
    // has its job. exec() returns only when the window is closed, which keeps the local object
    // alive for the whole run.
    window.run.AssignJob(logic.CurrentJob());
    window.ExtendCaption(window.run.BName);
    window.exec();
}

void TfrmMain::StartRestore()
{
    if (!logic.jobCommandsEnabled())
        return;
    // Unlike StartBackup, there is no separate test for a running backup here; whatever text
    // RunRefusal returns is what stops the restore.
    if (const QString refusal = logic.RunRefusal(); !refusal.isEmpty()) {
        ui::showError(refusal);
        return;
    }
    // While this window is open the main window takes no input; the window registers its run
    // with the logic for its whole life.
    TfrmRunRestore window(logic, this);
    window.Run().AssignJob(logic.CurrentJob());
    window.exec();
}

void TfrmMain::ShowMainForm()
{
    // Only the minimised flag is removed, so a window that was maximised before comes back
    // maximised.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TfrmMain::ShowAtStart()
{
    // Minimised: with a tray the window stays hidden behind its tray icon; without one it is
    // reachable through its taskbar button.
    if (TrayIcon->isVisible())
        return;
    showMinimized();
}

// Names are compared exactly and unknown ones are ignored. A new taskbar only starts the timer, so
// the icon is registered again at a later tick, once a tray is reported.
void TfrmMain::HandleMessage(const QString& message)
{
    if (message == QLatin1String("ZeltorShowMainForm"))
        ShowMainForm();
    else if (message == QLatin1String("TaskbarCreated"))
        tmrTry.start();
    else if (message == QLatin1String("ZeltorServiceStoped"))
        close();
    // "ZeltorServiceStarted": nothing to do.
}

void TfrmMain::tmrTryTimer()
{
    // Without a tray the timer keeps running and asks again in ten seconds.
    if (!trayAvailable())
        return;
    tmrTry.stop();
    // Hiding first forces a new registration: after the taskbar was recreated the icon may still
    // count as visible, and show() alone would then change nothing.
    TrayIcon->hide();
    TrayIcon->show();
    showPendingBalloon();
}

void TfrmMain::closeEvent(QCloseEvent* event)
{
    // The stop code is sent before CanClose is asked, so a refused close has sent it too, and each
    // further attempt sends it again.
    if (logic.serviceMode() && serviceController)
        serviceController(1); // stop
    // The argument is true when no user can answer: in service mode or after a termination signal.
    // A refusal returns before anything is saved or stopped, and the window goes on as before.
    if (!logic.CanClose(logic.serviceMode() || unattendedClose_)) {
        event->ignore();
        return;
    }
    savePlacement();
    event->accept();
    closed_ = true;
    logic.StopScheduling();
    // Ends the event loop explicitly, so the program's end does not depend on whether a window was
    // visible.
    QCoreApplication::quit();
}

// The event type must be tested before TrayIcon is used: setting the title, icon and font in the
// constructor can send change events while that pointer is still null.
void TfrmMain::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // Minimised with a tray icon, the window leaves the taskbar; the tray icon brings it back.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayIcon->isVisible())
        QTimer::singleShot(0, this, &QWidget::hide);
}

void TfrmMain::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Showing the window is another chance to bring up a missing tray icon, without waiting for
    // the retry timer, and a waiting balloon follows at once.
    if (!TrayIcon->isVisible() && trayAvailable()) {
        TrayIcon->show();
        showPendingBalloon();
    }
}

void TfrmMain::savePlacement()
{
    os::UserSettingsStore store;
    store.writeBytes(kPlacementKey, saveGeometry());
    store.writeBytes(kPlacementStateKey, saveState());
    store.writeBytes(kColumnWidthsKey, grdBackup->saveColumnWidths());
    // Writes the values out now, since the program ends soon after this call.
    store.sync();
}

void TfrmMain::restorePlacement()
{
    const os::UserSettingsStore store;
    // Each value is applied only if it was stored; otherwise the default size, position, toolbar
    // state or column widths remain.
    if (const auto geometry = store.readBytes(kPlacementKey))
        restoreGeometry(*geometry);
    if (const auto state = store.readBytes(kPlacementStateKey))
        restoreState(*state);
    if (const auto widths = store.readBytes(kColumnWidthsKey))
        grdBackup->restoreColumnWidths(*widths);
}

// The full refresh, used at start, by the minute timer and on boardChanged. Progress reports and
// table changes take the shorter way through updateBoardSummary.
void TfrmMain::refreshBoard()
{
    grdBackup->gridModel()->refreshBoard();
    updateBoardSummary();
    updateTrayIcon();
}

void TfrmMain::updateBoardSummary()
{
    const ui::MemoryTable& t = logic.jobs.mmdBackup;
    QString text;
    if (t.isActive()) {
        // The first running row decides the text, and the loop ends as soon as there is one.
        for (int row = 0; row < t.rowCount() && text.isEmpty(); ++row) {
            if (t.valueAt(row, t.fieldIndex(job::State)).toInt() != int(TBackupState::bsRunning))
                continue;
            // The restore wording needs a restore and no backup at the same time; if both exist,
            // the row is described as a backup.
            const QString name = t.valueAt(row, t.fieldIndex(job::Name)).toString();
            // A restore marks its job running too.
            text = (logic.restoreRunExists() && !logic.backupRunExists()
                        ? QStringLiteral("Probíhá obnova dat ")
                        : QStringLiteral("Probíhá záloha ")) +
                   name;
            // The percentage is added only if the last report was for this very job. With job
            // Sklad and a report of 40 the text ends in "Sklad – 40 %"; after a report for another
            // job it ends with the name.
            if (progressJob_ == name && progressPercent_ >= 0)
                text += QStringLiteral(" \u2013 %1 %").arg(progressPercent_);
        }
    }
    // Reached without a text when no row is running or the table is not active. If no job is due
    // either, the label is cleared.
    if (text.isEmpty()) {
        if (const auto next = nextDueJob(t, os::clock().now()))
            text = QStringLiteral("Příští záloha: ") + next->name + QLatin1Char(' ') +
                   os::formatDateTime(next->nextDue);
    }
    barBoard->setText(text);
}

void TfrmMain::updateTrayIcon()
{
    const ui::MemoryTable& t = logic.jobs.mmdBackup;
    bool failure = false;
    // One active job with result 2 is enough, and the search stops there. An inactive job with the
    // same result does not count, and an inactive table gives no failure, which removes the mark.
    for (int row = 0; t.isActive() && row < t.rowCount() && !failure; ++row)
        failure = t.valueAt(row, t.fieldIndex(job::JeAktivni)).toBool() &&
                  t.valueAt(row, t.fieldIndex(job::LastBackupResult)).toInt() == 2;
    // This method runs on every table change and refresh, so the icon is set only when the state
    // has really changed. The initial false matches the normal icon that createTray sets.
    if (failure == trayFailure_)
        return;
    trayFailure_ = failure;
    TrayIcon->setIcon(trayIcons_[failure ? 1 : 0]);
}

void TfrmMain::showJobMenu(const QPoint& at)
{
    // The position is in viewport coordinates, which is why the viewport also maps it to the
    // screen below. A click beside the rows gives an invalid index and opens no menu.
    const QModelIndex index = grdBackup->indexAt(at);
    if (!index.isValid())
        return;
    // The row becomes current before the menu opens, because the menu's commands take no row and
    // act on the current job.
    logic.jobs.mmdBackup.setCurrentRow(index.row());
    pumJob->popup(grdBackup->viewport()->mapToGlobal(at));
}

} // namespace zeltor
