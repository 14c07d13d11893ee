// A scripted SMTP server on loopback for the dialogue's cases a real server cannot stage: a reply
// that never comes, a 4xx/5xx at a chosen step, 535 for every mechanism, a malformed reply.
// It serves one connection on its own thread and records every line it receives, line ends
// included, so tests can check the exact bytes on the wire.
//
// Replies are chosen by the command's verb ("EHLO", "MAIL", ...), "GREETING" for the greeting
// and "." for the end of the message; "\n" in a reply separates its lines. kStall answers
// nothing, kClose closes the connection. Verbs not given get an accepting default.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace zeltor::test {

class ScriptedSmtpPeer
{
public:
    static constexpr const char* kStall = "<stall>";
    static constexpr const char* kClose = "<close>";

    explicit ScriptedSmtpPeer(std::map<std::string, std::string> replies = {});
    ~ScriptedSmtpPeer();
    ScriptedSmtpPeer(const ScriptedSmtpPeer&) = delete;
    ScriptedSmtpPeer& operator=(const ScriptedSmtpPeer&) = delete;

    // "127.0.0.1:<port>"
    QString server() const;

    // Waits until the client has closed the connection (bounded) and returns what it sent:
    // every line with its line end.
    QList<QByteArray> lines();
    // The verbs of the commands among lines() (message lines left out), upper case.
    QStringList commands();
    // The lines between DATA and the final ".", as received (still dot-stuffed).
    QList<QByteArray> messageLines();

private:
    void serve();
    void reply(int fd, const std::string& verb, bool* closed);
    void finish();

    std::map<std::string, std::string> replies_;
    int listenFd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    QMutex mutex_;
    QList<QByteArray> lines_;
    QList<bool> isCommand_;
};

} // namespace zeltor::test
