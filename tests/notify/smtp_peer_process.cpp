/*
 * Runs the SMTP script as a child process and turns its standard output into lists of events, one
 * list per mail session. The constructor waits for a first line that names the ports; later
 * session() calls readEvents() until the wanted server's QUIT has come. buffer_ keeps an
 * unfinished line between two reads, and events_ keeps what belongs to other servers or later
 * sessions. The waiting uses QProcess's blocking calls, so no event loop has to run.
 */
#include "tests/notify/smtp_peer_process.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QStringList>

namespace zeltor::test {

namespace {
constexpr int kStartLimitMs = 20000;
constexpr int kSessionLimitMs = 10000;
} // namespace

SmtpPeerProcess::SmtpPeerProcess()
{
    // Error output is kept apart so that a Python traceback does not mix with the event lines and
    // can be quoted in problem_.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setReadChannel(QProcess::StandardOutput);
    // The system python3: the one that has aiosmtpd (another python3 may come first on PATH).
    process_.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(ZELTOR_SMTP_PEER_SCRIPT)});
    if (!process_.waitForStarted(kStartLimitMs)) {
        problem_ = QStringLiteral("cannot start /usr/bin/python3: ") + process_.errorString();
        return;
    }
    const QDeadlineTimer deadline(kStartLimitMs);
    // Output may arrive in pieces, so the loop waits for a whole line. It also ends when the child
    // exits, which reports a failing script at once and not after the full start limit.
    while (!process_.canReadLine()) {
        if (deadline.hasExpired() || process_.state() != QProcess::Running) {
            problem_ = QStringLiteral("SMTP peer did not start: ") +
                       QString::fromUtf8(process_.readAllStandardError());
            return;
        }
        process_.waitForReadyRead(int(deadline.remainingTime()));
    }
    const QString line = QString::fromUtf8(process_.readLine()).trimmed();
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // value(0) gives an empty string for an empty line, where indexing would go out of range.
    if (words.value(0) != QStringLiteral("READY")) {
        problem_ = QStringLiteral("unexpected first line from SMTP peer: ") + line;
        return;
    }
    // The remaining words have the form name=port: "READY open=40001 helo=40002" fills ports_ with
    // two entries. A word without a number is stored with port 0.
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QStringList pair = words[i].split(QLatin1Char('='));
        ports_.insert(pair.value(0), quint16(pair.value(1).toUInt()));
    }
}

SmtpPeerProcess::~SmtpPeerProcess()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.closeWriteChannel(); // the script ends when its stdin closes
    // A child that ignores the closed input for five seconds is killed, and the second wait lets
    // QProcess collect it before it is destroyed.
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString SmtpPeerProcess::server(const QString& name) const
{
    return QStringLiteral("127.0.0.1:") + QString::number(port(name));
}

void SmtpPeerProcess::readEvents(int waitMs)
{
    // Waits only when nothing is pending, so output that is already there is handled without
    // delay.
    if (process_.bytesAvailable() == 0)
        process_.waitForReadyRead(waitMs);
    buffer_ += process_.readAllStandardOutput();
    for (qsizetype end = buffer_.indexOf('\n'); end >= 0; end = buffer_.indexOf('\n')) {
        const QByteArray line = buffer_.left(end);
        buffer_.remove(0, end + 1);
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        // Lines that are not a JSON object are dropped, so stray output of the script does not
        // disturb the events.
        if (doc.isObject())
            events_ << doc.object();
    }
}

QList<QJsonObject> SmtpPeerProcess::session(const QString& name)
{
    const auto ofServer = [&](const QJsonObject& e) {
        return e.value(QStringLiteral("srv")).toString() == name;
    };
    const QDeadlineTimer deadline(kSessionLimitMs);
    qsizetype last = -1; // the index of the session's QUIT
    for (;;) {
        // The search stops at the first QUIT of this server. When two mails went to it, the first
        // call returns the first one's session and the next call the second one's.
        for (qsizetype i = 0; i < events_.size() && last < 0; ++i) {
            if (ofServer(events_[i]) &&
                events_[i].value(QStringLiteral("ev")).toString() == QStringLiteral("QUIT"))
                last = i;
        }
        if (last >= 0 || deadline.hasExpired())
            break;
        // Short waits let the deadline be looked at again even while other servers keep sending
        // events.
        readEvents(int(qMin<qint64>(200, deadline.remainingTime())));
    }
    // The wait ran out without a QUIT, so all events of this server that have arrived are handed
    // over.
    if (last < 0)
        last = events_.size() - 1;
    QList<QJsonObject> mine;
    QList<QJsonObject> rest;
    // With the events open EHLO, helo EHLO, open QUIT, open EHLO, a call for "open" takes the
    // first and the third; the helo event and the later open EHLO stay queued in their order.
    for (qsizetype i = 0; i < events_.size(); ++i)
        (i <= last && ofServer(events_[i]) ? mine : rest) << events_[i];
    events_ = rest;
    return mine;
}

QJsonObject findEvent(const QList<QJsonObject>& session, const QString& kind)
{
    for (const QJsonObject& event : session) {
        if (event.value(QStringLiteral("ev")).toString() == kind)
            return event;
    }
    return {};
}

QStringList eventKinds(const QList<QJsonObject>& session)
{
    QStringList kinds;
    for (const QJsonObject& event : session)
        kinds << event.value(QStringLiteral("ev")).toString();
    return kinds;
}

} // namespace zeltor::test
