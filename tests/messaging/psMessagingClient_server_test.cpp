// The messaging client against the real server plug-in of a running nxserver, over TCP.
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "platform/os/codepage.h"
#include "src/messaging/psMessagingClient.h"
#include "tests/support/nxserver_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

using namespace nx;

constexpr quint32 kArchive = 0x20;
// All bits are set, so a test for kArchive is true for a missing file as well. Absence has to be
// recognised by comparing the whole value.
constexpr quint32 kMissing = 0xFFFFFFFF;

// One client of the server: its own connection, session and messaging plug-in.
struct Client
{
    // The order counts: the transport needs its address and port before Open connects through it,
    // and the plug-in gets its session and the handler its plug-in before the session can pass
    // messages to the handler.
    explicit Client(quint16 port)
    {
        transport.SetServerName(QStringLiteral("127.0.0.1"));
        transport.SetPort(port);
        session.Open();
        plugin.SetSession(&session);
        handler.SetPluginEngine(&plugin);
        session.AddCommandHandler(&handler);
    }
    // Members are destroyed in reverse order, the handler before the session. Without this call
    // the session would for a while hold a pointer to a handler that is gone.
    ~Client() { session.RemoveCommandHandler(&handler); }

    // Engine and session each take the address of the member declared before them, so these
    // declarations must keep their order.
    TnxWinsockTransport transport;
    TnxRemoteServerEngine engine{&transport};
    TnxSession session{&engine};
    TpsnxRemoteMessagingPlugin plugin;
    TpsnxRemoteMessagingCmdHandler handler;
};

class MessagingAgainstServer : public ::testing::Test
{
protected:
    // Each test gets a server process of its own, so registrations and files from one cannot reach
    // another. A failed start ends the setup, and the test body is then skipped.
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        a = std::make_unique<Client>(server.port());
        b = std::make_unique<Client>(server.port());
    }

    // Declared before the clients and so destroyed after them: both connections close while the
    // server is still there.
    zeltor::test::NxServerProcess server;
    zeltor::test::TempDir local;
    std::unique_ptr<Client> a, b;
};

TEST_F(MessagingAgainstServer, ArchiveBitFollowsWritesAndClearing)
{
    TnxDatabase db(&a->session);
    db.SetAliasName(QStringLiteral("Data"));
    db.Open();
    TnxDataDictionary dict;
    dict.AddField(QStringLiteral("Name"), TnxFieldType::nxtString, 20);
    db.CreateTable(false, QStringLiteral("Orders"), QString(), dict);
    db.Close();
    const QString file = QStringLiteral("Data/Orders.nx1");

    quint32 attributes = 0;
    ASSERT_EQ(a->plugin.GetFileAttributes(file, attributes), 0);
    EXPECT_TRUE(attributes & kArchive); // never cleared
    ASSERT_EQ(a->plugin.ClearArchivAttribute(file), 0);
    ASSERT_EQ(a->plugin.GetFileAttributes(file, attributes), 0);
    EXPECT_FALSE(attributes & kArchive);

    db.Open();
    TnxTable t(&db);
    t.SetTableName(QStringLiteral("Orders"));
    t.Open();
    // Writing a stream changes the table file without adding a record, and that alone has to set
    // the archive bit again.
    t.WriteStream(QStringLiteral("Layout"), "changed");
    t.Close();
    db.Close();
    ASSERT_EQ(a->plugin.GetFileAttributes(file, attributes), 0);
    EXPECT_TRUE(attributes & kArchive);

    // Outside the aliases: the answer of a missing file, nothing read.
    for (const QString& outside : {QStringLiteral("/etc/passwd"), QStringLiteral("Data/../../x"),
                                   QStringLiteral("Data/none.nx1")}) {
        // Reset on each round, so that kMissing can only come from the server's answer. The call
        // itself returns 0 even for a refused path; the attributes alone tell.
        attributes = 0;
        ASSERT_EQ(a->plugin.GetFileAttributes(outside, attributes), 0) << outside.toStdString();
        EXPECT_EQ(attributes, kMissing) << outside.toStdString();
    }
    quint32 age = 0;
    ASSERT_EQ(a->plugin.GetFileAge(file, age), 0);
    EXPECT_GT(age, 1600000000u);
}

