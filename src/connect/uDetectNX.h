// The server detection and connection test dialog ("Dostupné databáze"): lets the user choose the
// server, database, protocol and port of a connection profile instead of typing them blind.
//
// Detect (called by the caller after creating the dialog and before showing it) starts the
// detection (ServerDetection, server_detection.h: every transport in turn, the servers that
// answer and their databases) and returns at once; while it runs the "AutoDetekce" page shows a
// busy line above the tree and the dialog takes input as usual. Each server with databases
// becomes a node of the tree as it is found, its databases below it; every failure goes to the
// "Chyby" page, which appears with the first one. At the end the busy line says how many servers
// were found.
//
// "Vybrat" hands back a database chosen in the tree (the port the server was found on, no
// connection made) or the
// server and database typed on the "Přímé zadání" page (port 0..65535, verified by logging in
// with the "Login" page's user name and password, database matched without regard to case);
// after a confirmed choice the dialog closes with OK and the NewReg... fields hold it. On the
// "Chyby" and "Login" pages "Vybrat" does nothing, so it never closes the dialog with an empty
// choice. "Test" connects with the typed profile and tells the outcome and its time in lblState;
// "Ulož" writes the Login page's user name and password, encoded, to Login.ini.
//
// The dialog owns its detection and through it its client components (transports, remote
// engine, session), independent of any other window's; closing the dialog stops a detection
// that still runs. The test and the direct choice wait for the network on a helper thread while
// the dialog's thread goes on repainting (user input is held back until the wait ends);
// everything else, and every use of the dialog, is on the main (GUI) thread.
#pragma once

#include "src/connect/connection_fields.h"
#include "src/connect/fmEdtBackup.h"
#include "src/connect/server_detection.h"

#include <QDialog>
#include <QStringList>
#include <optional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace zeltor {

class TfrmDetectNX : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmDetectNX(QWidget* owner = nullptr);
    ~TfrmDetectNX() override;

    // The starting profile (copied into the direct-entry page by Detect) and the chosen one (set
    // only by a confirmed choice).
    QString OldRegServerName;
    QString OldRegAlias;
    int OldRegProtocol = 0;
    int OldRegPort = 0;
    QString NewRegServerName;
    QString NewRegAlias;
    int NewRegProtocol = 0;
    int NewRegPort = 0;

    // The dialog's detection: the network side of everything it does.
    ServerDetection detection;
    // The detection's client components, under the names the dialog's callers use.
    nx::TnxWinsockTransport& nxWinsockTransport = detection.nxWinsockTransport;
    nx::TnxNamedPipeTransport& nxNamedPipeTransport = detection.nxNamedPipeTransport;
    nx::TnxRegisteredCOMTransport& nxRegisteredCOMTransport = detection.nxRegisteredCOMTransport;
    nx::TnxRemoteServerEngine& nxRemoteServerEngine = detection.nxRemoteServerEngine;
    nx::TnxSession& nxSession = detection.nxSession;

    // The controls, as the dialog's code and its tests use them.
    QTabWidget* pgeDetect;
    QWidget* tabAutoDet;
    QLabel* lblSearch;       // the search's state
    QProgressBar* prgSearch; // busy while the search runs
    QTreeWidget* treTarvos;
    QWidget* tabManualDet;
    QLineEdit* edtServer;
    QLineEdit* edtDatabase;
    QGroupBox* rgpProtocol; // item index = protocol ordinal
    QRadioButton* rbtTCPIP;
    QRadioButton* rbtNamedPipe;
    QRadioButton* rbtCOM;
    QLineEdit* edtPort;
    QPushButton* btnTest;
    QLabel* lblState;
    QWidget* tabErrors;
    QPlainTextEdit* mmoErrors;
    QWidget* tbsLogin;
    QLineEdit* edtUserName;
    QLineEdit* edtPassword;
    QPushButton* btnSaveLogin;
    QWidget* pnlBot;
    QPushButton* btnReg;
    QPushButton* btnCancel;

    // Page indexes of pgeDetect.
    enum Page
    {
        pageAutoDet = 0,
        pageManualDet = 1,
        pageErrors = 2,
        pageLogin = 3
    };

    // First page, empty state, "Vybrat" disabled, "Chyby" hidden, both ports 16000 (run by the
    // constructor).
    void FormCreate();
    // Starts filling the tree (see above).
    void Detect();
    // True while the detection runs.
    bool searching() const { return detection.detecting(); }

    void btnRegClick();
    void btnTestClick();
    // Throws zeltor::Error when Login.ini cannot be written (the button's handler reports it).
    void btnSaveLoginClick();
    void treTarvosClick();
    void pgeDetectChange();
    void FormResize();

    int protocolIndex() const;
    void setProtocolIndex(int index);
    bool errorsPageVisible() const;
    // The protocol a server node stands for, -1 for other nodes.
    static int nodeProtocol(const QTreeWidgetItem* item);
    // The port a server node was found on, -1 for other nodes.
    static int nodePort(const QTreeWidgetItem* item);
    static bool isDatabaseNode(const QTreeWidgetItem* item);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addServerNode(const QString& server, int protocol, int port, const QStringList& databases);
    void searchFinished();
    void addError(const QString& message);
    bool chooseFromTree();
    bool chooseByHand();
    void updateRegEnabled();

    TConnectionFields connection_;
};

// A "Hledat" detector for the job editor: creates the dialog (parented by owner, under the wait
// cursor) with the editor's current server, database, protocol and port as its starting profile,
// starts Detect, shows it modally at once and returns the chosen profile on OK.
TDetectHook MakeDetectHook();

} // namespace zeltor
