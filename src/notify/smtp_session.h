// The SMTP dialogue of one mail over a plain TCP connection, written out step by step so that
// it can go on after a failed authentication and always ends with QUIT once the server has
// greeted: greeting 220; EHLO, or HELO when EHLO is refused (its extensions noted); AUTH with
// CRAM-MD5, PLAIN or LOGIN (the first one offered, in that order) only when a user name or
// password is given and AUTH is offered, its outcome left to the server's answer to MAIL;
// MAIL FROM (with BODY=8BITMIME and SIZE when offered); RCPT TO per recipient; DATA with
// dot-stuffing; QUIT. The message is 8-bit text; it goes out as it is also to a server that
// does not offer 8BITMIME.
//
// Every wait (connecting, each reply, writing) is bounded by the options' time-outs; a reply that
// does not come in time, a closed connection or a malformed or oversized reply ends the attempt.
// Never throws; the result is true only when the sender, every recipient and the message were
// accepted.
//
// Blocking; uses its own socket on the calling thread without an event loop. Any thread, one
// call per thread at a time. Another thread may end a waiting attempt early through the
// options' cancel flag: the attempt then fails as after a time-out, within a quarter second once
// connected (the connection attempt itself runs to its own time-out).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>

namespace zeltor {

struct SmtpOptions
{
    // Longest wait for one server reply (and for the connection, and for a write to drain).
    int replyTimeoutMs = 60000;
    // The name given with EHLO/HELO; empty: this machine's host name.
    QString clientName;
    // When set and true, every wait ends at once and the attempt fails (no QUIT is waited for).
    const std::atomic<bool>* cancel = nullptr;
};

struct SmtpMail
{
    QString host;
    quint16 port = 25;
    QString sender;         // the address for MAIL FROM
    QStringList recipients; // the addresses for RCPT TO; none: the attempt fails unsent
    QByteArray data;        // the message as it is meant to arrive: lines ending CR LF
    QString userName;
    QString password;
};

// The message lines in the system code page, each ending CR LF. A line holding line breaks
// (CR LF, CR or LF) goes out as several lines, so no text can end the DATA phase early or put a
// bare CR or LF on the wire.
QByteArray SmtpMessageData(const QStringList& lines);

// data with one more "." in front of every line that begins with ".", followed by the closing
// line "." alone.
QByteArray DotStuffedData(const QByteArray& data);

// Runs the dialogue; see above.
bool DeliverSmtpMail(const SmtpMail& mail, const SmtpOptions& options = {});

} // namespace zeltor
