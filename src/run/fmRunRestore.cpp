/*
 * Lays out the restore window and links its boxes to a TRestoreRun. Choosing an archive in the
 * list or in the file dialog only changes the text of the file box, and that change refills the
 * table list. Start turns the ticks into the run's BTables, marks the window busy and runs the
 * restore on the same thread, while the run reads and writes the boxes through Fields and
 * ShowFields. The caller must fill the run's fields before the first show, because that show
 * copies them into the boxes and lists the archives.
 */
#include "src/run/fmRunRestore.h"

#include "platform/os/error.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/dialog_frame.h"
#include "platform/ui/form_building.h"
#include "platform/ui/message_box.h"
#include "platform/ui/wait_cursor.h"
#include "src/connect/connection_fields.h"
#include "src/connect/nxProtocolType.h"
#include "src/connect/uDetectNX.h"
#include "src/core/job_archives.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <vector>

namespace zeltor {

namespace {

constexpr int kClientWidth = 560;
constexpr int kClientHeight = 640;

void compact(QLayout* layout)
{
    layout->setContentsMargins(8, 4, 8, 6);
    layout->setSpacing(4);
}

// The server detection dialog, started from the window's current profile.
TRestoreDetectHook detectionDialog(QWidget* owner)
{
    // The arguments carry the current profile in and the chosen one out. They are written only
    // after the dialog is accepted, so a cancelled detection returns false and leaves the caller's
    // values as they were.
    return [owner](QString& server, QString& database, int& protocol, int& port) {
        std::unique_ptr<TfrmDetectNX> dialog;
        {
            // The wait cursor covers only the detection and goes away at the end of this block,
            // before exec() lets the user work in the dialog. The pointer is declared outside so
            // that the dialog outlives the block.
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

QList<TRestoreArchive> JobArchiveList(const QString& folder, const QString& prefix)
{
    QList<TRestoreArchive> list;
    for (const TJobArchive& a : JobArchives(folder, prefix))
        list.append(TRestoreArchive{a.Path, a.FileName, a.Date, a.Size});
    return list;
}

QString RestoreFileFilter()
{
    return QStringLiteral("Komprimované soubory (*.zip)");
}

TfrmRunRestore::TfrmRunRestore(TRunHost& host, QWidget* owner, TRestoreDetectHook detect,
                               TRestoreArchiveLister archives)
    : QDialog(owner), TRunWindowParts(QStringLiteral("Průběh obnovy"),
                                      QStringLiteral("Detailní informace o průběhu obnovy")),
      host_(host), detect_(std::move(detect)), archives_(std::move(archives)), run_(host, this)
{
    setWindowTitle(QStringLiteral("Obnova"));
    ui::useFixedDialogFrame(this);
    setFont(QFont(QStringLiteral("Arial"), 8));
    // An empty hook means the standard behaviour; passing one in replaces the dialog or the
    // archive lookup, for example in a test.
    if (!detect_)
        detect_ = detectionDialog(this);
    if (!archives_)
        archives_ = JobArchiveList;

    // "Obnovovaná záloha"
    grpRestore = ui::named(new QGroupBox(QStringLiteral("Obnovovaná záloha")), "grpRestore");
    edtRestore = ui::named(new QLineEdit, "edtRestore");
    btnBrowse = ui::named(new QToolButton, "btnBrowse");
    btnBrowse->setText(QStringLiteral("..."));
    lvArchives = ui::named(new QTreeWidget, "lvArchives");
    lvArchives->setHeaderLabels({QStringLiteral("Záloha"), QStringLiteral("Datum"),
                                 QStringLiteral("Velikost"), QStringLiteral("Tabulky")});
    lvArchives->setRootIsDecorated(false);
    lvArchives->setAllColumnsShowFocus(true);
    lvArchives->header()->setStretchLastSection(true);
    lvArchives->setFixedHeight(110);
    {
        auto* layout = new QVBoxLayout(grpRestore);
        compact(layout);
        auto* file = new QHBoxLayout;
        file->addWidget(edtRestore, 1);
        file->addWidget(btnBrowse);
        layout->addLayout(file);
        layout->addWidget(lvArchives);
    }

    // "Obnovované tabulky"
    grpTables = ui::named(new QGroupBox(QStringLiteral("Obnovované tabulky")), "grpTables");
    lstTables = ui::named(new QListWidget, "lstTables");
    // Names run down a column and wrap into the next one, which suits the low fixed height; Adjust
    // lays them out again when the list's width changes.
    lstTables->setFlow(QListView::TopToBottom);
    lstTables->setWrapping(true);
    lstTables->setResizeMode(QListView::Adjust);
    lstTables->setFixedHeight(64);
    {
        auto* layout = new QVBoxLayout(grpTables);
        compact(layout);
        layout->addWidget(lstTables);
    }

    // "Data obnovit do"
    grpTarget = ui::named(new QGroupBox(QStringLiteral("Data obnovit do")), "grpTarget");
    {
        const TConnectionFields connection =
            BuildProfileFields(grpTarget, TConnectionTabOrder::PortBeforeProtocol);
        // Must come before setProtocolIndex below, which uses the radio buttons; no other
        // statement in this constructor sets them or the server, database and port boxes.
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
    // Without this, Enter in one of the edit boxes could press a button, and so start a restore.
    // The loop has to follow the creation of all three buttons.
    for (QPushButton* button : {btnDetect, btnStart, btnCancel})
        button->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnAbort);
    btnAbort->setVisible(false);
    onAbort = [this] { run_.RequestCancel(); };
    buttons->addWidget(btnStart);
    buttons->addWidget(btnCancel);

    // The group boxes were made without a parent; adding them to this layout makes them children
    // of the window, which then deletes them. Only grpDetail has a stretch factor, so it takes the
    // spare height.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 6);
    layout->setSpacing(3);
    layout->addWidget(grpRestore);
    layout->addWidget(grpTables);
    layout->addWidget(grpTarget);
    layout->addWidget(grpProgress);
    layout->addWidget(grpDetail, 1);
    layout->addLayout(buttons);

    connect(btnBrowse, &QToolButton::clicked, this, &TfrmRunRestore::browse);
    // The current item is null when the list is cleared or loses its last row; the file box then
    // keeps its text.
    connect(lvArchives, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item)
            edtRestore->setText(item->data(0, Qt::UserRole).toString());
    });
    // The single trigger for refilling the table list, whether the text was typed, picked from the
    // archives, browsed for or set by ShowFields.
    connect(edtRestore, &QLineEdit::textChanged, this, &TfrmRunRestore::listTables);
    connect(btnDetect, &QPushButton::clicked, this, &TfrmRunRestore::btnDetectClick);
    connect(btnStart, &QPushButton::clicked, this, &TfrmRunRestore::btnStartClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    // FormCreate: the first protocol item; SilentMode starts false (the run's default).
    setProtocolIndex(ptTCPIP);

    setFixedSize(kClientWidth, kClientHeight);
    // Needs the fixed size set just above. On an available area of 1920 x 1080 at the origin the
    // centres are (959, 539) and (279, 319), so the window moves to (680, 220).
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

TfrmRunRestore::~TfrmRunRestore()
{
    // Override cursors are a stack shared by the whole application, so any that this window still
    // holds must be popped here, or the wait cursor would outlast it.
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
        // The values are read here and not in the constructor, because the caller fills the run's
        // fields in between. listArchives below depends on the same order for BBackupDir and
        // BPrefix.
        const TRestoreFields initial = run_.InitialFields();
        edtServer->setText(initial.Server);
        edtDatabase->setText(initial.Database);
        setProtocolIndex(initial.Protocol);
        edtPort->setText(initial.Port);
        lblStatus->clear();
        listArchives();
        edtRestore->setFocus();
    }
    QDialog::showEvent(event);
}

void TfrmRunRestore::closeEvent(QCloseEvent* event)
{
    // Closing from the title bar arrives here, while Esc and the Zpět button go straight to
    // reject(); both need the busy check. When idle, QDialog::closeEvent calls reject() itself,
    // which then passes.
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
    // A cancelled dialog returns an empty name; the box and the ticks made so far then stay as
    // they are.
    if (!file.isEmpty())
        edtRestore->setText(file);
}

void TfrmRunRestore::listArchives()
{
    lvArchives->clear();
    // ArchiveTables is called for every archive found, so the time this takes grows with their
    // number. The traditional format divides by 1024 and keeps one decimal: 1536 bytes show as 1.5
    // KB, with the locale's decimal sign.
    for (const TRestoreArchive& a : archives_(run_.BBackupDir, run_.BPrefix)) {
        auto* item = new QTreeWidgetItem(
            lvArchives,
            {a.FileName, os::formatShortDate(a.Date),
             os::systemLocale().formattedDataSize(a.Size, 1, QLocale::DataSizeTraditionalFormat),
             ArchiveTables(a.Path).join(QStringLiteral(", "))});
        // The full path is not displayed; the handler for the current item reads it back from this
        // role into the file box.
        item->setData(0, Qt::UserRole, a.Path);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    }
    // Fits the first three columns to their contents; the fourth, with the table names, stretches
    // over the rest.
    for (int column = 0; column < 3; ++column)
        lvArchives->resizeColumnToContents(column);
}

void TfrmRunRestore::listTables()
{
    // Runs on each change of the text, so also while a path is being typed. The list is emptied
    // first and stays empty until the text names an existing file; each refill drops earlier
    // unticking.
    lstTables->clear();
    const QString name = UnquotedFileName(edtRestore->text());
    if (!QFileInfo(name).isFile())
        return;
    for (const QString& table : ArchiveTables(name)) {
        auto* item = new QListWidgetItem(table, lstTables);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // An item shows a check box only once it has a check state; the flag alone merely lets the
        // user change it.
        item->setCheckState(Qt::Checked);
    }
}

QStringList TfrmRunRestore::tickedTables() const
{
    QStringList ticked;
    for (int i = 0; i < lstTables->count(); ++i)
        if (lstTables->item(i)->checkState() == Qt::Checked)
            ticked << lstTables->item(i)->text();
    return ticked;
}

void TfrmRunRestore::btnStartClick()
{
    const QStringList ticked = tickedTables();
    // This refusal is essential: an empty BTables stands for the whole backup, so unticking
    // everything would otherwise restore everything.
    if (lstTables->count() > 0 && ticked.isEmpty()) {
        ui::showError(QStringLiteral("Není vybrána žádná tabulka k obnově."));
        return;
    }
    // With 5 tables listed, 5 ticked give an empty list (the whole backup) and 3 ticked give those
    // 3 names. With no tables listed, 0 equals 0 and the whole backup is meant again.
    run_.BTables = ticked.size() == lstTables->count() ? QStringList() : ticked;
    // Must precede repaint(), which also delivers waiting clicks; a second click on Start would
    // otherwise begin another restore inside this one.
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
    // btnAbort is not in this list, so its state is left alone here and it can stay usable during
    // a run.
    for (QWidget* w : std::initializer_list<QWidget*>{btnStart, btnCancel, btnDetect, btnBrowse,
                                                      lvArchives, lstTables})
        w->setEnabled(!busy);
}

int TfrmRunRestore::protocolIndex() const
{
    if (rbtNamedPipe->isChecked())
        return ptNamedPipe;
    if (rbtCOM->isChecked())
        return ptCOM;
    // TCP/IP is the fallback here as well as in setProtocolIndex, so an unknown index passed there
    // reads back as ptTCPIP.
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
    // The texts go out exactly as typed, without the unquoting that listTables applies. The
    // initialiser follows the member order of TRestoreFields.
    return TRestoreFields{edtRestore->text(), edtServer->text(), edtDatabase->text(),
                          edtPort->text(), protocolIndex()};
}

void TfrmRunRestore::ShowFields(const TRestoreFields& fields)
{
    // A changed file name sets off listTables, which ticks all tables again. A run begun with
    // Start is not affected, since BTables was filled beforehand.
    edtRestore->setText(fields.Restore);
    edtServer->setText(fields.Server);
    edtDatabase->setText(fields.Database);
    edtPort->setText(fields.Port);
    setProtocolIndex(fields.Protocol);
}

void TfrmRunRestore::repaint()
{
    // Handles all waiting events, user input included, and not just painting; callers must have
    // the window in a consistent state first.
    QCoreApplication::processEvents();
}

void TfrmRunRestore::SetWaitCursor(bool wait)
{
    // Calls may nest: after true, true, false the depth is 1 and the wait cursor remains. A false
    // at depth 0 is ignored, so that it cannot pop a cursor set elsewhere in the program.
    if (wait) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ++waitDepth_;
    } else if (waitDepth_ > 0) {
        QApplication::restoreOverrideCursor();
        --waitDepth_;
    }
}

} // namespace zeltor
