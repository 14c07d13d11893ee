/*
 * Runs the dialog in which a user picks the working database, either from a tree of servers found
 * on the network or by typing a server, database, port and protocol. A ServerDetection member does
 * the network work; its signals fill the tree, the error page and the status labels while the
 * dialog stays usable. The caller sets the OldReg fields, calls Detect once and then runs the
 * dialog. A confirmed choice goes into the NewReg fields just before accept(), so these are to be
 * read only after an accepted run. MakeDetectHook wraps that order into one function that returns
 * the chosen profile or nothing.
 */
#include "src/connect/uDetectNX.h"

#include "platform/os/error.h"
#include "platform/ui/form_building.h"
#include "platform/ui/message_box.h"
#include "platform/ui/wait_cursor.h"
#include "src/connect/nxProtocolType.h"
#include "src/connect/stored_login.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <memory>

namespace zeltor {

namespace {

constexpr int kClientWidth = 270;
constexpr int kClientHeight = 381;
constexpr int kBottomPanelHeight = 41;
// Both roles are set on server nodes, not on the database nodes below them, so a database's
// protocol and port are read through its parent.
constexpr int kProtocolRole = Qt::UserRole + 1;
constexpr int kPortRole = Qt::UserRole + 2;

const char* const kNamesMessage = "Zadejte jméno serveru a databáze !";
const char* const kChosenMessage = "Změna pracovní databáze byla provedena !";
const char* const kNotConnected = "Nepřipojen";
// A line feed, then a carriage return: how the status and error texts break their lines.
const char* const kBreak = "\n\r";

QString text(const char* utf8)
{
    // The Czech literals passed here must be UTF-8 bytes; in another source encoding the accented
    // letters would come out wrong.
    return QString::fromUtf8(utf8);
}

QString confirmText(const QString& alias)
{
    return QStringLiteral("Opravdu chcete vybrat databázi  %1 jako pracovní ?").arg(alias);
}

// Lets the window show a changed text before a wait.
void repaintNow()
{
    // Leaving user input out keeps a click or key press from starting a second action in the
    // middle of the one that called this.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Half a width, rounded to the nearest whole number with halves to even.
int halfRoundedToEven(int width)
{
    // Integer division drops the half, and an odd width then goes to the even neighbour: 271 gives
    // 135, which is odd, so 136; 273 gives 136, which stays. An even width is halved exactly, 270
    // to 135.
    int half = width / 2;
    if (width % 2 != 0 && half % 2 != 0)
        ++half;
    return half;
}

} // namespace

TfrmDetectNX::TfrmDetectNX(QWidget* owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Dostupné databáze"));
    setWindowFlag(Qt::Tool);
    setFont(QFont(QStringLiteral("Arial"), 8));

    // The page constants serve as tab indexes in setCurrentIndex, setTabVisible and the switch in
    // btnRegClick, so the order of the addTab calls below must match them.
    pgeDetect = ui::named(new QTabWidget, "pgeDetect");

    // "AutoDetekce"
    tabAutoDet = ui::named(new QWidget, "tabAutoDet");
    treTarvos = ui::named(new QTreeWidget, "treTarvos");
    treTarvos->setHeaderHidden(true);
    treTarvos->setRootIsDecorated(false);
    treTarvos->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lblSearch = ui::named(new QLabel, "lblSearch");
    lblSearch->setWordWrap(true);
    prgSearch = ui::named(new QProgressBar, "prgSearch");
    prgSearch->setRange(0, 0); // no steps to count: it only moves
    prgSearch->setTextVisible(false);
    prgSearch->setMaximumHeight(8);
    prgSearch->hide();
    {
        auto* layout = new QVBoxLayout(tabAutoDet);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->addWidget(lblSearch);
        layout->addWidget(prgSearch);
        layout->addWidget(treTarvos);
    }
    pgeDetect->addTab(tabAutoDet, QStringLiteral("AutoDetekce"));

    // "Přímé zadání"
    tabManualDet = ui::named(new QWidget, "tabManualDet");
    btnTest = ui::named(new QPushButton(QStringLiteral("Test")), "btnTest");
    btnTest->setToolTip(QStringLiteral("Test připojení"));
    lblState = ui::named(new QLabel, "lblState");
    lblState->setWordWrap(true);
    {
        auto* layout = new QVBoxLayout(tabManualDet);
        layout->setContentsMargins(6, 6, 6, 6);
        connection_ = BuildDetectionFields(layout, btnTest);
        // This has to come before the first use of rbtTCPIP, edtServer, edtDatabase or edtPort,
        // since nothing else in the constructor sets those members.
        AssignConnectionFields(*this, connection_);
        rbtTCPIP->setChecked(true);
        layout->addWidget(lblState);
        layout->addStretch();
    }
    pgeDetect->addTab(tabManualDet, QStringLiteral("Přímé zadání"));

    // "Chyby"
    tabErrors = ui::named(new QWidget, "tabErrors");
    mmoErrors = ui::named(new QPlainTextEdit, "mmoErrors");
    mmoErrors->setReadOnly(true);
    {
        auto* layout = new QVBoxLayout(tabErrors);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->addWidget(mmoErrors);
    }
    pgeDetect->addTab(tabErrors, QStringLiteral("Chyby"));

    // "Login"
    tbsLogin = ui::named(new QWidget, "tbsLogin");
    edtUserName = ui::named(new QLineEdit, "edtUserName");
    edtPassword = ui::named(new QLineEdit, "edtPassword");
    edtPassword->setEchoMode(QLineEdit::Password);
    btnSaveLogin = ui::named(new QPushButton(QStringLiteral("Ulož")), "btnSaveLogin");
    btnSaveLogin->setToolTip(
        QStringLiteral("Uloží přístupové jméno a heslo do šifrovaného souboru"));
    {
        auto* layout = new QVBoxLayout(tbsLogin);
        layout->setContentsMargins(6, 6, 6, 6);
        layout->addWidget(new QLabel(QStringLiteral("Uživatelské jméno")));
        layout->addWidget(edtUserName);
        layout->addWidget(new QLabel(QStringLiteral("Heslo")));
        layout->addWidget(edtPassword);
        layout->addWidget(btnSaveLogin, 0, Qt::AlignLeft);
        layout->addStretch();
    }
    pgeDetect->addTab(tbsLogin, QStringLiteral("Login"));

    // The bottom panel: its two buttons are placed by FormResize.
    pnlBot = ui::named(new QWidget, "pnlBot");
    pnlBot->setFixedHeight(kBottomPanelHeight);
    btnReg = ui::named(new QPushButton(QStringLiteral("Vybrat"), pnlBot), "btnReg");
    btnReg->setDefault(true);
    btnReg->setToolTip(QStringLiteral("Registrovat nalezenou instalaci a připojit se k serveru"));
    btnCancel = ui::named(new QPushButton(QStringLiteral("Zpět"), pnlBot), "btnCancel");
    btnCancel->setToolTip(QStringLiteral("Ukončit aplikaci"));
    // The panel has no layout to size its children, so the buttons get a fixed size here;
    // FormResize relies on it when it computes their places.
    for (QPushButton* button : {btnReg, btnCancel})
        button->resize(75, 25);
    // Installed only once both buttons exist, because the first resize of the panel already leads
    // to FormResize, which moves them.
    pnlBot->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pgeDetect);
    layout->addWidget(pnlBot);

