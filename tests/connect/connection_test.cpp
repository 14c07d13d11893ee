/*
 * Connects to nx servers on loopback through ConnectToServer and checks what it leaves behind: the
 * transport in use, the session, the database and the current login, or the message of the
 * failure. The fixture's tests share one way of working: a server process that knows one user, and
 * profiles built for it with a stored login from EncodeLogin. The current login outlives a
 * connection and is used when a profile stores none, so it is reset around each test. The fallback
 * test runs its own listener inside the test process, because it has to see each login attempt.
 */
#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_server_listener.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "src/connect/connection.h"
#include "src/connect/nxProtocolType.h"
#include "src/connect/stored_login.h"
#include "tests/support/app_environment.h"
#include "tests/support/nxserver_fixture.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// The message a failed connection procedure reaches its caller with.
QString failureOf(const std::function<void()>& step)
{
    // The text comes from whichever exception the step throws; what() is read as UTF-8. A step
    // that succeeds gives an empty string, which the TLS test uses as its sign of success.
    try {
        step();
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

class ConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetCurrentLoginForTesting();
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
    }
    void TearDown() override { ResetCurrentLoginForTesting(); }

    // Without a login argument the profile stores none, and the connection then relies on the
    // current login.
    TConnectionProfile profile(int protocol, const QString& login = {})
    {
        TConnectionProfile p;
        p.Protocol = protocol;
        // TCP gets the server as name@address; the other protocols get the bare name.
        p.Server = protocol == ptTCPIP ? server.serverName() + QStringLiteral("@127.0.0.1")
                                       : server.serverName();
        p.Port = server.port();
        p.Database = QStringLiteral("Data");
        p.Login = login;
        return p;
    }

    test::AppEnvironment env;
    // The only user added. The accent in the password makes the code page conversion matter.
    test::NxServerProcess server{[] {
        test::NxServerOptions o;
        o.users.insert(QStringLiteral("alice"), QStringLiteral("tajné"));
        return o;
    }()};
    // Declared after server, so it is destroyed first, while the server object still exists.
    TClientComponentSet components;
    TLocalComponentSet local;
};

TEST_F(ConnectionTest, EachTransportLogsInWithTheStoredLoginAndOpensTheDatabase)
{
    const QString login = EncodeLogin(QStringLiteral("alice"), QStringLiteral("tajné"));
    // The same components serve all three passes, so the second and third connect while the
    // previous database is still open.
    for (int protocol : {ptTCPIP, ptNamedPipe, ptCOM}) {
        SCOPED_TRACE(protocol);
        bool prepared = false;
        ConnectToServer(components, &local, profile(protocol, login), [&] {
            // The callback runs between login and opening. In the later passes this also shows
            // that the old database was closed first.
            EXPECT_TRUE(components.nxSession.Active());
            EXPECT_FALSE(components.nxDbMain.Active());
            prepared = true;
        });
        EXPECT_TRUE(prepared);
        EXPECT_TRUE(components.nxDbMain.Active());
        EXPECT_EQ(components.nxEngine.Transport(), components.TransportFor(protocol));
        EXPECT_EQ(CurrentLogin().UserName, QByteArray("alice"));
        // The current login holds code page bytes, not UTF-8, so the expected value is converted
        // too.
        EXPECT_EQ(CurrentLogin().Password, os::toCodePage(QStringLiteral("tajné")));
        EXPECT_EQ(components.nxSession.UserName(), QStringLiteral("alice"));
    }
}

TEST_F(ConnectionTest, ARefusedLoginIsTriedOnceMoreEmptyAndTheFailureReachesTheCaller)
{
    // Decodes without error but does not match the server's password, so the refusal comes from
    // the login itself.
    const QString wrong = EncodeLogin(QStringLiteral("alice"), QStringLiteral("wrong"));
    const QString message =
        failureOf([&] { ConnectToServer(components, &local, profile(ptTCPIP, wrong)); });
    EXPECT_FALSE(message.isEmpty());
    EXPECT_FALSE(components.nxSession.Active());
    EXPECT_TRUE(components.nxSession.UserName().isEmpty());  // the second attempt was empty
    EXPECT_EQ(CurrentLogin().Password, QByteArray("wrong")); // decoded before logging in
}

TEST_F(ConnectionTest, AliasesMustMatchExactly)
{
    const QString login = EncodeLogin(QStringLiteral("alice"), QStringLiteral("tajné"));
    // "data" differs from the existing alias only in case, "Missing" altogether; both get the same
    // message with the name as the profile gives it.
    for (const QString& database : {QStringLiteral("data"), QStringLiteral("Missing")}) {
        TConnectionProfile p = profile(ptTCPIP, login);
        p.Database = database;
        EXPECT_EQ(failureOf([&] { ConnectToServer(components, &local, p); }),
                  QStringLiteral("Databáze \" ") + database +
                      QStringLiteral(" \" nebyla nalezena !"));
        EXPECT_FALSE(components.nxDbMain.Active());
    }
}

