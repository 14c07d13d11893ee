/*
 * Drives the backup job editor through its own widgets and checks what it shows, what it refuses
 * and what it gives back. ChangeBck and NewBck block in a modal loop, so a test first queues its
 * clicks with whenShown and then opens the editor; the queued action has to close the dialog, or
 * the call never returns. Message boxes are recorded in env.boxes, where the tests read their
 * texts and queue answers. Some tests use TfrmEdtBackup directly, others go through
 * TDialogJobEditor, which writes to the caller's values only when OK is accepted.
 */
#include "platform/os/errno_text.h"
#include "platform/ui/folder_edit.h"
#include "src/connect/fmEdtBackup.h"
#include "src/core/settings.h"
#include "tests/support/app_environment.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTimer>
#include <cerrno>
#include <gtest/gtest.h>
#include <optional>

namespace zeltor {
namespace {

using test::AppEnvironment;
using ui::Answer;

// Runs action on the editor once its modal loop is running (the next turn of the event loop).
void whenShown(const std::function<void(TfrmEdtBackup&)>& action)
{
    // The timer fires only once an event loop runs, so whenShown has to be called before the
    // blocking call. The action is copied because whenShown returns before it runs; whatever the
    // action captured by reference must live until the modal call is over.
    QTimer::singleShot(0, [action] {
        // TDialogJobEditor creates its dialog itself, so a test has no pointer to it and finds it
        // as the active modal widget.
        auto* dialog = qobject_cast<TfrmEdtBackup*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "the job editor is not shown";
            return;
        }
        action(*dialog);
    });
}

// Delivers the key press straight to the target, whether or not it has the focus. sendEvent
// returns only after the event is handled, so the caller can read the new focus at once.
void pressEnter(QWidget* target)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(target, &press);
}

// A job that passes every check of OK as long as folder exists, so a test can spoil a single field
// and know which check fails. Its day flags and its inactive state differ from what NewBck
// presets, so a value that was not carried over shows up.
TJobEditorValues sampleValues(const QString& folder)
{
    TJobEditorValues v;
    v.Name = QStringLiteral("Účetnictví");
    v.Server = QStringLiteral("srv01");
    v.Database = QStringLiteral("Ucto");
    v.Protocol = 1;
    v.PortText = QStringLiteral("16001");
    v.BackTime = QTime(22, 30, 15);
    v.Ut = v.Ct = v.Ne = true;
    v.BackupDir = folder;
    v.Prefix = QStringLiteral("Uc");
    v.JeAktivni = false;
    v.Archiv = true;
    v.AutoRestore = true;
    return v;
}

// Compares field by field with EXPECT, so one run reports every field that differs. KeepDaily,
// KeepWeekly and KeepMonthly are not compared; a test that sets them checks them itself.
void expectSameValues(const TJobEditorValues& a, const TJobEditorValues& b)
{
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Server, b.Server);
    EXPECT_EQ(a.Database, b.Database);
    EXPECT_EQ(a.Protocol, b.Protocol);
    EXPECT_EQ(a.PortText, b.PortText);
    EXPECT_EQ(a.BackTime, b.BackTime);
    // Both arrays list the flags in the same order, so the index in a failure message names the
    // flag: 0 is Po, 6 is Ne.
    const bool days[] = {a.Po, a.Ut, a.St, a.Ct, a.Pa, a.So, a.Ne};
    const bool expectedDays[] = {b.Po, b.Ut, b.St, b.Ct, b.Pa, b.So, b.Ne};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(days[i], expectedDays[i]) << "weekday " << i;
    EXPECT_EQ(a.BackupDir, b.BackupDir);
    EXPECT_EQ(a.Prefix, b.Prefix);
    EXPECT_EQ(a.JeAktivni, b.JeAktivni);
    EXPECT_EQ(a.Archiv, b.Archiv);
    EXPECT_EQ(a.AutoRestore, b.AutoRestore);
}

// GoogleTest builds a new fixture for each test, so recorded boxes and temporary files do not
// carry over. Dialogs are locals of the test body and are therefore destroyed before env.
class JobEditorTest : public ::testing::Test
{
protected:
    AppEnvironment env;
};

