/*
 * Shows one backup job in a modal dialog, checks what was typed and hands the result back as a
 * value struct. TDialogJobEditor builds a new dialog for each call, gives it the server search and
 * the names of the other jobs, and copies the values out only after the dialog was accepted, so a
 * cancelled edit leaves the caller's struct untouched. Inside the dialog, OK runs the field checks
 * in order and closes only when none fails. A server search fills the connection fields the same
 * way as loading a job does. The free functions at the end define when two job names are equal and
 * which port texts are valid.
 */
#include "src/connect/fmEdtBackup.h"

#include "platform/os/errno_text.h"
#include "platform/ui/dialog_frame.h"
#include "platform/ui/folder_edit.h"
#include "platform/ui/form_building.h"
#include "platform/ui/memory_table.h"
#include "platform/ui/message_box.h"
#include "src/connect/nxProtocolType.h"
#include "src/core/settings.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zeltor {

namespace {

// The dialog is fixed to this client size, so a control added to a group has to fit in it or the
// size must grow.
constexpr int kClientWidth = 399;
// The length the job list keeps of a job's name (the Name field of the job table).
constexpr int kJobNameLength = 30;
constexpr int kClientHeight = 487;

// Tighter spacing than the style's default, so the three groups fit the fixed client area.
void compact(QLayout* layout)
{
    layout->setContentsMargins(8, 4, 8, 6);
    layout->setSpacing(4);
}

} // namespace

