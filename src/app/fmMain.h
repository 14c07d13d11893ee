// The main window TfrmMain: the job grid with its status board, the toolbar and menus with the
// job commands, the status bar the runs write to, and the tray icon with its menu and retry
// timer. It starts minimised, so the program is normally seen as its tray icon. The window shows
// and forwards: what the commands do lives in MainLogic, which it owns.
//
// The status bar's right part tells the board's summary: the running job and its progress
// ("Probíhá záloha <job> – <n> %"; "Probíhá obnova dat <job>" for a restore), otherwise the active
// job due next ("Příští záloha: <job> <date time>"). The board is refreshed when a run ends, when
// the jobs change and once a minute (tmrBoard; times from os::clock()). The tray icon carries a red
// mark while an active job's last run failed. A failed unattended backup raises the error balloon
// at once; a click on a balloon that concerns a job opens the window on that job's row.
//
// Keyboard: each menu has its mnemonic (Alt+S "Systém", Alt+Z "Záloha", Alt+O "Obnova", Alt+N
// "Nápověda"), F10 opens the first menu, and on the grid Insert adds a job, Enter edits the
// current one and Delete deletes it. The grid's context menu (pumJob) holds the commands of the
// job under the pointer, which becomes the current one.
//
// Other processes reach it through the local endpoint registry (class "TfrmMain"): the messages
// "ZeltorShowMainForm" (show the window), "TaskbarCreated" (a tray appeared: try the tray icon
// again), "ZeltorServiceStarted" (nothing) and "ZeltorServiceStoped" (close the window).
//
// Main thread only.
#pragma once

#include "src/app/job_grid.h"
#include "src/app/main_logic.h"

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QToolBar;
class QToolButton;

namespace zeltor {

namespace os {
class RegisteredEndpoint;
}

class TfrmMain : public QMainWindow
{
    Q_OBJECT
public:
    // Creates the window and runs FormCreate: settings, jobs, timers, pictures, the start line
    // in the log, the tray icon (at once in application mode, by the retry timer in service
    // mode).
    explicit TfrmMain(bool serviceMode, QWidget* parent = nullptr);
    ~TfrmMain() override;

    MainLogic logic;

    // Used by the runs.
    void SetState(TBackupState state, const QString& name);
    void AllowManual(bool allow);
    void SetStatusText(const QString& text);

    // Restores the window, brings it to the front and shows its taskbar button.
    void ShowMainForm();
    // Shows the window as the program starts: minimised (only the tray icon when there is a
    // tray, the taskbar button otherwise).
    void ShowAtStart();

    // The tray icon's error balloon: title "Zálohování databáze Zeltor", the text that points to
    // the log (and `detail` on a line after it, when given), the error icon. Shown at once when
    // the tray icon is visible, otherwise as soon as it appears (the tray icon's re-creation
    // after a new taskbar); once shown it is no longer pending, so a dismissed or timed-out
    // balloon never comes back. The stale-backup alarm and failed unattended work raise it.
    // `job`: the job it concerns; a click on the balloon then opens the window on its row.
    void ShowErrorBalloon(const QString& detail = {}, const QString& job = {});
    bool ErrorBalloonPending() const { return balloonPending_; }
    // What a click on the balloon shown last does: shows the window with that job's row current
    // (when the balloon concerns a job that still exists).
    void BalloonClicked();
    // Whether the tray icon carries the failure mark.
    bool TrayShowsFailure() const { return trayFailure_; }
    // Puts a balloon on the tray icon; tests replace it.
    std::function<void(const QString& title, const QString& text)> showBalloon;

    // Handles a registered message as the window procedure does.
    void HandleMessage(const QString& message);

    // The job editor the job commands use; tests replace it (default: the editor dialog).
    std::function<std::unique_ptr<TJobEditor>(QWidget* owner)> makeJobEditor;
    // In service mode: the service module's control handler. Every close of the window first
    // hands it the stop code, so the service stops and tells its manager, even when the close is
    // then refused.
    std::function<void(std::uint32_t control)> serviceController;
    // Whether a close of the window was accepted (the program is ending).
    bool IsClosed() const { return closed_; }
    // A termination signal in application mode: the close as from the menu, but unattended
    // (nobody answers a box: a failed save is written to the system log and the program ends),
    // and a running backup is waited for (tried again every second until it has ended).
    void CloseOnSignal();
    // Whether a tray exists now; tests replace it.
    std::function<bool()> trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

    // Controls, by the names the program gives them.
    QToolBar* ToolBar1 = nullptr;
    QAction* btnAddBackup = nullptr;
    QAction* btnDelBackup = nullptr;
    QAction* btnEditBackup = nullptr;
    QAction* btnBackupNow = nullptr;
    QAction* btnRestoreNow = nullptr;
    TJobGrid* grdBackup = nullptr;
    QLabel* barMain = nullptr;
    // The status bar's board summary (next due job, or the running job's progress).
    QLabel* barBoard = nullptr;
    QMenu* mnuSystem = nullptr;
    QMenu* mnuBackup = nullptr;
    QMenu* mnuRestore = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction* mniSettings = nullptr;
    QAction* mniShowLog = nullptr;
    QAction* mniDelLog = nullptr;
    QAction* mniExit = nullptr;
    QAction* mniAddBackup = nullptr;
    QAction* mniEditBackup = nullptr;
    QAction* mniDelBackup = nullptr;
    QAction* mniStartBackup = nullptr;
    QAction* mniStartRestore = nullptr;
    QAction* mniAbout = nullptr;
    QAction* actMenuBar = nullptr; // F10
    QMenu* pumJob = nullptr;
    QAction* mniJobEdit = nullptr;
    QAction* mniJobDelete = nullptr;
    QAction* mniJobBackup = nullptr;
    QAction* mniJobRestore = nullptr;
    QMenu* pumTray = nullptr;
    QAction* mniTrayAbout = nullptr;
    QAction* mniOpen = nullptr;
    QAction* mniTrayExit = nullptr;
    QSystemTrayIcon* TrayIcon = nullptr;
    QTimer tmrTry;
    // Refreshes the status board once a minute.
    QTimer tmrBoard;
    static constexpr int kBoardRefreshMs = 60 * 1000;

    // The job commands (menus, toolbar, double click).
    void AddJob();
    void EditJob();
    void DeleteJob();
    // Backs up the current job in the backup run window (refused while another backup runs).
    void StartBackup();
    // Restores a backup file into the current job's database in the restore run window.
    void StartRestore();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void createActions();
    void createMenus();
    void createTray();
    void updateCommands();
    void tmrTryTimer();
    void showPendingBalloon();
    void savePlacement();
    void restorePlacement();
    // The board: run records and times again, the status bar's summary and the tray icon.
    void refreshBoard();
    void updateBoardSummary();
    void updateTrayIcon();
    void showJobMenu(const QPoint& at);

    TJobPictures pictures_;
    std::unique_ptr<os::RegisteredEndpoint> endpoint_;
    bool destroyed_ = false;
    bool closed_ = false;
    bool unattendedClose_ = false;
    QTimer closeRetry_;
    bool balloonPending_ = false;
    QString balloonDetail_;
    QString balloonJob_;      // of the pending balloon
    QString shownBalloonJob_; // of the balloon shown last
    bool trayFailure_ = false;
    QIcon trayIcons_[2]; // normal, with the failure mark
    // The last progress a run told: job and percent.
    QString progressJob_;
    int progressPercent_ = -1;
};

} // namespace zeltor
