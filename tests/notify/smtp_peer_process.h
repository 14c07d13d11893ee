// The real SMTP server of the tests: smtp_peer.py (aiosmtpd under the system python3) started
// as a child process with several servers on free loopback ports, each a configuration named
// in the script. What the servers saw comes back as JSON events, one list per mail session.
// One object per test suite; main thread only.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>

namespace zeltor::test {

class SmtpPeerProcess
{
public:
    // Starts the servers and waits (bounded) until they listen. ready() tells whether they do.
    SmtpPeerProcess();
    ~SmtpPeerProcess();
    SmtpPeerProcess(const SmtpPeerProcess&) = delete;
    SmtpPeerProcess& operator=(const SmtpPeerProcess&) = delete;

    bool ready() const { return !ports_.isEmpty(); }
    // Why it is not ready (for the test's failure message).
    QString problem() const { return problem_; }

    quint16 port(const QString& name) const { return ports_.value(name); }
    // "127.0.0.1:<port>" of the named server.
    QString server(const QString& name) const;

    // The events of the named server's next session, up to and including its QUIT (waits for it,
    // bounded; a session without QUIT gives what arrived until the wait ran out).
    QList<QJsonObject> session(const QString& name);

private:
    void readEvents(int waitMs);

    QProcess process_;
    QMap<QString, quint16> ports_;
    QList<QJsonObject> events_;
    QByteArray buffer_;
    QString problem_;
};

// The event of the given kind ("EHLO", "AUTH", "DATA", ...) in a session; empty when none.
QJsonObject findEvent(const QList<QJsonObject>& session, const QString& kind);
// The kinds of a session's events in order.
QStringList eventKinds(const QList<QJsonObject>& session);

} // namespace zeltor::test