// The order of the steps matters: the controls and layouts come first, then the keyboard chain
// that links them, then the event filter, which reaches only children that exist by then.
TfrmEdtBackup::TfrmEdtBackup(QWidget* owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Definice zálohy"));
    ui::useFixedDialogFrame(this);
    setFont(QFont(QStringLiteral("Arial"), 8));

    // "Jméno zálohy"
    grpJmeno = ui::named(new QGroupBox(QStringLiteral("Jméno zálohy")), "grpJmeno");
    edtName = ui::named(new QLineEdit, "edtName");
    {
        auto* layout = new QVBoxLayout(grpJmeno);
        compact(layout);
        layout->addWidget(edtName);
    }

    // "Odkud zálohovat"
    grpSource = ui::named(new QGroupBox(QStringLiteral("Odkud zálohovat")), "grpSource");
    connection_ = BuildProfileFields(grpSource, TConnectionTabOrder::ProtocolBeforePort);
    // The dialog's own members and connection_ point at the same widgets. The members serve the
    // field code below, connection_ the protocol calls.
    AssignConnectionFields(*this, connection_);
    // AssignConnectionFields does not cover this button, so it is copied separately.
    btnDetect = connection_.btnDetect;

    // "Kam zálohovat"
    grpTarget = ui::named(new QGroupBox(QStringLiteral("Kam zálohovat")), "grpTarget");
    edtTime = ui::named(new QTimeEdit, "edtTime");
    edtTime->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    edtTime->setTime(QTime(12, 0, 0));
    chkPo = ui::named(new QCheckBox(QStringLiteral("Po")), "chkPo");
    chkUt = ui::named(new QCheckBox(QStringLiteral("Út")), "chkUt");
    chkSt = ui::named(new QCheckBox(QStringLiteral("St")), "chkSt");
    chkCt = ui::named(new QCheckBox(QStringLiteral("Čt")), "chkCt");
    chkPa = ui::named(new QCheckBox(QStringLiteral("Pá")), "chkPa");
    chkSo = ui::named(new QCheckBox(QStringLiteral("So")), "chkSo");
    chkNe = ui::named(new QCheckBox(QStringLiteral("Ne")), "chkNe");
    edtBackupDir = ui::named(new TFolderEdit, "edtBackupDir");
    edtPrefix = ui::named(new QLineEdit, "edtPrefix");
    chkJeAktivni = ui::named(new QCheckBox(QStringLiteral("záloha je aktivní")), "chkJeAktivni");
    chkArchiv = ui::named(
        new QCheckBox(QStringLiteral("zálohovat pouze soubory s attributem Archiv")), "chkArchiv");
    chbAutoRestore = ui::named(new QCheckBox(QStringLiteral("umožňit automatickou obnovu dat")),
                               "chbAutoRestore");
    {
        auto* layout = new QGridLayout(grpTarget);
        compact(layout);
        layout->setVerticalSpacing(2);
        layout->addWidget(ui::labelFor(QStringLiteral("Čas zálohování"), edtTime), 0, 0);
        layout->addWidget(edtTime, 0, 1, Qt::AlignLeft);
        auto* days = new QHBoxLayout;
        for (QCheckBox* day : {chkPo, chkUt, chkSt, chkCt, chkPa, chkSo, chkNe})
            days->addWidget(day);
        days->addStretch(1);
        layout->addLayout(days, 1, 0, 1, 3);
        layout->addWidget(ui::labelFor(QStringLiteral("Cílová složka pro zálohu"), edtBackupDir), 2,
                          0);
        layout->addWidget(edtBackupDir, 2, 1, 1, 2);
        layout->addWidget(ui::labelFor(QStringLiteral("Prefix cílového souboru"), edtPrefix), 3, 0);
        layout->addWidget(edtPrefix, 3, 1);
        layout->addWidget(chkJeAktivni, 3, 2);
        layout->addWidget(chkArchiv, 4, 0, 1, 3);
        layout->addWidget(chbAutoRestore, 5, 0, 1, 3);
        layout->setColumnStretch(2, 1);
        layout->setRowStretch(6, 1);
    }

    // "Uchovávání záloh"
    grpKeep = ui::named(new QGroupBox(QStringLiteral("Uchovávání záloh")), "grpKeep");
    grpKeep->setToolTip(QStringLiteral("Po každé ověřené záloze se smažou starší soubory zálohy, "
                                       "které žádné z pravidel neponechá. 0 ve všech třech: "
                                       "ponechat všechny zálohy."));
    {
        auto* layout = new QHBoxLayout(grpKeep);
        compact(layout);
        // The box is taken as a reference to the member pointer, so that one call creates the spin
        // box, stores it in the member and places it behind its label.
        const auto count = [&](QSpinBox*& box, const char* name, const QString& label) {
            box = ui::named(new QSpinBox, name);
            box->setRange(0, 9999);
            // QSpinBox shows this text in place of its minimum, so a count of 0 reads "vše" while
            // value() still returns 0.
            box->setSpecialValueText(QStringLiteral("vše"));
            layout->addWidget(ui::labelFor(label, box));
            layout->addWidget(box);
        };
        count(edtKeepDaily, "edtKeepDaily", QStringLiteral("Denní"));
        count(edtKeepWeekly, "edtKeepWeekly", QStringLiteral("Týdenní"));
        count(edtKeepMonthly, "edtKeepMonthly", QStringLiteral("Měsíční"));
        layout->addStretch(1);
    }

    btnOk = ui::named(new QPushButton(QStringLiteral("OK")), "btnOk");
    btnCancel = ui::named(new QPushButton(QStringLiteral("Zpět")), "btnCancel");
    // No default button: Enter only moves the focus (see eventFilter). Escape is QDialog's
    // reject, the same as "Zpět".
    for (QPushButton* button : {btnDetect, btnOk, btnCancel})
        button->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 6);
    layout->setSpacing(3);
    layout->addWidget(grpJmeno);
    layout->addWidget(grpSource);
    layout->addWidget(grpTarget, 1);
    layout->addWidget(grpKeep);
    layout->addLayout(buttons);

    // Keyboard order: top to bottom, the protocol items before the port (the connection
    // fields' own order).
    QWidget::setTabOrder(edtName, edtServer);
    // BuildProfileFields has already chained its fields from edtServer to btnDetect, so only the
    // two ends are joined here. btnDetect is the last of them only with ProtocolBeforePort; the
    // other order ends at rbtCOM and would need a different link.
    QWidget::setTabOrder(btnDetect, edtTime);
    QWidget* previous = edtTime;
    // The folder control is entered through its inner line edit, the part that takes the typing.
    for (QWidget* next : std::initializer_list<QWidget*>{
             chkPo, chkUt, chkSt, chkCt, chkPa, chkSo, chkNe, edtBackupDir->lineEdit(), edtPrefix,
             chkJeAktivni, chkArchiv, chbAutoRestore, edtKeepDaily, edtKeepWeekly, edtKeepMonthly,
             btnOk, btnCancel}) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    }

    connect(btnOk, &QPushButton::clicked, this, &TfrmEdtBackup::btnOkClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnDetect, &QPushButton::clicked, this, &TfrmEdtBackup::btnDetectClick);
    // Stays off until setDetectHook supplies a search to run.
    btnDetect->setEnabled(false);

    // The builder leaves every protocol unchecked; a new job starts with TCP/IP, while setValues
    // replaces this for an existing one.
    setProtocolIndex(ptTCPIP);

    // Key preview: every control's keys pass the dialog first.
    installEventFilter(this);
    // findChildren descends through all levels, so the line edits inside the spin boxes and the
    // folder control are covered too. A control created after this point would miss the filter and
    // treat Enter in its own way.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);

    setFixedSize(kClientWidth, kClientHeight);
    // Needs the final size, so it follows setFixedSize. rect() starts at 0,0 and its centre is the
    // offset to subtract: with 399 x 487 that is (199, 243), so on a free area of 1920 x 1040
    // centred at (959, 519) the dialog goes to (760, 276).
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    FormCreate();
}

