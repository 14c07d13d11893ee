// The nxserver executable, started by the test fixture and reached over TCP loopback through the
// client objects: users and logins, unknown aliases, the messaging plug-in end to end, several
// clients at once and messages between them.
#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "platform/os/codepage.h"
#include "src/messaging/psMessagingCommon.h"
#include "tests/nxserver/messaging_requests.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nxserver_fixture.h"
#include "tools/nxserver/messaging_server_plugin.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

using namespace zeltor;
using namespace zeltor::nx;
using namespace zeltor::nxserver;
using namespace zeltor::nxserver::requests;

namespace {

// One client connection to the server: transport, remote engine and a session.
struct Client : zeltor::test::NxClientChain
{
    // Leaves the session closed, so that a test can set up a login it expects to fail and catch
    // the error around Open().
    Client(quint16 port, const QString& user = QStringLiteral("tester"),
           const QString& password = QString())
        : NxClientChain(port)
    {
        session.SetUserName(user);
        session.SetPassword(password);
    }
    // The session must be open already, since its handle goes with the request. Returns the result
    // code, 0 on success.
    int request(quint32 msgId, const QByteArray& bytes, QByteArray* reply = nullptr)
    {
        return engine.SessionProcessRequest(session.Handle(), msgId, bytes, reply, 10000);
    }
};

// Collects the messages a session's sink receives (on the engine's reader thread).
struct Inbox
{
    void add(const TnxDataMessage& m)
    {
        std::lock_guard l(mutex);
        messages.append(m);
        changed.notify_all();
    }
    bool waitFor(qsizetype count)
    {
        // The count is the total since the inbox was made, not the number of new messages, so
        // messages that arrived before the call are included. Returns false after ten seconds.
        std::unique_lock l(mutex);
        return changed.wait_for(l, std::chrono::seconds(10),
                                [&] { return messages.size() >= count; });
    }
    // Tests take this lock as well before they read messages, because the reader thread may still
    // be appending.
    std::mutex mutex;
    std::condition_variable changed;
    QList<TnxDataMessage> messages;
};

// Runs one configuration through its life: open logins without users, a user added while the
// server is stopped, then checked logins with the refusals read back from the log.
TEST(NxServerRunning, AddedUsersAreCheckedAtLogin)
{
    test::NxServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorText();
    {
        Client anyone(server.port(), QStringLiteral("whoever"), QStringLiteral("x"));
        ASSERT_NO_THROW(anyone.session.Open()) << "no user configured: logins are open";
    }
    EXPECT_TRUE(server.logText().contains(QStringLiteral("logins are not checked")));
    EXPECT_EQ(server.stop(), 0) << "SIGTERM stops it cleanly";

    // A configuration readable by all becomes the owner's alone once it holds password hashes.
    ASSERT_TRUE(QFile::setPermissions(server.configPath(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadGroup | QFileDevice::ReadOther));
    QProcess add;
    add.start(test::NxServerProcess::executable(),
              {QStringLiteral("--config"), server.configPath(), QStringLiteral("--add-user"),
               QStringLiteral("alice")});
    ASSERT_TRUE(add.waitForStarted());
    // The password goes through standard input, so it never appears among the process arguments.
    // Closing the channel afterwards gives the tool an end of input, so it cannot wait for more.
    add.write("tajné heslo\n");
    add.closeWriteChannel();
    ASSERT_TRUE(add.waitForFinished(30000));
    ASSERT_EQ(add.exitCode(), 0) << add.readAllStandardError().toStdString();
    // Only the ASCII beginning of the password is searched for, so the result does not depend on
    // how the accented letter would be encoded.
    EXPECT_FALSE(test::readFile(server.configPath()).contains("tajn"));
    // Qt reports the current user's rights next to the owner's, so mode 0600 shows up as four
    // flags.
    EXPECT_EQ(QFile::permissions(server.configPath()),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser)
        << "mode 0600";

    ASSERT_TRUE(server.start()) << server.errorText();
    // The user was added as "alice": names are compared without regard to case, passwords exactly,
    // as the next login without the accent shows.
    Client alice(server.port(), QStringLiteral("Alice"), QStringLiteral("tajné heslo"));
    ASSERT_NO_THROW(alice.session.Open());
    EXPECT_EQ(alice.session.GetAliasNames(), QStringList{QStringLiteral("Data")});
    EXPECT_EQ(requests::errorCodeOf([&] { alice.session.GetAliasPath(QStringLiteral("Nope")); }),
              DBIERR_UNKNOWNALIAS);
    TnxDatabase unknown(&alice.session);
    unknown.SetAliasName(QStringLiteral("Nope"));
    EXPECT_EQ(requests::errorCodeOf([&] { unknown.Open(); }), DBIERR_UNKNOWNALIAS);

    Client wrong(server.port(), QStringLiteral("alice"), QStringLiteral("tajne heslo"));
    EXPECT_EQ(requests::errorCodeOf([&] { wrong.session.Open(); }), DBIERR_INVALIDLOGIN);
    // An unknown user with a valid password gets the same error as a known user with a wrong one,
    // so the reply does not tell which names exist.
    Client stranger(server.port(), QStringLiteral("eve"), QStringLiteral("tajné heslo"));
    EXPECT_EQ(requests::errorCodeOf([&] { stranger.session.Open(); }), DBIERR_INVALIDLOGIN);
    // A user name is outside input: it is logged quoted, so it cannot forge a log line.
    Client forger(server.port(), QStringLiteral("mallory\nnxserver: login of \"x\""),
                  QStringLiteral("tajné heslo"));
    EXPECT_EQ(requests::errorCodeOf([&] { forger.session.Open(); }), DBIERR_INVALIDLOGIN);
    // The fourth failure from the address slows its next login down (the port aside).
    Client fourth(server.port(), QStringLiteral("alice"), QStringLiteral("x"));
    EXPECT_EQ(requests::errorCodeOf([&] { fourth.session.Open(); }), DBIERR_INVALIDLOGIN);

    // Every refusal is logged with the peer's address and the user name, never the password.
    const QString log = server.logText();
    EXPECT_FALSE(log.contains(QStringLiteral("tajn")));
    QStringList refusals;
    for (const QString& line : log.split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("login refused")))
            refusals.append(line);
    // One line each for wrong, stranger, forger and fourth, in that order; the successful login of
    // alice adds none.
    ASSERT_EQ(refusals.size(), 4) << log.toStdString();
    // The third name as the log must show it: the line break turned into a backslash and n, and
    // the inner quotes escaped, so the entry stays on one line.
    const QString users[] = {QStringLiteral("\"alice\""), QStringLiteral("\"eve\""),
                             QStringLiteral("\"mallory\\nnxserver: login of \\\"x\\\"\"")};
    // The fourth refusal is left to the check of its ending below.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(refusals[i].contains(QStringLiteral("127.0.0.1"))) << refusals[i].toStdString();
        EXPECT_TRUE(refusals[i].contains(users[i])) << refusals[i].toStdString();
    }
    EXPECT_FALSE(log.contains(QStringLiteral("\nnxserver: login of")));
    // The third failure must not slow anything down yet; the wait is announced from the fourth on.
    EXPECT_FALSE(refusals[2].contains(QStringLiteral("wait")));
    EXPECT_TRUE(
        refusals[3].endsWith(QStringLiteral("; further logins from 127.0.0.1 (uid %1) wait 1000 ms")
                                 .arg(QString::number(::geteuid()))))
        << refusals[3].toStdString();
}

