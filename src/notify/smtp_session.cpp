#include "src/notify/smtp_session.h"

#include "platform/os/codepage.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QMessageAuthenticationCode>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <algorithm>
#include <cctype>

namespace zeltor {

namespace {

// A reply line longer than this, or a reply of more lines, is taken as a broken peer rather
// than buffered without end (the SMTP limit for a reply line is 512 octets).
constexpr qsizetype kMaxReplyLine = 8192;
constexpr int kMaxReplyLines = 500;

struct Reply
{
    int code = 0;            // 0: no usable reply (time-out, closed connection, malformed)
    QList<QByteArray> texts; // the text after the code of each line
    bool positive() const { return code >= 200 && code < 300; }
};

// The socket and its reply reader. Once a wait runs out or the peer misbehaves the
// conversation is "broken": no further command is sent, only the closing QUIT.
class Conversation
{
public:
    Conversation(int timeoutMs, const std::atomic<bool>* cancel)
        : timeoutMs_(timeoutMs), cancel_(cancel)
    {
        socket_.setProxy(QNetworkProxy::NoProxy);
    }
    ~Conversation() { socket_.abort(); }

    bool connect(const QString& host, quint16 port)
    {
        // Not sliced: a connection attempt whose wait runs out is abandoned by the socket.
        socket_.connectToHost(host, port);
        if (socket_.waitForConnected(timeoutMs_) && !cancelled())
            return true;
        broken_ = true;
        return false;
    }

    bool usable() const { return !broken_; }

    Reply command(const QByteArray& line)
    {
        if (!send(line + "\r\n"))
            return {};
        return readReply();
    }

    bool send(const QByteArray& bytes)
    {
        if (broken_)
            return false;
        const QDeadlineTimer deadline(timeoutMs_);
        if (socket_.write(bytes) != bytes.size())
            return fail();
        while (socket_.bytesToWrite() > 0) {
            if (!wait(deadline, [this](int ms) { return socket_.waitForBytesWritten(ms); }))
                return fail();
        }
        return true;
    }

    Reply readReply()
    {
        if (broken_)
            return {};
        const QDeadlineTimer deadline(timeoutMs_);
        Reply reply;
        for (int n = 0; n < kMaxReplyLines; ++n) {
            QByteArray line;
            if (!readLine(deadline, &line))
                return {};
            const bool hasCode = line.size() >= 3 && std::isdigit(uchar(line[0])) &&
                                 std::isdigit(uchar(line[1])) && std::isdigit(uchar(line[2]));
            if (!hasCode || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
                fail();
                return {};
            }
            reply.texts << line.mid(4);
            if (line.size() > 3 && line[3] == '-')
                continue;
            reply.code = line.left(3).toInt();
            return reply;
        }
        fail();
        return {};
    }

    // QUIT and close. After a failure the QUIT is still written when the connection stands,
    // but its reply is not waited for: the peer has already had its time.
    void quit()
    {
        if (!broken_) {
            command("QUIT");
        } else if (socket_.state() == QAbstractSocket::ConnectedState && !cancelled()) {
            socket_.write("QUIT\r\n");
            const QDeadlineTimer deadline(timeoutMs_);
            while (socket_.bytesToWrite() > 0 &&
                   wait(deadline, [this](int ms) { return socket_.waitForBytesWritten(ms); })) {
            }
        }
        socket_.abort();
    }

private:
    bool fail()
    {
        broken_ = true;
        return false;
    }

    bool cancelled() const { return cancel_ && cancel_->load(); }

    // One of the socket's blocking waits, until it succeeds, the deadline passes or the attempt
    // is cancelled; without a cancel flag in one piece, otherwise in short slices.
    template <typename Wait>
    bool wait(const QDeadlineTimer& deadline, Wait waitFor)
    {
        if (!cancel_)
            return waitFor(int(deadline.remainingTime()));
        constexpr qint64 kSliceMs = 250;
        for (;;) {
            if (cancelled())
                return false;
            const qint64 left = deadline.remainingTime();
            if (left == 0)
                return false;
            if (waitFor(int(left < 0 ? kSliceMs : std::min(left, kSliceMs))))
                return true;
            if (socket_.error() != QAbstractSocket::SocketTimeoutError ||
                socket_.state() != QAbstractSocket::ConnectedState)
                return false;
        }
    }

    bool readLine(const QDeadlineTimer& deadline, QByteArray* line)
    {
        for (;;) {
            const qsizetype end = buffer_.indexOf('\n');
            if (end >= 0) {
                *line = buffer_.left(end);
                buffer_.remove(0, end + 1);
                if (line->endsWith('\r'))
                    line->chop(1);
                return true;
            }
            if (buffer_.size() > kMaxReplyLine)
                return fail();
            if (socket_.bytesAvailable() > 0) {
                buffer_ += socket_.read(kMaxReplyLine);
                continue;
            }
            if (socket_.state() != QAbstractSocket::ConnectedState || deadline.hasExpired())
                return fail();
            if (!wait(deadline, [this](int ms) { return socket_.waitForReadyRead(ms); }) &&
                socket_.bytesAvailable() == 0)
                return fail();
        }
    }