void TfrmEdtBackup::FormCreate()
{
    // Hiding the box does not clear it: setValues and values() still carry its state, so editing a
    // job while the setting is off keeps the job's flag.
    chbAutoRestore->setVisible(settings().AutoRestore);
}

int TfrmEdtBackup::NewBck()
{
    // Defaults of a new job: active, Monday to Friday. They are set just before the dialog opens
    // and override whatever these boxes held.
    for (QCheckBox* box : {chkPo, chkUt, chkSt, chkCt, chkPa, chkJeAktivni})
        box->setChecked(true);
    return exec();
}

int TfrmEdtBackup::ChangeBck()
{
    // Shows the fields as they are, so setValues has to be called first.
    return exec();
}

int TfrmEdtBackup::protocolIndex() const
{
    return connection_.protocolIndex();
}

void TfrmEdtBackup::setProtocolIndex(int index)
{
    connection_.setProtocolIndex(index);
}

void TfrmEdtBackup::setValues(const TJobEditorValues& values)
{
    edtName->setText(values.Name);
    edtServer->setText(values.Server);
    edtDatabase->setText(values.Database);
    setProtocolIndex(values.Protocol);
    // Keeps the number as it was stored, because a protocol outside the three items checks no
    // button. With 7 nothing is checked and values() returns 7 again, unless the user picks an
    // item.
    unlistedProtocol_ = values.Protocol;
    edtPort->setText(values.PortText);
    edtTime->setTime(values.BackTime);
    chkPo->setChecked(values.Po);
    chkUt->setChecked(values.Ut);
    chkSt->setChecked(values.St);
    chkCt->setChecked(values.Ct);
    chkPa->setChecked(values.Pa);
    chkSo->setChecked(values.So);
    chkNe->setChecked(values.Ne);
    edtBackupDir->setText(values.BackupDir);
    edtPrefix->setText(values.Prefix);
    chkJeAktivni->setChecked(values.JeAktivni);
    chkArchiv->setChecked(values.Archiv);
    chbAutoRestore->setChecked(values.AutoRestore);
    // The spin boxes limit what they are given to 0 .. 9999, so a stored 12000 is shown and
    // returned as 9999.
    edtKeepDaily->setValue(values.KeepDaily);
    edtKeepWeekly->setValue(values.KeepWeekly);
    edtKeepMonthly->setValue(values.KeepMonthly);
}

TJobEditorValues TfrmEdtBackup::values() const
{
    TJobEditorValues v;
    v.Name = edtName->text();
    v.Server = edtServer->text();
    v.Database = edtDatabase->text();
    const int protocol = protocolIndex();
    // A checked item wins; the remembered number counts only when none is checked.
    v.Protocol = protocol >= 0 ? protocol : unlistedProtocol_;
    // Passed on as typed. It is known to be a valid port only after OK has accepted the dialog.
    v.PortText = edtPort->text();
    v.BackTime = edtTime->time();
    v.Po = chkPo->isChecked();
    v.Ut = chkUt->isChecked();
    v.St = chkSt->isChecked();
    v.Ct = chkCt->isChecked();
    v.Pa = chkPa->isChecked();
    v.So = chkSo->isChecked();
    v.Ne = chkNe->isChecked();
    v.BackupDir = edtBackupDir->text();
    v.Prefix = edtPrefix->text();
    v.JeAktivni = chkJeAktivni->isChecked();
    v.Archiv = chkArchiv->isChecked();
    v.AutoRestore = chbAutoRestore->isChecked();
    v.KeepDaily = edtKeepDaily->value();
    v.KeepWeekly = edtKeepWeekly->value();
    v.KeepMonthly = edtKeepMonthly->value();
    return v;
}