TEST(NxServerRunning, MessagingPluginEndToEnd)
{
    os::setCodePageForTesting(QStringLiteral("UTF-8"));
    test::NxServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorText();
    Client client(server.port());
    client.session.Open();
    // The path comes from the server, so the absolute names below are those the server itself
    // resolves.
    const QString folder = client.session.GetAliasPath(QStringLiteral("Data"));
    const QString tableFile = folder + QStringLiteral("/Orders.nx1");
    const auto attributes = [&](const QString& name) {
        QByteArray reply;
        const int result = client.request(nxnmGetFileAttributes, fileNameRequest(name), &reply);
        // A failed request yields its error code as the value, which then shows up in the message
        // of the failing comparison.
        return result == 0 ? u32Of(reply) : quint32(result);
    };

    TnxDatabase db(&client.session);
    db.SetAliasName(QStringLiteral("Data"));
    db.Open();
    TnxDataDictionary dictionary;
    dictionary.AddField(QStringLiteral("Name"), TnxFieldType::nxtString, 20);
    // Here the server's own table engine creates the file, not an upload, so the attribute has to
    // follow ordinary database writes too.
    db.CreateTable(false, QStringLiteral("Orders"), QString(), dictionary);
    EXPECT_EQ(attributes(tableFile), 0x20u) << "never cleared";
    ASSERT_EQ(client.request(nxnmClearArchivAttribute, fileNameRequest(tableFile)), 0);
    EXPECT_EQ(attributes(tableFile), 0x80u);
    {
        // The table must be gone before the database is closed below, hence the inner scope.
        TnxTable table(&db);
        table.SetTableName(QStringLiteral("Orders"));
        table.Open();
        table.WriteStream(QStringLiteral("NOTE"), "written after clearing");
    }
    // Closed before the attribute is read and cleared again, so no later table write can disturb
    // the cleared state expected afterwards.
    db.Close();
    EXPECT_EQ(attributes(tableFile), 0x20u) << "a write sets it again";
    ASSERT_EQ(client.request(nxnmClearArchivAttribute, fileNameRequest(tableFile)), 0);
    EXPECT_EQ(attributes(tableFile), 0x80u);
    // The configuration file lies beside the alias folder, so a client cannot even learn that it
    // exists.
    EXPECT_EQ(attributes(server.folder() + QStringLiteral("/nxserver.ini")), 0xFFFFFFFFu)
        << "outside the aliases";
    EXPECT_EQ(
        client.request(nxnmUploadFile, uploadRequest(server.folder() + QStringLiteral("/x"), "x")),
        DBIERR_NOSUCHFILE);

    ASSERT_EQ(
        client.request(nxnmUploadFile, uploadRequest(QStringLiteral("Data/up.bin"), "payload")), 0);
    QByteArray reply;
    ASSERT_EQ(client.request(nxnmDownloadFile, fileNameRequest(folder + QStringLiteral("/up.bin")),
                             &reply),
              0);
    EXPECT_EQ(reply, "payload");
    ASSERT_EQ(
        client.request(nxnmGetFileAge, fileNameRequest(QStringLiteral("Data/up.bin")), &reply), 0);
    // The upload has just happened, so the modification time must be near the present; two minutes
    // leave room for a slow machine.
    EXPECT_NEAR(double(u32Of(reply)), double(QDateTime::currentSecsSinceEpoch()), 120.0);

    ASSERT_EQ(
        client.request(nxnmRegisterSW, registerSWRequest("Zeltor", "tester", "pc", "127.0.0.1")),
        0);
    ASSERT_EQ(client.request(nxnmGetRegisteredSW, QByteArray(), &reply), 0);
    TnxRegisteredSWList software;
    software.LoadFromStream(reply);
    ASSERT_EQ(software.Count(), 1);
    EXPECT_EQ(software.GetItem(0).SWName, "Zeltor");
    // A message number the plug-in does not handle gets an error of its own, distinct from that of
    // a malformed request.
    EXPECT_EQ(client.request(5400, QByteArray()), DBIERR_NOSUCHPLUGINMESSAGE);
}

