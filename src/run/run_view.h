// What a run window shows of a run (backup or restore): the status line, the progress bar, the
// detail lines, the wait cursor and the buttons, and what only one of the two windows has (the
// backup file and its chooser; the restore window's boxes). Every method has an empty default,
// so a window overrides what it shows, a test view what it records, and an unattended run has
// no view at all.
//
// Main thread only.
#pragma once

#include <QString>
#include <optional>

namespace zeltor {

// The values of the restore window's boxes: edtRestore, edtServer, edtDatabase, edtPort and
// rgpProtocol (item index = protocol ordinal).
struct TRestoreFields
{
    QString Restore;
    QString Server;
    QString Database;
    QString Port;
    int Protocol = 0;
};

class TRunView
{
public:
    virtual ~TRunView() = default;

    // lblStatus.
    virtual void StatusChanged(const QString& text) { (void)text; }
    // barProgress: position of maximum (a maximum below 1 shows as an empty bar).
    virtual void ProgressChanged(int position, int maximum)
    {
        (void)position;
        (void)maximum;
    }
    // mmoDetail: emptied, or one line appended.
    virtual void DetailCleared() {}
    virtual void DetailAdded(const QString& line) { (void)line; }
    // The run's summary line while it works: overall percent, rate and time left.
    virtual void SummaryChanged(const QString& text) { (void)text; }
    // The run's one-line verdict once it has ended (empty: a new run begins).
    virtual void VerdictChanged(const QString& text, bool succeeded)
    {
        (void)text;
        (void)succeeded;
    }
    // Whether the run can be cancelled now (a step goes on that the user may stop).
    virtual void CancelAvailable(bool available) { (void)available; }
    // The wait cursor on (true) or off (false); calls come in pairs.
    virtual void SetWaitCursor(bool wait) { (void)wait; }
    // The buttons, disabled while an interactive run goes on.
    virtual void ButtonsEnabled(bool enabled) { (void)enabled; }

    // The backup window: lblBackupDir shows the backup file of this run; dlgSave lets the user
    // pick a new backup file in folder (empty when nothing was picked).
    virtual void BackupFileChanged(const QString& file) { (void)file; }
    virtual QString ChooseNewFile(const QString& folder)
    {
        (void)folder;
        return {};
    }

    // The restore window: its boxes as the user left them (interactive runs read them;
    // nothing: the view has no boxes), and values shown in them.
    virtual std::optional<TRestoreFields> Fields() const { return std::nullopt; }
    virtual void ShowFields(const TRestoreFields& fields) { (void)fields; }
};

} // namespace zeltor
