/*
 * Drives the settings dialog through its widgets and checks what reaches the settings file, the
 * settings in memory and the message boxes. The fixture fills the global settings before each
 * test, and the dialog shows them when it is built. OK writes the file and protects the password,
 * while memory changes only when the settings are loaded again, which the settings command does
 * after OK. The test mail works from the typed values alone and is tried against a scripted SMTP
 * peer and against a server that stays silent. Buttons are clicked directly, so most tests need no
 * modal loop; the last one runs the real command and acts from a timer.
 */
#include "platform/os/clock.h"
#include "platform/os/codepage.h"
#include "platform/os/ini_file.h"
#include "platform/os/secret.h"
#include "platform/ui/folder_edit.h"
#include "src/core/settings.h"
#include "src/notify/fmParams.h"
#include "tests/notify/smtp_peer_process.h"
#include "tests/support/app_environment.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

using test::AppEnvironment;
using test::readFile;

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// The text values all differ, so a field wired to the wrong setting shows up. The sender and the
// password hold Czech letters, which also puts the text encoding to the test on the way to the
// file and back.
void fillSettings(ProgramSettings& s)
{
    s.TmpDir = QStringLiteral("/tmp/zeltor");
    s.ConfigDir = QStringLiteral("/etc/zeltor");
    s.SendEmail = true;
    s.SMTP = QStringLiteral("mail.example.test:587");
    s.EFrom = QStringLiteral("Zálohy <backup@example.test>");
    s.ETo = QStringLiteral("admin@example.test");
    s.EUserName = QStringLiteral("backup");
    s.EPassword = QStringLiteral("tajné heslo");
    s.AutoRestore = true;
    s.AutoRestoreFromDirectory = QStringLiteral("/srv/in");
    s.AutoRestoreMoveDirectory = QStringLiteral("/srv/done");
}

class SettingsDialogTest : public ::testing::Test
{
protected:
    // Fills memory only. No settings file is written here, so a test that needs one creates
    // zeltor.ini itself.
    void SetUp() override { fillSettings(settings()); }

    QString settingsFile() const { return SettingsFileName(); }

    // A member, so it is constructed before SetUp touches the settings and is destroyed after the
    // test body, when the dialogs declared there are already gone.
    AppEnvironment env;
};