TEST(NxServerRunning, SeveralClientsAtOnceAndMessagesBetweenThem)
{
    test::NxServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorText();
    constexpr int Clients = 4, Numbers = 25;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<Inbox>> inboxes;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        inboxes.push_back(std::make_unique<Inbox>());
        Client& c = *clients.back();
        c.session.Open();
        // The sink keeps a plain pointer. It stays valid while the vector grows, because only the
        // unique_ptr moves and not the Inbox.
        Inbox* inbox = inboxes.back().get();
        c.engine.SessionSetMessageSink(c.session.Handle(),
                                       [inbox](const TnxDataMessage& m) { inbox->add(m); });
        ASSERT_EQ(c.request(nxnmRegisterClient,
                            registerClientRequest(QStringLiteral("client %1").arg(i), false)),
                  0);
    }

    // Unique numbers requested from every client at the same time never repeat.
    std::vector<std::vector<quint32>> got(Clients);
    // Each thread uses its own client and appends only to its own vector, so no lock is needed;
    // the results are read after all threads have been joined.
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < Numbers; ++n) {
                QByteArray reply;
                if (clients[i]->request(nxnmGetUniqueNumber, QByteArray(), &reply) == 0)
                    got[i].push_back(u32Of(reply));
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::set<quint32> all;
    for (const auto& numbers : got) {
        EXPECT_EQ(numbers.size(), size_t(Numbers));
        // Numbers of other clients may fall in between, but each client must see its own grow.
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
        all.insert(numbers.begin(), numbers.end());
    }
    // The set drops duplicates: 4 clients with 25 numbers each leave 100 only if none was given
    // out twice.
    EXPECT_EQ(all.size(), size_t(Clients * Numbers));

    // The client list names every client; a broadcast from the first reaches all the others.
    QByteArray reply;
    ASSERT_EQ(clients[0]->request(nxnmGetMessagingClients, QByteArray(), &reply), 0);
    TpsnxRegisteredClientList list;
    list.LoadFromStream(reply);
    ASSERT_EQ(list.Count(), Clients);
    // Clients are listed in the order they registered, so the first entry belongs to clients[0],
    // the sender of the next broadcast.
    const quint32 firstId = list.GetItem(0).SessionID;
    ASSERT_EQ(clients[0]->request(nxnmBroadcast, broadcastRequest(0xFFFF, 0, "ahoj")), 0);
    for (int i = 1; i < Clients; ++i) {
        // Messages arrive on each client's reader thread, independently of the sender's reply, so
        // the test has to wait for them.
        ASSERT_TRUE(inboxes[i]->waitFor(1)) << i;
        std::lock_guard l(inboxes[i]->mutex);
        EXPECT_EQ(inboxes[i]->messages[0].dmMsg, 5359u);
        EXPECT_EQ(inboxes[i]->messages[0].dmData,
                  u32(0xFFFF) + u32(firstId) + u32(4) + "ahoj" + QByteArray(1, '\0'));
    }
    // A direct message reaches only its recipient.
    const quint32 lastId = list.GetItem(Clients - 1).SessionID;
    ASSERT_EQ(clients[1]->request(nxnmBroadcast, broadcastRequest(9, lastId, "jen tobě")), 0);
    // Two in all: the earlier broadcast and this direct message.
    ASSERT_TRUE(inboxes[Clients - 1]->waitFor(2));
    ASSERT_EQ(clients[1]->request(nxnmGetMessagingClients, QByteArray(), &reply),
              0); // a round trip
    std::lock_guard l(inboxes[2]->mutex);
    // The third client is neither sender nor recipient, so it still holds just the broadcast.
    EXPECT_EQ(inboxes[2]->messages.size(), 1);

    // A client that goes away is forgotten by the registry.
    clients[Clients - 1]->session.Close();
    clients[Clients - 1]->engine.Close();
    ASSERT_EQ(clients[0]->request(nxnmGetMessagingClients, QByteArray(), &reply), 0);
    TpsnxRegisteredClientList after;
    after.LoadFromStream(reply);
    EXPECT_EQ(after.Count(), Clients - 1);
}

