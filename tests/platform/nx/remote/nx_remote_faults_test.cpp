// Faults: garbage on the server's port, a server that stops or stalls, a client process killed
// in the middle of a transaction.
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "platform/nx/remote/nx_wire_connection.h"
#include "tests/platform/nx/remote/remote_fixture.h"
#include "tests/support/nx_fixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zeltor::nx::test {
namespace {

const char* ChildPortVariable = "ZELTOR_NXREMOTE_CHILD_PORT";

// Sends bytes on a fresh TCP connection and waits until the server closes it (or `closeAfter`).
void sendRaw(quint16 port, const QByteArray& bytes, bool closeFirst)
{
    QString error;
    int fd = nxConnectTcp(QStringLiteral("127.0.0.1"), port, 5000, &error);
    ASSERT_GE(fd, 0) << error.toStdString();
    ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    if (!closeFirst) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        while (::poll(&p, 1, 10000) > 0 && ::recv(fd, buf, sizeof(buf), 0) > 0) {
        }
    }
    nxCloseFd(fd);
}

TEST(NxRemoteFaults, GarbageClosesOnlyThatConnection)
{
    if (zeltor::test::testTlsEnabled())
        GTEST_SKIP() << "sends plain wire bytes from raw sockets; a TLS-only server refuses them";
    TestServer server;
    RemoteClient steady(Protocol::Tcp, QStringLiteral("Main"), server.port());
    steady.database.Open();

    QByteArray random(4096, Qt::Uninitialized);
    QRandomGenerator gen(12345);
    for (char& ch : random)
        ch = char(gen.generate());
    const QByteArray hello = nxEncodeFrame(TnxFrameType::Hello, nxEncodeHello(TnxHello{}));
    QByteArray huge("\xff\xff\xff\x7f\x03", 5);
    sendRaw(server.port(), random, false);
    sendRaw(server.port(), huge, false);
    sendRaw(server.port(), hello + huge, false); // oversize after a proper hello
    sendRaw(server.port(), hello.left(7), true); // half a hello, then gone
    sendRaw(server.port(), hello + QByteArray("\x0a\0\0\0\x03\1\0\0\0", 9), true); // half a request
    sendRaw(server.port(),
            hello + nxEncodeFrame(TnxFrameType::Request, QByteArray("\1\0\0\0\xff\xff", 6)), false);

    EXPECT_TRUE(server.waitForConnections(1)); // only the steady client
    const QString log = server.logLines().join(QLatin1Char('\n'));
    EXPECT_TRUE(log.contains(QLatin1String("exceeds the limit"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("malformed request"))) << log.toStdString();

    // The client that was connected all along, and a new one, still work.
    EXPECT_TRUE(steady.database.GetTableNames().isEmpty());
    RemoteClient fresh(Protocol::Tcp, QStringLiteral("Main"), server.port());
    EXPECT_EQ(fresh.session.GetAliasNames().size(), 1);
}

TEST(NxRemoteFaults, StoppedServerFailsCallsAndTheNextActivationReconnects)
{
    TestServer server;
    RemoteClient c(Protocol::Tcp, QStringLiteral("Main"), server.port());
    c.database.Open();
    const TnxHandle oldDb = c.database.Handle();
    server.stop();
    EXPECT_EQ(errorCodeOf([&] { c.database.GetTableNames(); }), DBIERR_CONNECTIONLOST);
    server.start();
    c.database.Close();
    c.session.Close();
    c.database.Open(); // reconnects
    EXPECT_TRUE(c.database.GetTableNames().isEmpty());
    EXPECT_EQ(errorCodeOf([&] { c.engine.DatabaseGetTableNames(oldDb); }), DBIERR_INVALIDHANDLE);
}

TEST(NxRemoteFaults, StalledServerTimesOut)
{
    // A server that greets and then never answers.
    quint16 port = 0;
    QString error;
    int listenFd = nxListenTcp(QStringLiteral("127.0.0.1"), 0, &port, &error);
    ASSERT_GE(listenFd, 0) << error.toStdString();
    std::atomic<bool> done{false};
    std::thread fake([&] {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return;
        TnxWireConnection wire(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK), 1 << 20);
        TnxWireFrame frame;
        if (wire.ReadFrame(10000, frame, nullptr) != TnxWireConnection::Ok)
            return;
        TnxHelloReply reply;
        reply.ServerName = QStringLiteral("Mute");
        wire.SendFrame(TnxFrameType::HelloReply, nxEncodeHelloReply(reply), 1000, nullptr);
        while (!done && wire.ReadFrame(100, frame, nullptr) != TnxWireConnection::Closed) {
        }
    });
    TnxWinsockTransport tcp;
    tcp.SetServerName(QStringLiteral("Mute@127.0.0.1"));
    tcp.SetPort(port);
    TnxRemoteServerEngine engine(&tcp);
    engine.SetTimeout(TnxRemoteServerEngine::MinTimeoutMs);
    EXPECT_EQ(errorCodeOf([&] { engine.SessionOpen(QString(), QString()); }),
              DBIERR_REQUESTTIMEOUT);
    // The connection was given up: a plug-in request reports it instead of waiting again.
    const TnxHandle sessionOfThatConnection = (quint64(1) << 48) | 1;
    EXPECT_EQ(engine.SessionProcessRequest(sessionOfThatConnection, 5363, {}, nullptr, 0),
              DBIERR_CONNECTIONLOST);
    done = true;
    fake.join();
    nxCloseFd(listenFd);
}

