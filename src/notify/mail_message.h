// The plain e-mail of a report and the texts its SMTP dialogue is made of: the message lines
// (five header lines, three MIME lines, an empty line, the body), the date header's form, the
// server text split into host and port, and the addresses taken from sender and recipient texts.
//
// The message goes out as 8-bit text in the system code page (see smtp_session.h); the MIME
// lines name that code page as the charset, so mail clients show Czech text as written.
//
// Header safety: the sender, recipient and subject texts come from settings and job names. A CR
// or LF in them would open a new header line (or, in an address, a new SMTP command), so every
// run of CR and LF characters in them becomes one blank. Body lines are kept as they are here;
// the dialogue sends a body line holding line breaks as several lines (see smtp_session.h).
//
// Thread-safe; BuildReportMessage reads the system code page, the others are pure.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace zeltor {

// The text of the X-mailer header.
QString MailerName();

// The MIME charset name of a code page as platform/os/codepage names it: the name mail
// clients know ("UTF-8", "windows-1250", "ISO-8859-2"); other names unchanged, upper case.
QString MimeCharsetName(const QString& codePage);

// "Tue, 6 Oct 2015 09:05:00 +0200": English day and month names, the day without a leading
// zero, the time in 24-hour form and the offset from UTC in force at that moment ("+" for UTC
// and east of it).
QString FormatMailDate(const QDateTime& dateTime);

// A header value on one line: each run of CR and LF characters replaced by one blank.
QString SingleLineHeaderText(const QString& text);

// The message as a list of lines: "From: ", "To: ", "Date: " (of now), "Subject: ",
// "X-mailer: ", "MIME-Version: 1.0", "Content-Type: text/plain; charset=" with the system code
// page's MimeCharsetName, "Content-Transfer-Encoding: 8bit", an empty line, then the body lines
// unchanged. Header values pass through SingleLineHeaderText.
QStringList BuildReportMessage(const QString& sender, const QString& recipients,
                               const QString& subject, const QStringList& body,
                               const QDateTime& now);

struct SmtpServerAddress
{
    QString host;
    // The port text after the colon; 25 when there is no colon or nothing after it.
    QString port;

    // The port as a number; 0 when the text is not a port (1 to 65535).
    quint16 portNumber() const;
};

// "host", "host:port", "host:": the part before the first colon, trimmed, is the host; the part
// after it, trimmed, is the port when not empty.
SmtpServerAddress ParseSmtpServer(const QString& server);

// The address of "name <address>" (the text between the first "<" and the following ">", or
// up to the end when no ">" follows), or the whole text; trimmed either way. CR and LF are
// replaced as in SingleLineHeaderText first, so an address never spans two lines.
QString MailAddress(const QString& text);

// The addresses of a recipient text: entries separated by commas outside double quotes, empty
// entries (blank after trimming) skipped, each entry through MailAddress.
QStringList RecipientAddresses(const QString& recipients);

} // namespace zeltor
