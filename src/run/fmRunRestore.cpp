#include "src/run/fmRunRestore.h"

#include "platform/os/error.h"
#include "platform/ui/dialog_frame.h"
#include "platform/ui/form_building.h"
#include "platform/ui/message_box.h"
#include "platform/ui/wait_cursor.h"
#include "src/connect/connection_fields.h"
#include "src/connect/nxProtocolType.h"
#include "src/connect/uDetectNX.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <vector>

namespace zeltor {

namespace {

constexpr int kClientWidth = 499;
constexpr int kClientHeight = 420;

void compact(QLayout* layout)
{
    layout->setContentsMargins(8, 4, 8, 6);
    layout->setSpacing(4);
}

// The server detection dialog, started from the window's current profile.
TRestoreDetectHook detectionDialog(QWidget* owner)
{
    return [owner](QString& server, QString& database, int& protocol, int& port) {
        std::unique_ptr<TfrmDetectNX> dialog;
        {
            ui::WaitCursor wait;
            dialog = std::make_unique<TfrmDetectNX>(owner);
            dialog->OldRegServerName = server;
            dialog->OldRegAlias = database;
            dialog->OldRegProtocol = protocol;
            dialog->OldRegPort = port;
            dialog->Detect();
        }
        if (dialog->exec() != QDialog::Accepted)
            return false;
        server = dialog->NewRegServerName;
        database = dialog->NewRegAlias;
        protocol = dialog->NewRegProtocol;
        port = dialog->NewRegPort;
        return true;
    };
}

} // namespace

QString RestoreFileFilter()
{
    return QStringLiteral("Komprimované soubory (*.zip)");
}

TfrmRunRestore::TfrmRunRestore(TRunHost& host, QWidget* owner, TRestoreDetectHook detect)
    : QDialog(owner), TRunWindowParts(QStringLiteral("Průběh obnovy"),
                                      QStringLiteral("Detailní informace o průběhu obnovy")),
      host_(host), detect_(std::move(detect)), run_(host, this)
{
    setWindowTitle(QStringLiteral("Obnova"));
    ui::useFixedDialogFrame(this);
    setFont(QFont(QStringLiteral("Arial"), 8));
    if (!detect_)
        detect_ = detectionDialog(this);

    // "Obnovovaná záloha"
    grpRestore = ui::named(new QGroupBox(QStringLiteral("Obnovovaná záloha")), "grpRestore");
    edtRestore = ui::named(new QLineEdit, "edtRestore");
    btnBrowse = ui::named(new QToolButton, "btnBrowse");
    btnBrowse->setText(QStringLiteral("..."));
    {
        auto* layout = new QHBoxLayout(grpRestore);
        compact(layout);
        layout->addWidget(edtRestore, 1);
        layout->addWidget(btnBrowse);
    }

    // "Data obnovit do"
    grpTarget = ui::named(new QGroupBox(QStringLiteral("Data obnovit do")), "grpTarget");
    {
        const TConnectionFields connection =
            BuildProfileFields(grpTarget, TConnectionTabOrder::PortBeforeProtocol);
        AssignConnectionFields(*this, connection);
        btnDetect = connection.btnDetect;
    }

    // "Průběh obnovy" and "Detailní informace o průběhu obnovy"
    barProgress->setMaximumHeight(14);
    {
        auto* layout = new QVBoxLayout(grpProgress);
        compact(layout);
        layout->addWidget(lblStatus);
        layout->addWidget(barProgress);
        layout->addWidget(lblSummary);
    }
    {
        auto* layout = new QVBoxLayout(grpDetail);
        compact(layout);
        layout->addWidget(mmoDetail);
    }

    btnStart = ui::named(new QPushButton(QStringLiteral("Start")), "btnStart");
    btnStart->setToolTip(QStringLiteral("Start obnovy"));
    btnCancel = ui::named(new QPushButton(QStringLiteral("Zpět")), "btnCancel");
    for (QPushButton* button : {btnDetect, btnStart, btnCancel})
        button->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnAbort);
    btnAbort->setVisible(false);
    onAbort = [this] { run_.RequestCancel(); };
    buttons->addWidget(btnStart);
    buttons->addWidget(btnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 6);
    layout->setSpacing(3);
    layout->addWidget(grpRestore);
    layout->addWidget(grpTarget);
    layout->addWidget(grpProgress);
    layout->addWidget(grpDetail, 1);
    layout->addLayout(buttons);

