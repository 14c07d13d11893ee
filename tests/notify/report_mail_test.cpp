/*
 * Checks SendReportMail end to end, once against the child process that runs a real SMTP server
 * and once against a peer thread that answers from a script. The process tests judge a mail by the
 * JSON events its server reports; the scripted tests judge it by the raw lines that arrived. A
 * test sends first and collects afterwards, because session() removes the events it returns and
 * lines() waits until the peer's thread has ended. The result of the call is mostly checked
 * together with the recorded dialogue, since a refused mail still has to leave the connection in
 * an orderly way.
 */
#include "platform/os/clock.h"
#include "platform/os/codepage.h"
#include "src/notify/mail_message.h"
#include "src/notify/report_mail.h"
#include "tests/notify/scripted_smtp_peer.h"
#include "tests/notify/smtp_peer_process.h"

#include <QJsonArray>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

using test::ScriptedSmtpPeer;
using test::SmtpPeerProcess;

// This pair has to match the login the child process's servers accept: the tests expect it to
// succeed there and expect the same user with another password to be refused.
const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("heslo");

// A value that is not an array gives an empty list, because QJsonValue::toArray() then returns an
// empty array. Elements that are not strings become empty strings, so they still count in a
// comparison.
QStringList toStrings(const QJsonValue& array)
{
    QStringList list;
    for (const QJsonValue& v : array.toArray())
        list << v.toString();
    return list;
}

// Against the real SMTP server (aiosmtpd), one process for the whole suite.
class ReportMailTest : public ::testing::Test
{
protected:
    // The constructor blocks until the script reports its ports or the start limit runs out, so
    // that cost is paid once for the suite and not for every test.
    static void SetUpTestSuite() { peer_ = new SmtpPeerProcess; }
    static void TearDownTestSuite()
    {
        delete peer_;
        peer_ = nullptr;
    }
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so a peer that did not start
    // shows its own problem text and not a row of failed connections to port 0.
    void SetUp() override { ASSERT_TRUE(peer_->ready()) << peer_->problem().toStdString(); }

    // Sender, recipient, subject and body are fixed plain ASCII here; the callers vary the server
    // and the credentials, which are what their tests are about.
    static bool send(const QString& server, const QString& user, const QString& password)
    {
        return SendReportMail(QStringLiteral("backup@example.test"),
                              QStringLiteral("admin@example.test"), QStringLiteral("subject"),
                              server, {QStringLiteral("body")}, user, password);
    }

    static SmtpPeerProcess* peer_;
};

SmtpPeerProcess* ReportMailTest::peer_ = nullptr;