TEST_F(SettingsDialogTest, ShowsTheSettingsOnTheAutomaticRestoreTab)
{
    TfrmParams dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Nastavení programu"));
    EXPECT_EQ(dialog.size(), QSize(330, 232));
    ASSERT_EQ(dialog.pgcParams->count(), 3);
    EXPECT_EQ(dialog.pgcParams->tabText(0), QStringLiteral("Složky"));
    EXPECT_EQ(dialog.pgcParams->tabText(1), QStringLiteral("Email"));
    EXPECT_EQ(dialog.pgcParams->tabText(2), QStringLiteral("Automatická obnova"));
    EXPECT_EQ(dialog.pgcParams->currentWidget(), dialog.tshAutoRestore);

    const ProgramSettings& s = settings();
    EXPECT_EQ(dialog.edtTmpDir->text(), s.TmpDir);
    EXPECT_EQ(dialog.edtConfigDir->text(), s.ConfigDir);
    EXPECT_TRUE(dialog.chbEmail->isChecked());
    EXPECT_EQ(dialog.edtSMTP->text(), s.SMTP);
    EXPECT_EQ(dialog.edtFrom->text(), s.EFrom);
    EXPECT_EQ(dialog.edtTo->text(), s.ETo);
    EXPECT_EQ(dialog.edtUserName->text(), s.EUserName);
    EXPECT_EQ(dialog.edtPassword->text(), s.EPassword);
    EXPECT_EQ(dialog.edtPassword->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(dialog.chbAutoRestore->isChecked());
    EXPECT_EQ(dialog.edtAutoRestoreFromDirectory->text(), s.AutoRestoreFromDirectory);
    EXPECT_EQ(dialog.edtAutoRestoreMoveDirectory->text(), s.AutoRestoreMoveDirectory);
    EXPECT_EQ(dialog.btnTest->text(), QStringLiteral("TEST"));
    EXPECT_EQ(dialog.btnCancel->text(), QStringLiteral("Zpět"));
    EXPECT_EQ(dialog.btnOk->text(), QStringLiteral("OK"));
    EXPECT_EQ(dialog.chbEmail->text(), QStringLiteral("Odeslat log. zálohy emailem"));
    EXPECT_EQ(dialog.chbAutoRestore->text(), QStringLiteral("Provádět automatickou obnovu dat"));

    // Each field's label.
    const std::pair<QWidget*, QString> labels[] = {
        {dialog.edtTmpDir, QStringLiteral("Složka pro vytváření dočasných souborů. Pokud není "
                                          "zadán, použije temporary adresář Windows")},
        {dialog.edtConfigDir, QStringLiteral("Složka pro uložení konfigurace záloh. Pokud není "
                                             "zadán, použije složku ve které je program.")},
        {dialog.edtSMTP, QStringLiteral("SMTP server")},
        {dialog.edtFrom, QStringLiteral("Adresa odesilatele")},
        {dialog.edtTo, QStringLiteral("Adresa příjemce")},
        {dialog.edtUserName, QStringLiteral("Přihlašovací jméno")},
        {dialog.edtPassword, QStringLiteral("Přihlašovací heslo")},
        {dialog.edtAutoRestoreFromDirectory,
         QStringLiteral("Složka, ze které se provádí obnova dat")},
        {dialog.edtAutoRestoreMoveDirectory,
         QStringLiteral("Složka, do které se přesunou zpracované soubory")},
    };
    const QList<QLabel*> all = dialog.findChildren<QLabel*>();
    for (const auto& [field, text] : labels) {
        // Labels are found by their buddy, the widget that gets the focus from the label's
        // shortcut. A label with the right text but no buddy, or the wrong one, fails the test.
        const auto it =
            std::find_if(all.begin(), all.end(), [&](QLabel* l) { return l->buddy() == field; });
        // An ASSERT, because the iterator is dereferenced on the next line.
        ASSERT_NE(it, all.end()) << field->objectName().toStdString();
        EXPECT_EQ((*it)->text(), text);
    }

    // Keyboard order on the "Email" tab.
    QList<QWidget*> order{dialog.chbEmail};
    // The focus chain is a ring through the whole window, so the walk ends when it is back at the
    // check box. On the way it also meets widgets of the other tabs and helper widgets.
    for (QWidget* w = dialog.chbEmail->nextInFocusChain(); w != dialog.chbEmail;
         w = w->nextInFocusChain()) {
        // TabFocus is a single bit of the policy. StrongFocus (11) contains it and counts,
        // ClickFocus (2) does not and is skipped.
        if (dialog.tshEmail->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus))
            order << w;
    }
    const QList<QWidget*> expected{dialog.chbEmail, dialog.edtSMTP,     dialog.edtFrom,
                                   dialog.edtTo,    dialog.edtUserName, dialog.edtPassword,
                                   dialog.btnTest};
    EXPECT_EQ(order, expected);
}

