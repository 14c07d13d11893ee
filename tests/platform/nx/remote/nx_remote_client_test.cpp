// The client objects over the remote engine, on each of the three transports, against a
// listener in this process: real work, several clients at once, plug-in requests and
// server-to-client messages, discovery and the server's name.
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table.h"
#include "platform/nx/remote/nx_local_endpoints.h"
#include "platform/nx/remote/nx_named_pipe_transport.h"
#include "platform/nx/remote/nx_registered_com_transport.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "platform/os/endpoint_registry.h"
#include "tests/platform/nx/remote/remote_fixture.h"
#include "tests/support/nx_fixture.h"

#include <atomic>
#include <condition_variable>
#include <thread>

namespace zeltor::nx::test {
namespace {

class NxRemote : public ::testing::TestWithParam<Protocol>
{
protected:
    TestServer server;
    std::unique_ptr<RemoteClient> newClient()
    {
        return std::make_unique<RemoteClient>(GetParam(), QStringLiteral("Main"), server.port());
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, NxRemote,
                         ::testing::Values(Protocol::Tcp, Protocol::NamedPipe, Protocol::Com),
                         [](const auto& info) { return std::string(protocolName(info.param)); });

TEST_P(NxRemote, TablesWorkAsInTheEngine)
{
    auto c = newClient();
    EXPECT_EQ(c->session.GetAliasNames(), QStringList{QStringLiteral("Data")});
    EXPECT_EQ(c->session.GetAliasPath(QStringLiteral("data")), server.dataFolder);
    c->database.Open();
    EXPECT_EQ(c->engine.ServerName(), QStringLiteral("Main"));
    c->database.CreateTable(false, QStringLiteral("Orders"), QString(), ordersDictionary());
    TnxTable orders(&c->database);
    orders.SetTableName(QStringLiteral("Orders"));
    orders.Open();
    EXPECT_EQ(orders.Dictionary(), ordersDictionary());

    const QByteArray photo(300000, 'p'); // several batches at a small cut-off
    QList<QVariantList> records;
    for (int i = 0; i < 50; ++i)
        records.append(orderRecord({}, QStringLiteral("Name %1").arg(i), i * 1.5,
                                   i % 10 == 0 ? photo : QByteArray()));
    c->database.StartTransaction();
    insertRecords(orders, records);
    c->database.Commit();
    EXPECT_EQ(orders.RecordCount(), 50);
    EXPECT_EQ(orders.GetAutoIncValue(), 150u);
    const QList<QVariantList> back = readAll(orders, 64 * 1024);
    ASSERT_EQ(back.size(), 50);
    EXPECT_EQ(back[10].value(3).toByteArray(), photo);
    EXPECT_EQ(back[49].value(0).toLongLong(), 150);

    orders.WriteStream(QStringLiteral("Extra"), "stream bytes");
    EXPECT_EQ(orders.ReadStream(QStringLiteral("Extra")), "stream bytes");
    EXPECT_TRUE(orders.GetStreamList().contains(QStringLiteral("Extra")));
    EXPECT_EQ(errorCodeOf([&] { orders.ReadStream(QStringLiteral("Missing")); }),
              DBIERR_NOSUCHSTREAM);

    // CopyRecordsEx runs inside the server.
    TnxDataDictionary reduced;
    reduced.AssignOnlyFields(ordersDictionary());
    c->database.CreateTable(false, QStringLiteral("Copy"), QString(), reduced);
    TnxTable copy(&c->database);
    copy.SetTableName(QStringLiteral("Copy"));
    copy.Open();
    copy.CopyRecordsEx(orders, true, 16);
    EXPECT_EQ(copy.RecordCount(), 50);
    copy.Close();

    // A restructure task polled over the wire.
    orders.Close();
    TnxDataDictionary wider = ordersDictionary();
    wider.AddField(QStringLiteral("Extra"), TnxFieldType::nxtInt32);
    auto task = c->database.RestructureTable(QStringLiteral("Orders"), QString(), wider, nullptr);
    ASSERT_TRUE(task);
    bool completed = false;
    TnxTaskStatus status;
    while (!completed) {
        task->GetStatus(completed, status);
        if (!completed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(status.tsErrorCode, 0) << status.tsErrorMessage.toStdString();
    task.reset();
    orders.Open();
    EXPECT_EQ(orders.Dictionary().FieldIndex(QStringLiteral("Extra")), 5);
    EXPECT_EQ(orders.RecordCount(), 50);
}

TEST_P(NxRemote, ClientsSeeEachOtherAsInOneEngine)
{
    auto writer = newClient();
    auto reader = newClient();
    writer->database.Open();
    writer->database.CreateTable(false, QStringLiteral("Orders"), QString(), ordersDictionary());
    TnxTable w(&writer->database);
    w.SetTableName(QStringLiteral("Orders"));
    w.Open();
    insertRecords(w, {orderRecord({}, QStringLiteral("first"), 1)});

    // A snapshot keeps its view while the other client commits.
    reader->database.Open();
    TnxTable r(&reader->database);
    r.SetTableName(QStringLiteral("Orders"));
    r.Open();
    reader->database.StartTransaction(true);
    insertRecords(w, {orderRecord({}, QStringLiteral("second"), 2)});
    EXPECT_EQ(readAll(r).size(), 1);
    reader->database.Rollback();
    EXPECT_EQ(readAll(r).size(), 2);

    // An exclusive open is refused while the other client has the database, and then granted.
    auto third = newClient();
    third->database.SetExclusive(true);
    EXPECT_EQ(errorCodeOf([&] { third->database.Open(); }), DBIERR_DATABASEINUSE);
    r.Close();
    reader->database.Close();
    w.Close();
    writer->database.Close();
    third->database.Open();
    EXPECT_EQ(errorCodeOf([&] { reader->database.Open(); }), DBIERR_DATABASEINUSE);
}

TEST_P(NxRemote, HandlesAreOwnedByTheirConnection)
{
    auto a = newClient();
    auto b = newClient();
    a->database.Open();
    b->session.Open();
    // b's engine maps handles to its own connection; a raw handle of a's connection sent over
    // b's connection must be refused by the server, not used.
    TnxHandle foreign = a->database.Handle() & ((quint64(1) << 48) - 1);
    foreign |= b->session.Handle() & ~((quint64(1) << 48) - 1);
    EXPECT_EQ(errorCodeOf([&] { b->engine.DatabaseGetTableNames(foreign); }), DBIERR_INVALIDHANDLE);
    // A folder that is no alias's folder cannot be opened by path from afar.
    TnxDatabase byPath(&b->session);
    byPath.SetAliasPath(server.dir.path());
    EXPECT_EQ(errorCodeOf([&] { byPath.Open(); }), DBIERR_PATHNOTALLOWED);
    byPath.SetAliasPath(server.dataFolder + QStringLiteral("/."));
    byPath.Open();
}

// Answers message 7000 with its request reversed and sends every session a message 5359.
class EchoPlugin : public TnxServerPlugin
{
public:
    bool HandlesMessage(quint32 msgId) const override { return msgId == 7000; }
    int ProcessRequest(const TnxPluginContext& context, quint32, const QByteArray& request,
                       QByteArray& reply) override
    {
        reply = request;
        std::reverse(reply.begin(), reply.end());
        for (quint32 id : context.services->SessionIds())
            context.services->SendToSession(id, {5359, context.sessionId, 0, request});
        return 0;
    }
};

TEST_P(NxRemote, PluginRequestsAndServerMessagesTravel)
{
    server.engine.AddPlugin(std::make_shared<EchoPlugin>());
    auto c = newClient();
    c->session.Open();
    std::mutex m;
    std::condition_variable cv;
    QList<TnxDataMessage> received;
    c->engine.SessionSetMessageSink(c->session.Handle(), [&](const TnxDataMessage& msg) {
        std::lock_guard l(m);
        received.append(msg);
        cv.notify_all();
    });
    QByteArray reply = "untouched";
    EXPECT_EQ(c->engine.SessionProcessRequest(c->session.Handle(), 7000, "abc", &reply, 0), 0);
    EXPECT_EQ(reply, "cba");
    reply = "untouched";
    EXPECT_EQ(c->engine.SessionProcessRequest(c->session.Handle(), 7001, "abc", &reply, 0),
              DBIERR_NOSUCHPLUGINMESSAGE);
    EXPECT_EQ(reply, "untouched");
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !received.isEmpty(); }));
    EXPECT_EQ(received[0].dmMsg, 5359u);
    EXPECT_EQ(received[0].dmData, "abc");
}

TEST_P(NxRemote, ClosingTheClientReleasesEverything)
{
    auto c = newClient();
    c->database.Open();
    c->database.CreateTable(false, QStringLiteral("Orders"), QString(), ordersDictionary());
    c->engine.Close(); // drops the connection with the database open
    EXPECT_TRUE(server.waitForConnections());
    auto other = newClient();
    other->database.SetExclusive(true);
    other->database.Open();
    // The first client's handles are gone; it connects anew when activated again.
    EXPECT_NE(errorCodeOf([&] { c->database.GetTableNames(); }), 0);
    c->session.Close();
    c->session.Open();
    EXPECT_EQ(c->session.GetAliasNames().size(), 1);
}

TEST(NxRemoteLoad, ManyClientsAndThreadsAtOnce)
{
    TestServer server;
    RemoteClient shared(Protocol::Tcp, QStringLiteral("Main"), server.port());
    shared.session.Open();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        // Clients of their own, each writing its own table...
        threads.emplace_back([&, i] {
            try {
                RemoteClient c(Protocol::Tcp, QStringLiteral("Main"), server.port());
                c.database.Open();
                const QString name = QStringLiteral("T%1").arg(i);
                c.database.CreateTable(false, name, QString(), ordersDictionary());
                TnxTable t(&c.database);
                t.SetTableName(name);
                t.Open();
                for (int b = 0; b < 10; ++b)
                    insertRecords(t, {orderRecord({}, name, b), orderRecord({}, name, -b)});
                if (t.RecordCount() != 20)
                    ++failures;
            } catch (const EnxDatabaseError&) {
                ++failures;
            }
        });
        // ...and threads sharing one engine, whose requests travel on one connection at once.
        threads.emplace_back([&] {
            for (int n = 0; n < 50; ++n)
                if (shared.engine.SessionGetAliasNames(shared.session.Handle()).size() != 1)
                    ++failures;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(server.waitForConnections(1)); // the clients of their own are released
}

TEST(NxRemoteErrors, EngineErrorsArriveWithTheirCodes)
{
    TestServer server;
    server.engine.SetLoginCheck([](const QString& user, const QString& password) {
        return user == QLatin1String("admin") && password == QLatin1String("secret");
    });
    RemoteClient c(Protocol::Tcp, QStringLiteral("Main"), server.port());
    c.session.SetUserName(QStringLiteral("admin"));
    EXPECT_EQ(errorCodeOf([&] { c.session.Open(); }), DBIERR_INVALIDLOGIN);
    c.session.SetPassword(QStringLiteral("secret"));
    c.session.Open();
    c.database.SetAliasName(QStringLiteral("Nowhere"));
    EXPECT_EQ(errorCodeOf([&] { c.database.Open(); }), DBIERR_UNKNOWNALIAS);
    try {
        c.session.GetAliasPath(QStringLiteral("Nowhere"));
        ADD_FAILURE() << "an unknown alias was found";
    } catch (const EnxDatabaseError& e) {
        EXPECT_TRUE(e.message().contains(QLatin1String("Nowhere"))) << e.what();
    }
}

// Several tables replaced in one request: all or none on a server of protocol version 4; an
// older server gets one rename after another (a request it does not know would end the
// connection), so a failure part way leaves the tables before it replaced and says which.
TEST(NxRemoteReplace, SeveralTablesInOneRequestOrOneAfterAnother)
{
    const struct
    {
        quint16 serverVersion;
        int code; // of the call whose second password is wrong
        QString message;
        QStringList aAfter; // A's records after that call
    } cases[] = {
        {4,
         DBIERR_INVALIDPASSWORD,
         QStringLiteral("invalid table password: NewB"),
         {QStringLiteral("a old")}},
        {3,
         DBIERR_REPLACEDINPART,
         QStringLiteral("tables replaced in part: replaced A; not replaced B; invalid table "
                        "password: NewB"),
         {QStringLiteral("a new")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverVersion);
        TnxServerListenerConfig config;
        config.MaxVersion = c.serverVersion;
        TestServer server(QStringLiteral("Main"), config);
        RemoteClient client(Protocol::Tcp, QStringLiteral("Main"), server.port());
        TnxDatabase& db = client.database;
        db.SetAliasName(QStringLiteral("Data"));
        db.Open();
        for (const char* name : {"A", "B", "NewA", "NewB"}) {
            const QString table = QString::fromLatin1(name);
            const QString password =
                table == QLatin1String("NewB") ? QStringLiteral("heslo") : QString();
            db.CreateTable(false, table, password, customersDictionary());
            TnxTable t(&db);
            t.SetTableName(table);
            t.SetPassword(password);
            t.Open();
            const QString record = table.startsWith(QLatin1String("New"))
                                       ? table.mid(3).toLower() + QStringLiteral(" new")
                                       : table.toLower() + QStringLiteral(" old");
            insertRecords(t, {{QVariant(), record}});
        }
        const auto names = [&](const QString& table) {
            TnxTable t(&db);
            t.SetTableName(table);
            t.SetPassword(QStringLiteral("heslo"));
            t.Open();
            QStringList out;
            for (const QVariantList& record : readAll(t))
                out << record.value(1).toString();
            return out;
        };
        const QStringList news{QStringLiteral("NewA"), QStringLiteral("NewB")};
        const QStringList live{QStringLiteral("A"), QStringLiteral("B")};
        try {
            db.ReplaceTables(news, live, {QString(), QStringLiteral("wrong")});
            ADD_FAILURE() << "a wrong password was taken";
        } catch (const EnxDatabaseError& e) {
            EXPECT_EQ(e.ErrorCode(), c.code);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(names(QStringLiteral("A")), c.aAfter);
        EXPECT_EQ(names(QStringLiteral("B")), QStringList{QStringLiteral("b old")});

        // The connection goes on, and with the right passwords what is left is replaced.
        const qsizetype left = db.TableExists(QStringLiteral("NewA")) ? 0 : 1;
        db.ReplaceTables(news.mid(left), live.mid(left),
                         QStringList{QString(), QStringLiteral("heslo")}.mid(left));
        EXPECT_EQ(names(QStringLiteral("A")), QStringList{QStringLiteral("a new")});
        EXPECT_EQ(names(QStringLiteral("B")), QStringList{QStringLiteral("b new")});
        EXPECT_EQ(db.GetTableNames(), live);
    }
}

TEST(NxRemoteNames, ServerNameMustMatchWithoutRegardToCase)
{
    TestServer server;
    struct Case
    {
        Protocol protocol;
        QString name;
        int code;
    } cases[] = {
        {Protocol::Tcp, QStringLiteral("mAIN"), 0},
        {Protocol::Tcp, QStringLiteral("Other"), DBIERR_SERVERNAMEMISMATCH},
        {Protocol::NamedPipe, QStringLiteral("main"), 0},
        {Protocol::NamedPipe, QStringLiteral("Other"), DBIERR_NOSERVERCONNECTION},
        {Protocol::Com, QStringLiteral("MAIN"), 0},
        {Protocol::Com, QStringLiteral("Other"), DBIERR_NOSERVERCONNECTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(protocolName(c.protocol)) + " " + c.name.toStdString());
        RemoteClient client(c.protocol, c.name, server.port());
        EXPECT_EQ(errorCodeOf([&] { client.session.Open(); }), c.code);
    }
    // A bare host on TCP checks no name; a named pipe to another computer is refused.
    TnxWinsockTransport tcp;
    tcp.SetServerName(QStringLiteral("127.0.0.1"));
    tcp.SetPort(server.port() + 0x10000); // only the low 16 bits count
    tcp.SetTlsOptions(zeltor::test::testTlsClientOptions());
    TnxRemoteServerEngine engine(&tcp);
    engine.Open();
    EXPECT_EQ(engine.ServerName(), QStringLiteral("Main"));
    TnxNamedPipeTransport pipe;
    pipe.SetServerName(QStringLiteral("Main@some-other-computer"));
    pipe.SetPort(server.port());
    TnxRemoteServerEngine viaPipe(&pipe);
    EXPECT_EQ(errorCodeOf([&] { viaPipe.Open(); }), DBIERR_NOSERVERCONNECTION);
    EXPECT_TRUE(server.logLines().join(QLatin1Char('\n')).contains(QLatin1String("mismatch")));
}

TEST(NxRemoteNames, DiscoveryListsTheServerOnEveryTransport)
{
    TestServer server(QStringLiteral("Finder"));
    TnxWinsockTransport tcp;
    tcp.SetPort(server.port());
    tcp.SetTlsOptions(zeltor::test::testTlsClientOptions());
    TnxNamedPipeTransport pipe;
    pipe.SetPort(server.port());
    TnxRegisteredCOMTransport com;
    QStringList list{QStringLiteral("stale")};
    tcp.GetServerNames(list, 5000);
    EXPECT_EQ(list, QStringList{QStringLiteral("Finder@127.0.0.1")});
    pipe.GetServerNames(list, 5000);
    EXPECT_EQ(list, QStringList{QStringLiteral("Finder@") + nxThisComputerName()});
    com.GetServerNames(list, 5000);
    EXPECT_EQ(list, QStringList{QStringLiteral("Finder")});

    // The listed names are accepted as ServerName by the same transport.
    pipe.SetServerName(QStringLiteral("Finder@") + nxThisComputerName());
    TnxRemoteServerEngine engine(&pipe);
    engine.Open();

    // The server's "window" for the local-server lookup: the name sits between "[" and " /".
    const QList<os::EndpointInfo> windows = os::findEndpoints(nxServerWindowClass());
    ASSERT_EQ(windows.size(), 1);
    const QString caption = windows[0].caption;
    const qsizetype open = caption.indexOf(QLatin1Char('[')) + 1;
    EXPECT_EQ(caption.mid(open, caption.lastIndexOf(QLatin1Char('/')) - 1 - open),
              QStringLiteral("Finder"));

    // Once stopped, nothing answers.
    server.stop();
    tcp.GetServerNames(list, 300);
    EXPECT_TRUE(list.isEmpty());
    pipe.GetServerNames(list, 300);
    EXPECT_TRUE(list.isEmpty());
    com.GetServerNames(list, 300);
    EXPECT_TRUE(list.isEmpty());
}

// A server of this computer on another port than the transport's is found through a loopback
// discovery address, with the port it listens on; a stopped discovery waits for nothing.
TEST(NxRemoteNames, LoopbackDiscoveryFindsALocalServerOnItsOwnPort)
{
    TestServer server(QStringLiteral("Elsewhere"));
    TnxWinsockTransport tcp;
    tcp.SetPort(server.port() == 16000 ? 16001 : 16000);
    std::atomic<bool> stop{false};
    const QList<TnxDiscoveredServer> found = tcp.DiscoverServers(5000, &stop);
    const TnxDiscoveredServer expected{QStringLiteral("Elsewhere"), QStringLiteral("127.0.0.1"),
                                       server.port()};
    EXPECT_TRUE(found.contains(expected)) << found.size();

    // Stopped before it starts: nothing is waited for.
    stop = true;
    EXPECT_TRUE(tcp.DiscoverServers(60000, &stop).isEmpty());
}

} // namespace
} // namespace zeltor::nx::test
