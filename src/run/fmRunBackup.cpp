/*
 * Builds the fixed-size backup window from absolute coordinates and acts as the view of its
 * TBackupRun. A show that the program itself causes refills the labels through FormShow; Start
 * then hands control to the run, which reaches the window again through BackupFileChanged,
 * ButtonsEnabled and ChooseNewFile. running_ covers the time spent inside the run, and done()
 * checks it so that the window cannot close under a run in progress.
 */
#include "src/run/fmRunBackup.h"

#include "platform/os/clock.h"
#include "platform/os/error.h"
#include "platform/ui/dialog_frame.h"
#include "platform/ui/form_building.h"
#include "platform/ui/message_box.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>

namespace zeltor {

namespace {

// The coordinates in the constructor depend on this size: the group boxes end at 8 + 483 = 491,
// leaving 8 at the right, and the buttons end at 355 + 25 = 380, leaving 8 below.
constexpr int kClientWidth = 499;
constexpr int kClientHeight = 388;

// A caption label ("Server :") and its value label in bold italics.
QLabel* valueLabel(QWidget* parent, const char* name, int x, int y, int width)
{
    auto* label = ui::named(new QLabel(parent), name);
    QFont font = label->font();
    font.setBold(true);
    font.setItalic(true);
    label->setFont(font);
    label->setGeometry(x, y, width, 16);
    return label;
}

} // namespace

TfrmRunBackup::TfrmRunBackup(TRunHost& host, QWidget* owner)
    : QDialog(owner), TRunWindowParts(QStringLiteral("Průběh zálohování"),
                                      QStringLiteral("Detailní informace o průběhu zálohování")),
      run(host, this)
{
    setWindowTitle(QStringLiteral("Zálohování"));
    ui::useFixedDialogFrame(this);
    setFont(QFont(QStringLiteral("Arial"), 8));
    setFixedSize(kClientWidth, kClientHeight);

    // "Základní informace"
    grpInfo = ui::named(new QGroupBox(QStringLiteral("Základní informace"), this), "grpInfo");
    grpInfo->setGeometry(8, 4, 483, 84);
    const std::pair<const char*, int> captions[] = {
        {"Server :", 22}, {"Databáze :", 42}, {"Cílový soubor :", 62}};
    // The captions are narrow literals with accented letters, so they are decoded as UTF-8. Each
    // ends at 12 + 90 = 102, just left of its value label, which starts at 104 on the same y.
    for (const auto& [text, y] : captions) {
        auto* caption = new QLabel(QString::fromUtf8(text), grpInfo);
        caption->setGeometry(12, y, 90, 16);
    }
    lblServer = valueLabel(grpInfo, "lblServer", 104, 22, 370);
    lblDatabase = valueLabel(grpInfo, "lblDatabase", 104, 42, 370);
    lblBackupDir = valueLabel(grpInfo, "lblBackupDir", 104, 62, 370);

    // "Průběh zálohování" and "Detailní informace o průběhu zálohování"
    grpProgress->setParent(this);
    grpProgress->setGeometry(8, 92, 483, 84);
    lblStatus->setGeometry(12, 18, 459, 16);
    barProgress->setGeometry(12, 38, 459, 16);
    lblSummary->setGeometry(12, 58, 459, 16);
    grpDetail->setParent(this);
    grpDetail->setGeometry(8, 180, 483, 168);
    mmoDetail->setGeometry(10, 18, 463, 140);

    btnStart = ui::named(new QPushButton(QStringLiteral("Start"), this), "btnStart");
    btnStart->setToolTip(QStringLiteral("Start zálohy"));
    btnStart->setGeometry(328, 355, 75, 25);
    btnCancel = ui::named(new QPushButton(QStringLiteral("Zpět"), this), "btnCancel");
    btnCancel->setGeometry(412, 355, 75, 25);
    btnAbort->setParent(this);
    btnAbort->setGeometry(244, 355, 75, 25);
    // Hidden explicitly, because a child widget otherwise appears together with its window.
    btnAbort->setVisible(false);
    onAbort = [this] { run.RequestCancel(); };
    // A QPushButton in a QDialog is auto-default, so Enter could press it; a backup must not start
    // that way.
    btnStart->setAutoDefault(false);
    btnCancel->setAutoDefault(false);
    connect(btnStart, &QPushButton::clicked, this, &TfrmRunBackup::btnStartClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    // dlgSave: a new name for the backup file in an existing folder.
    dlgSave = ui::named(new QFileDialog(this), "dlgSave");
    dlgSave->setAcceptMode(QFileDialog::AcceptSave);
    dlgSave->setFileMode(QFileDialog::AnyFile);
    dlgSave->setDefaultSuffix(QStringLiteral("zip"));
    dlgSave->setNameFilter(QStringLiteral("Komprimovaný soubor (*.zip)"));
}

TfrmRunBackup::~TfrmRunBackup() = default;

void TfrmRunBackup::ExtendCaption(const QString& jobName)
{
    // Appends to the present title, so it is meant to be called once per window; a second call
    // would add a second name.
    setWindowTitle(windowTitle() + QStringLiteral(" \" ") + jobName + QStringLiteral(" \""));
}

void TfrmRunBackup::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window; they must not overwrite the file name that a run has put into the label.
    if (!event->spontaneous())
        FormShow();
}

void TfrmRunBackup::FormShow()
{
    lblServer->setText(run.BServer);
    lblDatabase->setText(run.BDatabase);
    lblBackupDir->setText(run.BackupFileName(os::clock().now().date()));
    lblStatus->clear();
}

void TfrmRunBackup::btnStartClick()
{
    // Set before the run starts and cleared on every way out. EAbort ends the run without a
    // message; for other errors the flag is cleared before the error box opens, so it no longer
    // blocks closing.
    running_ = true;
    try {
        run.btnStartClick();
    } catch (const EAbort&) {
    } catch (const Error& e) {
        running_ = false;
        ui::showError(e.message());
    } catch (const std::exception& e) {
        running_ = false;
        ui::showError(errorMessage(e));
    }
    running_ = false;
}

void TfrmRunBackup::done(int result)
{
    // QDialog sends accept, reject and the closing of a visible dialog through done(), so this one
    // check covers the Zpět button, Esc and the title bar.
    if (running_)
        return;
    QDialog::done(result);
}

void TfrmRunBackup::BackupFileChanged(const QString& file)
{
    lblBackupDir->setText(file);
}

void TfrmRunBackup::ButtonsEnabled(bool enabled)
{
    btnStart->setEnabled(enabled);
    btnCancel->setEnabled(enabled);
}

QString TfrmRunBackup::ChooseNewFile(const QString& folder)
{
    dlgSave->setDirectory(folder);
    dlgSave->selectFile(QString());
    // An empty string tells the caller that the user chose no file.
    if (dlgSave->exec() != QDialog::Accepted || dlgSave->selectedFiles().isEmpty())
        return {};
    return dlgSave->selectedFiles().constFirst();
}

} // namespace zeltor
