// The listener under load and abuse, with raw sockets on loopback: idle connections cost no
// threads, silent and idle connections are closed at their time-outs, connection limits refuse
// only the extra connection, announced sizes do not pin memory, a client that does not read is
// disconnected, and a request waiting for a worker still gets heartbeats.
#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_wire_connection.h"
#include "tests/platform/nx/remote/remote_fixture.h"
#include "tests/support/errors.h"

#include <QDir>
#include <QtEndian>
#include <arpa/inet.h>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zeltor::nx::test {
namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

// A blocking TCP connection to the server's port from the loopback address `from`.
int connectFrom(quint16 port, const char* from = "127.0.0.1", int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const QByteArray& bytes)
{
    ASSERT_EQ(::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL), bytes.size());
}

// Reads and drops what the server sends until it closes the connection.
bool closedByServer(int fd, int timeoutMs = 20000)
{
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return true;
    }
    return false;
}

QByteArray helloFrame()
{
    return nxEncodeFrame(TnxFrameType::Hello, nxEncodeHello(TnxHello{}));
}

// A request the server answers at once with 8462: SessionClose of a handle nobody has, padded
// to `size` payload bytes (bytes after the arguments are ignored).
QByteArray foreignHandleRequest(quint32 id, qint64 size = 0)
{
    QByteArray payload;
    TnxByteWriter w(payload);
    w.u32(id);
    w.u16(quint16(TnxWireOp::SessionClose));
    w.u64(0x1234567);
    if (size > payload.size())
        payload.append(QByteArray(size - payload.size(), '\0'));
    return payload;
}

QString logText(const TestServer& server)
{
    return server.logLines().join(QLatin1Char('\n'));
}

struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Every test here speaks plain wire bytes from raw sockets, which a TLS-only server refuses.
class NxServerLimits : public testing::Test
{
protected:
    void SetUp() override
    {
        if (zeltor::test::testTlsEnabled())
            GTEST_SKIP() << "sends plain wire bytes from raw sockets; a TLS-only server refuses "
                            "them";
    }
};

TEST_F(NxServerLimits, IdleConnectionsCostNoThreads)
{
    TestServer server;
    RemoteClient steady(Protocol::Tcp, QStringLiteral("Main"), server.port());
    steady.session.Open();
    const int before = threadCount();
    std::vector<Fd> idle(300);
    for (size_t i = 0; i < idle.size(); ++i) {
        idle[i].fd = connectFrom(server.port());
        ASSERT_GE(idle[i].fd, 0);
        if (i % 2 == 0)
            sendAll(idle[i].fd, helloFrame()); // half of them said hello, half nothing
    }
    ASSERT_TRUE(waitFor([&] { return server.listener->ConnectionCount() == 301; }));
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(steady.session.GetAliasNames().size(), 1);
}

TEST_F(NxServerLimits, SilentUnloggedAndIdleConnectionsAreClosed)
{
    TnxServerListenerConfig config;
    config.HelloTimeoutMs = 1000; // room for the steady client's login
    config.IdleTimeoutMs = 3000;
    TestServer server(QStringLiteral("Main"), config);
    RemoteClient steady(Protocol::Tcp, QStringLiteral("Main"), server.port());
    steady.session.Open(); // logged in: the hello time-out no longer applies
    Fd silent{connectFrom(server.port())};
    Fd helloOnly{connectFrom(server.port())};
    sendAll(helloOnly.fd, helloFrame());
    EXPECT_TRUE(closedByServer(silent.fd));
    EXPECT_TRUE(closedByServer(helloOnly.fd));
    // Both were accepted after the steady client, so its hello deadline has passed too.
    EXPECT_EQ(steady.session.GetAliasNames().size(), 1);
    // Then it says nothing and is closed as idle.
    EXPECT_TRUE(server.waitForConnections(0, 20000));
    const QString log = logText(server);
    EXPECT_TRUE(log.contains(QLatin1String("no hello within 1000 ms"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("no login within 1000 ms"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("idle for 3000 ms"))) << log.toStdString();
}

TEST_F(NxServerLimits, ConnectionLimitsRefuseOnlyTheExtraConnection)
{
    TnxServerListenerConfig config;
    config.MaxConnections = 3;
    config.MaxConnectionsPerPeer = 2;
    TestServer server(QStringLiteral("Main"), config);
    RemoteClient a(Protocol::Tcp, QStringLiteral("Main"), server.port());
    RemoteClient b(Protocol::Tcp, QStringLiteral("Main"), server.port());
    a.session.Open();
    b.session.Open();

    Fd thirdFromSamePeer{connectFrom(server.port())};
    EXPECT_TRUE(closedByServer(thirdFromSamePeer.fd));
    Fd fromOtherPeer{connectFrom(server.port(), "127.0.0.2")};
    ASSERT_GE(fromOtherPeer.fd, 0);
    sendAll(fromOtherPeer.fd, helloFrame());
    ASSERT_TRUE(waitFor([&] { return server.listener->ConnectionCount() == 3; }));
    Fd overTheTotal{connectFrom(server.port(), "127.0.0.3")};
    EXPECT_TRUE(closedByServer(overTheTotal.fd));

    const QString log = logText(server);
    EXPECT_TRUE(
        log.contains(QStringLiteral("refused, 127.0.0.1 (uid %1) has its maximum of 2 connections")
                         .arg(QString::number(::geteuid()))))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("refused, the server has its maximum of 3 connections")))
        << log.toStdString();
    EXPECT_EQ(a.session.GetAliasNames().size(), 1);
    EXPECT_EQ(b.session.GetAliasNames().size(), 1);
    EXPECT_EQ(server.listener->ConnectionCount(), 3);
}

