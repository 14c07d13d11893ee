/*
 * Sends one report on the calling thread, from the caller's texts alone: no program settings are
 * read, nothing is spooled or retried. The shorter overload only adds default dialogue options.
 */
#include "src/notify/report_mail.h"

#include "platform/os/clock.h"
#include "src/notify/mail_message.h"

#include <exception>

namespace zeltor {

bool SendReportMail(const QString& sender, const QString& recipients, const QString& subject,
                    const QString& server, const QStringList& body, const QString& userName,
                    const QString& password)
{
    return SendReportMail(sender, recipients, subject, server, body, userName, password,
                          SmtpOptions());
}

bool SendReportMail(const QString& sender, const QString& recipients, const QString& subject,
                    const QString& server, const QStringList& body, const QString& userName,
                    const QString& password, const SmtpOptions& options)
{
    // Parsing, building and delivery all sit inside the try, so a standard exception from any of
    // them becomes a plain false.
    try {
        const SmtpServerAddress address = ParseSmtpServer(server);
        SmtpMail mail;
        mail.host = address.host;
        mail.port = address.portNumber();
        // The envelope gets the extracted addresses, while BuildReportMessage() below gets both
        // texts as the caller wrote them. If no recipient comes out, DeliverSmtpMail() returns
        // false before connecting.
        mail.sender = MailAddress(sender);
        mail.recipients = RecipientAddresses(recipients);
        mail.data = SmtpMessageData(
            BuildReportMessage(sender, recipients, subject, body, os::clock().now()));
        mail.userName = userName;
        mail.password = password;
        return DeliverSmtpMail(mail, options);
    } catch (const std::exception&) {
        return false; // a report that cannot be sent must never take its caller down
    }
}

} // namespace zeltor