TEST_F(SettingsDialogTest, OkWritesTheElevenKeysWithTheProtectedPassword)
{
    // The file starts with a key and a section that the dialog does not edit; both have to survive
    // the save.
    env.dir.writeFile(QStringLiteral("zeltor.ini"),
                      "[MAIN]\r\nDefaultLoginUser=operator\r\n\r\n[Other]\r\nx=1\r\n");
    // A copy, not a reference: LoadSettings further down replaces the global values, and the old
    // ones are still needed for comparison.
    const ProgramSettings before = settings();
    {
        TfrmParams dialog;
        dialog.chbEmail->setChecked(false);
        dialog.edtSMTP->setText(QStringLiteral("smtp.example.test"));
        // click() runs the handler before it returns, so the result can be read at once without
        // exec().
        dialog.btnOk->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    // The dialog leaves the settings in memory to the caller's reload.
    EXPECT_EQ(settings().SMTP, before.SMTP);

    os::IniFile ini;
    ASSERT_TRUE(ini.load(settingsFile()));
    const QString main = QLatin1String(kSettingsSection);
    const QStringList keys{key("DefaultLoginUser"),
                           key("TmpDir"),
                           key("ConfigDir"),
                           key("SendEmail"),
                           key("SMTP"),
                           key("EFrom"),
                           key("ETo"),
                           key("EUserName"),
                           key("EPassword"),
                           key("AutoRestore"),
                           key("AutoRestoreFromDirectory"),
                           key("AutoRestoreMoveDirectory")};
    // Compares the order as well as the names: the key already in the file stays first and the
    // eleven written ones follow, twelve in total.
    EXPECT_EQ(ini.keyNames(main), keys);
    EXPECT_EQ(ini.readString(QStringLiteral("Other"), QStringLiteral("x")), QStringLiteral("1"));
    EXPECT_EQ(ini.readString(main, key("SendEmail")), QStringLiteral("0"));
    EXPECT_EQ(ini.readString(main, key("AutoRestore")), QStringLiteral("1"));
    EXPECT_EQ(ini.readString(main, key("SMTP")), QStringLiteral("smtp.example.test"));
    const QString stored = ini.readString(main, key("EPassword"));
    EXPECT_TRUE(os::isProtectedSecret(stored));
    EXPECT_FALSE(stored.contains(before.EPassword));
    // Searches the raw bytes of the whole file, so the plain password may not turn up under some
    // other key or section either.
    EXPECT_FALSE(readFile(settingsFile()).contains(before.EPassword.toUtf8()));

    // Reading the file back gives what the dialog showed, the password in plain.
    LoadSettings();
    // Built from the old values plus the two edits. The plain password comes along from the copy,
    // so the comparison also proves that loading undoes the protection.
    ProgramSettings shown = before;
    shown.SendEmail = false;
    shown.SMTP = QStringLiteral("smtp.example.test");
    test::expectSameDialogSettings(settings(), shown);
    // Checked by itself because this value comes from the prepared file and not from the copy
    // taken earlier.
    EXPECT_EQ(settings().DefaultLoginUser, QStringLiteral("operator"));
}

TEST_F(SettingsDialogTest, CancelWritesNothing)
{
    // The order matters: the second round creates the file and nothing removes it, so the case
    // without a file has to come first.
    for (bool fileExists : {false, true}) {
        SCOPED_TRACE(fileExists);
        if (fileExists)
            env.dir.writeFile(QStringLiteral("zeltor.ini"), "[MAIN]\r\nSMTP=old\r\n");
        const QByteArray bytes = readFile(settingsFile());
        TfrmParams dialog;
        dialog.edtSMTP->setText(QStringLiteral("changed"));
        dialog.chbAutoRestore->setChecked(false);
        dialog.btnCancel->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        // The existence check catches a save that creates an empty file, which comparing contents
        // alone might miss.
        EXPECT_EQ(QFileInfo::exists(settingsFile()), fileExists);
        EXPECT_EQ(readFile(settingsFile()), bytes);
    }
}

TEST_F(SettingsDialogTest, PasswordThatCannotBeProtectedIsNeverWritten)
{
    env.dir.writeFile(QStringLiteral("zeltor.ini"), "[MAIN]\r\nSMTP=old\r\n");
    const QByteArray bytes = readFile(settingsFile());
    // A key file below a plain file: no key can be had.
    const QString blocker = env.dir.writeFile(QStringLiteral("blocker"), "x");
    // Set before the dialog is built, so that the OK click below already runs into the unusable
    // key path.
    os::setSecretKeyFileForTesting(blocker + QStringLiteral("/secret.key"),
                                   QStringLiteral("00112233445566778899aabbccddeeff"));
    TfrmParams dialog;
    dialog.show();
    dialog.btnOk->click();
    EXPECT_TRUE(dialog.isVisible()); // stays open for the user to decide
    EXPECT_EQ(env.boxes.shown().size(), 1u);
    EXPECT_EQ(env.boxes.shown().front().kind, ui::BoxKind::Error);
    // Unchanged bytes mean that the failure stopped the save as a whole. No other setting was
    // written ahead of the password.
    EXPECT_EQ(readFile(settingsFile()), bytes);

    // Without a password there is nothing to protect: the settings are saved.
    dialog.edtPassword->clear();
    dialog.btnOk->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    os::IniFile ini;
    ASSERT_TRUE(ini.load(settingsFile()));
    // The prepared file had no such key, so its presence shows that an empty password is written
    // as an empty value and not left out.
    EXPECT_TRUE(ini.hasKey(QLatin1String(kSettingsSection), key("EPassword")));
    EXPECT_TRUE(ini.readString(QLatin1String(kSettingsSection), key("EPassword")).isEmpty());
}

TEST_F(SettingsDialogTest, TestMailUsesTheTypedValues)
{
    test::SmtpPeerProcess peer;
    ASSERT_TRUE(peer.ready()) << peer.problem().toStdString();
    const QString previousCodePage = os::codePageName();
    // Fixes the mail's encoding, so that the Czech text can be decoded as UTF-8 below whatever the
    // machine's own code page is.
    ASSERT_TRUE(os::setCodePageForTesting(QStringLiteral("UTF-8")));
    // The message body contains the time of sending. With the clock held still it can be compared
    // to the second.
    const os::ManualClock clock(QDateTime(QDate(2015, 10, 6), QTime(9, 5, 3)));
    const os::ScopedClock clockScope(&clock);

    TfrmParams dialog;
    // Mailing is off in the dialog and the stored credentials are wrong: the typed values count.
    dialog.chbEmail->setChecked(false);
    dialog.edtSMTP->setText(peer.server(QStringLiteral("all")));
    dialog.edtFrom->setText(QStringLiteral("Test <test@example.test>"));
    dialog.edtTo->setText(QStringLiteral("ops@example.test"));
    dialog.edtUserName->setText(QStringLiteral("admin"));
    dialog.edtPassword->setText(QStringLiteral("heslo"));
    dialog.btnTest->click();
    // Put back right after the click, before the first ASSERT that could leave the test early.
    os::setCodePageForTesting(previousCodePage);
    ASSERT_EQ(env.boxes.shownTexts(), QStringList{QStringLiteral("Testovací e-mail byl odeslán.")});
    EXPECT_EQ(env.boxes.shown().front().kind, ui::BoxKind::Information);

    // "all" is the name given to the peer in the server text above; the same name picks out that
    // session's events.
    const QList<QJsonObject> session = peer.session(QStringLiteral("all"));
    const QJsonObject data = test::findEvent(session, QStringLiteral("DATA"));
    // The peer reports the message content as base64 inside JSON, so it is decoded to bytes first
    // and only then to text.
    const QString content = QString::fromUtf8(
        QByteArray::fromBase64(data.value(QStringLiteral("content")).toString().toLatin1()));
    EXPECT_TRUE(content.startsWith(QStringLiteral("From: Test <test@example.test>\r\n"
                                                  "To: ops@example.test\r\n")))
        << content.toStdString();
    EXPECT_TRUE(
        content.contains(QStringLiteral("\r\nSubject: zeltor db backup - testovaci zprava\r\n")));
    // The empty line before the text is the one that ends the headers, so this pins the complete
    // body of two lines and its final line break.
    EXPECT_TRUE(
        content.endsWith(QStringLiteral("\r\n\r\nTestovací e-mail zálohovacího programu "
                                        "Zeltor\r\nZpráva vytvořena 06.10.2015 09:05:03\r\n")))
        << content.toStdString();

    // A failed test: the error box. Cancelling afterwards writes nothing.
    env.boxes.clear();
    // Without a server text there is no host to connect to, so the test mail fails without a peer.
    dialog.edtSMTP->clear();
    dialog.btnTest->click();
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList{QStringLiteral("Testovací e-mail se nepodařilo odeslat.")});
    EXPECT_EQ(env.boxes.shown().front().kind, ui::BoxKind::Error);
    dialog.btnCancel->click();
    // No file existed at the start, so this also shows that neither of the two test mails saved
    // the typed values.
    EXPECT_FALSE(QFileInfo::exists(settingsFile()));
}