TEST_F(ConnectionTest, ABadStoredLoginFailsAndLeavesTheCurrentLogin)
{
    // Set by hand, so that the check after the failed decoding can tell an untouched login from a
    // cleared one.
    CurrentLogin() = {QByteArray("alice"), os::toCodePage(QStringLiteral("tajné"))};
    EXPECT_EQ(failureOf([&] {
                  ConnectToServer(components, &local, profile(ptTCPIP, QStringLiteral("ZZ")));
              }),
              QStringLiteral("'$ZZ' is not a valid integer value"));
    EXPECT_EQ(CurrentLogin().UserName, QByteArray("alice"));

    // An empty stored login keeps the login decoded last.
    ConnectToServer(components, &local, profile(ptTCPIP));
    EXPECT_TRUE(components.nxDbMain.Active());
    EXPECT_EQ(components.nxSession.UserName(), QStringLiteral("alice"));
}

TEST_F(ConnectionTest, AnUnknownProtocolKeepsTheTransportAndPortsAreSixteenBits)
{
    const QString login = EncodeLogin(QStringLiteral("alice"), QStringLiteral("tajné"));
    EXPECT_EQ(components.nxEngine.Transport(), &components.nxNamedPipeTransport);
    TConnectionProfile p = profile(ptNamedPipe, login);
    // Outside the three known protocols. The profile was built for the named pipe, so its bare
    // server name suits the transport that stays selected.
    p.Protocol = 3;
    // Only the low 16 bits are kept: with port 50000 the profile says 115536, and 115536 - 65536
    // is 50000 again.
    p.Port = 65536 + server.port();
    ConnectToServer(components, &local, p);
    EXPECT_EQ(components.nxEngine.Transport(), &components.nxNamedPipeTransport);
    // Both transports receive the port, though only the named pipe is used here.
    EXPECT_EQ(components.nxWinsockTransport.Port(), server.port());
    EXPECT_EQ(components.nxNamedPipeTransport.Port(), server.port());
    EXPECT_TRUE(components.nxDbMain.Active());
}

// A server that refuses every login but the empty one: the fallback succeeds.
// The TLS settings reach the TCP transport: a server that does not speak TLS is refused (never
// used in the clear), and so is every server when the pin cannot be read.
TEST_F(ConnectionTest, TlsSettingsReachTheTcpTransportWhichNeverFallsBackToPlain)
{
    if (test::testTlsEnabled())
        GTEST_SKIP() << "needs the plain server; its settings replace the test CA";
    const QString login = EncodeLogin(QStringLiteral("alice"), QStringLiteral("tajné"));
    struct Case
    {
        const char* ini;
        const char* message;
    } cases[] = {
        {"[MAIN]\r\nTlsRequire=1\r\n",
         "the server does not speak TLS, which this connection requires"},
        {"[MAIN]\r\nTlsPinnedSha256=12:34\r\n",
         "the pinned certificate fingerprint is not a SHA-256"},
    };
    for (const Case& c : cases) {
        env.dir.writeFile(QStringLiteral("zeltor.ini"), c.ini);
        // The file alone changes nothing; the settings have to be loaded again before the next
        // connection. The login is valid in both cases, so the failure comes from the TLS
        // settings.
        LoadSettings();
        const QString failure =
            failureOf([&] { ConnectToServer(components, &local, profile(ptTCPIP, login)); });
        EXPECT_TRUE(failure.contains(QLatin1String(c.message))) << failure.toStdString();
    }
    // With the TLS keys gone the same profile connects, which shows that the settings caused the
    // refusals and not the server.
    env.dir.writeFile(QStringLiteral("zeltor.ini"), "[MAIN]\r\n");
    LoadSettings();
    EXPECT_EQ(failureOf([&] { ConnectToServer(components, &local, profile(ptTCPIP, login)); }),
              QString());
}

TEST(ConnectionFallback, AnEmptyLoginIsTriedAfterARefusal)
{
    test::AppEnvironment env;
    ResetCurrentLoginForTesting();
    test::TempDir dir;
    nx::TnxServerEngine engine;
    engine.SetAliases({{QStringLiteral("Data"), dir.makeDir(QStringLiteral("data"))}});
    QStringList attempts;
    // Refuses any user with a name, accepts the empty one and records the order of the attempts.
    engine.SetLoginCheck([&](const QString& user, const QString&) {
        attempts.append(user);
        return user.isEmpty();
    });
    nx::TnxServerListenerConfig config;
    // The process id keeps test processes running at the same time from sharing a server name.
    config.ServerName =
        QStringLiteral("fallback-") + QString::number(QCoreApplication::applicationPid());
    // Port 0 lets the system choose a free port; the profile reads the actual one after Start.
    config.TcpPort = 0;
    config.NamedPipe = config.RegisteredCOM = config.Discovery = false;
    test::useTestTls(config);
    nx::TnxServerListener listener(engine, config);
    QString error;
    ASSERT_TRUE(listener.Start(&error)) << error.toStdString();

    TClientComponentSet components;
    TConnectionProfile p;
    p.Server = QStringLiteral("127.0.0.1");
    p.Port = listener.TcpPort();
    p.Database = QStringLiteral("Data");
    ConnectToServer(components, nullptr, p);
    EXPECT_TRUE(components.nxDbMain.Active());
    // Exactly two attempts: the user name in force after the reset, which is refused, then the
    // empty one.
    EXPECT_EQ(attempts, QStringList({QStringLiteral("AXJZPP_YM_NQWW"), QString()}));
    // The client leaves before the listener stops. The reset below is done by hand because this
    // test has no fixture to do it.
    components.nxSession.Close();
    listener.Stop();
    ResetCurrentLoginForTesting();
}

} // namespace
} // namespace zeltor