// The restore option is switched on because the geometry loop skips hidden widgets; with the
// option off, chbAutoRestore would not be measured.
TEST_F(JobEditorTest, ShowsEveryTextWholeInsideTheFixedClientArea)
{
    settings().AutoRestore = true; // the tallest form
    TfrmEdtBackup dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Definice zálohy"));
    EXPECT_EQ(dialog.grpJmeno->title(), QStringLiteral("Jméno zálohy"));
    EXPECT_EQ(dialog.grpSource->title(), QStringLiteral("Odkud zálohovat"));
    EXPECT_EQ(dialog.grpTarget->title(), QStringLiteral("Kam zálohovat"));
    EXPECT_EQ(dialog.rgpProtocol->title(), QStringLiteral("Protokol"));
    EXPECT_EQ(dialog.edtTime->displayFormat(), QStringLiteral("HH:mm:ss"));

    const std::pair<QAbstractButton*, const char*> buttons[] = {
        {dialog.rbtTCPIP, "TCP/IP"},
        {dialog.rbtNamedPipe, "NamedPipe"},
        {dialog.rbtCOM, "COM"},
        {dialog.btnDetect, "Hledat"},
        {dialog.chkPo, "Po"},
        {dialog.chkUt, "Út"},
        {dialog.chkSt, "St"},
        {dialog.chkCt, "Čt"},
        {dialog.chkPa, "Pá"},
        {dialog.chkSo, "So"},
        {dialog.chkNe, "Ne"},
        {dialog.chkJeAktivni, "záloha je aktivní"},
        {dialog.chkArchiv, "zálohovat pouze soubory s attributem Archiv"},
        {dialog.chbAutoRestore, "umožňit automatickou obnovu dat"},
        {dialog.btnOk, "OK"},
        {dialog.btnCancel, "Zpět"},
    };
    for (const auto& [button, text] : buttons)
        EXPECT_EQ(button->text(), QString::fromUtf8(text));

    const std::pair<QWidget*, const char*> labels[] = {
        {dialog.edtServer, "Jméno serveru"},
        {dialog.edtDatabase, "Jméno databáze"},
        {dialog.edtPort, "TCP port"},
        {dialog.edtTime, "Čas zálohování"},
        {dialog.edtBackupDir, "Cílová složka pro zálohu"},
        {dialog.edtPrefix, "Prefix cílového souboru"},
    };
    const QList<QLabel*> all = dialog.findChildren<QLabel*>();
    for (const auto& [field, text] : labels) {
        // A label is found through its buddy, the field it belongs to, which also proves that the
        // two are linked.
        const auto it =
            std::find_if(all.begin(), all.end(), [&](QLabel* l) { return l->buddy() == field; });
        // This has to be an ASSERT, since the next line dereferences the iterator.
        ASSERT_NE(it, all.end()) << field->objectName().toStdString();
        EXPECT_EQ((*it)->text(), QString::fromUtf8(text));
    }

    // Until the dialog is shown its children count as invisible, and the loop below would skip
    // them all.
    dialog.show();
    EXPECT_EQ(dialog.size(), QSize(399, 487));
    // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    // With whatever font stands in for Arial here, no text is cut and nothing falls off the
    // client area.
    const QRect client = dialog.rect();
    for (QWidget* w : dialog.findChildren<QWidget*>()) {
        if (!w->isVisible())
            continue;
        const QString name = w->objectName() + QLatin1Char(' ') + w->metaObject()->className();
        // A widget's own position is relative to its parent, which may be a group box, so it is
        // mapped to the dialog before it is compared with the client area.
        const QRect inDialog(w->mapTo(&dialog, QPoint(0, 0)), w->size());
        EXPECT_TRUE(client.contains(inDialog)) << name.toStdString();
        if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) {
            // The size hint is what the text needs in the current font; a smaller widget would cut
            // it.
            EXPECT_GE(w->width(), w->sizeHint().width()) << name.toStdString();
            EXPECT_GE(w->height(), w->sizeHint().height()) << name.toStdString();
        } else if (qobject_cast<QGroupBox*>(w)) {
            // For a group box the minimum hint is used, which takes the width of its title into
            // account.
            EXPECT_GE(w->width(), w->minimumSizeHint().width()) << name.toStdString();
            EXPECT_GE(w->height(), w->minimumSizeHint().height()) << name.toStdString();
        }
    }
}