    connect(btnBrowse, &QToolButton::clicked, this, &TfrmRunRestore::browse);
    connect(btnDetect, &QPushButton::clicked, this, &TfrmRunRestore::btnDetectClick);
    connect(btnStart, &QPushButton::clicked, this, &TfrmRunRestore::btnStartClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    // FormCreate: the first protocol item; SilentMode starts false (the run's default).
    setProtocolIndex(ptTCPIP);

    setFixedSize(kClientWidth, kClientHeight);
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

TfrmRunRestore::~TfrmRunRestore()
{
    while (waitDepth_ > 0)
        SetWaitCursor(false);
}

void TfrmRunRestore::showEvent(QShowEvent* event)
{
    // FormShow, on the first show only: the caller's values in the boxes, an empty status line,
    // the file box focused. Every later show (the window restored after a minimise, or hidden
    // and shown again) keeps what the user put into the boxes: a restore aimed at another
    // server must not silently turn back to the job's.
    if (!shown_) {
        shown_ = true;
        const TRestoreFields initial = run_.InitialFields();
        edtServer->setText(initial.Server);
        edtDatabase->setText(initial.Database);
        setProtocolIndex(initial.Protocol);
        edtPort->setText(initial.Port);
        lblStatus->clear();
        edtRestore->setFocus();
    }
    QDialog::showEvent(event);
}

void TfrmRunRestore::closeEvent(QCloseEvent* event)
{
    if (busy_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TfrmRunRestore::reject()
{
    if (!busy_)
        QDialog::reject();
}

void TfrmRunRestore::browse()
{
    QString start = edtRestore->text();
    if (start.isEmpty())
        start = run_.BBackupDir;
    const QString file = QFileDialog::getOpenFileName(this, QString(), start,
                                                      RestoreFileFilter() + QStringLiteral(";;"));
    if (!file.isEmpty())
        edtRestore->setText(file);
}

void TfrmRunRestore::btnStartClick()
{
    setBusy(true);
    repaint();
    try {
        run_.RunRestore();
    } catch (const EAbort&) {
    } catch (const Error& e) {
        ui::showError(e.message());
    } catch (const std::exception& e) {
        ui::showError(errorMessage(e));
    }
    host_.SetStatusText(QString());
    setBusy(false);
    repaint();
}

void TfrmRunRestore::btnDetectClick()
{
    run_.ChooseDatabase(detect_);
}

void TfrmRunRestore::setBusy(bool busy)
{
    busy_ = busy;
    for (QWidget* w : std::initializer_list<QWidget*>{btnStart, btnCancel, btnDetect, btnBrowse})
        w->setEnabled(!busy);
}

int TfrmRunRestore::protocolIndex() const
{
    if (rbtNamedPipe->isChecked())
        return ptNamedPipe;
    if (rbtCOM->isChecked())
        return ptCOM;
    return ptTCPIP;
}

void TfrmRunRestore::setProtocolIndex(int index)
{
    switch (index) {
    case ptNamedPipe:
        rbtNamedPipe->setChecked(true);
        break;
    case ptCOM:
        rbtCOM->setChecked(true);
        break;
    default:
        rbtTCPIP->setChecked(true);
        break;
    }
}

std::optional<TRestoreFields> TfrmRunRestore::Fields() const
{
    return TRestoreFields{edtRestore->text(), edtServer->text(), edtDatabase->text(),
                          edtPort->text(), protocolIndex()};
}

void TfrmRunRestore::ShowFields(const TRestoreFields& fields)
{
    edtRestore->setText(fields.Restore);
    edtServer->setText(fields.Server);
    edtDatabase->setText(fields.Database);
    edtPort->setText(fields.Port);
    setProtocolIndex(fields.Protocol);
}

void TfrmRunRestore::repaint()
{
    QCoreApplication::processEvents();
}

void TfrmRunRestore::SetWaitCursor(bool wait)
{
    if (wait) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ++waitDepth_;
    } else if (waitDepth_ > 0) {
        QApplication::restoreOverrideCursor();
        --waitDepth_;
    }
}

} // namespace zeltor
