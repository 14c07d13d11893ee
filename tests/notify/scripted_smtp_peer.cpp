/*
 * Plays the server side of one SMTP connection on a thread of its own. The constructor opens a
 * listener and starts serve(), which accepts a client, greets it, cuts the received bytes into
 * lines, records them and lets reply() answer from the script or the defaults. The reading methods
 * first join that thread, so they see the finished dialogue; they are meant to be called after the
 * client is done, or they wait until the idle limit ends the thread. lines_ and isCommand_ grow
 * together under the mutex, and the same index in both means the same line.
 */
#include "tests/notify/scripted_smtp_peer.h"

#include <QMutexLocker>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeltor::test {

namespace {

// How long the peer waits for the client at most (it gives up rather than hang a test).
constexpr auto kIdleLimit = std::chrono::seconds(10);
// The wait is cut into slices so that the stop flag is looked at about twenty times a second.
constexpr int kSliceMs = 50;

const std::map<std::string, std::string>& defaults()
{
    // AUTH is refused by default, so a test with credentials sees a failed login without scripting
    // one.
    static const std::map<std::string, std::string> replies{
        {"GREETING", "220 peer.test ESMTP"},
        {"EHLO", "250-peer.test\n250 SIZE 1000000"},
        {"HELO", "250 peer.test"},
        {"AUTH", "535 5.7.8 Authentication failed"},
        {"MAIL", "250 OK"},
        {"RCPT", "250 OK"},
        {"DATA", "354 End data with <CR><LF>.<CR><LF>"},
        {".", "250 Queued"},
        {"QUIT", "221 Bye"}};
    return replies;
}

// Waits until fd is readable or the peer is told to stop; false on stop or idle limit.
bool waitReadable(int fd, const std::atomic<bool>& stop)
{
    // The limit starts anew with each call, so it bounds the silence between two reads and not the
    // whole dialogue.
    const auto until = std::chrono::steady_clock::now() + kIdleLimit;
    while (!stop && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, kSliceMs);
        if (n > 0)
            return true;
        // A signal may interrupt poll() without any fault of the descriptor, so that case just
        // goes round again.
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

} // namespace

ScriptedSmtpPeer::ScriptedSmtpPeer(std::map<std::string, std::string> replies)
    : replies_(std::move(replies))
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it was.
    // If any of these calls fails, port_ stays 0 and no thread is started.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 1) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedSmtpPeer::~ScriptedSmtpPeer()
{
    // The flag must be set before the join, or the thread could wait out its idle limit. The
    // listener is closed after the join because the thread may still be polling it.
    stop_ = true;
    finish();
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

QString ScriptedSmtpPeer::server() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(port_);
}

void ScriptedSmtpPeer::finish()
{
    // A thread can be joined once. The check lets later calls, and a peer whose thread never
    // started, pass straight through.
    if (thread_.joinable())
        thread_.join();
}

QList<QByteArray> ScriptedSmtpPeer::lines()
{
    finish();
    QMutexLocker lock(&mutex_);
    return lines_;
}

QStringList ScriptedSmtpPeer::commands()
{
    finish();
    QMutexLocker lock(&mutex_);
    QStringList verbs;
    for (qsizetype i = 0; i < lines_.size(); ++i) {
        if (isCommand_[i])
            verbs << QString::fromLatin1(lines_[i].trimmed().split(' ').first()).toUpper();
    }
    return verbs;
}

QList<QByteArray> ScriptedSmtpPeer::messageLines()
{
    finish();
    QMutexLocker lock(&mutex_);
    QList<QByteArray> message;
    for (qsizetype i = 0; i < lines_.size(); ++i) {
        // The end mark can be told from a body line that is a single dot, because the client sends
        // the latter as "..".
        if (!isCommand_[i] && lines_[i] != ".\r\n")
            message << lines_[i];
    }
    return message;
}

void ScriptedSmtpPeer::reply(int fd, const std::string& verb, bool* closed)
{
    // A scripted reply wins over the default, and a verb found in neither gets 500.
    const auto own = replies_.find(verb);
    std::string text;
    if (own != replies_.end())
        text = own->second;
    else if (const auto def = defaults().find(verb); def != defaults().end())
        text = def->second;
    else
        text = "500 5.5.1 Unknown command";
    // The comparison is by content, so the marker is recognised although the map holds its own
    // copy of the text.
    if (text == kStall)
        return;
    if (text == kClose) {
        *closed = true;
        return;
    }
    std::string wire;
    // "250-peer.test\n250 SIZE 1000000" goes out as two lines, each ended by CR LF.
    for (char c : text)
        wire += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The send below uses MSG_NOSIGNAL, so a client that has already hung up causes an error
    // return and not a SIGPIPE that would end the test program.
    wire += "\r\n";
    (void)!::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
}

void ScriptedSmtpPeer::serve()
{
    if (!waitReadable(listenFd_, stop_))
        return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    bool closed = false;
    reply(fd, "GREETING", &closed);
    QByteArray buffer;
    bool inData = false;
    while (!closed && waitReadable(fd, stop_)) {
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buffer.append(chunk, n);
        // One recv() may bring several lines or part of one. Complete lines are taken off the
        // front, and a remainder waits in the buffer for the next chunk.
        for (qsizetype end = buffer.indexOf('\n'); end >= 0 && !closed;
             end = buffer.indexOf('\n')) {
            const QByteArray line = buffer.left(end + 1);
            buffer.remove(0, end + 1);
            {
                QMutexLocker lock(&mutex_);
                lines_ << line;
                // The flag is recorded before inData changes, so DATA itself counts as a command
                // and the final dot does not.
                isCommand_ << !inData;
            }
            if (inData) {
                if (line == ".\r\n") {
                    inData = false;
                    reply(fd, ".", &closed);
                }
                continue;
            }
            const std::string verb = line.trimmed().split(' ').first().toUpper().toStdString();
            reply(fd, verb, &closed);
            if (verb == "DATA") {
                // Message mode starts only when the reply to DATA begins with 354. After a
                // scripted "554 no" the client's QUIT is therefore still read as a command.
                const auto own = replies_.find("DATA");
                inData = (own == replies_.end() ? defaults().at("DATA") : own->second)
                             .starts_with("354");
            }
        }
    }
    ::close(fd);
}

} // namespace zeltor::test
