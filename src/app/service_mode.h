// The program as a service: the service application with its one service module, and the main
// window created hidden inside it. The window does all the work, as in the tray program; the
// module reports to the service manager and passes start and stop on to the window.
//
// Ending: a stop from the manager makes the window close; a close of the window stops the
// service first. The close is unattended: a job file that cannot be saved is reported to the
// system log (with every job's result) and does not hold the stop. When the window refuses to
// close because a backup runs, the service still stops, and the host waits for the backup to end,
// then closes the window. Report mails still being sent get mailGraceMs; what is left is sent at
// the next start.
//
// Main thread only. The boxes the window would show must already go somewhere nobody has to
// click (the caller installs them).
#pragma once

#include "src/app/fmMain.h"
#include "src/service/uBackSvc.h"

#include <chrono>
#include <memory>

namespace zeltor {

class ServiceModeHost
{
public:
    // Creates the service module named `serviceName` and the main window in service mode.
    ServiceModeHost(os::ServiceManager& manager, const QString& serviceName);
    ~ServiceModeHost();

    // Runs until the service has stopped and the window has closed; then frees the window (its
    // last line goes to the log). Returns the service application's exit code.
    int Run();

    TServiceApplication application;
    TZeltorService* service = nullptr;
    std::unique_ptr<TfrmMain> main;
    // Whether the window closed while the service stopped (false when it had to wait for a
    // backup). Set by Run().
    bool closedWithService = false;
    // How often a refused close is looked at again while the backup runs.
    std::chrono::milliseconds backupPoll{1000};
    // How long the ending service waits for report mails in progress.
    int mailGraceMs = 0;
};

} // namespace zeltor