TEST(NxServerRunning, StartsFromTheSampleConfiguration)
{
    test::NxServerOptions options;
    options.configFile = QStringLiteral(ZELTOR_SOURCE_DIR "/examples/nxserver.ini");
    test::TempDir data;
    data.makeDir(QStringLiteral("data/demo"));
    // Port 0 lets the system pick a free port, so the sample's own port cannot clash with a
    // running server. The data folder option moves the sample's demo alias under the temporary
    // folder, as the path checked below shows.
    options.extraArgs = {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"),
                         data.path()};
    test::NxServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.errorText();
    Client client(server.port());
    client.session.Open();
    EXPECT_EQ(client.session.GetAliasPath(QStringLiteral("demo")),
              data.filePath(QStringLiteral("data/demo")));
}

TEST(NxServerRunning, KilledServerLeavesTheClientWithAnError)
{
    test::NxServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorText();
    Client client(server.port());
    client.session.Open();
    server.kill();
    // Any error will do; what matters is that the call returns with one instead of reporting
    // success.
    EXPECT_NE(client.request(nxnmGetUniqueNumber, QByteArray()), 0);
    // The killed process had no chance to clean up, so whatever it left behind must not keep the
    // next start from working.
    ASSERT_TRUE(server.start()) << "a killed server starts again: " << server.errorText();
}

} // namespace