TEST_F(MessagingAgainstServer, RegistriesNumbersAndFiles)
{
    ASSERT_EQ(a->plugin.RegisterClient(QStringLiteral("Zálohovač"), false), 0);
    // Each registration is made over one connection and read over the other, which shows that the
    // server keeps the lists for all its clients.
    ASSERT_EQ(b->plugin.RegisterSW(QStringLiteral("zeltor"), QStringLiteral("admin"),
                                   QStringLiteral("host"), QStringLiteral("127.0.0.1")),
              0);
    TpsnxRegisteredClientList clients;
    ASSERT_EQ(b->plugin.GetMessagingClients(clients), 0);
    ASSERT_EQ(clients.Count(), 1);
    // The description travels as code page bytes and has to be converted before an accented name
    // compares equal.
    EXPECT_EQ(os::fromCodePage(clients.GetItem(0).Description), QStringLiteral("Zálohovač"));
    TnxRegisteredSWList software;
    ASSERT_EQ(a->plugin.GetRegisteredSW(software), 0);
    ASSERT_EQ(software.Count(), 1);
    EXPECT_EQ(software.GetItem(0).SWName, QByteArray("zeltor"));

    quint32 first = 0, second = 0;
    ASSERT_EQ(a->plugin.GetUniqueNumber(first), 0);
    ASSERT_EQ(b->plugin.GetUniqueNumber(second), 0);
    // Both connections draw from one counter. Only growth is required, so gaps between the numbers
    // are allowed.
    EXPECT_GT(second, first);

    // The length is given because the data starts with a NUL: two control bytes and seven letters
    // make 9, where a plain C string would end up empty.
    const QString upload = local.writeFile(QStringLiteral("up.bin"), QByteArray("\0\1payload", 9));
    ASSERT_EQ(a->plugin.UploadFile(QStringLiteral("Data/up.bin"), upload), 0);
    const QString down = local.filePath(QStringLiteral("down.bin"));
    ASSERT_EQ(b->plugin.DownloadFile(QStringLiteral("Data/up.bin"), down), 0);
    EXPECT_EQ(zeltor::test::readFile(down), QByteArray("\0\1payload", 9));
    // A failed download must not leave an empty or partial local file behind.
    const QString never = local.filePath(QStringLiteral("never.bin"));
    EXPECT_NE(b->plugin.DownloadFile(QStringLiteral("Data/missing.bin"), never), 0);
    EXPECT_FALSE(QFile::exists(never));
    // The path does not start with an alias, so the upload is refused. The server runs on this
    // machine, which is why its disk can be checked directly.
    EXPECT_NE(a->plugin.UploadFile(QStringLiteral("/tmp/outside.bin"), upload), 0);
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/outside.bin")));
}

TEST_F(MessagingAgainstServer, BroadcastsArriveInOrderAtTheNewestHandlerFirst)
{
    ASSERT_EQ(b->plugin.RegisterClient(QStringLiteral("receiver"), false), 0);
    QStringList calls;
    std::vector<QByteArray> payloads;
    auto older = TpsnxProcessMessageProc{&calls, &calls, [&](const TnxDataMessage&, bool&) {
                                             calls.append(QStringLiteral("older"));
                                         }};
    // Setting handled stops the message from going on to the handlers registered earlier, so
    // "older" must never appear in the list of calls.
    auto newer =
        TpsnxProcessMessageProc{&payloads, &payloads, [&](const TnxDataMessage& m, bool& handled) {
                                    calls.append(QStringLiteral("newer"));
                                    payloads.push_back(m.dmData);
                                    handled = true;
                                }};
    b->plugin.RegisterMessageProc(older);
    b->plugin.RegisterMessageProc(newer);

    // Several messages arrive before the first is handled on this thread.
    const char* texts[] = {"one", "two", "three"};
    for (const char* text : texts)
        ASSERT_EQ(a->plugin.BroadcastTextMessage(QByteArray(text)), 0);
    // Messages are delivered through this thread's event loop, so the wait has to run it. The
    // limit of five seconds turns a lost message into a failure instead of a hang.
    const QDeadlineTimer deadline(5000);
    while (payloads.size() < 3 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(calls, QStringList(3, QStringLiteral("newer")));
    // The size was asserted before, so indexing is within bounds. Each payload has to contain its
    // text, not equal it, and the index ties it to the order of sending.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(payloads[i].contains(texts[i])) << payloads[i].toHex().constData();
}

} // namespace
} // namespace zeltor
