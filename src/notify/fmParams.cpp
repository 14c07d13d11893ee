/*
 * Edits the program settings in a tabbed dialog, writes them to the settings file and can send a
 * test mail with the values on screen. Data goes from settings() into the controls in FormCreate,
 * from the controls to SaveSettings in saveSettingsFile, and back into memory when ShowSettings
 * calls LoadSettings after an accepted dialog. The test mail runs on a worker thread while a
 * nested event loop serves the window, so other events of the same dialog can arrive in the middle
 * of btnTestClick. The flag testMailRunning_ covers that time: btnTestClick and done return at
 * once while it is set.
 */
#include "src/notify/fmParams.h"

#include "platform/os/clock.h"
#include "platform/ui/dialog_frame.h"
#include "platform/ui/folder_edit.h"
#include "platform/ui/form_building.h"
#include "platform/ui/message_box.h"
#include "platform/ui/wait_cursor.h"
#include "src/core/settings.h"
#include "src/notify/report_mail.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <memory>

namespace zeltor {

namespace {

// Sizes in pixels: the tabs take the top 193 of 232, which leaves a strip of 39 for the buttons.
constexpr int kClientWidth = 330;
constexpr int kClientHeight = 232;
constexpr int kPagesHeight = 193;

// SendReportMail on a worker thread while this thread's event loop runs; returns once the mail's
// session has ended. The worker owns copies of everything it uses.
bool sendReportMailWhileResponsive(const QString& sender, const QString& recipients,
                                   const QString& subject, const QString& server,
                                   const QStringList& body, const QString& userName,
                                   const QString& password)
{
    // The lambda captures by value, so the result travels through a flag that both threads reach
    // by shared pointer.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<QThread> worker(QThread::create([=] {
        *sent = SendReportMail(sender, recipients, subject, server, body, userName, password);
    }));
    QEventLoop loop;
    // Connected before start(), or a quick worker could finish unheard and the loop would run on.
    // The signal comes from the worker's thread and is queued to this one, so exec() handles it
    // even when the mail ends before exec() begins.
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    worker->wait(); // the loop may have been ended from outside (application exit)
    // The worker has ended by now, so the flag is final and the QThread may be destroyed on
    // return; destroying a running one aborts the program.
    return *sent;
}

} // namespace