    connect(btnReg, &QPushButton::clicked, this, [this] { btnRegClick(); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(); });
    connect(btnSaveLogin, &QPushButton::clicked, this, [this] {
        // Login.ini that cannot be written: the program's error box, the dialog stays.
        try {
            btnSaveLoginClick();
        } catch (const Error& e) {
            ui::showError(e.message());
        }
    });
    connect(treTarvos, &QTreeWidget::currentItemChanged, this, [this] { treTarvosClick(); });
    // Connected after the tabs have been added: the first addTab changes the current page, and
    // pgeDetectChange at that moment would use btnReg before it was created.
    connect(pgeDetect, &QTabWidget::currentChanged, this, [this] { pgeDetectChange(); });
    // ServerDetection emits on the thread that uses it, so these slots may touch widgets directly.
    connect(&detection, &ServerDetection::serverFound, this, &TfrmDetectNX::addServerNode);
    connect(&detection, &ServerDetection::failed, this, &TfrmDetectNX::addError);
    connect(&detection, &ServerDetection::detectFinished, this, &TfrmDetectNX::searchFinished);
    connect(&detection, &ServerDetection::loggedIn, this, [this] {
        // "Test": the login went through, the database list comes next.
        lblState->setText(text("Probíhá připojování"));
        repaintNow();
    });
    connect(&detection, &ServerDetection::transportFailed, this,
            [](int protocol, const QString& message) {
                // The message is appended after arg() has run, so a percent sign followed by a
                // digit inside it is shown as it is and not taken for a place marker.
                ui::showError(QStringLiteral("Chyba při detekci NX serveru za použití protokolu %1")
                                  .arg(ProtocolShortText(*ProtocolFromOrdinal(protocol))) +
                              text(kBreak) + message);
            });

