// The table inclusion hook: before the table copy controller copies a table it asks whether to;
// the answer reports progress in the run window that is open and, for an archive-only backup,
// copies only the tables whose file on the server carries the archive attribute (0x20), which
// the server's messaging plug-in reports. A restore of chosen tables skips the others; a restore
// of all tables skips none.
//
// The run windows take part through TRunProgress, so the hook works the same with a window on
// screen, a hidden window of an unattended run, or a test.
//
// Called on the thread that runs the controller (a run's own thread); what it shows goes
// through TRunProgress, which may be called from there.
#pragma once

#include <QString>
#include <QStringList>

namespace zeltor {

class TpsnxRemoteMessagingPlugin;

// What a run shows while it works: its status line, detail lines and progress bar.
class TRunProgress
{
public:
    virtual ~TRunProgress() = default;
    virtual void SetStatus(const QString& text) = 0;
    virtual void AddDetail(const QString& line) = 0;
    virtual void StepProgress() = 0;
};

// The backup run window's part: where it shows progress, whether the job is archive-only, and
// the database's folder on the server (ending in "/" or "\", filled for archive-only jobs).
struct TBackupInclusion
{
    TRunProgress* window = nullptr;
    bool BArchiv = false;
    QString BAliasPath;
};

// The archive attribute as the server reports it; all bits set: it could not be determined.
inline constexpr unsigned kArchiveAttribute = 0x20;
inline constexpr unsigned kUnknownAttributes = 0xFFFFFFFFu;

// nxBackupControllerIncludeTable: with a backup window, report the table (and for archive-only
// jobs ask the plug-in and set aUseTable to false for a file without the attribute); with a
// restore window, report "obnovuji <table>" when the table is among restoreTables (letter case
// aside; empty: all tables), else set aUseTable to false without a line or a progress step. No
// window: nothing happens, the table is copied.
void IncludeTable(const TBackupInclusion* backup, TRunProgress* restore,
                  TpsnxRemoteMessagingPlugin& plugin, const QString& aTableName, bool& aUseTable,
                  const QStringList& restoreTables = {});

} // namespace zeltor
