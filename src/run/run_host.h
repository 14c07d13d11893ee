// What a backup or restore run uses of the main window, which owns it all for the program's
// life: the server components (transports, remote engine, session, server database nxDbMain),
// the local components (embedded engine, session, local database nxDBBackup), the table copy
// controller (OriginalDatabase = nxDbMain, CloneDatabase = nxDBBackup), the messaging plug-in on
// the server session, the job table, the job states, the manual commands and the status bar.
// A run tells the host when it starts and ends, so that the main window refuses a second run.
// The report mail of an unattended run goes through the
// host, which sends it without holding the run (the program: in the background).
//
// Main thread only.
#pragma once

#include "platform/ui/memory_table.h"
#include "src/connect/connection.h"
#include "src/core/backup_state.h"
#include "src/messaging/psMessagingClient.h"
#include "src/notify/mail_queue.h"
#include "src/run/nxdbBackupController.h"
#include "src/run/table_inclusion.h"

#include <QString>

namespace zeltor {

enum class TRunKind
{
    Backup,
    Restore,
};

class TRunHost
{
public:
    virtual ~TRunHost() = default;

    virtual TClientComponentSet& ServerComponents() = 0;
    virtual TLocalComponentSet& LocalComponents() = 0;
    virtual TnxBackupController& Controller() = 0;
    virtual TpsnxRemoteMessagingPlugin& MessagingPlugin() = 0;
    // mmdBackup: the runs record LastBackupTS and LastBackupResult in it.
    virtual ui::MemoryTable& Jobs() = 0;

    virtual void SetState(TBackupState state, const QString& name) = 0;
    virtual void AllowManual(bool allow) = 0;
    virtual void SetStatusText(const QString& text) = 0;
    // The running job's progress in percent (0..100), for the main window's status bar.
    virtual void ShowRunProgress(const QString& job, int percent)
    {
        (void)job;
        (void)percent;
    }

    // A run exists from its construction to its destruction and says so: the host refuses a
    // second run meanwhile, holds its close while a backup exists, and once it has ended makes
    // up the scheduled backups it refused.
    virtual void RunStarted(TRunKind kind) = 0;
    virtual void RunEnded(TRunKind kind) = 0;

    // Sends a report mail with the current mail settings; the host logs its outcome.
    virtual void QueueMail(const TQueuedMail& mail) = 0;
};

} // namespace zeltor