    resize(kClientWidth, kClientHeight);
    // Centring needs the final size, so it follows resize(). The available area leaves out task
    // bars and the like; without an owner the primary screen is used.
    if (const QScreen* screen = (owner ? owner->screen() : QGuiApplication::primaryScreen()))
        move(screen->availableGeometry().center() - rect().center());

    FormCreate();
}

TfrmDetectNX::~TfrmDetectNX()
{
    // The nodes' data go with the tree; the detection deactivates the components after it.
    treTarvos->clear();
}

// Needs every page and button in place, so the constructor calls it last. The error page starts
// hidden and is shown by the first addError.
void TfrmDetectNX::FormCreate()
{
    pgeDetect->setCurrentIndex(pageAutoDet);
    lblState->clear();
    btnReg->setEnabled(false);
    pgeDetect->setTabVisible(pageErrors, false);
    detection.resetTransports();
}

// Fills the direct-entry page from the OldReg fields, which must therefore be set before the call,
// and starts a search. It returns without waiting: servers arrive later through addServerNode, and
// searchFinished closes the search. A call during a running search changes nothing, so the nodes
// found so far stay.
void TfrmDetectNX::Detect()
{
    if (searching())
        return;
    treTarvos->clear();
    edtServer->setText(OldRegServerName);
    edtDatabase->setText(OldRegAlias);
    setProtocolIndex(OldRegProtocol);
    edtPort->setText(QString::number(OldRegPort));
    lblSearch->setText(text("Probíhá hledání serverů"));
    prgSearch->show();
    // Worked out again now that the tree is empty: the button is off on the detection page but
    // stays on for direct entry.
    updateRegEnabled();
    detection.startDetect();
}

void TfrmDetectNX::searchFinished()
{
    prgSearch->hide();
    // Top-level items are the server nodes. A server reached through two transports has two nodes
    // and counts twice, while one without databases is never reported and so does not count.
    lblSearch->setText(
        text("Hledání dokončeno, nalezeno serverů: %1").arg(treTarvos->topLevelItemCount()));
}

// Builds the two-level shape the rest of the class depends on: a server at the top, its databases
// as children. isDatabaseNode tells them apart by the parent alone, so another level or a database
// at the top would break the choice. The protocol must be an ordinal that ProtocolFromOrdinal
// knows, as its result is dereferenced without a test.
void TfrmDetectNX::addServerNode(const QString& server, int protocol, int port,
                                 const QStringList& databases)
{
    auto* node = new QTreeWidgetItem(treTarvos, QStringList{server});
    node->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));
    node->setData(0, kProtocolRole, protocol);
    node->setData(0, kPortRole, port);
    node->setToolTip(0, QStringLiteral("%1, port %2")
                            .arg(ProtocolShortText(*ProtocolFromOrdinal(protocol)))
                            .arg(port));
    for (const QString& alias : databases) {
        auto* database = new QTreeWidgetItem(node, QStringList{alias});
        database->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
    }
    node->setExpanded(true);
}

// Receives failures of a search and of verifyConnection alike. Messages pile up in order, and a
// new Detect does not remove the earlier ones.
void TfrmDetectNX::addError(const QString& message)
{
    mmoErrors->appendPlainText(message);
    pgeDetect->setTabVisible(pageErrors, true);
}

void TfrmDetectNX::btnRegClick()
{
    // Only the two choosing pages choose; elsewhere the dialog stays open, so it never hands
    // an empty choice back to its caller.
    switch (pgeDetect->currentIndex()) {
    case pageAutoDet:
        // Both choosing methods return true only after the NewReg fields are filled, so accept()
        // is never reached with a refused or failed choice.
        if (chooseFromTree())
            accept();
        break;
    case pageManualDet:
        if (chooseByHand())
            accept();
        break;
    default:
        break;
    }
}

