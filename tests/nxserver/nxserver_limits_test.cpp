// The server process under abuse: its configured limits refuse and close connections with a
// log line, and running out of descriptors pauses accepting without ending the server.
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/remote/nx_socket.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nxserver_fixture.h"
#include "tests/support/temp_dir.h"

#include <QProcess>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zeltor::nx {
namespace {

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Reads and drops what the server sends until it closes the connection.
bool closedByServer(int fd, int timeoutMs = 30000)
{
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0)
        if (::recv(fd, buf, sizeof(buf), 0) <= 0)
            return true;
    return false;
}

struct Client : zeltor::test::NxClientChain
{
    explicit Client(quint16 port) : NxClientChain(port) {}
};

int connectRaw(quint16 port)
{
    QString error;
    return nxConnectTcp(QStringLiteral("127.0.0.1"), port, 10000, &error);
}

TEST(NxServerProcessLimits, ConfiguredLimitsCloseAndRefuseConnections)
{
    test::NxServerOptions options;
    options.extraConfigLines << QStringLiteral("HelloTimeoutMs=1000")
                             << QStringLiteral("MaxConnectionsPerPeer=2");
    test::NxServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.errorText();
    Client steady(server.port());
    steady.session.Open();
    int silent = connectRaw(server.port());
    int extra = connectRaw(server.port());
    EXPECT_TRUE(closedByServer(extra)) << "a third connection from 127.0.0.1";
    EXPECT_TRUE(closedByServer(silent)) << "no hello within the hello time-out";
    nxCloseFd(silent);
    nxCloseFd(extra);
    EXPECT_EQ(steady.session.GetAliasNames().size(), 1);
    const QString log = server.logText();
    // Local users count apart: the peer names the owner of the client's socket.
    EXPECT_TRUE(
        log.contains(QStringLiteral("refused, 127.0.0.1 (uid %1) has its maximum of 2 connections")
                         .arg(QString::number(::geteuid()))))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("no hello within 1000 ms"))) << log.toStdString();
}

TEST(NxServerProcessLimits, RunningOutOfDescriptorsPausesAcceptingAndRecovers)
{
    test::TempDir dir;
    const QString config = dir.writeFile(
        QStringLiteral("nxserver.ini"),
        "[Server]\r\nName=Few\r\nPort=0\r\nNamedPipe=0\r\nRegisteredCOM=0\r\nDiscovery=0\r\n" +
            test::testTlsServerConfigLines().toUtf8());
    QProcess server;
    // Few descriptors, soft and hard: the server cannot raise them.
    server.setChildProcessModifier([] {
        rlimit limit{48, 48};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    server.setStandardErrorFile(dir.filePath(QStringLiteral("nxserver.log")));
    server.start(test::NxServerProcess::executable(), {QStringLiteral("--config"), config});
    ASSERT_TRUE(server.waitForStarted(30000));
    ASSERT_TRUE(waitFor([&] { return server.canReadLine() || server.waitForReadyRead(100); }));
    const QByteArray first = server.readLine().trimmed();
    ASSERT_TRUE(first.startsWith("listening on 127.0.0.1:")) << first.toStdString();
    const quint16 port = quint16(first.mid(first.lastIndexOf(':') + 1).toUInt());
    auto log = [&] { return test::readFile(dir.filePath(QStringLiteral("nxserver.log"))); };

    std::vector<int> flood;
    for (int i = 0; i < 80; ++i) {
        const int fd = connectRaw(port); // the kernel completes them; the server cannot accept
        if (fd >= 0)
            flood.push_back(fd);
    }
    EXPECT_TRUE(waitFor([&] { return log().contains("cannot accept connections"); }))
        << log().toStdString();
    for (int& fd : flood)
        nxCloseFd(fd);

    // The server goes on: a proper client gets in once descriptors are free again.
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        Client c(port);
        try {
            c.session.Open();
            served = c.session.GetAliasNames().isEmpty();
        } catch (const EDatabaseError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    EXPECT_TRUE(served) << log().toStdString();
    // Each episode is logged once, when it begins, and ends with the next accepted connection.
    EXPECT_EQ(log().count("cannot accept connections"), log().count("accepting connections again"))
        << log().toStdString();
    EXPECT_EQ(server.state(), QProcess::Running);
    server.terminate();
    EXPECT_TRUE(server.waitForFinished(30000));
    EXPECT_EQ(server.exitCode(), 0);
}

} // namespace
} // namespace zeltor::nx
