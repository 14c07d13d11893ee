#include "platform/os/codepage.h"
#include "platform/os/ini_file.h"
#include "src/connect/stored_login.h"
#include "src/connect/uDetectNX.h"
#include "src/core/settings.h"
#include "tests/connect/detection_servers.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <memory>

namespace zeltor {
namespace {

using test::NxServerProcess;
using ui::Answer;

// Servers on loopback addresses, seen by this test only (detection_servers.h).
class DetectNXTest : public test::DetectionServersTest
{
protected:
    // A dialog whose transports use the test servers' port instead of 16000.
    std::unique_ptr<TfrmDetectNX> makeDialog()
    {
        auto dialog = std::make_unique<TfrmDetectNX>();
        useServersPort(dialog->detection);
        return dialog;
    }

    // Server node text -> protocol and its database names, in tree order.
    static QStringList treeLines(const TfrmDetectNX& dialog)
    {
        QStringList lines;
        for (int i = 0; i < dialog.treTarvos->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* server = dialog.treTarvos->topLevelItem(i);
            QStringList aliases;
            for (int j = 0; j < server->childCount(); ++j)
                aliases.append(server->child(j)->text(0));
            lines.append(
                test::ServerLine(server->text(0), TfrmDetectNX::nodeProtocol(server), aliases));
        }
        return lines;
    }

    // Waits (the event loop turning) until the dialog's search has ended.
    static void waitForSearch(TfrmDetectNX& dialog)
    {
        if (!dialog.searching())
            return;
        QEventLoop loop;
        QObject::connect(&dialog.detection, &ServerDetection::detectFinished, &loop,
                         &QEventLoop::quit);
        loop.exec();
    }

    static QTreeWidgetItem* databaseNode(const TfrmDetectNX& dialog, const QString& server,
                                         const QString& alias)
    {
        for (int i = 0; i < dialog.treTarvos->topLevelItemCount(); ++i) {
            QTreeWidgetItem* node = dialog.treTarvos->topLevelItem(i);
            for (int j = 0; node->text(0) == server && j < node->childCount(); ++j) {
                if (node->child(j)->text(0) == alias)
                    return node->child(j);
            }
        }
        return nullptr;
    }
};

// Three servers answer on every transport: one with two databases, one with none and one that
// refuses the default login. Only the first gets nodes (one per transport); the refusals land
// on "Chyby"; a database picked in the tree comes back with the port its server was found on.
TEST_F(DetectNXTest, TreeListsServersWithDatabasesPerTransportAndErrorsOnChyby)
{
    NxServerProcess& full = startServer(QStringLiteral("127.0.0.1"), {"Data", "Ucto"});
    NxServerProcess& empty = startServer(QStringLiteral("127.0.0.2"), {});
    NxServerProcess& locked = startServer(QStringLiteral("127.0.0.3"), {"Tajne"},
                                          {{QStringLiteral("jiny"), QStringLiteral("heslo")}});
    ASSERT_TRUE(full.isRunning() && empty.isRunning() && locked.isRunning());
    settings().DiscoveryAddresses = QStringLiteral("127.0.0.1,127.0.0.2,127.0.0.3");

    auto dialog = makeDialog();
    EXPECT_FALSE(dialog->errorsPageVisible());
    dialog->Detect();
    EXPECT_TRUE(dialog->searching());
    waitForSearch(*dialog);
    EXPECT_TRUE(dialog->prgSearch->isHidden());
    EXPECT_EQ(dialog->lblSearch->text(), QStringLiteral("Hledání dokončeno, nalezeno serverů: 3"));

    const QStringList lines = treeLines(*dialog);
    ASSERT_EQ(lines.size(), 3) << lines.join(u'\n');
    EXPECT_EQ(lines[0], full.serverName() + QStringLiteral("@127.0.0.1 [0]: Data,Ucto"));
    EXPECT_TRUE(lines[1].startsWith(full.serverName() + QLatin1Char('@'))) << lines[1];
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" [1]: Data,Ucto"))) << lines[1];
    EXPECT_EQ(lines[2], full.serverName() + QStringLiteral(" [2]: Data,Ucto"));
    EXPECT_TRUE(dialog->treTarvos->topLevelItem(0)->isExpanded());

    EXPECT_TRUE(dialog->errorsPageVisible());
    const QStringList errors = dialog->mmoErrors->toPlainText().split(u'\n', Qt::SkipEmptyParts);
    EXPECT_EQ(errors.size(), 3) << errors.join(u'\n');
    EXPECT_TRUE(env_.boxes.shown().empty());

    // Tree choice: nothing selected, then the second database of the TCP/IP server.
    EXPECT_FALSE(dialog->btnReg->isEnabled());
    dialog->btnRegClick();
    EXPECT_EQ(env_.boxes.shownTexts(),
              QStringList{"Vyberte databázi, kterou chcete požívat jako pracovní !"});
    env_.boxes.clear();
    const QString tcpServer = full.serverName() + QStringLiteral("@127.0.0.1");
    dialog->treTarvos->setCurrentItem(databaseNode(*dialog, tcpServer, QStringLiteral("Ucto")));
    EXPECT_TRUE(dialog->btnReg->isEnabled());
    env_.boxes.nextAnswer(Answer::Yes);
    dialog->btnRegClick();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(env_.boxes.shownTexts(),
              (QStringList{"Opravdu chcete vybrat databázi  Ucto jako pracovní ?",
                           "Změna pracovní databáze byla provedena !"}));
    EXPECT_EQ(dialog->NewRegServerName, tcpServer);
    EXPECT_EQ(dialog->NewRegAlias, QStringLiteral("Ucto"));
    EXPECT_EQ(dialog->NewRegProtocol, 0);
    EXPECT_EQ(dialog->NewRegPort, full.port());
}