bool TfrmDetectNX::chooseFromTree()
{
    const QTreeWidgetItem* item = treTarvos->currentItem();
    // Also covers an empty tree or no selection, where currentItem() is null.
    if (!isDatabaseNode(item)) {
        ui::showError(text("Vyberte databázi, kterou chcete požívat jako pracovní !"));
        return false;
    }
    if (ui::askYesNoCancel(confirmText(item->text(0))) != ui::Answer::Yes)
        return false;
    // No connection test is needed here, unlike in chooseByHand: the node exists because the
    // search logged in to this server and listed this database. The name, protocol and port come
    // from the parent, so the profile uses the same transport that found it.
    NewRegServerName = item->parent()->text(0);
    NewRegAlias = item->text(0);
    NewRegProtocol = nodeProtocol(item->parent());
    NewRegPort = nodePort(item->parent());
    ui::showInformation(text(kChosenMessage));
    return true;
}

// Checks run from cheap to slow: the port text, the two names, the user's consent, and only then
// the network. Each failed step returns before the NewReg fields are touched.
bool TfrmDetectNX::chooseByHand()
{
    const std::optional<int> port = DetectionPortFromText(edtPort->text());
    if (!port) {
        ui::showError(BadPortText());
        return false;
    }
    if (edtServer->text().isEmpty() || edtDatabase->text().isEmpty()) {
        ui::showError(text(kNamesMessage));
        return false;
    }
    if (ui::askYesNoCancel(confirmText(edtDatabase->text())) != ui::Answer::Yes)
        return false;
    bool verified = false;
    {
        // The inner block ends the wait cursor object before a message box can open.
        ui::WaitCursor wait;
        verified =
            detection.verifyConnection(edtServer->text(), edtDatabase->text(), protocolIndex(),
                                       edtUserName->text(), edtPassword->text());
    }
    // False covers both a failed connection and a server without the database. In the first case
    // the detailed reason is already on the error page through addError, so the box stays general.
    if (!verified) {
        ui::showError(text("Chyba při pokusu o připojení k databázovému serveru !"));
        return false;
    }
    // Reading the fields again is sound because user input is held back while verifyConnection
    // waits, so they still hold the names that were verified.
    NewRegServerName = edtServer->text();
    NewRegAlias = edtDatabase->text();
    NewRegProtocol = protocolIndex();
    NewRegPort = *port;
    ui::showInformation(text(kChosenMessage));
    return true;
}

void TfrmDetectNX::btnTestClick()
{
    // Replaces the result of an earlier test at once, so that it cannot be taken for the new one
    // if a check below returns early.
    lblState->setText(text(kNotConnected));
    repaintNow();
    // Only the server name is required; with an empty database the test can still show whether the
    // server accepts the login.
    if (edtServer->text().isEmpty()) {
        ui::showError(text(kNamesMessage));
        return;
    }
    const std::optional<int> port = DetectionPortFromText(edtPort->text());
    if (!port) {
        ui::showError(BadPortText());
        return;
    }
    ui::WaitCursor wait;
    // While this call runs, the loggedIn handler changes lblState to its progress text; each path
    // below then overwrites that text with the outcome.
    const ConnectionTestResult result =
        detection.testConnection(edtServer->text(), edtDatabase->text(), protocolIndex(), *port,
                                 edtUserName->text(), edtPassword->text());
    if (!result.connected) {
        lblState->setText(text(kNotConnected) + text(kBreak) + result.error);
        return;
    }
    // A connection after 120 ms reads "Připojení OK / 120 ms"; a missing database adds a second
    // line, since the connection itself did succeed.
    QString state =
        text("Připojení OK / ") + QString::number(result.elapsedMs) + QStringLiteral(" ms");
    if (!result.databaseFound)
        state += text(kBreak) + text("Neexistující databáze !");
    lblState->setText(state);
}

