// The e-mail report: mails a list of text lines (a backup run's detail lines, or the settings
// dialog's test text) as a plain message with five header lines to one SMTP server. The message
// form and the addresses are described in mail_message.h, the dialogue in smtp_session.h.
//
// The date header is the process clock's "now" (platform/os/clock.h) with the UTC offset in force
// at that moment. The caller's body list is not changed.
//
// Blocking (up to the reply time-out per server reply); never throws. Main thread in the program,
// any one thread at a time in general.
#pragma once

#include "src/notify/smtp_session.h"

#include <QString>
#include <QStringList>

namespace zeltor {

// True only when the server accepted the sender, every recipient and the message; false for
// everything else (empty or unusable server text, no recipient address, refused connection,
// time-out, rejected command). server: "host" or "host:port" (25 when no port is given).
bool SendReportMail(const QString& sender, const QString& recipients, const QString& subject,
                    const QString& server, const QStringList& body, const QString& userName,
                    const QString& password);

// The same with explicit dialogue options (tests shorten the reply time-out).
bool SendReportMail(const QString& sender, const QString& recipients, const QString& subject,
                    const QString& server, const QStringList& body, const QString& userName,
                    const QString& password, const SmtpOptions& options);

} // namespace zeltor
