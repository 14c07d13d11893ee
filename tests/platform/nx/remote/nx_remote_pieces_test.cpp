// Messages larger than a frame: pieces of requests and replies from several threads at once,
// the message limits of both ends refusing without ending the connection, and a client of
// protocol version 1 that still gets whole frames.
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_wire_connection.h"
#include "tests/platform/nx/remote/remote_fixture.h"
#include "tests/support/errors.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <thread>

namespace zeltor::nx::test {
namespace {

constexpr qint64 KiB = 1024;

TnxServerListenerConfig smallLimits()
{
    TnxServerListenerConfig config;
    config.MaxFrameBytes = 64 * KiB; // pieces of 16 KiB at most
    config.MaxMessageBytes = 2048 * KiB;
    return config;
}

TEST(NxRemotePieces, InterleavedPiecesAndRefusalsKeepTheConnection)
{
    TestServer server(QStringLiteral("Main"), smallLimits());
    RemoteClient c(Protocol::Tcp, QStringLiteral("Main"), server.port());
    c.engine.SetMaxFrameBytes(64 * KiB);
    c.engine.SetMaxMessageBytes(1024 * KiB);
    c.database.Open();
    c.database.CreateTable(false, QStringLiteral("Orders"), QString(), ordersDictionary());

    // Four threads write and read back streams of several pieces each over one connection, each
    // through a cursor of its own. (The component objects belong to one thread at a time: the
    // cursors are made here, only the engine calls run on the threads.)
    std::vector<std::unique_ptr<TnxTable>> tables;
    for (int i = 0; i < 4; ++i) {
        tables.push_back(std::make_unique<TnxTable>(&c.database));
        tables.back()->SetTableName(QStringLiteral("Orders"));
        tables.back()->Open();
    }
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            TnxTable& t = *tables[std::size_t(i)];
            const QString name = QStringLiteral("S%1").arg(i);
            for (int round = 0; round < 3; ++round) {
                const QByteArray data(300 * KiB + i * 1000 + round, char('a' + i + round));
                t.WriteStream(name, data);
                if (t.ReadStream(name) == data)
                    ++good;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(good, 12);

    TnxTable t(&c.database);
    t.SetTableName(QStringLiteral("Orders"));
    t.Open();
    struct Case
    {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        // 1.5 MiB: the server takes it, the answer is over the client's limit.
        {"reply over the client's limit",
         [&] {
             t.WriteStream(QStringLiteral("Big"), QByteArray(1536 * KiB, 'b'));
             t.ReadStream(QStringLiteral("Big"));
         }},
        {"request over the server's limit",
         [&] { t.WriteStream(QStringLiteral("Huge"), QByteArray(3072 * KiB, 'h')); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(zeltor::test::errorCodeOf(k.call), DBIERR_FRAMETOOLARGE);
        EXPECT_EQ(t.ReadStream(QStringLiteral("S1")).size(), 300 * KiB + 1002);
    }
    EXPECT_FALSE(t.GetStreamList().contains(QStringLiteral("Huge")));
}

TEST(NxRemotePieces, BodiesPassTheThresholdIntoAnUnnamedFile)
{
    zeltor::test::TempDir temp;
    const std::optional<QByteArray> saved =
        qEnvironmentVariableIsSet("TMPDIR") ? std::optional(qgetenv("TMPDIR")) : std::nullopt;
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    QByteArray expected;
    TnxWireBody body(100);
    QString why;
    for (int i = 0; i < 5; ++i) {
        const QByteArray part(40, char('a' + i));
        ASSERT_TRUE(body.Append(part, &why)) << why.toStdString();
        expected += part;
        EXPECT_EQ(body.Spooled(), expected.size() > 100) << i;
    }
    EXPECT_TRUE(QDir(temp.path()).isEmpty()) << "the file has no name";
    EXPECT_EQ(body.Read(90, 20, &why), expected.mid(90, 20));
    EXPECT_EQ(body.Read(190, 20, &why), expected.mid(190, 10)) << "cut at the end";
    const auto device = body.Device(30, 150);
    EXPECT_EQ(device->size(), 150);
    EXPECT_EQ(device->readAll(), expected.mid(30, 150));
    EXPECT_EQ(body.Take(&why), expected);
    EXPECT_EQ(body.Size(), 0);
    if (saved)
        qputenv("TMPDIR", *saved);
    else
        qunsetenv("TMPDIR");
}

// Many messages in pieces, read one after the other, each arrive whole; the receive buffer keeps
// its size instead of growing with every read (it once doubled on each read that had bytes of
// the next frame left over, until allocation failed).
TEST(NxRemotePieces, AStreamOfPiecesIsReadWithoutGrowingTheBuffer)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    TnxWireConnection sender(fds[0], nxDefaultMaxFrameBytes);
    TnxWireConnection receiver(fds[1], nxDefaultMaxFrameBytes);
    sender.EnablePieces(nxDefaultMaxFrameBytes);
    receiver.EnablePieces(nxDefaultMaxFrameBytes);
    constexpr int Messages = 400;
    std::thread send([&] {
        QString why;
        for (int i = 0; i < Messages; ++i) {
            const QByteArray payload(int(1024 * KiB) + 100 + i, char('a' + i % 26));
            if (!sender.SendMessage(TnxFrameType::Reply, quint32(i + 1), payload, 60000, &why))
                return;
        }
    });
    const struct Join
    {
        TnxWireConnection& receiver;
        std::thread& send;
        ~Join()
        {
            receiver.Shutdown(); // a sender still at work gives up
            send.join();
        }
    } join{receiver, send};
    int whole = 0;
    for (int i = 0; i < Messages; ++i) {
        TnxWireMessage m;
        QString why;
        const auto status = receiver.ReadMessage(60000, m, &why);
        EXPECT_EQ(status, TnxWireConnection::Ok) << i << ": " << why.toStdString();
        if (status != TnxWireConnection::Ok)
            break;
        const QByteArray body = m.body.Take(&why);
        if (m.id == quint32(i + 1) && body.size() == int(1024 * KiB) + 100 + i &&
            body.count(char('a' + i % 26)) == body.size())
            ++whole;
    }
    EXPECT_EQ(whole, Messages);
}

TEST(NxRemotePieces, VersionOneClientGetsWholeFrames)
{
    if (zeltor::test::testTlsEnabled())
        GTEST_SKIP() << "speaks the plain wire protocol by hand; a TLS-only server refuses it";
    TestServer server(QStringLiteral("Main"), smallLimits());
    QString why;
    const int fd = nxConnectTcp(QStringLiteral("127.0.0.1"), server.port(), 5000, &why);
    ASSERT_GE(fd, 0) << why.toStdString();
    TnxWireConnection wire(fd, 64 * KiB);
    TnxHello hello;
    hello.MinVersion = 1;
    hello.MaxVersion = 1;
    hello.MaxFrameBytes = 64 * KiB;
    EXPECT_EQ(nxExchangeHello(wire, hello, 5000, QStringLiteral("Main")).Version, 1);
    EXPECT_FALSE(wire.PiecesEnabled());

    QByteArray request;
    TnxByteWriter w(request);
    w.u32(7);
    w.u16(quint16(TnxWireOp::SessionOpen));
    w.str(QStringLiteral("user"));
    w.str(QString(40 * KiB, QLatin1Char('p'))); // a long password: one frame, no pieces
    ASSERT_TRUE(wire.SendFrame(TnxFrameType::Request, request, 5000, &why));
    TnxWireFrame frame;
    ASSERT_EQ(wire.ReadFrame(5000, frame, &why), TnxWireConnection::Ok) << why.toStdString();
    EXPECT_EQ(frame.type, TnxFrameType::Reply);
    TnxWireReader r(frame.payload);
    EXPECT_EQ(r.u32(), 7u);
    EXPECT_EQ(r.u32(), 0u);
}

} // namespace
} // namespace zeltor::nx::test