TEST_F(SettingsDialogTest, TestMailKeepsTheDialogAliveWhileItWaits)
{
    // A server that takes the connection but never greets: the test mail waits for its reply.
    QTcpServer silent;
    // No port is given, so the system picks a free one, which is read back for the server field
    // below.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    TfrmParams dialog;
    dialog.show();
    dialog.edtSMTP->setText(QStringLiteral("127.0.0.1:") + QString::number(silent.serverPort()));
    dialog.edtFrom->setText(QStringLiteral("test@example.test"));
    dialog.edtTo->setText(QStringLiteral("ops@example.test"));

    // A timer of the dialog's thread, looking in while the client waits for the greeting.
    bool fired = false;
    bool buttonsLocked = false;
    bool waitCursor = false;
    QTimer timer;
    // The timer can tick only if the dialog keeps handling events while the mail waits. If the
    // click blocked the thread, the callback could not look in during the wait.
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // The connection is deliberately never taken from the server, so it stays pending and no
        // greeting is sent on it.
        if (!silent.hasPendingConnections())
            return; // not connected yet
        // Stopped first, so that events handled during the steps below cannot start this callback
        // a second time.
        timer.stop();
        fired = true;
        buttonsLocked = !dialog.btnTest->isEnabled() && !dialog.btnOk->isEnabled() &&
                        !dialog.btnCancel->isEnabled();
        waitCursor = QGuiApplication::overrideCursor() != nullptr;
        dialog.btnTest->click(); // not re-entered
        dialog.reject();         // Escape or the window's close: not while the mail is on its way
        EXPECT_TRUE(env.boxes.shown().empty());
        silent.close(); // drops the connection: the test mail fails now
    });
    timer.start();
    // Returns only when the test mail has ended, so the flags set by the callback are final on the
    // next lines.
    dialog.btnTest->click();

    EXPECT_TRUE(fired);
    EXPECT_TRUE(buttonsLocked);
    EXPECT_TRUE(waitCursor);
    // The wait cursor is an entry on a stack. Null here means that it was removed on the failure
    // path too.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // Exactly one box: the second click made during the wait neither sent another mail nor
    // reported anything.
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList{QStringLiteral("Testovací e-mail se nepodařilo odeslat.")});
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.btnTest->isEnabled());
    EXPECT_TRUE(dialog.btnOk->isEnabled());
    EXPECT_TRUE(dialog.btnCancel->isEnabled());
    // The same way out that was refused during the wait works again once the mail is done.
    dialog.btnCancel->click();
    EXPECT_FALSE(dialog.isVisible());
}

