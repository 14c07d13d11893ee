// The backup job editor: the modal dialog in which the user defines a new backup job or changes
// an existing one. It edits every field of a job except the stored login, the state and the run
// history, and touches no file and no job record: the caller fills it (setValues), shows it
// (NewBck for a new job, ChangeBck for an existing one) and on OK reads it back (values).
//
// OK checks the fields as a form, top to bottom, and stops at the first that fails: its error box
// is shown, it takes the focus and the dialog stays open with no result. The checks: a name, one
// that no other job has (setOtherJobNames; compared as the job list keys its jobs, see
// SameJobName), a server, a database, a port that is a whole number from 0 to 65535 (digits
// only), a target folder, and one that is a folder (symbolic links followed). When nothing at all
// is at the folder's path the dialog offers to create it with its parents (Yes/No): Yes creates
// it (a failure is reported with its reason and fails the check), No fails the check as a
// missing folder does. Nothing else is checked (a name of blanks passes). "Zpět" and Escape close
// it with the Cancel result.
//
// Enter never confirms: the dialog previews every key of its controls, swallows Enter and moves
// the focus to the next control as Tab does.
//
// "Hledat" asks a detector hook for a server profile; without a hook the button is disabled, and
// it stays disabled while the hook runs.
//
// Main (GUI) thread only.
#pragma once

#include "src/connect/connection_fields.h"
#include "src/core/job_table.h"

#include <QDialog>
#include <QStringList>
#include <functional>
#include <optional>

class QCheckBox;
class QGroupBox;
class QSpinBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimeEdit;

namespace zeltor {

namespace ui {
class TFolderEdit;
}
using ui::TFolderEdit;

// The server profile a detection chose: what "Hledat" copies into the editor.
struct TDetectedProfile
{
    QString Server;
    QString Database;
    int Protocol = 0; // TnxProtocolType ordinal
    int Port = 0;
};

// Runs a server detection for the editor (owner: the editor, for parenting a dialog); returns
// the chosen profile, or nothing when the user chose none.
using TDetectHook = std::function<std::optional<TDetectedProfile>(QWidget* owner)>;

// The names of every job of the job list, asked when an editor opens.
using TJobNames = std::function<QStringList()>;

// A provider of the names of the jobs in a job table (mmdBackup), read at each call; the table
// must outlive the provider.
TJobNames JobNamesOf(const ui::MemoryTable& jobs);

// True when two job names name one job of the job list: the list keeps the first 30 characters
// of a name, and the job file one section per name without regard to letter case.
bool SameJobName(const QString& a, const QString& b);

// The port typed into a connection profile: 1 to 5 decimal digits and nothing else (no blanks, no
// sign) with a value from 0 to 65535; nothing otherwise.
std::optional<int> ProfilePortFromText(const QString& text);

class TfrmEdtBackup : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmEdtBackup(QWidget* owner = nullptr);

    // The controls, as the dialog's code, its callers and its tests use them.
    QGroupBox* grpJmeno;
    QLineEdit* edtName;
    QGroupBox* grpSource;
    QLineEdit* edtServer;
    QLineEdit* edtDatabase;
    QGroupBox* rgpProtocol; // item index = protocol ordinal
    QRadioButton* rbtTCPIP;
    QRadioButton* rbtNamedPipe;
    QRadioButton* rbtCOM;
    QLineEdit* edtPort;
    QPushButton* btnDetect;
    QGroupBox* grpTarget;
    QTimeEdit* edtTime;
    QCheckBox* chkPo;
    QCheckBox* chkUt;
    QCheckBox* chkSt;
    QCheckBox* chkCt;
    QCheckBox* chkPa;
    QCheckBox* chkSo;
    QCheckBox* chkNe;
    TFolderEdit* edtBackupDir;
    QLineEdit* edtPrefix;
    QCheckBox* chkJeAktivni;
    QCheckBox* chkArchiv;
    // "Uchovávání záloh": how many daily, weekly and monthly archives the job keeps (0 in all
    // three: every archive).
    QGroupBox* grpKeep;
    QSpinBox* edtKeepDaily;
    QSpinBox* edtKeepWeekly;
    QSpinBox* edtKeepMonthly;
    QCheckBox* chbAutoRestore;
    QPushButton* btnOk;
    QPushButton* btnCancel;

    // Shows the automatic-restore box exactly when the program setting AutoRestore is on (run by
    // the constructor).
    void FormCreate();

    // Checks Monday to Friday and "active" (the rest keeps its initial values: empty texts,
    // TCP/IP, 12:00:00), shows the dialog modally and returns its result (1 = OK).
    int NewBck();
    // Shows the dialog modally as the caller filled it and returns its result (1 = OK).
    int ChangeBck();

    // The protocol group's item index: 0..2, or -1 when no item is selected.
    int protocolIndex() const;
    // Selects the item; a value outside 0..2 selects none.
    void setProtocolIndex(int index);

    // Fills the controls from values / reads them back. A protocol outside 0..2 shows no item
    // selected and reads back unchanged unless the user picks one.
    void setValues(const TJobEditorValues& values);
    TJobEditorValues values() const;

    // Installs the detector behind "Hledat"; the button is enabled exactly while one is set.
    void setDetectHook(TDetectHook hook);

    // The names the job must not take: those of the other jobs (the edited job's own left out).
    void setOtherJobNames(QStringList names);

    // The input checks (see above); closes with OK when all pass.
    void btnOkClick();
    // Asks the detector and, when it returns a profile, sets server, database, protocol and
    // port from it; nothing else changes.
    void btnDetectClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The first failing check's control after its box; nullptr when every check passes.
    QWidget* firstFailingField();
    // The target folder check: nullptr when it is a folder or was created on the user's Yes.
    QWidget* checkBackupDir();

    TConnectionFields connection_;
    int unlistedProtocol_ = 0; // a protocol shown with no item selected
    TDetectHook detect_;
    QStringList otherJobNames_;
};

// The job editor of the main window's job commands: one TfrmEdtBackup per call, owned by owner
// for parenting and centring, released when the call returns. jobNames (when given) tells the
// dialog which names are taken: every job's for a new job; for a change every job's but one of
// the name the job has.
class TDialogJobEditor : public TJobEditor
{
public:
    explicit TDialogJobEditor(QWidget* owner, TDetectHook detect = {}, TJobNames jobNames = {});

    bool NewBck(TJobEditorValues& values) override;
    bool ChangeBck(TJobEditorValues& values) override;

private:
    // A dialog parented by owner_, with the detector and the taken names (without ownName).
    void prepare(TfrmEdtBackup& dialog, const QString* ownName) const;

    QWidget* owner_;
    TDetectHook detect_;
    TJobNames jobNames_;
};

} // namespace zeltor
