// The settings dialog: edits the eleven program settings (the two working folders, the e-mail
// report and the automatic restore folders) and sends a test mail with the values as typed.
//
// FormCreate (run by the constructor) copies the in-memory settings into the controls. OK saves
// the controls into the settings file's section "MAIN" (other keys and sections of the file are
// kept), the password only in its protected form, and closes the dialog with the OK result; the
// in-memory settings are left alone (the caller reloads them, see ShowSettings). When the
// password cannot be protected (no key can be had) or the file cannot be read or written, an
// error box says so, nothing is written and the dialog stays open. "Zpět" (and Escape) close it
// without writing anything. Nothing is validated: empty or missing folders and addresses are
// saved as typed.
//
// "TEST" sends the mail on a worker thread while the dialog's thread keeps its event loop (the
// window repaints, timers run) under the wait cursor. Until the mail's session has ended the
// three buttons are disabled and the dialog cannot be closed, so neither the test nor a second
// one nor OK can run meanwhile; the result box comes after.
//
// Main (GUI) thread only.
#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace zeltor {

namespace ui {
class TFolderEdit;
}
using ui::TFolderEdit;

class TfrmParams : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmParams(QWidget* owner = nullptr);

    // The controls, as the dialog's code and its tests use them.
    QTabWidget* pgcParams;
    QWidget* tshFolders;
    QWidget* tshEmail;
    QWidget* tshAutoRestore;
    TFolderEdit* edtTmpDir;
    TFolderEdit* edtConfigDir;
    QCheckBox* chbEmail;
    QLineEdit* edtSMTP;
    QLineEdit* edtFrom;
    QLineEdit* edtTo;
    QLineEdit* edtUserName;
    QLineEdit* edtPassword;
    QPushButton* btnTest;
    QCheckBox* chbAutoRestore;
    TFolderEdit* edtAutoRestoreFromDirectory;
    TFolderEdit* edtAutoRestoreMoveDirectory;
    QPushButton* btnCancel;
    QPushButton* btnOk;

    // Copies the current settings into the controls.
    void FormCreate();
    // Saves and closes with the OK result; see above.
    void btnOkClick();
    // Sends the test mail with the typed values and reports the outcome in a message box.
    void btnTestClick();

    // Ignored while the test mail is on its way; otherwise QDialog's.
    void done(int result) override;

private:
    bool saveSettingsFile();

    bool testMailRunning_ = false;
};

// The main window's settings command: shows the dialog modally with owner as its parent and
// reloads the settings (LoadSettings) when it ends with OK.
void ShowSettings(QWidget* owner);

} // namespace zeltor