TEST_F(ReportMailTest, DeliversTheMessageAsWritten)
{
    // The expected Date header is built from clock.now() after the mail has gone, so the time must
    // stand still between the sending and the comparison.
    const os::ManualClock clock(QDateTime(QDate(2015, 10, 6), QTime(9, 5, 0)));
    const os::ScopedClock clockScope(&clock);
    const QString previousCodePage = os::codePageName();
    // The message is compared byte for byte, so its encoding is pinned: in windows-1250 "á" is the
    // byte E1 and "ě" is EC.
    ASSERT_TRUE(os::setCodePageForTesting(QStringLiteral("WINDOWS-1250")));

    const QString from = QStringLiteral("Zálohy <backup@example.test>");
    // The list has an empty entry, a comma inside a quoted name and a comma at the end. The To
    // header must keep this text as written, while the envelope must get just the two addresses.
    const QString to =
        QStringLiteral("Jan Novák <jan@example.test>, , \"Svoboda, Petr\" <petr@example.test>,");
    // A lone dot would end the message and a leading dot would be lost if the client did not
    // double them on the wire. The empty string must survive as an empty line.
    const QStringList body{QStringLiteral("Záloha proběhla"), QStringLiteral("."),
                           QStringLiteral(".x"), QString(), QStringLiteral("konec")};
    // Host and port with blanks around them; the open server offers AUTH, but no credentials
    // are given, so none is tried.
    const QString server = QStringLiteral(" 127.0.0.1 : ") +
                           QString::number(peer_->port(QStringLiteral("open"))) +
                           QStringLiteral(" ");
    const bool sent = SendReportMail(from, to, QStringLiteral("zeltor db backup - zaloha J - OK"),
                                     server, body, QString(), QString());
    // Restored before the assertion below: a failing ASSERT returns from the test at once and
    // would leave the changed code page to the tests that follow.
    os::setCodePageForTesting(previousCodePage);
    ASSERT_TRUE(sent);

    const QList<QJsonObject> session = peer_->session(QStringLiteral("open"));
    // The missing AUTH entry shows that no login was tried.
    EXPECT_EQ(
        test::eventKinds(session),
        QStringList({QStringLiteral("EHLO"), QStringLiteral("DATA"), QStringLiteral("QUIT")}));
    const QJsonObject data = test::findEvent(session, QStringLiteral("DATA"));
    // The content comes as Base64 because JSON holds Unicode text and could not carry the 8-bit
    // bytes unchanged.
    const QByteArray content =
        QByteArray::fromBase64(data.value(QStringLiteral("content")).toString().toLatin1());
    // A hex escape in C++ swallows every hex digit that follows it. The letters after \xE1 and
    // \xEC here are l, k and h, which are no hex digits, so the literals need no split; other text
    // may need one.
    const QByteArray expected =
        "From: Z\xE1lohy <backup@example.test>\r\n"
        "To: Jan Nov\xE1k <jan@example.test>, , \"Svoboda, Petr\" <petr@example.test>,\r\n"
        "Date: " +
        FormatMailDate(clock.now()).toLatin1() +
        "\r\n"
        "Subject: zeltor db backup - zaloha J - OK\r\n"
        "X-mailer: " +
        MailerName().toLatin1() +
        "\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=windows-1250\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n"
        "Z\xE1loha prob\xEChla\r\n.\r\n.x\r\n\r\nkonec\r\n";
    EXPECT_EQ(content, expected);
    // The envelope takes the bare address, without the display name that the From header keeps.
    EXPECT_EQ(data.value(QStringLiteral("from")).toString(), QStringLiteral("backup@example.test"));
    EXPECT_EQ(
        toStrings(data.value(QStringLiteral("to"))),
        QStringList({QStringLiteral("jan@example.test"), QStringLiteral("petr@example.test")}));
    // The server offers 8BITMIME (as every current server does): the 8-bit body is announced.
    EXPECT_EQ(toStrings(data.value(QStringLiteral("options"))),
              QStringList({QStringLiteral("BODY=8BITMIME"),
                           QStringLiteral("SIZE=") + QString::number(content.size())}));
}