// Runs the settings command with a scripted way out of its modal loop: once the dialog shows,
// act on it (type and press a button).
void runSettingsCommand(const std::function<void(TfrmParams&)>& act)
{
    // The callbacks hold references to locals of this function. That works because ShowSettings
    // returns only after the dialog is closed.
    bool acted = false;
    // Queued before the dialog exists and run by the modal loop's first events, when the dialog is
    // the active modal widget. Any other window fails the cast and leaves `acted` false.
    QTimer::singleShot(0, [&] {
        if (auto* dialog = qobject_cast<TfrmParams*>(QApplication::activeModalWidget())) {
            acted = true;
            act(*dialog);
        }
    });
    // Should the dialog not be found, close whatever modal window is up so the test ends.
    QTimer guard;
    // Repeats every two seconds, so several stacked modal windows are closed one after another.
    guard.setInterval(2000);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    guard.start();
    ShowSettings(nullptr);
    // Without this check a dialog closed by the guard would look like a successful run.
    EXPECT_TRUE(acted);
}

TEST_F(SettingsDialogTest, SettingsCommandReloadsOnlyAfterOk)
{
    runSettingsCommand([](TfrmParams& d) {
        d.edtSMTP->setText(QStringLiteral("cancelled.example.test"));
        d.btnCancel->click();
    });
    EXPECT_EQ(settings().SMTP, QStringLiteral("mail.example.test:587"));

    // The dialog itself leaves memory alone, so the new server name seen below can only come from
    // the reload after OK.
    runSettingsCommand([](TfrmParams& d) {
        d.edtSMTP->setText(QStringLiteral("new.example.test"));
        d.btnOk->click();
    });
    EXPECT_EQ(settings().SMTP, QStringLiteral("new.example.test"));
    // The password went into the file protected and came back in plain.
    EXPECT_EQ(settings().EPassword, QStringLiteral("tajné heslo"));
}

} // namespace
} // namespace zeltor
