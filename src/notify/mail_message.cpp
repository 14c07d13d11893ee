/*
 * Turns report data into the text lines of a mail, and settings texts into a host, a port and bare
 * addresses. BuildReportMessage assembles the headers with FormatMailDate, MimeCharsetName and
 * SingleLineHeaderText, while RecipientAddresses splits a list and passes its entries to
 * MailAddress. Both paths run through SingleLineHeaderText, so a change there affects headers and
 * addresses alike.
 */
#include "src/notify/mail_message.h"

#include "platform/os/codepage.h"

#include <QRegularExpression>
#include <cstdlib>

namespace zeltor {

QString MailerName()
{
    return QStringLiteral("Zeltor report mailer");
}

QString MimeCharsetName(const QString& codePage)
{
    const QString name = codePage.trimmed().toUpper();
    if (name == QLatin1String("UTF-8") || name == QLatin1String("UTF8"))
        return QStringLiteral("UTF-8");
    // Matches the upper-cased name, so "cp1250" becomes "windows-1250"; "CP852" is not in the list
    // and comes back as it is.
    static const QRegularExpression windows(QStringLiteral("^(?:WINDOWS-|CP)(874|125[0-8])$"));
    if (const QRegularExpressionMatch m = windows.match(name); m.hasMatch())
        return QStringLiteral("windows-") + m.captured(1);
    static const QRegularExpression iso(QStringLiteral("^ISO[-_]?8859[-_](\\d{1,2})$"));
    if (const QRegularExpressionMatch m = iso.match(name); m.hasMatch())
        return QStringLiteral("ISO-8859-") + m.captured(1);
    return name;
}

QString FormatMailDate(const QDateTime& dateTime)
{
    // Both tables are indexed with Qt's number minus one, Monday and January being 1, so dateTime
    // must be valid: an invalid date gives 0.
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate date = dateTime.date();
    const QTime time = dateTime.time();
    const int offset = dateTime.offsetFromUtc();
    // The sign is written separately, so the division uses the absolute value: -12600 seconds
    // gives 12600 / 3600 = 3 and 1800 / 60 = 30, thus "-0330".
    const int absOffset = std::abs(offset);
    const auto twoDigits = [](int n) {
        return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
    };
    return QLatin1String(kDays[date.dayOfWeek() - 1]) + QStringLiteral(", ") +
           QString::number(date.day()) + QLatin1Char(' ') +
           QLatin1String(kMonths[date.month() - 1]) + QLatin1Char(' ') +
           QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0')) + QLatin1Char(' ') +
           twoDigits(time.hour()) + QLatin1Char(':') + twoDigits(time.minute()) + QLatin1Char(':') +
           twoDigits(time.second()) + QLatin1Char(' ') + QLatin1Char(offset < 0 ? '-' : '+') +
           twoDigits(absOffset / 3600) + twoDigits(absOffset % 3600 / 60);
}

QString SingleLineHeaderText(const QString& text)
{
    if (!text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n')))
        return text;
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    QString result = text;
    result.replace(lineBreaks, QStringLiteral(" "));
    return result;
}

QStringList BuildReportMessage(const QString& sender, const QString& recipients,
                               const QString& subject, const QStringList& body,
                               const QDateTime& now)
{
    QStringList lines;
    // Nine lines precede the body; the last of them is the empty one, which ends the headers for a
    // mail reader.
    lines.reserve(body.size() + 9);
    lines << QStringLiteral("From: ") + SingleLineHeaderText(sender)
          << QStringLiteral("To: ") + SingleLineHeaderText(recipients)
          << QStringLiteral("Date: ") + FormatMailDate(now)
          << QStringLiteral("Subject: ") + SingleLineHeaderText(subject)
          << QStringLiteral("X-mailer: ") + MailerName() << QStringLiteral("MIME-Version: 1.0")
          << QStringLiteral("Content-Type: text/plain; charset=") +
                 MimeCharsetName(os::codePageName())
          << QStringLiteral("Content-Transfer-Encoding: 8bit") << QString();
    lines += body;
    return lines;
}

quint16 SmtpServerAddress::portNumber() const
{
    bool ok = false;
    // A failed conversion clears ok, while "70000" converts but is out of range; both give 0.
    const uint value = port.toUInt(&ok, 10);
    return ok && value >= 1 && value <= 65535 ? quint16(value) : quint16(0);
}

SmtpServerAddress ParseSmtpServer(const QString& server)
{
    SmtpServerAddress result;
    // Only the first colon splits: "mail:587:x" gives the port text "587:x", which portNumber()
    // turns into 0.
    const qsizetype colon = server.indexOf(QLatin1Char(':'));
    result.host = (colon < 0 ? server : server.left(colon)).trimmed();
    const QString port = colon < 0 ? QString() : server.mid(colon + 1).trimmed();
    result.port = port.isEmpty() ? QStringLiteral("25") : port;
    return result;
}

QString MailAddress(const QString& text)
{
    const QString line = SingleLineHeaderText(text);
    const qsizetype open = line.indexOf(QLatin1Char('<'));
    if (open < 0)
        return line.trimmed();
    const qsizetype close = line.indexOf(QLatin1Char('>'), open + 1);
    // A length of -1 makes mid() take the rest. In "X <abc>" open is 2 and close is 6, so the
    // length is 3.
    const qsizetype length = close < 0 ? -1 : close - open - 1;
    return line.mid(open + 1, length).trimmed();
}

QStringList RecipientAddresses(const QString& recipients)
{
    QStringList entries;
    QString current;
    bool quoted = false;
    for (QChar c : recipients) {
        // Quotes switch the state but stay in the entry, so the comma in "A, B" <x> does not split
        // it.
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        if (c == QLatin1Char(',') && !quoted) {
            entries << current;
            current.clear();
        } else {
            current += c;
        }
    }
    // The last entry has no comma after it. An empty text adds one empty entry here, which the
    // loop below skips, so the list stays empty.
    entries << current;

    QStringList addresses;
    for (const QString& entry : std::as_const(entries)) {
        if (!entry.trimmed().isEmpty())
            addresses << MailAddress(entry);
    }
    return addresses;
}

} // namespace zeltor
