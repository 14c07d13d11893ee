// The restore run window "Obnova": the user picks a backup archive (from the list of the job's
// archives in its target folder, newest first, or any file), ticks the tables to restore (all by
// default; the tables the chosen file holds), may change the server,
// database, protocol and port (or look them up with the server detection dialog), and presses
// Start. The run itself is TRestoreRun; the window shows its status line, progress bar and detail
// lines and lends it the values of its boxes.
//
// The window owns its run for its whole life, so the host counts a restore run while the window
// exists (also a hidden one of an unattended run). The main window fills Run()'s B... fields
// before showing it; the first show puts them into the boxes, later shows (after a minimise)
// keep the boxes as the user left them. An unattended caller sets SilentMode and BName and
// calls RunRestore() without showing it. While a run is in progress every button is disabled and
// the window refuses to close.
//
// Main thread only.
#pragma once

#include "src/run/restore_run.h"
#include "src/run/run_window_parts.h"

#include <QDate>
#include <QDialog>
#include <QList>
#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QToolButton;
class QTreeWidget;
class QListWidget;

namespace zeltor {

// The filter of the backup file chooser.
QString RestoreFileFilter();

// One of the job's archives as the window lists it.
struct TRestoreArchive
{
    QString Path;
    QString FileName;
    QDate Date;
    qint64 Size = 0;
};
// The job's archives in folder with the prefix, newest first.
using TRestoreArchiveLister =
    std::function<QList<TRestoreArchive>(const QString& folder, const QString& prefix)>;
// The lister the program uses: the job's archives as the job archive unit finds them.
QList<TRestoreArchive> JobArchiveList(const QString& folder, const QString& prefix);

class TfrmRunRestore : public QDialog, public TRunWindowParts
{
    Q_OBJECT

public:
    // detect: the "Hledat" detection; empty: the server detection dialog. archives: the lister
    // of the job's archives; empty: JobArchiveList.
    explicit TfrmRunRestore(TRunHost& host, QWidget* owner = nullptr,
                            TRestoreDetectHook detect = {}, TRestoreArchiveLister archives = {});
    ~TfrmRunRestore() override;

    TRestoreRun& Run() { return run_; }
    bool RunRestore() { return run_.RunRestore(); }

    // Start: the ticked tables go to the run (all ticked, or no list: the whole backup; none
    // ticked: refused with a message); then the run with the buttons disabled; afterwards, also
    // after an error, the main window's status text is emptied and the buttons are enabled again.
    void btnStartClick();
    // Hledat: the detection's choice goes into the boxes.
    void btnDetectClick();

    // The controls.
    QGroupBox* grpRestore;
    QLineEdit* edtRestore;
    QToolButton* btnBrowse;
    QTreeWidget* lvArchives; // the job's archives: file, date, size, tables; Path in UserRole
    QGroupBox* grpTables;
    QListWidget* lstTables; // the tables of the chosen file, checkable
    QGroupBox* grpTarget;
    QLineEdit* edtServer;
    QLineEdit* edtDatabase;
    QLineEdit* edtPort;
    QGroupBox* rgpProtocol; // item index = protocol ordinal
    QRadioButton* rbtTCPIP;
    QRadioButton* rbtNamedPipe;
    QRadioButton* rbtCOM;
    QPushButton* btnDetect;
    QPushButton* btnStart;
    QPushButton* btnCancel;

    // TRunView.
    std::optional<TRestoreFields> Fields() const override;
    void ShowFields(const TRestoreFields& fields) override;
    void SetWaitCursor(bool wait) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void browse();
    // The job's archives into lvArchives (on the first show).
    void listArchives();
    // The tables of the file in the file box into lstTables, all ticked.
    void listTables();
    // The ticked tables of lstTables.
    QStringList tickedTables() const;
    void setBusy(bool busy);
    int protocolIndex() const;
    void setProtocolIndex(int index);

    // Lets the window repaint (runs the event loop once).
    void repaint();

    TRunHost& host_;
    TRestoreDetectHook detect_;
    TRestoreArchiveLister archives_;
    bool busy_ = false;
    bool shown_ = false; // FormShow has filled the boxes
    int waitDepth_ = 0;
    // Declared last: created after the controls it shows into, destroyed before them.
    TRestoreRun run_;
};

} // namespace zeltor
