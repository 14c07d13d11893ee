#include "src/connect/uDetectNX.h"

#include "platform/nx/remote/nx_local_endpoints.h"
#include "platform/os/codepage.h"
#include "platform/os/endpoint_registry.h"
#include "platform/os/error.h"
#include "platform/os/ini_file.h"
#include "platform/os/this_computer.h"
#include "platform/ui/message_box.h"
#include "platform/ui/wait_cursor.h"
#include "src/connect/connection.h"
#include "src/connect/nxProtocolType.h"
#include "src/connect/stored_login.h"
#include "src/core/settings.h"

#include <QApplication>
#include <QButtonGroup>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

namespace zeltor {

namespace {

constexpr int kClientWidth = 270;
constexpr int kClientHeight = 381;
constexpr int kBottomPanelHeight = 41;
constexpr int kCaptionLimit = 1024;
constexpr int kProtocolRole = Qt::UserRole + 1;

const char* const kPortMessage = "Neplatná hodnata portu TCP/IP, NP. Platný rozsah je 0 .. 65535.";
const char* const kNamesMessage = "Zadejte jméno serveru a databáze !";
const char* const kChosenMessage = "Změna pracovní databáze byla provedena !";
const char* const kNotConnected = "Nepřipojen";
// A line feed, then a carriage return: how the status and error texts break their lines.
const char* const kBreak = "\n\r";

template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

QString confirmText(const QString& alias)
{
    return QStringLiteral("Opravdu chcete vybrat databázi  %1 jako pracovní ?").arg(alias);
}

// Upper case of the letters a to z only, as the alias comparisons of this dialog use it.
QString asciiUpper(const QString& s)
{
    QString out = s;
    for (QChar& c : out) {
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - u'a' + u'A');
    }
    return out;
}

bool containsAlias(const QStringList& aliases, const QString& database)
{
    const QString wanted = asciiUpper(database);
    for (const QString& alias : aliases) {
        if (asciiUpper(alias) == wanted)
            return true;
    }
    return false;
}

// Runs work on a helper thread while this thread's event loop goes on turning (repaints and
// timers; user input waits), and rethrows what the work threw. The client components are
// safe to use from another thread as long as only one thread uses them at a time.
void whileRepainting(const std::function<void()>& work)
{
    if (!QCoreApplication::instance()) {
        work();
        return;
    }
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

// Lets the window show a changed text before a wait.
void repaintNow()
{
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// The local server: the name read from the caption of a server's window on this computer;
// nothing when none runs.
std::optional<QString> localServerName()
{
    const QList<os::EndpointInfo> windows = os::findEndpoints(nx::nxServerWindowClass());
    if (windows.isEmpty())
        return std::nullopt;
    return LocalServerNameFromCaption(windows.first().caption.left(kCaptionLimit));
}

// Half a width, rounded to the nearest whole number with halves to even.
int halfRoundedToEven(int width)
{
    int half = width / 2;
    if (width % 2 != 0 && half % 2 != 0)
        ++half;
    return half;
}

} // namespace

QString LocalServerNameFromCaption(const QString& caption)
{
    const qsizetype open = caption.indexOf(QLatin1Char('['));
    const qsizetype slash = caption.lastIndexOf(QLatin1Char('/'));
    if (open < 0 || slash < 0)
        return {};
    const qsizetype length = slash - 1 - (open + 1);
    if (length <= 0)
        return {};
    return caption.mid(open + 1, length);
}

bool IsLocalAddressEntry(const QString& entry, const QStringList& thisComputer)
{
    const qsizetype at = entry.indexOf(QLatin1Char('@'));
    QString host = at < 0 ? entry : entry.mid(at + 1);
    // Blanks and control characters at both ends.
    qsizetype begin = 0;
    qsizetype end = host.size();
    while (begin < end && host.at(begin).unicode() <= u' ')
        ++begin;
    while (end > begin && host.at(end - 1).unicode() <= u' ')
        --end;
    host = host.mid(begin, end - begin);
    if (host == QLatin1String("127.0.0.1"))
        return true;
    for (const QString& address : thisComputer) {
        if (host.compare(address, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

TfrmDetectNX::TfrmDetectNX(QWidget* owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Dostupné databáze"));
    setWindowFlag(Qt::Tool);
    setFont(QFont(QStringLiteral("Arial"), 8));

    pgeDetect = named(new QTabWidget, "pgeDetect");

    // "AutoDetekce"
    tabAutoDet = named(new QWidget, "tabAutoDet");
    treTarvos = named(new QTreeWidget, "treTarvos");
    treTarvos->setHeaderHidden(true);
    treTarvos->setRootIsDecorated(false);
    treTarvos->setEditTriggers(QAbstractItemView::NoEditTriggers);
    {
        auto* layout = new QVBoxLayout(tabAutoDet);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->addWidget(treTarvos);
    }
    pgeDetect->addTab(tabAutoDet, QStringLiteral("AutoDetekce"));

    // "Přímé zadání"
    tabManualDet = named(new QWidget, "tabManualDet");
    edtServer = named(new QLineEdit, "edtServer");
    edtDatabase = named(new QLineEdit, "edtDatabase");
    rgpProtocol = named(new QGroupBox(QStringLiteral("Komunikační protokol")), "rgpProtocol");
    rbtTCPIP = named(new QRadioButton(ProtocolDetectionItemText(ptTCPIP)), "rbtTCPIP");
    rbtNamedPipe = named(new QRadioButton(ProtocolDetectionItemText(ptNamedPipe)), "rbtNamedPipe");
    rbtCOM = named(new QRadioButton(ProtocolDetectionItemText(ptCOM)), "rbtCOM");
    protocolButtons_ = new QButtonGroup(this);
    protocolButtons_->addButton(rbtTCPIP, ptTCPIP);
    protocolButtons_->addButton(rbtNamedPipe, ptNamedPipe);
    protocolButtons_->addButton(rbtCOM, ptCOM);
    rbtTCPIP->setChecked(true);
    {
        auto* layout = new QVBoxLayout(rgpProtocol);
        layout->addWidget(rbtTCPIP);
        layout->addWidget(rbtNamedPipe);
        layout->addWidget(rbtCOM);
    }
    edtPort = named(new QLineEdit, "edtPort");
    btnTest = named(new QPushButton(QStringLiteral("Test")), "btnTest");
    btnTest->setToolTip(QStringLiteral("Test připojení"));
    lblState = named(new QLabel, "lblState");
    lblState->setWordWrap(true);
    {
        auto* layout = new QVBoxLayout(tabManualDet);
        layout->setContentsMargins(6, 6, 6, 6);
        layout->addWidget(new QLabel(QStringLiteral("Jméno serveru")));
        layout->addWidget(edtServer);
        layout->addWidget(new QLabel(QStringLiteral("Databáze")));
        layout->addWidget(edtDatabase);
        layout->addWidget(rgpProtocol);
        layout->addWidget(new QLabel(QStringLiteral("Port protokolu TCP/IP, NP")));
        auto* row = new QHBoxLayout;
        row->addWidget(edtPort);
        row->addWidget(btnTest);
        layout->addLayout(row);
        layout->addWidget(lblState);
        layout->addStretch();
    }
    pgeDetect->addTab(tabManualDet, QStringLiteral("Přímé zadání"));

    // "Chyby"
    tabErrors = named(new QWidget, "tabErrors");
    mmoErrors = named(new QPlainTextEdit, "mmoErrors");
    mmoErrors->setReadOnly(true);
    {
        auto* layout = new QVBoxLayout(tabErrors);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->addWidget(mmoErrors);
    }
    pgeDetect->addTab(tabErrors, QStringLiteral("Chyby"));

    // "Login"
    tbsLogin = named(new QWidget, "tbsLogin");
    edtUserName = named(new QLineEdit, "edtUserName");
    edtPassword = named(new QLineEdit, "edtPassword");
    edtPassword->setEchoMode(QLineEdit::Password);
    btnSaveLogin = named(new QPushButton(QStringLiteral("Ulož")), "btnSaveLogin");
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
    pnlBot = named(new QWidget, "pnlBot");
    pnlBot->setFixedHeight(kBottomPanelHeight);
    btnReg = named(new QPushButton(QStringLiteral("Vybrat"), pnlBot), "btnReg");
    btnReg->setDefault(true);
    btnReg->setToolTip(QStringLiteral("Registrovat nalezenou instalaci a připojit se k serveru"));
    btnCancel = named(new QPushButton(QStringLiteral("Zpět"), pnlBot), "btnCancel");
    btnCancel->setToolTip(QStringLiteral("Ukončit aplikaci"));
    for (QPushButton* button : {btnReg, btnCancel})
        button->resize(75, 25);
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
    connect(pgeDetect, &QTabWidget::currentChanged, this, [this] { pgeDetectChange(); });

    resize(kClientWidth, kClientHeight);
    if (const QScreen* screen = (owner ? owner->screen() : QGuiApplication::primaryScreen()))
        move(screen->availableGeometry().center() - rect().center());

    FormCreate();
}

TfrmDetectNX::~TfrmDetectNX()
{
    // The nodes' data go with the tree; the components are deactivated in this order.
    treTarvos->clear();
    deactivateAll();
}

void TfrmDetectNX::FormCreate()
{
    pgeDetect->setCurrentIndex(pageAutoDet);
    lblState->clear();
    btnReg->setEnabled(false);
    pgeDetect->setTabVisible(pageErrors, false);
    nxWinsockTransport.SetPort(nx::TnxBaseTransport::DefaultPort);
    nxNamedPipeTransport.SetPort(nx::TnxBaseTransport::DefaultPort);
    nxWinsockTransport.SetTlsOptions(TlsClientOptions(settings()));
}

void TfrmDetectNX::Detect()
{
    ui::WaitCursor wait;
    treTarvos->clear();
    edtServer->setText(OldRegServerName);
    edtDatabase->setText(OldRegAlias);
    setProtocolIndex(OldRegProtocol);
    edtPort->setText(QString::number(OldRegPort));
    for (TnxProtocolType protocol : kProtocolTypes)
        discover(protocol);
    treTarvos->expandAll();
    updateRegEnabled();
}

void TfrmDetectNX::discover(int protocol)
{
    try {
        nx::TnxBaseTransport* transport = transportFor(protocol);
        QStringList list;
        try {
            nxSession.Close();
            nxRemoteServerEngine.Close();
            nxRemoteServerEngine.SetTransport(transport);
            if (protocol == ptTCPIP)
                nxWinsockTransport.SetDiscoveryAddresses(settings().discoveryAddressList());
            whileRepainting([&] { transport->GetServerNames(list, kDetectTimeoutMs); });
            if (protocol == ptTCPIP) {
                const QStringList mine = os::localIPv4Addresses();
                const bool anyLocal =
                    std::any_of(list.cbegin(), list.cend(), [&](const QString& entry) {
                        return IsLocalAddressEntry(entry, mine);
                    });
                if (!anyLocal && localServerName())
                    list.append(QStringLiteral("127.0.0.1"));
            } else if (protocol == ptNamedPipe && list.isEmpty()) {
                if (const std::optional<QString> name = localServerName())
                    list.append(*name + QLatin1Char('@') + os::computerName());
            }
        } catch (const std::exception& e) {
            addError(errorMessage(e));
        }
        for (const QString& server : std::as_const(list))
            listDatabases(server, protocol);
    } catch (const std::exception& e) {
        ui::showError(QStringLiteral("Chyba při detekci NX serveru za použití protokolu %1")
                          .arg(ProtocolShortText(*ProtocolFromOrdinal(protocol))) +
                      text(kBreak) + errorMessage(e));
    }
}

void TfrmDetectNX::listDatabases(const QString& server, int protocol)
{
    try {
        nx::TnxBaseTransport* transport = transportFor(protocol);
        nxSession.Close();
        nxRemoteServerEngine.Close();
        transport->Close();
        transport->SetServerName(server);
        const LoginCredentials& login = CurrentLogin();
        nxSession.SetUserName(os::fromCodePage(login.UserName));
        nxSession.SetPassword(os::fromCodePage(login.Password));
        QStringList aliases;
        whileRepainting([&] {
            nxRemoteServerEngine.Open();
            nxSession.Open();
            aliases = nxSession.GetAliasNames();
        });
        if (aliases.isEmpty())
            return;
        auto* node = new QTreeWidgetItem(treTarvos, QStringList{server});
        node->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));
        node->setData(0, kProtocolRole, protocol);
        node->setToolTip(0, ProtocolShortText(*ProtocolFromOrdinal(protocol)));
        for (const QString& alias : std::as_const(aliases)) {
            auto* database = new QTreeWidgetItem(node, QStringList{alias});
            database->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
        }
    } catch (const std::exception& e) {
        addError(errorMessage(e));
    }
}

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
    if (!isDatabaseNode(item)) {
        ui::showError(text("Vyberte databázi, kterou chcete požívat jako pracovní !"));
        return false;
    }
    if (ui::askYesNoCancel(confirmText(item->text(0))) != ui::Answer::Yes)
        return false;
    NewRegServerName = item->parent()->text(0);
    NewRegAlias = item->text(0);
    NewRegProtocol = nodeProtocol(item->parent());
    NewRegPort = kDefaultPort;
    ui::showInformation(text(kChosenMessage));
    return true;
}

bool TfrmDetectNX::chooseByHand()
{
    int port = 0;
    if (!portFromField(port)) {
        ui::showError(text(kPortMessage));
        return false;
    }
    if (edtServer->text().isEmpty() || edtDatabase->text().isEmpty()) {
        ui::showError(text(kNamesMessage));
        return false;
    }
    if (ui::askYesNoCancel(confirmText(edtDatabase->text())) != ui::Answer::Yes)
        return false;
    if (!verifyConnection(edtServer->text(), edtDatabase->text(), protocolIndex())) {
        ui::showError(text("Chyba při pokusu o připojení k databázovému serveru !"));
        return false;
    }
    NewRegServerName = edtServer->text();
    NewRegAlias = edtDatabase->text();
    NewRegProtocol = protocolIndex();
    NewRegPort = port;
    ui::showInformation(text(kChosenMessage));
    return true;
}

bool TfrmDetectNX::verifyConnection(const QString& server, const QString& database, int protocol)
{
    ui::WaitCursor wait;
    try {
        deactivateAll();
        nx::TnxBaseTransport* transport = transportFor(protocol);
        nxRemoteServerEngine.SetTransport(transport);
        transport->SetServerName(server);
        // The port stays as the transports hold it: 16000, or that of the last "Test".
        nxSession.SetUserName(edtUserName->text());
        nxSession.SetPassword(edtPassword->text());
        QStringList aliases;
        whileRepainting([&] {
            nxRemoteServerEngine.Open();
            nxSession.Open();
            aliases = nxSession.GetAliasNames();
        });
        return containsAlias(aliases, database);
    } catch (const std::exception& e) {
        addError(errorMessage(e));
        return false;
    }
}

void TfrmDetectNX::btnTestClick()
{
    lblState->setText(text(kNotConnected));
    repaintNow();
    if (edtServer->text().isEmpty()) {
        ui::showError(text(kNamesMessage));
        return;
    }
    int port = 0;
    if (!portFromField(port)) {
        ui::showError(text(kPortMessage));
        return;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    ui::WaitCursor wait;
    try {
        deactivateAll();
        nxNamedPipeTransport.SetPort(port);
        nxWinsockTransport.SetPort(port);
        nx::TnxBaseTransport* transport = transportFor(protocolIndex());
        nxRemoteServerEngine.SetTransport(transport);
        transport->SetServerName(edtServer->text());
        nxSession.SetUserName(edtUserName->text());
        nxSession.SetPassword(edtPassword->text());
        whileRepainting([&] {
            nxRemoteServerEngine.Open();
            nxSession.Open();
        });
        lblState->setText(text("Probíhá připojování"));
        repaintNow();
        QStringList aliases;
        whileRepainting([&] { aliases = nxSession.GetAliasNames(); });
        QString state =
            text("Připojení OK / ") + QString::number(elapsed.elapsed()) + QStringLiteral(" ms");
        if (!containsAlias(aliases, edtDatabase->text()))
            state += text(kBreak) + text("Neexistující databáze !");
        lblState->setText(state);
    } catch (const std::exception& e) {
        lblState->setText(text(kNotConnected) + text(kBreak) + errorMessage(e));
    }
}

void TfrmDetectNX::btnSaveLoginClick()
{
    SaveLoginIni(EncodeLogin(edtUserName->text(), edtPassword->text()));
    ui::showInformation(text("Přihlašovací údaje byly uloženy do souboru Login.ini"));
}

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
    btnReg->setEnabled(pgeDetect->currentIndex() == pageManualDet ||
                       isDatabaseNode(treTarvos->currentItem()));
}

void TfrmDetectNX::FormResize()
{
    const int h = halfRoundedToEven(pnlBot->width());
    const int top = (pnlBot->height() - btnReg->height()) / 2;
    btnReg->move(h - 7 - btnReg->width(), top);
    btnCancel->move(h + 7, top);
}

bool TfrmDetectNX::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == pnlBot && event->type() == QEvent::Resize)
        FormResize();
    return QDialog::eventFilter(watched, event);
}

int TfrmDetectNX::protocolIndex() const
{
    return protocolButtons_->checkedId();
}

void TfrmDetectNX::setProtocolIndex(int index)
{
    // A protocol the list does not have shows its first item.
    QAbstractButton* button = protocolButtons_->button(index);
    (button ? button : rbtTCPIP)->setChecked(true);
}

bool TfrmDetectNX::errorsPageVisible() const
{
    return pgeDetect->isTabVisible(pageErrors);
}

int TfrmDetectNX::nodeProtocol(const QTreeWidgetItem* item)
{
    if (!item || item->parent())
        return -1;
    return item->data(0, kProtocolRole).toInt();
}

bool TfrmDetectNX::isDatabaseNode(const QTreeWidgetItem* item)
{
    return item && item->parent();
}

bool TfrmDetectNX::portFromField(int& port)
{
    const std::optional<int> value = os::parseIniInteger(edtPort->text());
    if (!value || *value < 0 || *value > 65535)
        return false;
    port = *value;
    return true;
}

void TfrmDetectNX::deactivateAll()
{
    nxSession.Close();
    nxRemoteServerEngine.Close();
    nxRegisteredCOMTransport.Close();
    nxNamedPipeTransport.Close();
    nxWinsockTransport.Close();
}

nx::TnxBaseTransport* TfrmDetectNX::transportFor(int protocol)
{
    switch (protocol) {
    case ptNamedPipe:
        return &nxNamedPipeTransport;
    case ptCOM:
        return &nxRegisteredCOMTransport;
    default:
        return &nxWinsockTransport;
    }
}

TDetectHook MakeDetectHook()
{
    return [](QWidget* owner) -> std::optional<TDetectedProfile> {
        std::unique_ptr<TfrmDetectNX> dialog;
        {
            ui::WaitCursor wait;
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
        if (dialog->exec() != QDialog::Accepted)
            return std::nullopt;
        return TDetectedProfile{dialog->NewRegServerName, dialog->NewRegAlias,
                                dialog->NewRegProtocol, dialog->NewRegPort};
    };
}

} // namespace zeltor
