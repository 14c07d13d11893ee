/*
 * Checks how a report mail is put together, from its parts to the bytes sent to the server. The
 * header and body lines are built first, with the date and character set in their mail forms, then
 * turned into CRLF lines in the system code page, and finally dot-stuffed for the SMTP DATA phase.
 * The server text and recipient list are parsed separately into host, port and bare addresses. The
 * code page is shared by the whole process, so a test that switches it saves the old name and
 * restores it before comparing results.
 */
#include "platform/os/codepage.h"
#include "src/notify/mail_message.h"
#include "src/notify/smtp_session.h"

#include <QTimeZone>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

TEST(MailMessage, DateFormUsesEnglishNamesAndTheOffsetInForce)
{
    struct Case
    {
        QDateTime when;
        const char* expected;
    };
    // Offsets are given in seconds east of UTC: 7200 becomes "+0200", and -(4 * 3600 + 30 * 60) =
    // -16200 becomes "-0430". The day of the month has no leading zero.
    const Case cases[] = {
        {QDateTime(QDate(2015, 10, 6), QTime(9, 5, 0), QTimeZone(7200)),
         "Tue, 6 Oct 2015 09:05:00 +0200"},
        {QDateTime(QDate(2024, 12, 29), QTime(23, 59, 59), QTimeZone::utc()),
         "Sun, 29 Dec 2024 23:59:59 +0000"},
        {QDateTime(QDate(2023, 1, 2), QTime(0, 0, 7), QTimeZone(-(4 * 3600 + 30 * 60))),
         "Mon, 2 Jan 2023 00:00:07 -0430"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatMailDate(c.when), QLatin1String(c.expected));

    // Daylight saving: the offset of that very moment, not of the zone's standard time.
    const QTimeZone prague("Europe/Prague");
    // A system without time zone data gives an invalid zone; the daylight saving checks are then
    // skipped.
    if (prague.isValid()) {
        EXPECT_EQ(FormatMailDate(QDateTime(QDate(2015, 7, 1), QTime(12, 0), prague)),
                  QStringLiteral("Wed, 1 Jul 2015 12:00:00 +0200"));
        EXPECT_EQ(FormatMailDate(QDateTime(QDate(2015, 12, 1), QTime(12, 0), prague)),
                  QStringLiteral("Tue, 1 Dec 2015 12:00:00 +0100"));
    }
}

TEST(MailMessage, FiveHeaderLinesTheMimeLinesAnEmptyLineAndTheBody)
{
    // The empty entry in the middle has to stay a line of its own and must not be dropped or taken
    // for the end of the text.
    const QStringList body{QStringLiteral("first"), QString(), QStringLiteral("last")};
    const QDateTime when(QDate(2015, 10, 6), QTime(9, 5, 0), QTimeZone(7200));
    const QString previous = os::codePageName();
    // The Content-Type line names the current code page, so it has to be fixed for the expected
    // text to hold on every machine.
    ASSERT_TRUE(os::setCodePageForTesting(QStringLiteral("UTF-8")));
    const QStringList lines =
        BuildReportMessage(QStringLiteral("Zálohy <backup@example.test>"),
                           QStringLiteral("a@example.test, b@example.test"),
                           QStringLiteral("zeltor db backup - zaloha Job - OK"), body, when);
    os::setCodePageForTesting(previous);
    const QStringList expected{QStringLiteral("From: Zálohy <backup@example.test>"),
                               QStringLiteral("To: a@example.test, b@example.test"),
                               QStringLiteral("Date: Tue, 6 Oct 2015 09:05:00 +0200"),
                               QStringLiteral("Subject: zeltor db backup - zaloha Job - OK"),
                               QStringLiteral("X-mailer: ") + MailerName(),
                               QStringLiteral("MIME-Version: 1.0"),
                               QStringLiteral("Content-Type: text/plain; charset=UTF-8"),
                               QStringLiteral("Content-Transfer-Encoding: 8bit"),
                               QString(),
                               QStringLiteral("first"),
                               QString(),
                               QStringLiteral("last")};
    // Compares the complete list, so an extra, missing or moved header fails as well as a wrong
    // one.
    EXPECT_EQ(lines, expected);
}

TEST(MailMessage, CharsetIsTheCodePageUnderItsMailName)
{
    // Different spellings of one code page lead to one mail name: "CP1250" and "WINDOWS-1250" both
    // give "windows-1250", and "ISO8859-2" gains its hyphen.
    const std::pair<const char*, const char*> cases[] = {
        {"UTF-8", "UTF-8"},           {"UTF8", "UTF-8"},
        {"utf-8", "UTF-8"},           {"WINDOWS-1250", "windows-1250"},
        {"CP1250", "windows-1250"},   {"CP1251", "windows-1251"},
        {"ISO-8859-2", "ISO-8859-2"}, {"ISO8859-2", "ISO-8859-2"},
        {"ISO_8859-2", "ISO-8859-2"}, {"KOI8-R", "KOI8-R"},
    };
    for (const auto& [codePage, charset] : cases)
        EXPECT_EQ(MimeCharsetName(QLatin1String(codePage)), QLatin1String(charset)) << codePage;
}

TEST(MailMessage, LineBreaksInHeaderTextsNeverOpenNewHeaderLines)
{
    // A run of line break characters becomes one space: the four between "job" and "body" leave
    // "job body", and the one at the end of the recipient leaves a trailing space.
    const QStringList lines =
        BuildReportMessage(QStringLiteral("a@example.test\r\nBcc: x@example.test"),
                           QStringLiteral("b@example.test\n"), QStringLiteral("job\r\n\r\nbody"),
                           {}, QDateTime(QDate(2020, 1, 1), QTime(0, 0), QTimeZone::utc()));
    EXPECT_EQ(lines[0], QStringLiteral("From: a@example.test Bcc: x@example.test"));
    EXPECT_EQ(lines[1], QStringLiteral("To: b@example.test "));
    // Index 3, because the date line stands between the recipient and the subject.
    EXPECT_EQ(lines[3], QStringLiteral("Subject: job body"));
    // ... and an address never carries a second SMTP command.
    EXPECT_EQ(MailAddress(QStringLiteral("<a@example.test\r\nRCPT TO:b@x>")),
              QStringLiteral("a@example.test RCPT TO:b@x"));
}

TEST(MailMessage, ServerTextGivesHostAndPort)
{
    struct Case
    {
        const char* text;
        const char* host;
        quint16 port;
    };
    // A missing or blank port means 25. Text that is no number, or a number above 65535 such as
    // 70000, gives 0. "::1" splits at its first colon into an empty host and the port text ":1",
    // which is no number either.
    const Case cases[] = {
        {"mail.example.test", "mail.example.test", 25},
        {"mail.example.test:587", "mail.example.test", 587},
        {" mail.example.test : 587 ", "mail.example.test", 587},
        {"mail.example.test:", "mail.example.test", 25},
        {"mail.example.test:  ", "mail.example.test", 25},
        {"", "", 25},
        {"mail.example.test:smtp", "mail.example.test", 0}, // not a port: no connection
        {"mail.example.test:70000", "mail.example.test", 0},
        {"::1", "", 0}, // the first colon splits
    };
    for (const Case& c : cases) {
        const SmtpServerAddress address = ParseSmtpServer(QString::fromLatin1(c.text));
        EXPECT_EQ(address.host, QLatin1String(c.host)) << c.text;
        EXPECT_EQ(address.portNumber(), c.port) << c.text;
    }
}

TEST(MailMessage, RecipientEntriesSplitOnCommasOutsideQuotes)
{
    struct Case
    {
        const char* text;
        QStringList expected;
    };
    // The comma inside "Svoboda, Petr" is quoted and does not split the entry. Blank entries
    // between commas are dropped, and an address whose angle bracket is never closed runs to the
    // end of its entry.
    const Case cases[] = {
        {"Jan Novak <jan@example.test>, \"Svoboda, Petr\" <petr@example.test>",
         {QStringLiteral("jan@example.test"), QStringLiteral("petr@example.test")}},
        {"a@example.test,, b@example.test, ,",
         {QStringLiteral("a@example.test"), QStringLiteral("b@example.test")}},
        {"  a@example.test  ", {QStringLiteral("a@example.test")}},
        {"Name < a@example.test", {QStringLiteral("a@example.test")}},
        {" , ,", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RecipientAddresses(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(MailMessage, WireFormEndsEveryLineWithCrLfAndStuffsDots)
{
    // Line breaks inside an entry split it further: \n, \r\n and a lone \r each count as one
    // break, so the fourth entry gives four lines. The final empty entry becomes an empty line.
    const QByteArray data =
        SmtpMessageData({QStringLiteral("."), QStringLiteral(".x"), QStringLiteral("a.b"),
                         QStringLiteral("one\ntwo\r\n.three\rfour"), QString()});
    EXPECT_EQ(data, QByteArray(".\r\n.x\r\na.b\r\none\r\ntwo\r\n.three\r\nfour\r\n\r\n"));
    // Stuffing doubles a dot only at the start of a line, so "a.b" stays as it is. The single dot
    // added at the end closes the message, which is why a text line "." has to become "..".
    EXPECT_EQ(DotStuffedData(data),
              QByteArray("..\r\n..x\r\na.b\r\none\r\ntwo\r\n..three\r\nfour\r\n\r\n.\r\n"));
    // Empty data gives the closing line alone, with no empty line before it.
    EXPECT_EQ(DotStuffedData(QByteArray()), QByteArray(".\r\n"));
}

TEST(MailMessage, WireFormUsesTheSystemCodePage)
{
    const QString previous = os::codePageName();
    ASSERT_TRUE(os::setCodePageForTesting(QStringLiteral("WINDOWS-1250")));
    const QByteArray data = SmtpMessageData({QStringLiteral("Záloha ž")});
    os::setCodePageForTesting(previous);
    // In windows-1250 each of the two accented letters is a single byte, E1 and 9E, where UTF-8
    // would use two. The E1 escape ends correctly because the following "l" is not a hexadecimal
    // digit.
    EXPECT_EQ(data, QByteArray("Z\xE1loha \x9E\r\n"));
}

} // namespace
} // namespace zeltor