// Each server gets two mails, first with the right password and then with a wrong one. The
// mechanism is read from the server's AUTH event, so it is the one really used and not just one
// that was offered.
TEST_F(ReportMailTest, AuthenticatesWithTheFirstMechanismOffered)
{
    struct Case
    {
        const char* server;
        const char* mechanism;
    };
    const Case cases[] = {{"all", "CRAM-MD5"}, {"plain", "PLAIN"}, {"login", "LOGIN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        const QString name = QLatin1String(c.server);
        // These servers take mail only after a successful login.
        EXPECT_TRUE(send(peer_->server(name), kUser, kPassword));
        // session() returns the server's oldest session and removes it from the queue. It must be
        // called once after each mail, or the second check below would look at the first mail's
        // events.
        QList<QJsonObject> session = peer_->session(name);
        QJsonObject auth = test::findEvent(session, QStringLiteral("AUTH"));
        EXPECT_EQ(auth.value(QStringLiteral("mech")).toString(), QLatin1String(c.mechanism));
        EXPECT_EQ(auth.value(QStringLiteral("user")).toString(), kUser);
        EXPECT_TRUE(auth.value(QStringLiteral("ok")).toBool());

        // A wrong password: the refused MAIL decides, and the session still ends with QUIT.
        EXPECT_FALSE(send(peer_->server(name), kUser, QStringLiteral("wrong")));
        session = peer_->session(name);
        // There is no DATA entry, so the dialogue stopped before the message, and the single AUTH
        // shows that the refused login was not followed by another attempt.
        EXPECT_EQ(
            test::eventKinds(session),
            QStringList({QStringLiteral("EHLO"), QStringLiteral("AUTH"), QStringLiteral("QUIT")}));
        EXPECT_FALSE(
            test::findEvent(session, QStringLiteral("AUTH")).value(QStringLiteral("ok")).toBool());
    }
}

// This server takes mail without a login, so a failed AUTH must not end the dialogue: the client
// goes on to MAIL and the mail is delivered.
TEST_F(ReportMailTest, FailedAuthenticationLeavesTheDecisionToTheServer)
{
    const QString open = peer_->server(QStringLiteral("open"));
    struct Case
    {
        QString user;
        QString password;
    };
    // A wrong password, and a password without user name (credentials count when either is set).
    const Case cases[] = {{kUser, QStringLiteral("wrong")}, {QString(), kPassword}};
    for (const Case& c : cases) {
        EXPECT_TRUE(send(open, c.user, c.password));
        const QList<QJsonObject> session = peer_->session(QStringLiteral("open"));
        // AUTH appears for both cases, so a password alone is enough to start a login, and it
        // appears once, so a refusal is not followed by a second try.
        EXPECT_EQ(test::eventKinds(session),
                  QStringList({QStringLiteral("EHLO"), QStringLiteral("AUTH"),
                               QStringLiteral("DATA"), QStringLiteral("QUIT")}));
    }
}

// Credentials are passed, yet no AUTH is expected: a HELO reply lists no extensions, so the client
// has no mechanism to choose from.
TEST_F(ReportMailTest, RefusedEhloFallsBackToHeloWithoutSize)
{
    EXPECT_TRUE(send(peer_->server(QStringLiteral("helo")), kUser, kPassword));
    const QList<QJsonObject> session = peer_->session(QStringLiteral("helo"));
    EXPECT_EQ(test::eventKinds(session),
              QStringList({QStringLiteral("EHLO"), QStringLiteral("HELO"), QStringLiteral("DATA"),
                           QStringLiteral("QUIT")}));
    // Without an extension list neither SIZE nor BODY may be added to MAIL, so the server must
    // have seen no options at all.
    EXPECT_TRUE(
        toStrings(test::findEvent(session, QStringLiteral("DATA")).value(QStringLiteral("options")))
            .isEmpty());
}

// Against the scripted peer: the exact wire, and failures a real server cannot stage.
class ScriptedDialogueTest : public ::testing::Test
{
protected:
    // The two recipients give two RCPT commands, and both body lines begin with a dot, so each
    // message sent from here also exercises dot-stuffing.
    static bool send(const ScriptedSmtpPeer& peer, const QString& subject = QStringLiteral("s"),
                     const QString& user = {}, const QString& password = {})
    {
        SmtpOptions options;
        // Short, so that the stalling cases end quickly; it stays far below the ten seconds after
        // which the peer itself gives up waiting.
        options.replyTimeoutMs = 300;
        // Fixed because the EHLO line is compared in full and must not depend on the machine's
        // name.
        options.clientName = QStringLiteral("client.test");
        return SendReportMail(QStringLiteral("Backup <backup@example.test>"),
                              QStringLiteral("b@example.test, c@example.test"), subject,
                              peer.server(), {QStringLiteral("."), QStringLiteral(".x")}, user,
                              password, options);
    }
};

TEST_F(ScriptedDialogueTest, WireLinesOfASuccessfulDialogue)
{
    ScriptedSmtpPeer peer;
    // The line break in the subject must become one blank. Otherwise "Bcc:" would begin a header
    // line of its own.
    ASSERT_TRUE(send(peer, QStringLiteral("job\r\nBcc: evil@example.test")));
    const QList<QByteArray> lines = peer.lines();
    // Guards the fixed indexes below, since reading past the end of a QList is not allowed. The
    // message lines lie between DATA and the last two entries, so those two are addressed from the
    // end.
    ASSERT_GE(lines.size(), 6);
    EXPECT_EQ(lines[0], QByteArray("EHLO client.test\r\n"));
    EXPECT_TRUE(lines[1].startsWith("MAIL FROM:<backup@example.test> SIZE=")) << lines[1].data();
    EXPECT_EQ(lines[2], QByteArray("RCPT TO:<b@example.test>\r\n"));
    EXPECT_EQ(lines[3], QByteArray("RCPT TO:<c@example.test>\r\n"));
    EXPECT_EQ(lines[4], QByteArray("DATA\r\n"));
    EXPECT_EQ(lines.last(), QByteArray("QUIT\r\n"));
    EXPECT_EQ(lines[lines.size() - 2], QByteArray(".\r\n"));

    const QList<QByteArray> message = peer.messageLines();
    // Eight header lines (0 to 7), the blank line at 8 and the two body lines at 9 and 10 make 11.
    // A header added to the mail shifts these indexes.
    ASSERT_EQ(message.size(), 11);
    EXPECT_EQ(message[3], QByteArray("Subject: job Bcc: evil@example.test\r\n"));
    EXPECT_EQ(message[8], QByteArray("\r\n"));
    // On the wire "." becomes ".." and ".x" becomes "..x"; the receiving server takes the extra
    // dot away again.
    EXPECT_EQ(message[9], QByteArray("..\r\n"));
    EXPECT_EQ(message[10], QByteArray("..x\r\n"));
    // SIZE must count the message with its line ends but without the stuffing. The body lines
    // arrive as 4 and 5 bytes ("..\r\n" and "..x\r\n") and count as 3 and 4.
    qsizetype size = 0;
    for (const QByteArray& line : message)
        size += line.size();
    size -= 2; // the two stuffed dots are not part of the message
    // The whole line is compared, so it also shows that BODY is left out: the peer's default EHLO
    // reply offers SIZE and nothing else.
    EXPECT_EQ(lines[1],
              "MAIL FROM:<backup@example.test> SIZE=" + QByteArray::number(size) + "\r\n");
}

TEST_F(ScriptedDialogueTest, EightBitBodyIsAnnouncedOnlyWhenTheServerOffersIt)
{
    struct Case
    {
        const char* ehlo;
        const char* mailFrom;
    };
    // The four replies combine SIZE and 8BITMIME in every way. The second one also has the keyword
    // in lower case and SIZE without a limit, and both must still count as offered. Entries that
    // end with a line end pin the complete MAIL line; the others stop where the computed size
    // begins.
    const Case cases[] = {
        {"250-peer.test\n250 SIZE 1000000", "MAIL FROM:<backup@example.test> SIZE="},
        {"250-peer.test\n250-8bitmime\n250 SIZE", "MAIL FROM:<backup@example.test> BODY=8BITMIME "
                                                  "SIZE="},
        {"250-peer.test\n250 8BITMIME", "MAIL FROM:<backup@example.test> BODY=8BITMIME\r\n"},
        {"250 peer.test", "MAIL FROM:<backup@example.test>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ehlo);
        // A peer serves one connection, so every case needs its own.
        ScriptedSmtpPeer peer({{"EHLO", std::string(c.ehlo)}});
        ASSERT_TRUE(send(peer));
        const QList<QByteArray> lines = peer.lines();
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines[1].startsWith(c.mailFrom)) << lines[1].data();
        // The message says what it is either way.
        const QList<QByteArray> message = peer.messageLines();
        ASSERT_GE(message.size(), 8);
        // Indexes 5 to 7 are the last three header lines, after From, To, Date, Subject and
        // X-mailer.
        EXPECT_EQ(message[5], QByteArray("MIME-Version: 1.0\r\n"));
        EXPECT_TRUE(message[6].startsWith("Content-Type: text/plain; charset="));
        EXPECT_EQ(message[7], QByteArray("Content-Transfer-Encoding: 8bit\r\n"));
    }
}

// The cases walk through the dialogue and break it at one step each, by a refusal, by silence, by
// a malformed reply or by a closed connection. The command list shows where the client stopped and
// whether it said goodbye.
TEST_F(ScriptedDialogueTest, FailureAtAnyStepGivesFalseAndQuitOnceGreeted)
{
    const char* const stall = ScriptedSmtpPeer::kStall;
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> replies;
        const char* commands; // what the client sent, in order
    };
    // Message lines and the final dot are not counted as commands, so a refused DATA and a message
    // refused afterwards leave the same list.
    const char* const upToData = "EHLO MAIL RCPT RCPT DATA QUIT";
    // Before a greeting the client must send nothing, not even QUIT. A refused EHLO is tried again
    // as HELO, but a stalled one is not. The first refused RCPT ends the mail, so the second
    // recipient is not tried. After a close by the peer no QUIT can arrive.
    const Case cases[] = {
        {"greeting refused", {{"GREETING", "554 go away"}}, ""},
        {"greeting stalls", {{"GREETING", stall}}, ""},
        {"EHLO and HELO refused", {{"EHLO", "500 no"}, {"HELO", "501 no"}}, "EHLO HELO QUIT"},
        {"EHLO stalls", {{"EHLO", stall}}, "EHLO QUIT"},
        {"MAIL refused", {{"MAIL", "451 later"}}, "EHLO MAIL QUIT"},
        {"MAIL stalls", {{"MAIL", stall}}, "EHLO MAIL QUIT"},
        {"MAIL reply malformed", {{"MAIL", "hello"}}, "EHLO MAIL QUIT"},
        {"connection closed at MAIL", {{"MAIL", ScriptedSmtpPeer::kClose}}, "EHLO MAIL"},
        {"RCPT refused", {{"RCPT", "550 no such user"}}, "EHLO MAIL RCPT QUIT"},
        {"DATA refused", {{"DATA", "554 no"}}, upToData},
        {"message refused", {{".", "552 too big"}}, upToData},
        {"message reply stalls", {{".", stall}}, upToData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpPeer peer(c.replies);
        EXPECT_FALSE(send(peer));
        // commands() waits for the peer's thread, so a QUIT sent just before the client hung up is
        // already in the list.
        EXPECT_EQ(peer.commands().join(QLatin1Char(' ')), QLatin1String(c.commands));
    }
}

TEST_F(ScriptedDialogueTest, RefusedAuthenticationEverywhereLeavesTheDecisionToMail)
{
    // The reply offers three mechanisms and repeats one in the form with an equals sign. Neither
    // may lead to a second attempt after the refusal.
    const std::string ehlo = "250-peer.test\n250-AUTH CRAM-MD5 PLAIN LOGIN\n250 AUTH=LOGIN";
    struct Case
    {
        const char* mailReply;
        bool delivered;
    };
    const Case cases[] = {{"250 OK", true}, {"530 5.7.0 Authentication required", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailReply);
        // AUTH is not scripted because the peer's default already refuses it with 535. Both cases
        // run alike up to MAIL, and its reply alone decides the result.
        ScriptedSmtpPeer peer({{"EHLO", ehlo}, {"MAIL", c.mailReply}});
        EXPECT_EQ(send(peer, QStringLiteral("s"), kUser, kPassword), c.delivered);
        const QList<QByteArray> lines = peer.lines();
        ASSERT_GE(lines.size(), 3);
        EXPECT_EQ(lines[1], QByteArray("AUTH CRAM-MD5\r\n")); // one attempt, no other mechanism
        EXPECT_TRUE(lines[2].startsWith("MAIL FROM:"));
        EXPECT_EQ(lines.last(), QByteArray("QUIT\r\n"));
    }
}

// Three inputs that cannot lead to a mail: an empty server text, a port where nobody listens and a
// recipient text without an address.
TEST(ReportMail, NothingToConnectToGivesFalse)
{
    EXPECT_FALSE(SendReportMail(QStringLiteral("a@example.test"), QStringLiteral("b@example.test"),
                                QStringLiteral("s"), QString(), {}, QString(), QString()));
    // Listening without a given port lets the system pick a free one. Closing the listener again
    // leaves a port number that was just free, so the connection is refused at once and no timeout
    // has to run out.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString server = QStringLiteral("127.0.0.1:") + QString::number(closed.serverPort());
    closed.close();
    EXPECT_FALSE(SendReportMail(QStringLiteral("a@example.test"), QStringLiteral("b@example.test"),
                                QStringLiteral("s"), server, {}, QString(), QString()));
    // A recipient text without any address.
    ScriptedSmtpPeer peer;
    // If no client ever connects, the peer's destructor sets its stop flag and the waiting thread
    // ends within one poll slice.
    EXPECT_FALSE(SendReportMail(QStringLiteral("a@example.test"), QStringLiteral(" , "),
                                QStringLiteral("s"), peer.server(), {}, QString(), QString()));
}

} // namespace
} // namespace zeltor
