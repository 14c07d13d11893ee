// The backup job editor: the modal dialog in which the user defines a new backup job or changes
// an existing one. It edits every field of a job except the stored login, the state and the run
// history, and touches no file and no job record: the caller fills it (setValues), shows it
// (NewBck for a new job, ChangeBck for an existing one) and on OK reads it back (values).
//
// OK runs five input checks, all of them, in order: name, server, database, folder empty, and
// folder not an existing directory (symbolic links followed). Each failing check shows its error
// box and takes the focus, so the last failing control ends up with it; after any failure the
// dialog stays open with no result. Nothing else is checked (a port that is no number, a name of
// blanks pass). "Zpět" and Escape close it with the Cancel result.
//
// Enter never confirms: the dialog previews every key of its controls, swallows Enter and moves
// the focus to the next control as Tab does.
//
// "Hledat" asks a detector hook for a server profile; without a hook the button is disabled.
//
// Main (GUI) thread only.
#pragma once

#include "src/connect/connection_fields.h"
#include "src/core/job_table.h"

#include <QDialog>
#include <functional>
#include <optional>

class QCheckBox;
class QGroupBox;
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

    // The five input checks; closes with OK when all pass.
    void btnOkClick();
    // Asks the detector and, when it returns a profile, sets server, database, protocol and
    // port from it; nothing else changes.
    void btnDetectClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TConnectionFields connection_;
    int unlistedProtocol_ = 0; // a protocol shown with no item selected
    TDetectHook detect_;
};

// The job editor of the main window's job commands: one TfrmEdtBackup per call, owned by owner
// for parenting and centring, released when the call returns.
class TDialogJobEditor : public TJobEditor
{
public:
    explicit TDialogJobEditor(QWidget* owner, TDetectHook detect = {});

    bool NewBck(TJobEditorValues& values) override;
    bool ChangeBck(TJobEditorValues& values) override;

private:
    QWidget* owner_;
    TDetectHook detect_;
};

} // namespace zeltor
