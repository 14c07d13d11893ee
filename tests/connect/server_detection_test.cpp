// The server detection without its dialog: the discovery rules, the servers it reports from real
// nxserver instances on loopback, and the connection test and verification.
#include "src/connect/server_detection.h"
#include "src/core/settings.h"
#include "tests/connect/detection_servers.h"

#include <QMap>
#include <gtest/gtest.h>
#include <memory>

namespace zeltor {
namespace {

using test::NxServerOptions;
using test::NxServerProcess;

// Servers on loopback addresses, seen by this test only (detection_servers.h).
class ServerDetectionTest : public test::DetectionServersTest
{
protected:
    // The TCP/IP servers ("[0]") a new detection on the test servers' port reports, as lines in
    // the order reported.
    QStringList detectedTcpLines() const
    {
        ServerDetection detection;
        useServersPort(detection);
        QStringList lines;
        QObject::connect(
            &detection, &ServerDetection::serverFound,
            [&](const QString& server, int protocol, int, const QStringList& databases) {
                if (protocol == 0)
                    lines.append(test::ServerLine(server, protocol, databases));
            });
        detection.detect();
        return lines;
    }
};

// The TCP/IP discovery asks the addresses of the setting DiscoveryAddresses: by default this
// computer's loopback only, with two loopback addresses a server on each.
TEST_F(ServerDetectionTest, DiscoveryAddressesFindAServerOnEachAddress)
{
    NxServerProcess& first = startServer(QStringLiteral("127.0.0.1"), {"Data"});
    NxServerProcess& second = startServer(QStringLiteral("127.0.0.2"), {"Sklad"});
    ASSERT_TRUE(first.isRunning() && second.isRunning());
    const auto tcpNodes = [this] {
        QStringList nodes = detectedTcpLines();
        nodes.sort(); // answers are listed as they arrive
        return nodes;
    };

    EXPECT_EQ(tcpNodes(), QStringList{first.serverName() + QStringLiteral("@127.0.0.1 [0]: Data")});

    settings().DiscoveryAddresses = QStringLiteral("127.0.0.1, 127.0.0.2");
    QStringList expected{first.serverName() + QStringLiteral("@127.0.0.1 [0]: Data"),
                         second.serverName() + QStringLiteral("@127.0.0.2 [0]: Sklad")};
    expected.sort();
    EXPECT_EQ(tcpNodes(), expected);
}

// A local server that TCP/IP discovery did not report as local (here: discovery asks only
// another address) is listed as "127.0.0.1".
TEST_F(ServerDetectionTest, LocalServerIsAddedAs127001WhenNoTcpEntryIsLocal)
{
    NxServerOptions quiet;
    quiet.discovery = false;
    quiet.aliases = {QStringLiteral("Mistni")};
    servers_.push_back(std::make_unique<NxServerProcess>(quiet));
    ASSERT_TRUE(servers_.back()->start()) << servers_.back()->errorText().toStdString();
    NxServerProcess& remote = startServer(QStringLiteral("127.0.0.2"), {"Data"});
    ASSERT_TRUE(remote.isRunning());
    settings().DiscoveryAddresses = QStringLiteral("127.0.0.2");

    EXPECT_EQ(detectedTcpLines(),
              (QStringList{remote.serverName() + QStringLiteral("@127.0.0.2 [0]: Data"),
                           QStringLiteral("127.0.0.1 [0]: Mistni")}));
}

// The program's own detection (transports on 16000, the default DiscoveryAddresses) finds a
// server of this computer that listens on loopback on another port, on every transport, with the
// port it listens on; the signals arrive through the event loop while the detection runs on.
TEST_F(ServerDetectionTest, LoopbackServerOnAnotherPortIsFoundWithItsPort)
{
    NxServerProcess& server = startServer(QStringLiteral("127.0.0.1"), {"Data"});
    ASSERT_TRUE(server.isRunning());
    ASSERT_NE(server.port(), 16000);
    ServerDetection detection; // its transports hold 16000
    QMap<int, QString> found;  // protocol -> "<server> <port>: <databases>" of the test's server
    bool finished = false;
    QObject::connect(
        &detection, &ServerDetection::serverFound,
        [&](const QString& name, int protocol, int port, const QStringList& databases) {
            EXPECT_FALSE(finished);
            if (name.startsWith(server.serverName(), Qt::CaseInsensitive) ||
                name == QStringLiteral("127.0.0.1"))
                found[protocol] =
                    QStringLiteral("%1 %2: %3").arg(name).arg(port).arg(databases.join(u','));
        });
    QObject::connect(&detection, &ServerDetection::detectFinished, [&] { finished = true; });

    detection.startDetect();
    EXPECT_TRUE(detection.detecting());
    EXPECT_TRUE(found.isEmpty()); // nothing is reported before the event loop turns
    detection.detect();           // waits for the running detection's end
    EXPECT_TRUE(finished);
    EXPECT_FALSE(detection.detecting());

    const QString port = QString::number(server.port());
    EXPECT_EQ(found.value(0), server.serverName() + QStringLiteral("@127.0.0.1 ") + port +
                                  QStringLiteral(": Data"));
    EXPECT_TRUE(found.value(1).endsWith(QLatin1Char(' ') + port + QStringLiteral(": Data")))
        << found.value(1).toStdString();
    EXPECT_EQ(found.value(2),
              server.serverName() + QLatin1Char(' ') + port + QStringLiteral(": Data"));
}

// The connection test and the verification against a real server: the database is matched
// without regard to case, the verification goes through the port of the last test, and a server
// that is not there is a failure with its reason (the verification's through failed()).
TEST_F(ServerDetectionTest, TestAndVerificationMatchDatabasesWithoutRegardToCase)
{
    NxServerProcess& server = startServer(QStringLiteral("127.0.0.1"), {"Data"});
    ASSERT_TRUE(server.isRunning());
    ServerDetection detection; // its transports hold 16000
    int loggedIn = 0;
    QStringList failed;
    QObject::connect(&detection, &ServerDetection::loggedIn, [&] { ++loggedIn; });
    QObject::connect(&detection, &ServerDetection::failed,
                     [&](const QString& message) { failed.append(message); });
    const QString host = QStringLiteral("127.0.0.1");

    const ConnectionTestResult wrong =
        detection.testConnection(host, QStringLiteral("Chybi"), 0, server.port(), {}, {});
    EXPECT_TRUE(wrong.connected) << wrong.error.toStdString();
    EXPECT_FALSE(wrong.databaseFound);
    EXPECT_EQ(loggedIn, 1);

    const ConnectionTestResult found =
        detection.testConnection(host, QStringLiteral("dATA"), 0, server.port(), {}, {});
    EXPECT_TRUE(found.connected && found.databaseFound) << found.error.toStdString();
    EXPECT_TRUE(found.error.isEmpty());
    EXPECT_EQ(loggedIn, 2);

    EXPECT_TRUE(detection.verifyConnection(host, QStringLiteral("data"), 0, {}, {}));
    EXPECT_FALSE(detection.verifyConnection(host, QStringLiteral("Chybi"), 0, {}, {}));
    EXPECT_EQ(failed.size(), 0);

    server.stop();
    const ConnectionTestResult gone =
        detection.testConnection(host, QStringLiteral("Data"), 0, server.port(), {}, {});
    EXPECT_FALSE(gone.connected);
    EXPECT_FALSE(gone.error.isEmpty());
    EXPECT_EQ(loggedIn, 2);
    EXPECT_FALSE(detection.verifyConnection(host, QStringLiteral("Data"), 0, {}, {}));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_FALSE(failed.first().isEmpty());
}

TEST(ServerDetectionRules, LocalAddressEntriesAndTheLocalServerCaption)
{
    const QStringList mine{QStringLiteral("127.0.0.1"), QStringLiteral("10.20.30.40")};
    const struct
    {
        const char* entry;
        bool local;
    } entries[] = {
        {"127.0.0.1", true},
        {"srv@127.0.0.1", true},
        {"srv@ 10.20.30.40\t", true},
        {"srv@10.20.30.41", false},
        {"srv@127.0.0.2", false},
        {"a@b@127.0.0.1", false},
        {"srv@", false},
    };
    for (const auto& c : entries)
        EXPECT_EQ(IsLocalAddressEntry(QString::fromLatin1(c.entry), mine), c.local) << c.entry;

    const struct
    {
        const char* caption;
        const char* name;
    } captions[] = {
        {"nxserver [Ucto / TCP 127.0.0.1:16000]", "Ucto"},
        {"Server [a/b [c] / local]", "a/b [c]"},
        {"nxserver Ucto / TCP", ""},
        {"nxserver [Ucto]", ""},
        {"[ /", ""},
        {"x / y [z]", ""},
    };
    for (const auto& c : captions)
        EXPECT_EQ(LocalServerNameFromCaption(QString::fromLatin1(c.caption)),
                  QString::fromLatin1(c.name))
            << c.caption;
}

// A typed port: an INI integer from 0 to 65535.
TEST(ServerDetectionRules, TypedPorts)
{
    const struct
    {
        const char* text;
        std::optional<int> port;
    } ports[] = {
        {"0", 0},      {"16000", 16000}, {"65535", 65535}, {"0x10", 16}, {"65536", {}},
        {"70000", {}}, {"-1", {}},       {"abc", {}},      {"", {}},
    };
    for (const auto& c : ports)
        EXPECT_EQ(DetectionPortFromText(QString::fromLatin1(c.text)), c.port) << c.text;
}

} // namespace
} // namespace zeltor
