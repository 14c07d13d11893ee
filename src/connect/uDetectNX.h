// The server detection and connection test dialog ("Dostupné databáze"): lets the user choose the
// server, database, protocol and port of a connection profile instead of typing them blind.
//
// Detect (called by the caller after creating the dialog and before showing it) asks each
// transport in turn (TCP/IP, named pipe, "COM") for the servers that answer within 5000 ms,
// logs in to each with the current login and lists its databases in the tree; a server without
// databases gets no node. TCP/IP asks the addresses of the program setting DiscoveryAddresses
// and adds "127.0.0.1" when a local server runs and no entry is this computer; the named pipe
// adds the local server (by this computer's name) when it found none. Every failure goes to the
// "Chyby" page, which appears with the first one.
//
// "Vybrat" hands back a database chosen in the tree (port 16000, no connection made) or the
// server and database typed on the "Přímé zadání" page (port 0..65535, verified by logging in
// with the "Login" page's user name and password, database matched without regard to case);
// after a confirmed choice the dialog closes with OK and the NewReg... fields hold it. On the
// "Chyby" and "Login" pages "Vybrat" does nothing, so it never closes the dialog with an empty
// choice. "Test" connects with the typed profile and tells the outcome and its time in lblState;
// "Ulož" writes the Login page's user name and password, encoded, to Login.ini.
//
// The dialog owns its client components (transports, remote engine, session), independent of
// any other window's. Waits for the network run on a helper thread while the dialog's thread
// goes on repainting (user input is held back until the wait ends); everything else, and every
// use of the dialog, is on the main (GUI) thread.
#pragma once

#include "platform/nx/nx_session.h"
#include "platform/nx/remote/nx_named_pipe_transport.h"
#include "platform/nx/remote/nx_registered_com_transport.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "src/connect/fmEdtBackup.h"

#include <QDialog>
#include <QStringList>
#include <optional>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace zeltor {

// How long one transport's discovery waits for answers.
inline constexpr int kDetectTimeoutMs = 5000;

// The local server's name in the caption of its window: the text after the first "[" up to two
// characters before the last "/"; empty when either is missing or nothing lies between.
QString LocalServerNameFromCaption(const QString& caption);

// True when a TCP/IP discovery entry is on this computer: its host (after the first "@", the
// whole entry without one; blanks and control characters trimmed) is "127.0.0.1" or, ignoring
// case, one of thisComputer's addresses.
bool IsLocalAddressEntry(const QString& entry, const QStringList& thisComputer);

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

    // The dialog's own client components.
    nx::TnxWinsockTransport nxWinsockTransport;
    nx::TnxNamedPipeTransport nxNamedPipeTransport;
    nx::TnxRegisteredCOMTransport nxRegisteredCOMTransport;
    nx::TnxRemoteServerEngine nxRemoteServerEngine;
    nx::TnxSession nxSession{&nxRemoteServerEngine};

    // The controls, as the dialog's code and its tests use them.
    QTabWidget* pgeDetect;
    QWidget* tabAutoDet;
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
    // Fills the tree (see above).
    void Detect();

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
    static bool isDatabaseNode(const QTreeWidgetItem* item);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void discover(int protocol);
    void listDatabases(const QString& server, int protocol);
    void addError(const QString& message);
    bool chooseFromTree();
    bool chooseByHand();
    bool verifyConnection(const QString& server, const QString& database, int protocol);
    bool portFromField(int& port);
    void deactivateAll();
    nx::TnxBaseTransport* transportFor(int protocol);
    void updateRegEnabled();

    QButtonGroup* protocolButtons_;
};

// A "Hledat" detector for the job editor: shows the wait cursor, creates the dialog (parented by
// owner) with the editor's current server, database, protocol and port as its starting profile,
// runs Detect, shows it modally and returns the chosen profile on OK.
TDetectHook MakeDetectHook();

} // namespace zeltor