// A server that accepts the connection and never answers: Interrupt from another thread ends
// a connect at once (plain: in the greeting; TLS: in the handshake), every later connect fails
// the same way until ClearInterrupt, and then the engine connects again.
TEST(NxRemoteFaults, InterruptEndsAConnectAtOnceAndHoldsUntilCleared)
{
    quint16 port = 0;
    QString error;
    int listenFd = nxListenTcp(QStringLiteral("127.0.0.1"), 0, &port, &error);
    ASSERT_GE(listenFd, 0) << error.toStdString();
    const auto dropQueued = [&] {
        for (int fd; (fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
            ::close(fd);
    };
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        TnxWinsockTransport tcp;
        tcp.SetServerName(QStringLiteral("127.0.0.1"));
        tcp.SetPort(port);
        if (tls) {
            TnxTlsClientOptions options;
            options.Require = true;
            tcp.SetTlsOptions(options);
        }
        TnxRemoteServerEngine engine(&tcp);
        engine.SetTimeout(600000); // only the interrupt can end the wait in time
        std::atomic<int> code{0};
        std::thread opener([&] { code = errorCodeOf([&] { engine.Open(); }); });
        pollfd queued{listenFd, POLLIN, 0}; // the connect has reached the server
        ASSERT_EQ(::poll(&queued, 1, 10000), 1);
        engine.Interrupt();
        opener.join();
        EXPECT_NE(code, 0);
        EXPECT_NE(errorCodeOf([&] { engine.Open(); }), 0) << "held until cleared";
        dropQueued();
        engine.ClearInterrupt();
        engine.SetTimeout(TnxRemoteServerEngine::MinTimeoutMs);
        const int again = errorCodeOf([&] { engine.Open(); });
        EXPECT_TRUE(again == DBIERR_REQUESTTIMEOUT || again == DBIERR_NOSERVERCONNECTION)
            << "it connected again and waited its time-out: " << again;
        dropQueued();
    }
    nxCloseFd(listenFd);
}

// Run as a child process by KilledClientLeavesTheLastCommit: commits 100 records, then
// inserts batches inside a transaction until it is killed.
TEST(NxRemoteFaults, DISABLED_ChildInsertsUntilKilled)
{
    const quint16 port = quint16(qEnvironmentVariableIntValue(ChildPortVariable));
    if (port == 0)
        GTEST_SKIP() << "only run by KilledClientLeavesTheLastCommit";
    RemoteClient c(Protocol::Tcp, QStringLiteral("Main"), port);
    c.database.Open();
    TnxTable t(&c.database);
    t.SetTableName(QStringLiteral("Orders"));
    t.Open();
    QList<QVariantList> records;
    for (int i = 0; i < 100; ++i)
        records.append(orderRecord({}, QStringLiteral("committed"), i));
    insertRecords(t, records);
    c.database.StartTransaction();
    for (int round = 0;; ++round) {
        insertRecords(t, records);
        if (round == 2) {
            std::printf("inserting\n");
            std::fflush(stdout);
        }
    }
}

TEST(NxRemoteFaults, KilledClientLeavesTheLastCommit)
{
    TestServer server;
    {
        RemoteClient setup(Protocol::Tcp, QStringLiteral("Main"), server.port());
        setup.database.Open();
        setup.database.CreateTable(false, QStringLiteral("Orders"), QString(), ordersDictionary());
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(ChildPortVariable), QString::number(server.port()));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=NxRemoteFaults.DISABLED_ChildInsertsUntilKilled")});
    QByteArray out;
    while (!out.contains("inserting") && child.waitForReadyRead(30000))
        out += child.readAllStandardOutput();
    ASSERT_TRUE(out.contains("inserting")) << out.toStdString();
    child.kill(); // SIGKILL: no chance to close anything
    child.waitForFinished();
    EXPECT_TRUE(server.waitForConnections());

    RemoteClient after(Protocol::Tcp, QStringLiteral("Main"), server.port());
    after.database.SetExclusive(true);
    after.database.Open();
    TnxTable t(&after.database);
    t.SetTableName(QStringLiteral("Orders"));
    t.Open();
    EXPECT_EQ(t.RecordCount(), 100);
}

} // namespace
} // namespace zeltor::nx::test