void TfrmEdtBackup::setDetectHook(TDetectHook hook)
{
    detect_ = std::move(hook);
    // An empty hook turns the button off again, so the button's state follows whether a search
    // exists.
    btnDetect->setEnabled(static_cast<bool>(detect_));
}

void TfrmEdtBackup::setOtherJobNames(QStringList names)
{
    // The list must not contain the edited job's own name, or OK would refuse to keep it;
    // TDialogJobEditor::prepare takes it out.
    otherJobNames_ = std::move(names);
}

void TfrmEdtBackup::btnOkClick()
{
    // The message has already been shown when a control comes back. The dialog stays open with the
    // focus on that control, and only accept() ends exec() with a positive result.
    if (QWidget* failing = firstFailingField()) {
        failing->setFocus();
        setResult(0);
        return;
    }
    accept();
}

QWidget* TfrmEdtBackup::firstFailingField()
{
    // Shows the message and returns the control, so that each check below can report and leave in
    // one statement.
    const auto fail = [](QWidget* control, const QString& message) {
        ui::showError(message);
        return control;
    };
    const QString name = edtName->text();
    if (name.isEmpty())
        return fail(edtName, QStringLiteral("Zadejte jméno zálohy !"));
    // Compares by SameJobName, so a name that differs only in letter case or behind the kept
    // length counts as taken.
    const bool taken = std::any_of(otherJobNames_.cbegin(), otherJobNames_.cend(),
                                   [&](const QString& other) { return SameJobName(name, other); });
    if (taken)
        return fail(edtName, QStringLiteral("Záloha s tímto jménem již existuje, zadejte jiné "
                                            "jméno zálohy !"));
    if (edtServer->text().isEmpty())
        return fail(edtServer, QStringLiteral("Zadejte jméno serveru !"));
    if (edtDatabase->text().isEmpty())
        return fail(edtDatabase, QStringLiteral("Zadejte jméno databáze !"));
    // Tests whether there is a value and not whether it is nonzero: "0" yields port 0 and passes.
    if (!ProfilePortFromText(edtPort->text()))
        return fail(edtPort, BadPortText());
    // The folder comes last because its check may create one on disk; that must not happen while
    // another field still stops the dialog.
    return checkBackupDir();
}

QWidget* TfrmEdtBackup::checkBackupDir()
{
    const QString folder = edtBackupDir->text();
    if (folder.isEmpty()) {
        ui::showError(QStringLiteral("Zadejte jméno cílové složky pro zálohování !"));
        return edtBackupDir;
    }
    // QFileInfo follows a symbolic link to what it points at.
    const QFileInfo info(folder);
    // An existing folder, or a link to one, passes without a question.
    if (info.isDir())
        return nullptr;
    // Only where nothing is at all (a dangling link is something) can a folder be made.
    const bool nothingThere = !info.exists() && !info.isSymLink();
    // The question is asked only when nothing has this name. A file, a dangling link or the answer
    // No all end at the general message below.
    if (nothingThere &&
        ui::askYesNo(QStringLiteral("Cílová složka pro zálohování %1 neexistuje. Chcete ji "
                                    "vytvořit ?")
                         .arg(folder)) == ui::Answer::Yes) {
        std::error_code error;
        // Makes missing parent folders as well. The overload with an error code reports a failed
        // creation through `error` and not by an exception, and encodeName turns the text into the
        // bytes the file system uses.
        std::filesystem::create_directories(
            std::filesystem::path(QFile::encodeName(folder).toStdString()), error);
        // Asks the disk again with a new QFileInfo, since `info` may still hold what it read
        // before the folder was made.
        if (!error && QFileInfo(folder).isDir())
            return nullptr;
        // Without an error code there is no system text to show, so the reason stays empty.
        const QString reason = error ? os::errnoText(error.value()) : QString();
        ui::showError(QStringLiteral("Cílovou složku pro zálohování %1 nelze vytvořit: %2 !")
                          .arg(folder, reason));
        return edtBackupDir;
    }
    ui::showError(QStringLiteral("Zadejte platné jméno cílové složky pro zálohování !"));
    return edtBackupDir;
}