    QTcpSocket socket_;
    QByteArray buffer_;
    int timeoutMs_;
    const std::atomic<bool>* cancel_;
    bool broken_ = false;
};

struct Extensions
{
    bool size = false;
    bool eightBitMime = false;
    QSet<QByteArray> auth; // mechanism names, upper case
};

Extensions parseExtensions(const Reply& ehlo)
{
    Extensions ext;
    for (qsizetype i = 1; i < ehlo.texts.size(); ++i) { // the first line names the server
        QList<QByteArray> words = ehlo.texts[i].simplified().toUpper().split(' ');
        const QByteArray keyword = words.takeFirst();
        if (keyword == "SIZE") {
            ext.size = true;
        } else if (keyword == "8BITMIME") {
            ext.eightBitMime = true;
        } else if (keyword == "AUTH" || keyword.startsWith("AUTH=")) {
            if (keyword.startsWith("AUTH="))
                words.prepend(keyword.mid(5));
            for (const QByteArray& word : std::as_const(words)) {
                if (!word.isEmpty())
                    ext.auth.insert(word);
            }
        }
    }
    return ext;
}

QByteArray base64(const QByteArray& bytes)
{
    return bytes.toBase64();
}

// One authentication exchange with the first mechanism offered. Its outcome is not judged here:
// the server's answer to MAIL decides. A continuation we have nothing more for is cancelled
// with "*" so the dialogue stays in step.
void authenticate(Conversation& c, const QSet<QByteArray>& offered, const QByteArray& user,
                  const QByteArray& password)
{
    Reply reply;
    if (offered.contains("CRAM-MD5")) {
        reply = c.command("AUTH CRAM-MD5");
        if (reply.code == 334) {
            const QByteArray challenge = QByteArray::fromBase64(reply.texts.last().trimmed());
            const QByteArray digest =
                QMessageAuthenticationCode::hash(challenge, password, QCryptographicHash::Md5)
                    .toHex();
            reply = c.command(base64(user + ' ' + digest));
        }
    } else if (offered.contains("PLAIN")) {
        QByteArray plain(1, '\0');
        plain += user;
        plain += '\0';
        plain += password;
        reply = c.command("AUTH PLAIN " + base64(plain));
    } else if (offered.contains("LOGIN")) {
        reply = c.command("AUTH LOGIN");
        if (reply.code == 334)
            reply = c.command(base64(user));
        if (reply.code == 334)
            reply = c.command(base64(password));
    } else {
        return;
    }
    if (reply.code == 334)
        c.command("*");
}

QByteArray clientName(const SmtpOptions& options)
{
    QString name = options.clientName.isEmpty() ? QHostInfo::localHostName() : options.clientName;
    name = name.simplified();
    name.remove(QLatin1Char(' '));
    if (name.isEmpty())
        name = QStringLiteral("localhost");
    return name.toLatin1();
}

// Steps after the greeting; the caller sends QUIT whatever this returns.
bool converse(Conversation& c, const SmtpMail& mail, const SmtpOptions& options)
{
    const QByteArray name = clientName(options);
    Extensions ext;
    Reply hello = c.command("EHLO " + name);
    if (hello.positive()) {
        ext = parseExtensions(hello);
    } else {
        if (!c.usable())
            return false;
        hello = c.command("HELO " + name);
        if (!hello.positive())
            return false;
    }

    if ((!mail.userName.isEmpty() || !mail.password.isEmpty()) && !ext.auth.isEmpty()) {
        authenticate(c, ext.auth, os::toCodePage(mail.userName), os::toCodePage(mail.password));
        if (!c.usable())
            return false;
    }

    QByteArray mailFrom = "MAIL FROM:<" + os::toCodePage(mail.sender) + '>';
    if (ext.eightBitMime)
        mailFrom += " BODY=8BITMIME";
    if (ext.size)
        mailFrom += " SIZE=" + QByteArray::number(mail.data.size());
    if (!c.command(mailFrom).positive())
        return false;
    for (const QString& recipient : mail.recipients) {
        if (!c.command("RCPT TO:<" + os::toCodePage(recipient) + '>').positive())
            return false;
    }
    if (c.command("DATA").code != 354)
        return false;
    if (!c.send(DotStuffedData(mail.data)))
        return false;
    return c.readReply().positive();
}

} // namespace

QByteArray SmtpMessageData(const QStringList& lines)
{
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|\\r|\\n"));
    QByteArray data;
    for (const QString& line : lines) {
        const QStringList parts = line.split(lineBreak);
        for (const QString& part : parts)
            data += os::toCodePage(part) + "\r\n";
    }
    return data;
}

QByteArray DotStuffedData(const QByteArray& data)
{
    QByteArray result;
    result.reserve(data.size() + data.size() / 64 + 5);
    bool lineStart = true;
    for (char c : data) {
        if (lineStart && c == '.')
            result += '.';
        result += c;
        lineStart = c == '\n';
    }
    if (!result.isEmpty() && !result.endsWith("\r\n"))
        result += "\r\n";
    result += ".\r\n";
    return result;
}

bool DeliverSmtpMail(const SmtpMail& mail, const SmtpOptions& options)
{
    if (mail.host.isEmpty() || mail.port == 0 || mail.recipients.isEmpty())
        return false;
    Conversation c(options.replyTimeoutMs, options.cancel);
    if (!c.connect(mail.host, mail.port))
        return false;
    if (c.readReply().code != 220)
        return false; // not greeted: nothing to end politely
    const bool delivered = converse(c, mail, options);
    c.quit();
    return delivered;
}

} // namespace zeltor