// Builds the pages, then the buttons, the tab order and the window's position, and calls
// FormCreate last because it writes to the controls. The pages have no parent until addTab gives
// them to pgcParams.
TfrmParams::TfrmParams(QWidget* owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Nastavení programu"));
    ui::useFixedDialogFrame(this);
    setFont(QFont(QStringLiteral("Arial"), 8));

    pgcParams = ui::named(new QTabWidget(this), "pgcParams");
    pgcParams->setGeometry(0, 0, kClientWidth, kPagesHeight);

    // "Složky"
    tshFolders = ui::named(new QWidget, "tshFolders");
    edtTmpDir = ui::named(new TFolderEdit, "edtTmpDir");
    edtConfigDir = ui::named(new TFolderEdit, "edtConfigDir");
    {
        auto* layout = new QVBoxLayout(tshFolders);
        layout->addWidget(ui::labelFor(QStringLiteral("Složka pro vytváření dočasných souborů. "
                                                      "Pokud není zadán, použije temporary "
                                                      "adresář Windows"),
                                       edtTmpDir, true));
        layout->addWidget(edtTmpDir);
        layout->addSpacing(8);
        layout->addWidget(ui::labelFor(QStringLiteral("Složka pro uložení konfigurace záloh. "
                                                      "Pokud není zadán, použije složku ve které "
                                                      "je program."),
                                       edtConfigDir, true));
        layout->addWidget(edtConfigDir);
        layout->addStretch(1);
    }

    // "Email"
    tshEmail = ui::named(new QWidget, "tshEmail");
    chbEmail = ui::named(new QCheckBox(QStringLiteral("Odeslat log. zálohy emailem")), "chbEmail");
    edtSMTP = ui::named(new QLineEdit, "edtSMTP");
    edtFrom = ui::named(new QLineEdit, "edtFrom");
    edtTo = ui::named(new QLineEdit, "edtTo");
    edtUserName = ui::named(new QLineEdit, "edtUserName");
    edtPassword = ui::named(new QLineEdit, "edtPassword");
    edtPassword->setEchoMode(QLineEdit::Password);
    btnTest = ui::named(new QPushButton(QStringLiteral("TEST")), "btnTest");
    {
        auto* layout = new QGridLayout(tshEmail);
        layout->setVerticalSpacing(3);
        layout->addWidget(chbEmail, 0, 0, 1, 2);
        const std::pair<const char*, QLineEdit*> rows[] = {{"SMTP server", edtSMTP},
                                                           {"Adresa odesilatele", edtFrom},
                                                           {"Adresa příjemce", edtTo},
                                                           {"Přihlašovací jméno", edtUserName},
                                                           {"Přihlašovací heslo", edtPassword}};
        // Row 0 holds the check box, so the five fields take rows 1 to 5, the test button row 6,
        // and the empty row 7 gets the spare height.
        int row = 1;
        for (const auto& [text, edit] : rows) {
            auto* label = new QLabel(QString::fromUtf8(text));
            label->setBuddy(edit);
            layout->addWidget(label, row, 0);
            layout->addWidget(edit, row, 1);
            ++row;
        }
        layout->addWidget(btnTest, row, 1, Qt::AlignRight);
        layout->setRowStretch(row + 1, 1);
    }

    // "Automatická obnova"
    tshAutoRestore = ui::named(new QWidget, "tshAutoRestore");
    chbAutoRestore = ui::named(new QCheckBox(QStringLiteral("Provádět automatickou obnovu dat")),
                               "chbAutoRestore");
    edtAutoRestoreFromDirectory = ui::named(new TFolderEdit, "edtAutoRestoreFromDirectory");
    edtAutoRestoreMoveDirectory = ui::named(new TFolderEdit, "edtAutoRestoreMoveDirectory");
    {
        auto* layout = new QVBoxLayout(tshAutoRestore);
        layout->addWidget(chbAutoRestore);
        layout->addWidget(ui::labelFor(QStringLiteral("Složka, ze které se provádí obnova dat"),
                                       edtAutoRestoreFromDirectory, true));
        layout->addWidget(edtAutoRestoreFromDirectory);
        layout->addWidget(
            ui::labelFor(QStringLiteral("Složka, do které se přesunou zpracované soubory"),
                         edtAutoRestoreMoveDirectory, true));
        layout->addWidget(edtAutoRestoreMoveDirectory);
        layout->addStretch(1);
    }

    pgcParams->addTab(tshFolders, QStringLiteral("Složky"));
    pgcParams->addTab(tshEmail, QStringLiteral("Email"));
    pgcParams->addTab(tshAutoRestore, QStringLiteral("Automatická obnova"));

    btnCancel = ui::named(new QPushButton(QStringLiteral("Zpět"), this), "btnCancel");
    btnOk = ui::named(new QPushButton(QStringLiteral("OK"), this), "btnOk");
    // No default button: Enter in a field must neither save nor send a test mail. Escape is
    // QDialog's reject, the same as "Zpět".
    for (QPushButton* button : {btnTest, btnCancel, btnOk})
        button->setAutoDefault(false);
    constexpr int kButtonWidth = 75;
    constexpr int kButtonHeight = 25;
    // Centres the buttons in the strip: 193 + (232 - 193 - 25) / 2 = 200. OK starts at 330 - 8 -
    // 75 = 247 and the cancel button at 330 - 2 * 83 = 164, which leaves 8 pixels between them.
    const int buttonTop = kPagesHeight + (kClientHeight - kPagesHeight - kButtonHeight) / 2;
    btnOk->setGeometry(kClientWidth - 8 - kButtonWidth, buttonTop, kButtonWidth, kButtonHeight);
    btnCancel->setGeometry(kClientWidth - 2 * (8 + kButtonWidth), buttonTop, kButtonWidth,
                           kButtonHeight);

    // Must come after addTab, since setTabOrder needs both widgets in the same window. Each call
    // puts its second widget after its first, so the calls form a chain and their order matters.
    QWidget::setTabOrder(chbEmail, edtSMTP);
    QWidget::setTabOrder(edtSMTP, edtFrom);
    QWidget::setTabOrder(edtFrom, edtTo);
    QWidget::setTabOrder(edtTo, edtUserName);
    QWidget::setTabOrder(edtUserName, edtPassword);
    QWidget::setTabOrder(edtPassword, btnTest);

    connect(btnOk, &QPushButton::clicked, this, &TfrmParams::btnOkClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnTest, &QPushButton::clicked, this, &TfrmParams::btnTestClick);

    setFixedSize(kClientWidth, kClientHeight);
    // Relies on the size fixed just above. On a free area of 1920 by 1040 at the origin, the
    // centre (959, 519) minus (164, 115) puts the dialog at (795, 404).
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    pgcParams->setCurrentWidget(tshAutoRestore);
    FormCreate();
}