void TfrmEdtBackup::btnDetectClick()
{
    if (!detect_)
        return;
    // A second search cannot start while this one runs.
    btnDetect->setEnabled(false);
    const std::optional<TDetectedProfile> chosen = detect_(this);
    // Looks at the hook again instead of simply enabling the button, so the button stays off if
    // the hook was removed meanwhile.
    btnDetect->setEnabled(static_cast<bool>(detect_));
    // No choice leaves every field as the user had it.
    if (!chosen)
        return;
    edtServer->setText(chosen->Server);
    edtDatabase->setText(chosen->Database);
    setProtocolIndex(chosen->Protocol);
    // Updated together with the buttons, as in setValues; otherwise a number left from the loaded
    // job could come back from values() after a search result that checks no item.
    unlistedProtocol_ = chosen->Protocol;
    edtPort->setText(QString::number(chosen->Port));
}

bool TfrmEdtBackup::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Covers both the main Enter key and the one on the number pad.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            focusNextChild();
            // The key is consumed here, so neither the focused control nor QDialog sees it. Even
            // on the OK button Enter moves on; the button is pressed by mouse or space bar.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

TDialogJobEditor::TDialogJobEditor(QWidget* owner, TDetectHook detect, TJobNames jobNames)
    : owner_(owner), detect_(std::move(detect)), jobNames_(std::move(jobNames))
{}

// Has to run before the dialog opens. ownName is null for a new job, which may not share a name
// with any listed job.
void TDialogJobEditor::prepare(TfrmEdtBackup& dialog, const QString* ownName) const
{
    if (detect_)
        dialog.setDetectHook(detect_);
    // Without a source of names the dialog's list stays empty and no name is refused as taken.
    if (!jobNames_)
        return;
    QStringList names = jobNames_();
    if (ownName) {
        // Takes out one entry only. Editing "Daily" among "Daily" and "Weekly" leaves "Weekly", so
        // keeping the name passes; a second job of an equal name would stay in the list and still
        // be refused.
        const auto own = std::find_if(names.begin(), names.end(), [&](const QString& name) {
            return SameJobName(name, *ownName);
        });
        if (own != names.end())
            names.erase(own);
    }
    dialog.setOtherJobNames(std::move(names));
}

bool TDialogJobEditor::NewBck(TJobEditorValues& values)
{
    TfrmEdtBackup dialog(owner_);
    prepare(dialog, nullptr);
    if (dialog.NewBck() != QDialog::Accepted)
        return false;
    // Read while the dialog still exists, because the values live in its controls.
    values = dialog.values();
    return true;
}

bool TDialogJobEditor::ChangeBck(TJobEditorValues& values)
{
    TfrmEdtBackup dialog(owner_);
    // The name as it was before editing identifies the job's own entry. The pointer into `values`
    // is used only during this call, before the struct is overwritten.
    prepare(dialog, &values.Name);
    dialog.setValues(values);
    if (dialog.ChangeBck() != QDialog::Accepted)
        return false;
    values = dialog.values();
    return true;
}

TJobNames JobNamesOf(const ui::MemoryTable& jobs)
{
    // The returned function keeps a reference to the table, which must therefore outlive it. The
    // names are read at each call, so each dialog gets the jobs as they are when it opens.
    return [&jobs] {
        QStringList names;
        // A table that is not active gives an empty list, and its fields and rows are not touched.
        if (!jobs.isActive())
            return names;
        const int field = jobs.fieldIndex(job::Name);
        for (int row = 0; row < jobs.rowCount(); ++row)
            names.append(jobs.valueAt(row, field).toString());
        return names;
    };
}

bool SameJobName(const QString& a, const QString& b)
{
    // Only the first 30 characters count, since the job list keeps no more: two names that first
    // differ at character 31 would look the same once stored. Shorter names are compared whole, so
    // "Sklad" equals "SKLAD" but not "Sklad 2".
    return a.left(kJobNameLength).compare(b.left(kJobNameLength), Qt::CaseInsensitive) == 0;
}

std::optional<int> ProfilePortFromText(const QString& text)
{
    // Five characters are enough for 65535 and keep the sum below at 99999 or less, so it cannot
    // overflow. Leading zeros count as characters: "00080" gives 80, "000080" is refused.
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    int value = 0;
    for (const QChar c : text) {
        // Accepts the digits 0 to 9 only; a sign, a space or a digit of another script makes the
        // whole text invalid.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // Builds the number digit by digit: "8080" goes through 8, 80, 808 and 8080.
        value = value * 10 + (c.unicode() - u'0');
    }
    // Five digits can still be too large: "70000" gets this far and is refused.
    if (value > 65535)
        return std::nullopt;
    return value;
}

} // namespace zeltor
