// The backup window: shows one job's backup run (TBackupRun) with the job's server, database and
// backup file, the status line and progress bar of the current step, and the run's detail lines;
// "Start" asks and runs the backup, "Zpět" closes the window. The window can run any number of
// backups while it is open; each run clears the detail lines.
//
// The caller fills the run's fields from the job (run.AssignJob), extends the caption with the
// job's name (ExtendCaption) and shows the window modally. The run exists for the host for the
// window's whole life, so the host refuses a second run while the window exists.
// While a run goes on the buttons are disabled and the window does not close.
//
// Main (GUI) thread only.
#pragma once

#include "src/run/backup_run.h"
#include "src/run/run_window_parts.h"

#include <QDialog>

class QFileDialog;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace zeltor {

class TfrmRunBackup : public QDialog, public TRunWindowParts
{
    Q_OBJECT

public:
    explicit TfrmRunBackup(TRunHost& host, QWidget* owner = nullptr);
    ~TfrmRunBackup() override;

    // The run this window shows; its B… fields are the job's values.
    TBackupRun run;

    // The controls, as the window's code and its tests use them.
    QGroupBox* grpInfo;
    QLabel* lblServer;
    QLabel* lblDatabase;
    QLabel* lblBackupDir;
    QPushButton* btnStart;
    QPushButton* btnCancel;
    QFileDialog* dlgSave;

    // The caption "Zálohování \" <job name> \"" of an interactive run.
    void ExtendCaption(const QString& jobName);

    // FormShow: the three labels (the backup file as it would be named today), lblStatus empty.
    void FormShow();
    // The Start button; an error the run raises is shown in an error box.
    void btnStartClick();

    // Refused while a run goes on.
    void done(int result) override;

    // TRunView.
    void BackupFileChanged(const QString& file) override;
    void ButtonsEnabled(bool enabled) override;
    QString ChooseNewFile(const QString& folder) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool running_ = false;
};

} // namespace zeltor