// Every local user connects from loopback: one who holds the most connections a peer may have
// keeps no other local user's client out.
TEST_F(NxServerLimits, LocalUsersCountApartForThePerPeerLimit)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TnxServerListenerConfig config;
    config.MaxConnectionsPerPeer = 2;
    TestServer server(QStringLiteral("Main"), config);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const quint16 port = server.port();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) { // nobody holds three connections (one more than its share), then waits
        ::close(ready[0]);
        ::close(release[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        for (int i = 0; i < 3; ++i)
            connectFrom(port);
        ::close(ready[1]);
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    [[maybe_unused]] const ssize_t n = ::read(ready[0], &byte, 1); // the child's end closes
    ASSERT_TRUE(waitFor([&] {
        return logText(server).contains(
            QLatin1String("refused, 127.0.0.1 (uid 65534) has its maximum of 2 connections"));
    })) << logText(server).toStdString();

    RemoteClient a(Protocol::Tcp, QStringLiteral("Main"), server.port());
    RemoteClient b(Protocol::Tcp, QStringLiteral("Main"), server.port());
    a.session.Open();
    b.session.Open();
    EXPECT_EQ(a.session.GetAliasNames().size(), 1);
    EXPECT_EQ(b.session.GetAliasNames().size(), 1);
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(NxServerLimits, AnnouncedSizesDoNotPinMemory)
{
    TnxServerListenerConfig config;
    config.MaxFrameBytes = 65 * MiB;
    config.BufferBudgetBytes = 1 * MiB;
    TestServer server(QStringLiteral("Main"), config);
    RemoteClient steady(Protocol::Tcp, QStringLiteral("Main"), server.port());
    steady.session.Open();

    // A announces a 64 MiB request and sends a few bytes of it: the server holds those bytes.
    Fd a{connectFrom(server.port())};
    const QByteArray partial =
        nxFrameHeader(TnxFrameType::Request, 64 * MiB) + foreignHandleRequest(1);
    sendAll(a.fd, helloFrame() + partial);
    ASSERT_TRUE(waitFor([&] { return server.listener->BufferedBytes() >= partial.size(); }));
    const qint64 heldForA = server.listener->BufferedBytes();
    EXPECT_LT(heldForA, 64 * KiB);

    // B sends a whole 2 MiB request; the budget, with A's frame granted, has no room for it, so
    // B is read no further (and answered only once A is gone).
    Fd b{connectFrom(server.port())};
    TnxWireConnection wire(b.fd, nxDefaultMaxFrameBytes);
    b.fd = -1; // owned by wire
    nxExchangeHello(wire, TnxHello{}, 10000, QStringLiteral("server"));
    std::thread sender([&] {
        wire.SendFrame(TnxFrameType::Request, foreignHandleRequest(2, 2 * MiB), 60000, nullptr);
    });
    EXPECT_TRUE(waitFor([&] { return server.listener->BufferedBytes() > heldForA; }));
    EXPECT_LT(server.listener->BufferedBytes(), 1 * MiB);
    EXPECT_EQ(steady.session.GetAliasNames().size(), 1); // small requests go on

    ::close(a.fd);
    a.fd = -1;
    TnxWireFrame frame;
    const auto status = wire.ReadFrame(20000, frame, nullptr);
    if (status != TnxWireConnection::Ok)
        wire.Shutdown(); // ends the sender
    sender.join();
    ASSERT_EQ(status, TnxWireConnection::Ok);
    ASSERT_EQ(frame.type, TnxFrameType::Reply);
    TnxWireReader r(frame.payload);
    EXPECT_EQ(r.u32(), 2u);
    EXPECT_EQ(qint32(r.u32()), DBIERR_INVALIDHANDLE);
    EXPECT_TRUE(waitFor([&] { return server.listener->BufferedBytes() == 0; }));
}

TEST_F(NxServerLimits, ClientThatDoesNotReadIsDisconnected)
{
    TnxServerListenerConfig config;
    config.WriteTimeoutMs = 500;
    TestServer server(QStringLiteral("Main"), config);
    RemoteClient steady(Protocol::Tcp, QStringLiteral("Main"), server.port());
    steady.session.Open();

    Fd hog{connectFrom(server.port(), "127.0.0.1", 4096)};
    sendAll(hog.fd, helloFrame());
    ::fcntl(hog.fd, F_SETFL, ::fcntl(hog.fd, F_GETFL) | O_NONBLOCK);
    QByteArray burst;
    for (quint32 id = 1; id <= 1000; ++id)
        burst += nxEncodeFrame(TnxFrameType::Request, foreignHandleRequest(id));
    // Requests until the server stops taking them (it waits for its replies to be read).
    qint64 offset = 0;
    for (qint64 sent = 0; sent < 512 * MiB;) {
        const ssize_t n =
            ::send(hog.fd, burst.constData() + offset, size_t(burst.size() - offset), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            offset = (offset + n) % burst.size();
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            break; // already closed
        pollfd p{hog.fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) == 0)
            break;
    }
    EXPECT_TRUE(server.waitForConnections(1, 20000));
    const QString log = logText(server);
    EXPECT_TRUE(log.contains(QLatin1String("did not take the data in time"))) << log.toStdString();
    EXPECT_EQ(steady.session.GetAliasNames().size(), 1);
}

TEST_F(NxServerLimits, PipelinedRequestsAreAnsweredInArrivalOrder)
{
    TestServer server;
    const int fd = connectFrom(server.port());
    // The hello and more requests at once than a connection queues: the rest wait in its
    // buffer, unparsed, until the queue drains.
    QByteArray burst = helloFrame();
    for (quint32 id = 1; id <= 100; ++id)
        burst += nxEncodeFrame(TnxFrameType::Request, foreignHandleRequest(id));
    sendAll(fd, burst);
    TnxWireConnection wire(fd, nxDefaultMaxFrameBytes);
    TnxWireFrame frame;
    ASSERT_EQ(wire.ReadFrame(20000, frame, nullptr), TnxWireConnection::Ok);
    ASSERT_EQ(frame.type, TnxFrameType::HelloReply);
    quint32 expected = 1;
    while (expected <= 100 && wire.ReadFrame(20000, frame, nullptr) == TnxWireConnection::Ok) {
        if (frame.type == TnxFrameType::Heartbeat)
            continue;
        ASSERT_EQ(frame.type, TnxFrameType::Reply);
        TnxWireReader r(frame.payload);
        ASSERT_EQ(r.u32(), expected);
        EXPECT_EQ(qint32(r.u32()), DBIERR_INVALIDHANDLE);
        ++expected;
    }
    EXPECT_EQ(expected, 101u);
}

// Holds message 7100 until released.
class BlockingPlugin : public TnxServerPlugin
{
public:
    bool HandlesMessage(quint32 msgId) const override { return msgId == 7100; }
    int ProcessRequest(const TnxPluginContext&, quint32, const QByteArray&, QByteArray&) override
    {
        std::unique_lock l(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(60), [this] { return released; });
        return 0;
    }
    void waitEntered()
    {
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::seconds(20), [this] { return entered; });
    }
    void release()
    {
        std::lock_guard l(m);
        released = true;
        cv.notify_all();
    }

    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
};

TEST_F(NxServerLimits, RequestWaitingForAWorkerGetsHeartbeats)
{
    TnxServerListenerConfig config;
    config.WorkerThreads = 1;
    TestServer server(QStringLiteral("Main"), config);
    auto plugin = std::make_shared<BlockingPlugin>();
    server.engine.AddPlugin(plugin);
    RemoteClient busy(Protocol::Tcp, QStringLiteral("Main"), server.port());
    busy.session.Open();
    std::thread holder(
        [&] { busy.engine.SessionProcessRequest(busy.session.Handle(), 7100, {}, nullptr, 0); });
    plugin->waitEntered(); // the only worker is taken

    TnxWireConnection wire(connectFrom(server.port()), nxDefaultMaxFrameBytes);
    nxExchangeHello(wire, TnxHello{}, 10000, QStringLiteral("server"));
    ASSERT_TRUE(wire.SendFrame(TnxFrameType::Request, foreignHandleRequest(9), 10000, nullptr));
    int heartbeats = 0;
    TnxWireFrame frame;
    while (wire.ReadFrame(20000, frame, nullptr) == TnxWireConnection::Ok &&
           frame.type == TnxFrameType::Heartbeat) {
        if (++heartbeats == 3)
            plugin->release();
    }
    plugin->release();
    holder.join();
    EXPECT_GE(heartbeats, 3);
    ASSERT_EQ(frame.type, TnxFrameType::Reply);
    TnxWireReader r(frame.payload);
    EXPECT_EQ(r.u32(), 9u);
    EXPECT_EQ(qint32(r.u32()), DBIERR_INVALIDHANDLE);
}

// A login from an address whose logins keep failing waits its delay without holding a worker:
// a right password from another address gets in at once, with the only worker free another
// client's request is answered meanwhile, and stopping the server ends the wait.
TEST_F(NxServerLimits, ASlowedLoginHoldsNoWorker)
{
    TnxServerListenerConfig config;
    config.WorkerThreads = 1;
    config.LoginThrottle.FreeFailures = 0;
    config.LoginThrottle.FirstDelayMs = 10 * 60 * 1000; // far beyond the test
    TestServer server(QStringLiteral("Main"), config);
    server.engine.SetLoginCheck(
        [](const QString&, const QString& password) { return password == QStringLiteral("ok"); });
    RemoteClient working(Protocol::Tcp, QStringLiteral("Main"), server.port());
    working.session.SetUserName(QStringLiteral("ann"));
    working.session.SetPassword(QStringLiteral("ok"));
    working.session.Open();

    RemoteClient guesser(Protocol::Tcp, QStringLiteral("Main"), server.port());
    guesser.session.SetUserName(QStringLiteral("eve"));
    guesser.session.SetPassword(QStringLiteral("guess"));
    EXPECT_EQ(zeltor::test::errorCodeOf([&] { guesser.session.Open(); }), DBIERR_INVALIDLOGIN);
    // The next login from 127.0.0.1 now waits; its request sits in the server.
    // A raw connection from `from` that has sent a login request with id `id`.
    const auto loginFrom = [&](const char* from, quint32 id, const QString& user,
                               const QString& password) {
        auto wire = std::make_unique<TnxWireConnection>(connectFrom(server.port(), from),
                                                        nxDefaultMaxFrameBytes);
        nxExchangeHello(*wire, TnxHello{}, 10000, QStringLiteral("server"));
        QByteArray login;
        TnxByteWriter w(login);
        w.u32(id);
        w.u16(quint16(TnxWireOp::SessionOpen));
        w.str(user);
        w.str(password);
        EXPECT_TRUE(wire->SendFrame(TnxFrameType::Request, login, 10000, nullptr));
        return wire;
    };
    const auto waiting = loginFrom("127.0.0.1", 5, QStringLiteral("eve"), QStringLiteral("again"));
    TnxWireConnection& wire = *waiting;
    TnxWireFrame frame;
    ASSERT_EQ(wire.ReadFrame(20000, frame, nullptr), TnxWireConnection::Ok);
    EXPECT_EQ(frame.type, TnxFrameType::Heartbeat) << "the login waits, with heartbeats";

    // A right password from another address gets in at once.
    const auto other = loginFrom("127.0.0.2", 6, QStringLiteral("ann"), QStringLiteral("ok"));
    ASSERT_EQ(other->ReadFrame(20000, frame, nullptr), TnxWireConnection::Ok);
    ASSERT_EQ(frame.type, TnxFrameType::Reply);
    TnxWireReader answer(frame.payload);
    EXPECT_EQ(answer.u32(), 6u);
    EXPECT_EQ(answer.u32(), 0u) << "logged in";

    EXPECT_EQ(zeltor::test::errorCodeOf([&] { working.database.Open(); }), 0)
        << "the only worker is free";
    server.stop();
    TnxWireConnection::ReadStatus status;
    while ((status = wire.ReadFrame(20000, frame, nullptr)) == TnxWireConnection::Ok &&
           frame.type == TnxFrameType::Heartbeat) {
    }
    EXPECT_EQ(status, TnxWireConnection::Closed);
}

} // namespace
} // namespace zeltor::nx::test