// The two bottom buttons sit 7 pixels either side of the panel's middle, half pixels rounded to
// even.
TEST_F(DetectNXTest, BottomButtonsFollowThePanelsMiddle)
{
    TfrmDetectNX dialog;
    dialog.show();
    for (const auto& [width, middle] : {std::pair{270, 135}, {271, 136}, {273, 136}}) {
        dialog.pnlBot->resize(width, dialog.pnlBot->height());
        EXPECT_EQ(dialog.btnReg->x() + dialog.btnReg->width(), middle - 7) << width;
        EXPECT_EQ(dialog.btnCancel->x(), middle + 7) << width;
    }
}

// "Test" and the direct choice against a real server: a wrong database gets its own second
// line, a database typed in other letter case is found, and the direct choice connects through
// the port of the last test and returns the typed profile.
TEST_F(DetectNXTest, TestAndDirectChoiceMatchDatabasesWithoutRegardToCase)
{
    NxServerProcess& server = startServer(QStringLiteral("127.0.0.1"), {"Data"});
    ASSERT_TRUE(server.isRunning());
    TfrmDetectNX dialog; // no Detect: its transports still hold 16000
    dialog.pgeDetect->setCurrentIndex(TfrmDetectNX::pageManualDet);
    dialog.edtServer->setText(QStringLiteral("127.0.0.1"));
    dialog.edtPort->setText(QString::number(server.port()));
    dialog.setProtocolIndex(0);

    const QRegularExpression okPrefix(QStringLiteral("^Připojení OK / \\d+ ms"));
    dialog.edtDatabase->setText(QStringLiteral("Chybi"));
    dialog.btnTestClick();
    const QString wrong = dialog.lblState->text();
    EXPECT_TRUE(okPrefix.match(wrong).hasMatch()) << wrong.toStdString();
    EXPECT_TRUE(wrong.endsWith(QStringLiteral(" ms\n\rNeexistující databáze !")))
        << wrong.toStdString();

    dialog.edtDatabase->setText(QStringLiteral("dATA"));
    dialog.btnTestClick();
    const QString found = dialog.lblState->text();
    EXPECT_TRUE(okPrefix.match(found).hasMatch()) << found.toStdString();
    EXPECT_TRUE(found.endsWith(QStringLiteral(" ms"))) << found.toStdString();

    env_.boxes.nextAnswer(Answer::Yes);
    dialog.btnRegClick();
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << env_.boxes.shownTexts().join(u'|');
    EXPECT_EQ(dialog.NewRegServerName, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(dialog.NewRegAlias, QStringLiteral("dATA"));
    EXPECT_EQ(dialog.NewRegProtocol, 0);
    EXPECT_EQ(dialog.NewRegPort, int(server.port()));

    // A server that is not there: the test shows why.
    server.stop();
    dialog.btnTestClick();
    EXPECT_TRUE(dialog.lblState->text().startsWith(QStringLiteral("Nepřipojen\n\r")))
        << dialog.lblState->text().toStdString();
    EXPECT_GT(dialog.lblState->text().size(), 12);
}

// Input errors of the direct entry keep the dialog open without asking the network; "Vybrat" on
// the "Chyby" and "Login" pages does nothing at all.
TEST_F(DetectNXTest, DirectEntryInputErrorsAndPagesWithoutAChoice)
{
    TfrmDetectNX dialog;
    dialog.pgeDetect->setCurrentIndex(TfrmDetectNX::pageManualDet);
    EXPECT_TRUE(dialog.btnReg->isEnabled());
    dialog.edtServer->setText(QStringLiteral("127.0.0.1"));
    dialog.edtDatabase->setText(QStringLiteral("Data"));
    const QString portMessage =
        QStringLiteral("Neplatná hodnata portu TCP/IP, NP. Platný rozsah je 0 .. 65535.");
    for (const char* port : {"70000", "-1", "abc", ""}) {
        env_.boxes.clear();
        dialog.edtPort->setText(QString::fromLatin1(port));
        dialog.btnRegClick();
        dialog.btnTestClick();
        EXPECT_EQ(env_.boxes.shownTexts(), (QStringList{portMessage, portMessage})) << port;
        EXPECT_EQ(dialog.result(), 0) << port;
    }

    env_.boxes.clear();
    dialog.edtPort->setText(QStringLiteral("16000"));
    dialog.edtDatabase->clear();
    dialog.btnRegClick();
    dialog.edtServer->clear();
    dialog.btnTestClick();
    EXPECT_EQ(env_.boxes.shownTexts(), (QStringList{"Zadejte jméno serveru a databáze !",
                                                    "Zadejte jméno serveru a databáze !"}));
    EXPECT_EQ(dialog.lblState->text(), QStringLiteral("Nepřipojen"));

    env_.boxes.clear();
    for (int page : {int(TfrmDetectNX::pageErrors), int(TfrmDetectNX::pageLogin)}) {
        dialog.pgeDetect->setCurrentIndex(page);
        dialog.btnRegClick();
        EXPECT_EQ(dialog.result(), 0) << page;
    }
    EXPECT_TRUE(env_.boxes.shown().empty());
}

// "Ulož" writes the Login page's user name and password to Login.ini as a value DecodeLogin
// reads back.
TEST_F(DetectNXTest, SaveLoginWritesAValueThatDecodes)
{
    TfrmDetectNX dialog;
    dialog.edtUserName->setText(QStringLiteral("účetní"));
    dialog.edtPassword->setText(QStringLiteral("tajné heslo"));
    dialog.btnSaveLogin->click();
    EXPECT_EQ(env_.boxes.shownTexts(),
              QStringList{"Přihlašovací údaje byly uloženy do souboru Login.ini"});

    os::IniFile ini;
    ASSERT_TRUE(ini.load(env_.exeDir() + QStringLiteral("Login.ini")));
    const QString stored = ini.readString(QStringLiteral("MAIN"), QStringLiteral("Login"));
    ASSERT_FALSE(stored.isEmpty());
    QByteArray user, password;
    DecodeLogin(stored, user, password);
    EXPECT_EQ(os::fromCodePage(user), QStringLiteral("účetní"));
    EXPECT_EQ(os::fromCodePage(password), QStringLiteral("tajné heslo"));
}

// The job editor's detector opens the dialog with the editor's profile on the direct-entry page
// and copies nothing back when the dialog is cancelled.
TEST_F(DetectNXTest, DetectHookStartsFromTheEditorsProfile)
{
    settings().DiscoveryAddresses.clear(); // nothing to wait for on TCP/IP
    TfrmEdtBackup editor;
    editor.edtServer->setText(QStringLiteral("srv01"));
    editor.edtDatabase->setText(QStringLiteral("Ucto"));
    editor.setProtocolIndex(1);
    editor.edtPort->setText(QStringLiteral("16001"));

    bool seen = false;
    bool searchingWhenShown = false;
    std::function<void()> inspect = [&] {
        auto* dialog = qobject_cast<TfrmDetectNX*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "the dialog is not shown";
            return;
        }
        seen = true;
        // Shown at once, the search still running and said so, no wait cursor.
        searchingWhenShown = dialog->searching() && dialog->prgSearch->isVisible() &&
                             dialog->lblSearch->text() == QStringLiteral("Probíhá hledání serverů");
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr); // every holder has ended it
        EXPECT_EQ(dialog->edtServer->text(), QStringLiteral("srv01"));
        EXPECT_EQ(dialog->edtDatabase->text(), QStringLiteral("Ucto"));
        EXPECT_EQ(dialog->protocolIndex(), 1);
        EXPECT_EQ(dialog->edtPort->text(), QStringLiteral("16001"));
        dialog->btnCancel->click();
    };
    QTimer::singleShot(0, inspect);
    EXPECT_FALSE(MakeDetectHook()(&editor).has_value());
    EXPECT_TRUE(seen);
    EXPECT_TRUE(searchingWhenShown);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// "Hledat" in the job editor with the program's own transports (16000) and DiscoveryAddresses:
// a server that listens on loopback on another port is found over TCP/IP, and choosing its
// database fills in the port it listens on. "Hledat" stays disabled while the dialog searches.
TEST_F(DetectNXTest, EditorGetsThePortOfALoopbackServerOnAnotherPort)
{
    NxServerProcess& server = startServer(QStringLiteral("127.0.0.1"), {"Data"});
    ASSERT_TRUE(server.isRunning());
    ASSERT_NE(server.port(), 16000);
    TfrmEdtBackup editor;
    editor.setDetectHook(MakeDetectHook());
    editor.edtPort->setText(QStringLiteral("16000"));
    const QString tcpServer = server.serverName() + QStringLiteral("@127.0.0.1");

    bool detectEnabled = true;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<TfrmDetectNX*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "the dialog is not shown";
            return;
        }
        detectEnabled = editor.btnDetect->isEnabled();
        waitForSearch(*dialog);
        QTreeWidgetItem* data = databaseNode(*dialog, tcpServer, QStringLiteral("Data"));
        if (!data) {
            ADD_FAILURE() << treeLines(*dialog).join(u'\n').toStdString();
            dialog->btnCancel->click();
            return;
        }
        dialog->treTarvos->setCurrentItem(data);
        env_.boxes.nextAnswer(Answer::Yes);
        dialog->btnReg->click();
    });
    editor.btnDetect->click();

    EXPECT_FALSE(detectEnabled);
    EXPECT_TRUE(editor.btnDetect->isEnabled());
    EXPECT_EQ(editor.edtServer->text(), tcpServer);
    EXPECT_EQ(editor.edtDatabase->text(), QStringLiteral("Data"));
    EXPECT_EQ(editor.protocolIndex(), 0);
    EXPECT_EQ(editor.edtPort->text(), QString::number(server.port()));
}

} // namespace
} // namespace zeltor