void TfrmParams::FormCreate()
{
    const ProgramSettings& s = settings();
    edtTmpDir->setText(s.TmpDir);
    edtConfigDir->setText(s.ConfigDir);
    chbEmail->setChecked(s.SendEmail);
    edtSMTP->setText(s.SMTP);
    edtFrom->setText(s.EFrom);
    edtTo->setText(s.ETo);
    edtUserName->setText(s.EUserName);
    edtPassword->setText(s.EPassword);
    chbAutoRestore->setChecked(s.AutoRestore);
    edtAutoRestoreFromDirectory->setText(s.AutoRestoreFromDirectory);
    edtAutoRestoreMoveDirectory->setText(s.AutoRestoreMoveDirectory);
}

bool TfrmParams::saveSettingsFile()
{
    // Starting from the settings in memory keeps the value of any member not overwritten below;
    // the changes stay in this local copy.
    ProgramSettings values = settings();
    values.TmpDir = edtTmpDir->text();
    values.ConfigDir = edtConfigDir->text();
    values.SendEmail = chbEmail->isChecked();
    values.SMTP = edtSMTP->text();
    values.EFrom = edtFrom->text();
    values.ETo = edtTo->text();
    values.EUserName = edtUserName->text();
    values.EPassword = edtPassword->text();
    values.AutoRestore = chbAutoRestore->isChecked();
    values.AutoRestoreFromDirectory = edtAutoRestoreFromDirectory->text();
    values.AutoRestoreMoveDirectory = edtAutoRestoreMoveDirectory->text();
    QString error;
    if (!SaveSettings(values, &error)) {
        ui::showError(error);
        return false;
    }
    return true;
}

void TfrmParams::btnOkClick()
{
    if (saveSettingsFile())
        accept();
}

void TfrmParams::btnTestClick()
{
    // The nested event loop can deliver another call to this method before the first has returned.
    if (testMailRunning_)
        return;
    // Set before the loop starts, so that done() refuses from the first event on.
    testMailRunning_ = true;
    const QList<QPushButton*> buttons{btnTest, btnOk, btnCancel};
    for (QPushButton* button : buttons)
        button->setEnabled(false);
    // Declared outside the block because the block's end removes the wait cursor before a result
    // box opens.
    bool sent = false;
    {
        const ui::WaitCursor wait;
        const QStringList body{
            QStringLiteral("Testovací e-mail zálohovacího programu Zeltor"),
            QStringLiteral("Zpráva vytvořena ") +
                os::clock().now().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"))};
        sent = sendReportMailWhileResponsive(
            edtFrom->text(), edtTo->text(), QStringLiteral("zeltor db backup - testovaci zprava"),
            edtSMTP->text(), body, edtUserName->text(), edtPassword->text());
    }
    // Buttons and flag are restored first, so the dialog is in its normal state again by the time
    // the result box opens.
    for (QPushButton* button : buttons)
        button->setEnabled(true);
    testMailRunning_ = false;
    if (sent)
        ui::showInformation(QStringLiteral("Testovací e-mail byl odeslán."));
    else
        ui::showError(QStringLiteral("Testovací e-mail se nepodařilo odeslat."));
}

// accept(), reject(), Escape and the window's close button all arrive here, so this one test
// covers them.
void TfrmParams::done(int result)
{
    if (testMailRunning_)
        return;
    QDialog::done(result);
}

void ShowSettings(QWidget* owner)
{
    TfrmParams dialog(owner);
    // Saving left the settings in memory unchanged, so without this reload the program would go on
    // with the old values.
    if (dialog.exec() == QDialog::Accepted)
        LoadSettings();
}

} // namespace zeltor