// What OK did to a shown editor: whether it stayed open and which control has the focus.
struct OkOutcome
{
    // The dialog code from ChangeBck. After a refused OK it is Rejected, because pressOk then
    // cancels the dialog.
    int result = 0;
    bool stayedOpen = false;
    // Points into the dialog, so it is valid only while that dialog exists.
    QWidget* focused = nullptr;
};

// Opens the dialog modally, clicks OK and, if the dialog refuses to close, cancels it so that
// ChangeBck returns. The fields must be filled before the call.
OkOutcome pressOk(TfrmEdtBackup& dialog)
{
    OkOutcome outcome;
    whenShown([&](TfrmEdtBackup& shown) {
        shown.btnOk->click();
        // Visibility and focus are read between the two clicks, because Cancel hides the dialog
        // and the state OK left behind would be lost.
        outcome.stayedOpen = shown.isVisible();
        outcome.focused = shown.focusWidget();
        if (outcome.stayedOpen)
            shown.btnCancel->click();
    });
    outcome.result = dialog.ChangeBck();
    return outcome;
}

// OK checks like a form: the first failing check shows its box, takes the focus and ends the
// checks; the dialog stays open.
TEST_F(JobEditorTest, OkStopsAtTheFirstFailingCheckAndFocusesIt)
{
    const QString folder = env.dir.makeDir(QStringLiteral("target"));
    const QString dangling = env.dir.filePath(QStringLiteral("dangling"));
    // The link itself exists but its target does not. Such a path is refused as invalid and not
    // offered for creation like a folder that is simply missing.
    ASSERT_TRUE(QFile::link(env.dir.filePath(QStringLiteral("gone")), dangling));
    const QString file = env.dir.writeFile(QStringLiteral("file"), "x");

    const QString nameMsg = QStringLiteral("Zadejte jméno zálohy !");
    const QString serverMsg = QStringLiteral("Zadejte jméno serveru !");
    const QString databaseMsg = QStringLiteral("Zadejte jméno databáze !");
    const QString folderMsg = QStringLiteral("Zadejte jméno cílové složky pro zálohování !");
    const QString validMsg = QStringLiteral("Zadejte platné jméno cílové složky pro zálohování !");

    struct Case
    {
        const char* what;
        QString name, server, database, backupDir;
        QString message;
        // A pointer to member, because each case builds its own dialog and no widget exists yet
        // when the table is filled.
        QLineEdit* TfrmEdtBackup::*focus; // nullptr: the folder field
    };
    const QString a = QStringLiteral("a"), s = QStringLiteral("s"), d = QStringLiteral("d");
    // The rows with two empty fields fix the order of the checks: name comes before database, and
    // server before folder. Only the message of the earlier check may appear.
    const Case cases[] = {
        {"all empty", {}, {}, {}, {}, nameMsg, &TfrmEdtBackup::edtName},
        {"name and database empty", {}, s, {}, folder, nameMsg, &TfrmEdtBackup::edtName},
        {"server and folder empty", a, {}, d, {}, serverMsg, &TfrmEdtBackup::edtServer},
        {"database empty", a, s, {}, folder, databaseMsg, &TfrmEdtBackup::edtDatabase},
        {"folder empty", a, s, d, {}, folderMsg, nullptr},
        {"link to nothing", a, s, d, dangling, validMsg, nullptr},
        {"a file", a, s, d, file, validMsg, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Boxes add up over the loop, so each case starts with an empty record.
        env.boxes.clear();
        TfrmEdtBackup dialog;
        dialog.edtName->setText(c.name);
        dialog.edtServer->setText(c.server);
        dialog.edtDatabase->setText(c.database);
        // A valid port keeps the port check from adding a failure of its own.
        dialog.edtPort->setText(QStringLiteral("16000"));
        dialog.edtBackupDir->setText(c.backupDir);
        const OkOutcome outcome = pressOk(dialog);
        EXPECT_EQ(outcome.result, QDialog::Rejected);
        EXPECT_TRUE(outcome.stayedOpen);
        // Comparing the whole list proves that exactly one box came up and that the later checks
        // did not run.
        EXPECT_EQ(env.boxes.shownTexts(), QStringList{c.message});
        for (const ui::BoxRequest& box : env.boxes.shown())
            EXPECT_EQ(box.kind, ui::BoxKind::Error);
        // The folder field is a compound widget; the focus lands on the line edit inside it.
        QWidget* expected = c.focus ? dialog.*c.focus : dialog.edtBackupDir->lineEdit();
        EXPECT_EQ(outcome.focused, expected);
    }
}

// A name that another job has, without regard to letter case and as far as the job list keeps
// it (30 characters), is refused; a changed job keeps its own name.
TEST_F(JobEditorTest, NameOfAnotherJobIsRefused)
{
    const QString folder = env.dir.makeDir(QStringLiteral("target"));
    const QString longName = QStringLiteral("Zálohy účetnictví firmy Novák 1"); // 31 characters
    // Holds every job name, including that of the job being changed, so the editor itself has to
    // leave that one out of the comparison.
    const QStringList jobs{QStringLiteral("Účetnictví"), QStringLiteral("Sklad"), longName};
    const QString takenMsg =
        QStringLiteral("Záloha s tímto jménem již existuje, zadejte jiné jméno zálohy !");

    struct Case
    {
        const char* what;
        std::optional<QString> editedJob; // nothing: a new job
        QString typedName;
        bool refused;
    };
    // The second row differs from longName only in character 31, "2" instead of "1". Cut to 30
    // characters the two names are equal, so it is refused.
    const Case cases[] = {
        {"new, another case", std::nullopt, QStringLiteral("ÚČETNICTVÍ"), true},
        {"new, same first 30 characters", std::nullopt, longName.left(30) + u'2', true},
        {"new, a free name", std::nullopt, QStringLiteral("Mzdy"), false},
        {"changed, own name in another case", QStringLiteral("Sklad"), QStringLiteral("SKLAD"),
         false},
        {"changed, another job's name", QStringLiteral("Sklad"), QStringLiteral("účetnictví"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.boxes.clear();
        bool focusOnName = false;
        whenShown([&](TfrmEdtBackup& dialog) {
            // Fills the other fields with valid values, so only the typed name can make OK fail.
            dialog.setValues(sampleValues(folder));
            dialog.edtName->setText(c.typedName);
            dialog.btnOk->click();
            focusOnName = dialog.focusWidget() == dialog.edtName;
            // An accepted OK has already closed the dialog; only a refused one needs Cancel to end
            // the modal loop.
            if (dialog.isVisible())
                dialog.btnCancel->click();
        });
        // The names come from a callback, not from a fixed list handed over once.
        TDialogJobEditor editor(nullptr, {}, [&] { return jobs; });
        TJobEditorValues values = sampleValues(folder);
        bool accepted = false;
        if (c.editedJob) {
            // The name passed in tells the editor which job is being changed. With "Sklad" passed
            // in, typing "SKLAD" is accepted although the list contains "Sklad".
            values.Name = *c.editedJob;
            accepted = editor.ChangeBck(values);
        } else {
            accepted = editor.NewBck(values);
        }
        EXPECT_EQ(accepted, !c.refused);
        EXPECT_EQ(env.boxes.shownTexts(), c.refused ? QStringList{takenMsg} : QStringList{});
        if (c.refused) {
            EXPECT_TRUE(focusOnName);
        } else {
            EXPECT_EQ(values.Name, c.typedName);
        }
    }
}

// The port must be a whole number from 0 to 65535, digits only; anything else is refused with
// the detection's port message and the focus on the port.
TEST_F(JobEditorTest, PortMustBeAWholeNumberFrom0To65535)
{
    const QString folder = env.dir.makeDir(QStringLiteral("target"));
    const QString portMsg =
        QStringLiteral("Neplatná hodnata portu TCP/IP, NP. Platný rozsah je 0 .. 65535.");
    // The check is stricter than DetectionPortFromText, which reads "0x10" as 16: here
    // hexadecimal, a leading blank and an empty text are all refused. 0 and 65535 are the accepted
    // ends of the range.
    const struct
    {
        QString text;
        bool valid;
    } cases[] = {
        {QStringLiteral("38z93"), false}, {QStringLiteral("-1"), false},
        {QStringLiteral("65536"), false}, {QString(), false},
        {QStringLiteral(" 1"), false},    {QStringLiteral("0x10"), false},
        {QStringLiteral("0"), true},      {QStringLiteral("65535"), true},
        {QStringLiteral("38293"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        env.boxes.clear();
        TfrmEdtBackup dialog;
        dialog.setValues(sampleValues(folder));
        dialog.edtPort->setText(c.text);
        const OkOutcome outcome = pressOk(dialog);
        EXPECT_EQ(outcome.result, c.valid ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_EQ(env.boxes.shownTexts(), c.valid ? QStringList{} : QStringList{portMsg});
        if (!c.valid) {
            EXPECT_EQ(outcome.focused, dialog.edtPort);
        }
    }
}

// A target folder of which nothing exists is offered for creation: Yes creates it with its
// parents, No fails the check as before, and a folder that cannot be made is reported with the
// reason.
TEST_F(JobEditorTest, MissingTargetFolderIsOfferedForCreation)
{
    const QString file = env.dir.writeFile(QStringLiteral("file"), "x");
    const QString validMsg = QStringLiteral("Zadejte platné jméno cílové složky pro zálohování !");
    const auto question = [](const QString& folder) {
        return QStringLiteral("Cílová složka pro zálohování %1 neexistuje. Chcete ji vytvořit ?")
            .arg(folder);
    };
    // The first folder lacks three levels, nova, a and b, and Yes creates them all. In the last
    // row the parent is a regular file, so creation fails with ENOTDIR even after Yes, and that
    // system text becomes part of the message.
    const struct
    {
        const char* what;
        QString folder;
        Answer answer;
        bool created;
        QString error; // after the question; empty: none
    } cases[] = {
        {"yes", env.dir.filePath(QStringLiteral("nova/a/b")), Answer::Yes, true, {}},
        {"no", env.dir.filePath(QStringLiteral("jina")), Answer::No, false, validMsg},
        {"yes, under a file", file + QStringLiteral("/sub"), Answer::Yes, false,
         QStringLiteral("Cílovou složku pro zálohování %1 nelze vytvořit: %2 !")
             .arg(file + QStringLiteral("/sub"), os::errnoText(ENOTDIR))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.boxes.clear();
        // The answer is queued before the dialog opens, because the question comes up in the
        // middle of the click on OK.
        env.boxes.nextAnswer(c.answer);
        TfrmEdtBackup dialog;
        dialog.setValues(sampleValues(c.folder));
        const OkOutcome outcome = pressOk(dialog);
        EXPECT_EQ(outcome.result, c.created ? QDialog::Accepted : QDialog::Rejected);
        // Looks at the disk itself: after No or a failed creation there must be no folder.
        EXPECT_EQ(QFileInfo(c.folder).isDir(), c.created);
        QStringList expected{question(c.folder)};
        if (!c.error.isEmpty())
            expected.append(c.error);
        EXPECT_EQ(env.boxes.shownTexts(), expected);
        // Guards the call of front() below, which is undefined on an empty list.
        ASSERT_FALSE(env.boxes.shown().empty());
        EXPECT_EQ(env.boxes.shown().front().buttons, ui::Buttons::YesNo);
        if (!c.created) {
            EXPECT_EQ(outcome.focused, dialog.edtBackupDir->lineEdit());
        }
    }
}

TEST_F(JobEditorTest, ValidInputClosesWithOkAndReturnsWhatWasTyped)
{
    const QString folder = env.dir.path() + QStringLiteral("/target");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString link = env.dir.path() + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(folder, link)); // a link to a folder counts as the folder

    // Serves both as the script for the typing below and as the expected result, so the two cannot
    // drift apart.
    TJobEditorValues typed = sampleValues(link);
    typed.Name = QStringLiteral("  "); // blanks are not empty
    typed.PortText = QStringLiteral("38293");
    typed.Protocol = 2;
    whenShown([&](TfrmEdtBackup& dialog) {
        dialog.edtName->setText(typed.Name);
        dialog.edtServer->setText(typed.Server);
        dialog.edtDatabase->setText(typed.Database);
        dialog.rbtCOM->click();
        dialog.edtPort->setText(typed.PortText);
        dialog.edtTime->setTime(typed.BackTime);
        // Clicks toggle. NewBck presets Po to Pa, so clicking Po, St and Pa off leaves Ut and Ct,
        // and Ne is added next: the set that sampleValues has.
        for (QCheckBox* box : {dialog.chkPo, dialog.chkSt, dialog.chkPa})
            box->click(); // NewBck checked them
        dialog.chkNe->click();
        dialog.edtBackupDir->setText(typed.BackupDir);
        dialog.edtPrefix->setText(typed.Prefix);
        // This box starts checked, so the click clears it; the two after it start unchecked and
        // become set.
        dialog.chkJeAktivni->click();
        dialog.chkArchiv->click();
        dialog.chbAutoRestore->click();
        dialog.edtKeepDaily->setValue(7);
        dialog.edtKeepMonthly->setValue(12);
        dialog.btnOk->click();
    });
    TJobEditorValues result;
    TDialogJobEditor editor(nullptr);
    ASSERT_TRUE(editor.NewBck(result));
    EXPECT_TRUE(env.boxes.shown().empty());
    expectSameValues(result, typed);
    // The weekly count was not touched and stays 0, which shows that the three counts are read
    // from separate fields.
    EXPECT_EQ(result.KeepDaily, 7);
    EXPECT_EQ(result.KeepWeekly, 0);
    EXPECT_EQ(result.KeepMonthly, 12);
}

TEST_F(JobEditorTest, NewBckPresetsMondayToFridayAndActive)
{
    TJobEditorValues expected;
    expected.Po = expected.Ut = expected.St = expected.Ct = expected.Pa = true;
    expected.JeAktivni = true;
    TJobEditorValues shown;
    whenShown([&](TfrmEdtBackup& dialog) {
        // Read while the dialog is open, since NewBck hands nothing back after Cancel.
        shown = dialog.values();
        EXPECT_TRUE(dialog.rbtTCPIP->isChecked());
        dialog.btnCancel->click();
    });
    // Filled with values unlike the presets, so presets leaking into the caller's struct on Cancel
    // would be noticed.
    TJobEditorValues untouched = sampleValues(QStringLiteral("/x"));
    TDialogJobEditor editor(nullptr);
    EXPECT_FALSE(editor.NewBck(untouched));
    expectSameValues(shown, expected);
    // The comparison above only shows that the time equals the default of TJobEditorValues; this
    // line pins that default to noon.
    EXPECT_EQ(shown.BackTime, QTime(12, 0, 0));
    expectSameValues(untouched, sampleValues(QStringLiteral("/x")));
}

TEST_F(JobEditorTest, ControlsRoundTripTheJobValues)
{
    {
        SCOPED_TRACE("setValues then values");
        // The dialog is never shown here: setValues and values work on the controls alone.
        for (int protocol : {0, 1, 2}) {
            TJobEditorValues v = sampleValues(QStringLiteral("/srv/zálohy"));
            v.Protocol = protocol;
            TfrmEdtBackup dialog;
            dialog.setValues(v);
            EXPECT_EQ(dialog.protocolIndex(), protocol);
            expectSameValues(dialog.values(), v);
        }
    }
    {
        SCOPED_TRACE("a protocol outside the list selects nothing and is kept");
        TJobEditorValues v = sampleValues(QStringLiteral("/srv"));
        // No radio button stands for 7. The dialog remembers the number and returns it until a
        // button is clicked, so opening and saving such a job does not change its protocol.
        v.Protocol = 7;
        TfrmEdtBackup dialog;
        dialog.setValues(v);
        EXPECT_EQ(dialog.protocolIndex(), -1);
        EXPECT_EQ(dialog.values().Protocol, 7);
        dialog.rbtNamedPipe->click();
        EXPECT_EQ(dialog.values().Protocol, 1);
    }
    {
        SCOPED_TRACE("ChangeBck shows the values and Cancel changes nothing");
        const TJobEditorValues original = sampleValues(QStringLiteral("/srv"));
        TJobEditorValues values = original;
        whenShown([&](TfrmEdtBackup& dialog) {
            expectSameValues(dialog.values(), original);
            // An edit made before Cancel, to prove that it is dropped.
            dialog.edtName->setText(QStringLiteral("jiné"));
            dialog.btnCancel->click();
        });
        TDialogJobEditor editor(nullptr);
        EXPECT_FALSE(editor.ChangeBck(values));
        expectSameValues(values, original);
    }
}

TEST_F(JobEditorTest, AutoRestoreBoxShownOnlyWithTheSettingButAlwaysRead)
{
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        settings().AutoRestore = on;
        TfrmEdtBackup dialog;
        TJobEditorValues v = sampleValues(QStringLiteral("/srv"));
        // The flag must survive while its box is hidden; otherwise editing a job with the setting
        // off would silently clear it.
        v.AutoRestore = true;
        dialog.setValues(v);
        // Without show() the box would count as invisible for both settings.
        dialog.show();
        EXPECT_EQ(dialog.chbAutoRestore->isVisible(), on);
        EXPECT_TRUE(dialog.values().AutoRestore);
    }
}

TEST_F(JobEditorTest, EnterMovesTheFocusOnAndNeverCloses)
{
    const QString folder = env.dir.path() + QStringLiteral("/target");
    ASSERT_TRUE(QDir().mkpath(folder));
    QWidget* afterName = nullptr;
    QWidget* afterOk = nullptr;
    bool openAfterEnter = false;
    TfrmEdtBackup dialog;
    dialog.setValues(sampleValues(folder)); // would pass every check
    whenShown([&](TfrmEdtBackup& shown) {
        shown.edtName->setFocus();
        pressEnter(shown.edtName);
        afterName = shown.focusWidget();
        shown.btnOk->setFocus();
        // Enter on the OK button moves on to Cancel like on any other field and does not click the
        // button.
        pressEnter(shown.btnOk);
        afterOk = shown.focusWidget();
        // The values are valid, so a triggered OK would have closed the dialog; still being open
        // proves that Enter did not trigger it.
        openAfterEnter = shown.isVisible();
        shown.btnCancel->click();
    });
    EXPECT_EQ(dialog.ChangeBck(), QDialog::Rejected);
    EXPECT_EQ(afterName, dialog.edtServer);
    EXPECT_EQ(afterOk, dialog.btnCancel);
    EXPECT_TRUE(openAfterEnter);
    EXPECT_TRUE(env.boxes.shown().empty());
}

TEST_F(JobEditorTest, DetectFillsTheConnectionFieldsOnlyWhenAProfileIsChosen)
{
    TfrmEdtBackup dialog;
    EXPECT_FALSE(dialog.btnDetect->isEnabled()); // no detection without a detector

    const TJobEditorValues original = sampleValues(QStringLiteral("/srv"));
    dialog.setValues(original);
    // The hook captures this by reference, so assigning it between two clicks changes what the
    // next detection returns.
    std::optional<TDetectedProfile> answer;
    QWidget* owner = nullptr;
    bool enabledWhileDetecting = true;
    dialog.setDetectHook([&](QWidget* o) {
        owner = o;
        // The hook runs inside click(), so this sees the button as it is during a detection. It
        // must be disabled then, and enabled again afterwards even if nothing was chosen.
        enabledWhileDetecting = dialog.btnDetect->isEnabled();
        return answer;
    });
    EXPECT_TRUE(dialog.btnDetect->isEnabled());

    dialog.btnDetect->click(); // the user chose nothing
    EXPECT_EQ(owner, &dialog);
    EXPECT_FALSE(enabledWhileDetecting);
    EXPECT_TRUE(dialog.btnDetect->isEnabled());
    expectSameValues(dialog.values(), original);

    // Only server, database, protocol and port are taken over, the number 17001 becoming the text
    // "17001"; name, schedule and folder stay as they were.
    answer = TDetectedProfile{QStringLiteral("db.local"), QStringLiteral("Sklad"), 2, 17001};
    dialog.btnDetect->click();
    TJobEditorValues expected = original;
    expected.Server = QStringLiteral("db.local");
    expected.Database = QStringLiteral("Sklad");
    expected.Protocol = 2;
    expected.PortText = QStringLiteral("17001");
    expectSameValues(dialog.values(), expected);

    // An empty hook takes the detector away again, and the button with it.
    dialog.setDetectHook({});
    EXPECT_FALSE(dialog.btnDetect->isEnabled());
}

} // namespace
} // namespace zeltor