void TfrmDetectNX::btnSaveLoginClick()
{
    // Both calls can throw Error, for a login key of the wrong length or a file that cannot be
    // read or written. The click handler in the constructor catches it, and the success message is
    // then skipped.
    SaveLoginIni(EncodeLogin(edtUserName->text(), edtPassword->text()));
    ui::showInformation(text("Přihlašovací údaje byly uloženy do souboru Login.ini"));
}

// Bound to the change of the current item, so moving by keyboard updates the button just as a
// click does.
void TfrmDetectNX::treTarvosClick()
{
    btnReg->setEnabled(isDatabaseNode(treTarvos->currentItem()));
}

void TfrmDetectNX::pgeDetectChange()
{
    updateRegEnabled();
}

void TfrmDetectNX::updateRegEnabled()
{
    // Direct entry keeps the button on even with empty fields, because chooseByHand checks them
    // and explains what is missing.
    btnReg->setEnabled(pgeDetect->currentIndex() == pageManualDet ||
                       isDatabaseNode(treTarvos->currentItem()));
}

void TfrmDetectNX::FormResize()
{
    // With a panel 270 wide and 41 high, h is 135 and top is 8: btnReg starts at 53 and ends at
    // 128, btnCancel starts at 142, leaving a gap of 14 around the middle.
    const int h = halfRoundedToEven(pnlBot->width());
    const int top = (pnlBot->height() - btnReg->height()) / 2;
    btnReg->move(h - 7 - btnReg->width(), top);
    btnCancel->move(h + 7, top);
}

bool TfrmDetectNX::eventFilter(QObject* watched, QEvent* event)
{
    // The panel is a plain widget, so its resize is seen here rather than in a subclass. Its width
    // is already the new one when the event arrives, and the event is passed on, not consumed.
    if (watched == pnlBot && event->type() == QEvent::Resize)
        FormResize();
    return QDialog::eventFilter(watched, event);
}

int TfrmDetectNX::protocolIndex() const
{
    return connection_.protocolIndex();
}

void TfrmDetectNX::setProtocolIndex(int index)
{
    // A protocol the list does not have shows its first item.
    connection_.setProtocolIndex(ProtocolFromOrdinal(index) ? index : int(ptTCPIP));
}

bool TfrmDetectNX::errorsPageVisible() const
{
    return pgeDetect->isTabVisible(pageErrors);
}

int TfrmDetectNX::nodeProtocol(const QTreeWidgetItem* item)
{
    // A database node has no such data and would read as 0, a valid protocol ordinal; -1 keeps
    // "not a server node" distinct.
    if (!item || item->parent())
        return -1;
    return item->data(0, kProtocolRole).toInt();
}

int TfrmDetectNX::nodePort(const QTreeWidgetItem* item)
{
    if (!item || item->parent())
        return -1;
    return item->data(0, kPortRole).toInt();
}

bool TfrmDetectNX::isDatabaseNode(const QTreeWidgetItem* item)
{
    return item && item->parent();
}

TDetectHook MakeDetectHook()
{
    return [](QWidget* owner) -> std::optional<TDetectedProfile> {
        // Declared outside the block so that the dialog outlives the wait cursor, which must be
        // gone before exec() shows the window.
        std::unique_ptr<TfrmDetectNX> dialog;
        {
            ui::WaitCursor wait;
            // With another kind of owner, or none, the cast below gives null and the OldReg fields
            // keep their initial values.
            dialog = std::make_unique<TfrmDetectNX>(owner);
            // The editor's current profile, so that the direct-entry page opens with it.
            if (const auto* editor = qobject_cast<const TfrmEdtBackup*>(owner)) {
                dialog->OldRegServerName = editor->edtServer->text();
                dialog->OldRegAlias = editor->edtDatabase->text();
                dialog->OldRegProtocol = editor->protocolIndex();
                dialog->OldRegPort = PortFromText(editor->edtPort->text());
            }
            dialog->Detect();
        }
        // The search started above delivers its servers through the event loop of exec(). Closing
        // the dialog early is allowed: the dialog is destroyed on return, and its detection member
        // stops a running search and waits for the current step.
        if (dialog->exec() != QDialog::Accepted)
            return std::nullopt;
        return TDetectedProfile{dialog->NewRegServerName, dialog->NewRegAlias,
                                dialog->NewRegProtocol, dialog->NewRegPort};
    };
}

} // namespace zeltor
