// The server's configuration file, its users (hashes, the add-user edit) and logins through
// the host's engine.
#include "tests/nxserver/messaging_requests.h"
#include "tests/support/temp_dir.h"
#include "tools/nxserver/nxserver_config.h"
#include "tools/nxserver/nxserver_host.h"
#include "tools/nxserver/nxserver_users.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace zeltor;
using namespace zeltor::nx;
using namespace zeltor::nxserver;
using namespace zeltor::nxserver::requests;

namespace {

// The switches are set against their defaults and so are the name, address and port values checked
// at the end, so a key that was skipped would show up. The same config object is then loaded twice
// more, with overrides and without a file.
TEST(ServerConfig, ReadsEveryValueAndResolvesFoldersFromTheDataFolder)
{
    test::TempDir dir;
    const QString path = dir.writeFile(QStringLiteral("etc/nxserver.ini"),
                                       "; sample\r\n[Server]\r\nName=Main\r\nTcpAddress=::1\r\n"
                                       "Port=17000\r\nNamedPipe=0\r\nRegisteredCOM=0\r\n"
                                       "Discovery=0\r\nDataFolder=../var\r\nMaxFrameBytes=1024\r\n"
                                       "IdleTimeoutMs=5000\r\nMaxPasswordChecks=4\r\n"
                                       "HelloTimeoutMs=2000\r\n"
                                       "WriteTimeoutMs=3000\r\nMaxConnections=50\r\n"
                                       "MaxConnectionsPerPeer=5\r\nWorkerThreads=4\r\n"
                                       "BufferBudgetBytes=0x1000000\r\n"
                                       "TlsCertificate=tls/cert.pem\r\nTlsKey=/etc/key.pem\r\n"
                                       "TlsOnly=1\r\n"
                                       "[Aliases]\r\nSales=sales\r\nAbs=/srv/abs\r\n"
                                       "[Users]\r\nalice=$argon2id$hash\r\n");
    TnxServerConfig c;
    QString error;
    ASSERT_TRUE(LoadServerConfig(path, {}, c, &error)) << error.toStdString();
    EXPECT_EQ(c.ServerName, QStringLiteral("Main"));
    EXPECT_EQ(c.TcpAddress, QStringLiteral("::1"));
    EXPECT_EQ(c.TcpPort, 17000);
    EXPECT_FALSE(c.NamedPipe);
    EXPECT_FALSE(c.RegisteredCOM);
    EXPECT_FALSE(c.Discovery);
    EXPECT_TRUE(c.TcpEnabled);
    EXPECT_EQ(c.MaxFrameBytes, 1024);
    EXPECT_EQ(c.IdleTimeoutMs, 5000);
    EXPECT_EQ(c.MaxPasswordChecks, 4);
    EXPECT_EQ(c.HelloTimeoutMs, 2000);
    EXPECT_EQ(c.WriteTimeoutMs, 3000);
    EXPECT_EQ(c.MaxConnections, 50);
    EXPECT_EQ(c.MaxConnectionsPerPeer, 5);
    EXPECT_EQ(c.WorkerThreads, 4);
    // 0x1000000 is 16,777,216, so numbers may be written in hexadecimal.
    EXPECT_EQ(c.BufferBudgetBytes, 16 * 1024 * 1024);
    // TLS paths are resolved from the folder of the configuration file (etc), while the relative
    // alias below is resolved from the data folder. Absolute paths stay as they are in both cases.
    EXPECT_EQ(c.TlsCertificate, dir.filePath(QStringLiteral("etc/tls/cert.pem")));
    EXPECT_EQ(c.TlsKey, QStringLiteral("/etc/key.pem"));
    EXPECT_TRUE(c.TlsOnly);
    // "../var" is taken from the file's folder etc and comes out as a cleaned path, without the
    // "..".
    EXPECT_EQ(c.DataFolder, dir.filePath(QStringLiteral("var")));
    // The file does not name a state file; the path is derived from the data folder and so moves
    // with it.
    EXPECT_EQ(c.StateFile, dir.filePath(QStringLiteral("var/nxserver.state")));
    EXPECT_EQ(c.Aliases.value(QStringLiteral("Sales")), dir.filePath(QStringLiteral("var/sales")));
    EXPECT_EQ(c.Aliases.value(QStringLiteral("Abs")), QStringLiteral("/srv/abs"));
    EXPECT_EQ(c.Users.value(QStringLiteral("alice")), QStringLiteral("$argon2id$hash"));

    TnxServerOverrides overrides;
    // Zero is a real override here and must not be taken for "not given": the file says 17000 and
    // the result has to be 0.
    overrides.TcpPort = 0;
    overrides.DataFolder = dir.makeDir(QStringLiteral("other"));
    ASSERT_TRUE(LoadServerConfig(path, overrides, c, &error));
    EXPECT_EQ(c.TcpPort, 0);
    // The alias has to follow the overridden data folder, so overrides must be applied before
    // relative folders are resolved.
    EXPECT_EQ(c.Aliases.value(QStringLiteral("Sales")),
              dir.filePath(QStringLiteral("other/sales")));

    // The object still holds the values of the previous load. The checks below therefore also show
    // that loading resets it, for example that alice is gone from the users.
    ASSERT_TRUE(LoadServerConfig(QString(), {}, c, &error)); // no file: the defaults
    EXPECT_EQ(c.TcpAddress, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(c.TcpPort, 16000);
    EXPECT_TRUE(c.NamedPipe && c.RegisteredCOM && c.Discovery && c.TcpEnabled);
    EXPECT_TRUE(c.Users.isEmpty());
    EXPECT_EQ(c.MaxPasswordChecks, 2);
}

TEST(ServerConfig, RefusesInvalidValues)
{
    test::TempDir dir;
    // Each text breaks one rule: a port above 65535, below zero or not a number, an empty name,
    // folder or hash, a negative count, a budget that is no number, no password checks at all, a
    // certificate without its key, and TLS as the only way in without a certificate.
    const QByteArray bad[] = {
        "[Server]\r\nPort=70000\r\n",
        "[Server]\r\nPort=-1\r\n",
        "[Server]\r\nPort=abc\r\n",
        "[Server]\r\nName=\r\n",
        "[Aliases]\r\nEmpty=\r\n",
        "[Users]\r\nbob=\r\n",
        "[Server]\r\nMaxConnections=-1\r\n",
        "[Server]\r\nBufferBudgetBytes=lots\r\n",
        "[Server]\r\nMaxPasswordChecks=0\r\n",
        "[Server]\r\nTlsCertificate=cert.pem\r\n",
        "[Server]\r\nTlsOnly=1\r\n",
    };
    for (const QByteArray& text : bad) {
        // Both objects are new in each round, so a message left from an earlier case cannot
        // satisfy the check on the error text.
        TnxServerConfig c;
        QString error;
        EXPECT_FALSE(LoadServerConfig(dir.writeFile(QStringLiteral("s.ini"), text), {}, c, &error))
            << text.toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
    TnxServerConfig c;
    // A named file that does not exist is an error, unlike the empty path above, which gives the
    // defaults. The null pointer shows that a caller may do without the error text.
    EXPECT_FALSE(LoadServerConfig(dir.filePath(QStringLiteral("missing.ini")), {}, c, nullptr));
}

TEST(ServerUsers, AddUserStoresAHashAndKeepsTheRestOfTheFile)
{
    test::TempDir dir;
    // The sample has what an edit could damage: comments, blank lines, a section after [Users] and
    // a user whose name differs from the new one in case.
    const QString path =
        dir.writeFile(QStringLiteral("nxserver.ini"), "; my server\r\n[Server]\r\nName=Main\r\n\r\n"
                                                      "[Users]\r\n; the admins\r\nAlice=old\r\n\r\n"
                                                      "[Aliases]\r\nData=data\r\n");
    QString error;
    // "alice" must replace the line "Alice=old" and not stand beside it, and the new spelling is
    // the one written.
    ASSERT_TRUE(WriteUserToConfigFile(path, QStringLiteral("alice"),
                                      HashPassword(QStringLiteral("tajné heslo")), &error))
        << error.toStdString();
    ASSERT_TRUE(WriteUserToConfigFile(path, QStringLiteral("bob"),
                                      HashPassword(QStringLiteral("pw2")), &error));
    const QByteArray text = test::readFile(path);
    // The search uses the ASCII start of the password, so it would find it whatever encoding the
    // "é" had been written in.
    EXPECT_FALSE(text.contains("tajn")) << "never the password";
    EXPECT_FALSE(text.contains("pw2"));
    EXPECT_FALSE(text.contains("Alice=old"));
    // Everything up to the replaced line is compared, so the entry must also have kept its place
    // below the comment.
    EXPECT_TRUE(text.startsWith("; my server\r\n[Server]\r\nName=Main\r\n\r\n[Users]\r\n"
                                "; the admins\r\nalice=$argon2id$"));
    EXPECT_TRUE(text.contains("\r\nbob=$argon2id$"));
    // The blank line before [Aliases] is still there, so bob was added at the end of the users'
    // entries and not after the gap.
    EXPECT_TRUE(text.endsWith("\r\n\r\n[Aliases]\r\nData=data\r\n"));

    TnxServerConfig c;
    ASSERT_TRUE(LoadServerConfig(path, {}, c, &error));
    const TnxUserStore users(c.Users);
    EXPECT_EQ(users.Count(), 2);
    // The name is matched without regard to case, the password exactly. The next two checks use
    // bob's password, once with another user's name and once with a name that does not exist.
    EXPECT_TRUE(users.CheckLogin(QStringLiteral("ALICE"), QStringLiteral("tajné heslo")));
    EXPECT_FALSE(users.CheckLogin(QStringLiteral("alice"), QStringLiteral("pw2")));
    EXPECT_FALSE(users.CheckLogin(QStringLiteral("carol"), QStringLiteral("pw2")));

    // A file without the section gets one; a missing file is created without access for others.
    const QString fresh = dir.filePath(QStringLiteral("fresh.ini"));
    // The second argument pair shows that the hash text is written as given; its form is not
    // checked here.
    ASSERT_TRUE(WriteUserToConfigFile(fresh, QStringLiteral("x"), QStringLiteral("h"), &error));
    EXPECT_EQ(test::readFile(fresh), "[Users]\r\nx=h\r\n");
    // The mask picks the read rights of the group and of others. Both must be off, because the
    // file holds password hashes.
    EXPECT_EQ(QFile::permissions(fresh) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    // These names would not survive in the file's format: an equals sign ends the name early, a
    // bracket at the start looks like a section and a line break begins another entry. The empty
    // name and the one with a leading blank are refused as well.
    for (const QString& name : {QString(), QStringLiteral("a=b"), QStringLiteral(" a"),
                                QStringLiteral("[a"), QStringLiteral("a\nb")})
        EXPECT_FALSE(WriteUserToConfigFile(fresh, name, QStringLiteral("h"), nullptr)) << name;
}

TEST(ServerHost, LoginsAreCheckedOnlyWhenUsersAreConfigured)
{
    test::TempDir dir;
    TnxServerConfig config;
    config.StateFile = dir.filePath(QStringLiteral("state"));
    config.Aliases.insert(QStringLiteral("Data"), dir.makeDir(QStringLiteral("data")));
    // Declared before the hosts because their callbacks append to it by reference, so it has to
    // outlive them.
    QStringList log;
    {
        // The block destroys this host before the next one starts with the same state file and
        // data folder.
        TnxServerHost open(config, [&](const QString& line) { log.append(line); });
        ASSERT_TRUE(open.Start(nullptr));
        // With no users configured any name and password opens a session, and the log must say so.
        EXPECT_NE(open.Engine().SessionOpen(QStringLiteral("anyone"), QStringLiteral("x")), 0u);
        EXPECT_TRUE(log.join(QLatin1Char('\n')).contains(QStringLiteral("logins are not checked")));
    }

    config.Users.insert(QStringLiteral("alice"), HashPassword(QStringLiteral("secret")));
    // Emptied so that the later check for "not checked" concerns the second host alone.
    log.clear();
    TnxServerHost host(config, [&](const QString& line) { log.append(line); });
    ASSERT_TRUE(host.Start(nullptr));
    TnxServerEngine& engine = host.Engine();
    EXPECT_NE(engine.SessionOpen(QStringLiteral("alice"), QStringLiteral("secret")), 0u);
    // A wrong password and an unknown user give the same error code, so the answer does not tell a
    // caller which names exist.
    EXPECT_EQ(
        errorCodeOf([&] { engine.SessionOpen(QStringLiteral("alice"), QStringLiteral("x")); }),
        DBIERR_INVALIDLOGIN);
    EXPECT_EQ(
        errorCodeOf([&] { engine.SessionOpen(QStringLiteral("eve"), QStringLiteral("secret")); }),
        DBIERR_INVALIDLOGIN);
    const QString all = log.join(QLatin1Char('\n'));
    EXPECT_FALSE(all.contains(QStringLiteral("not checked")));
    EXPECT_FALSE(all.contains(QStringLiteral("argon2"))) << "no hash in the log";

    // A damaged state file keeps the server from starting (unique numbers could repeat).
    test::writeFile(config.StateFile, "garbage");
    // This host gets the damaged file and no log callback, so the reason for the failure has to
    // come through the error text.
    TnxServerHost broken(config, {});
    QString error;
    EXPECT_FALSE(broken.Start(&error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
