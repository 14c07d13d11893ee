// The messaging plug-in's server side, hosted by an embedded engine: file requests confined to
// the alias folders, the archive attribute, uploads and downloads, registries, broadcasts,
// unique numbers and malformed requests.
#include "platform/nx/nx_server_engine.h"
#include "platform/os/codepage.h"
#include "src/messaging/psMessagingCommon.h"
#include "tests/nxserver/messaging_requests.h"
#include "tests/support/temp_dir.h"
#include "tools/nxserver/messaging_server_plugin.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace zeltor;
using namespace zeltor::nx;
using namespace zeltor::nxserver;
using namespace zeltor::nxserver::requests;

namespace {

// Value of a successful reply, not an error code: attribute and age requests for a name that
// cannot be resolved return 0 and carry this u32, while DEADBEEF from fileValue means that the
// request itself failed.
constexpr quint32 Missing = 0xFFFFFFFFu;

// Every test gets its own engine inside the test process, with the plug-in loaded and two sessions
// open, so requests run without a socket and nothing carries over between tests.
class MessagingPluginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        os::setCodePageForTesting(QStringLiteral("UTF-8")); // the requests carry UTF-8 text
        // No state file has been written at this point, so a missing file must load as an empty
        // state. If this assertion fails, gtest skips the test body.
        ASSERT_TRUE(state->Load(nullptr));
        // Only the data subfolder is reachable. The state file and outside.txt lie one level above
        // it, which the confinement tests rely on.
        engine.SetAliases({{QStringLiteral("Data"), data}});
        engine.AddPlugin(std::make_shared<TnxMessagingServerPlugin>(state));
        a = engine.SessionOpen(QStringLiteral("a"), QString());
        b = engine.SessionOpen(QStringLiteral("b"), QString());
    }

    int request(TnxHandle s, quint32 id, const QByteArray& bytes, QByteArray* reply = nullptr)
    {
        return engine.SessionProcessRequest(s, id, bytes, reply, 0);
    }
    // The u32 reply of a file request (DEADBEEF when the request failed).
    quint32 fileValue(quint32 id, const QString& name)
    {
        QByteArray reply;
        const int result = request(a, id, fileNameRequest(name), &reply);
        // u32Of returns the same marker for a reply under four bytes, so a truncated reply fails a
        // comparison just as a refused request does.
        return result == 0 ? u32Of(reply) : 0xDEADBEEFu;
    }
    quint32 attributes(const QString& name) { return fileValue(nxnmGetFileAttributes, name); }
    int clear(const QString& name)
    {
        return request(a, nxnmClearArchivAttribute, fileNameRequest(name));
    }
    int upload(const QString& name, const QByteArray& bytes)
    {
        return request(a, nxnmUploadFile, uploadRequest(name, bytes));
    }

    // The order of these members matters: each initializer uses the ones above it, and destruction
    // runs backwards, so the engine goes first and the folder is removed last.
    test::TempDir dir;
    QString data = dir.makeDir(QStringLiteral("data"));
    QString outside = dir.writeFile(QStringLiteral("outside.txt"), "secret");
    QString stateFile = dir.filePath(QStringLiteral("nxserver.state"));
    std::shared_ptr<TnxMessagingState> state = std::make_shared<TnxMessagingState>(stateFile);
    TnxServerEngine engine;
    TnxHandle a = 0, b = 0;
};

TEST_F(MessagingPluginTest, ArchiveAttributeFollowsWritesAndClearing)
{
    const QString file = data + QStringLiteral("/Orders.nx1");
    ASSERT_EQ(upload(file, "12345"), 0);
    EXPECT_EQ(attributes(file), 0x20u) << "never cleared";
    ASSERT_EQ(clear(file), 0);
    // A cleared file reports 0x80 only while no other attribute applies; further down the
    // read-only file gives 0x01, not 0x81.
    EXPECT_EQ(attributes(file), 0x80u);

    // Same size, right after clearing: still a change.
    ASSERT_TRUE(test::writeFile(file, "54321"));
    EXPECT_EQ(attributes(file), 0x20u);
    ASSERT_EQ(clear(file), 0);

    // A table written but not yet checkpointed has a write-ahead companion.
    dir.writeFile(QStringLiteral("data/Orders.nx1-wal"), "pages");
    EXPECT_EQ(attributes(file), 0x20u);
    // The companion file stays in place, yet the attribute goes away. Clearing must therefore
    // remember the companion's state too; testing merely for its existence would report a change
    // forever.
    ASSERT_EQ(clear(file), 0);
    EXPECT_EQ(attributes(file), 0x80u);

    // The cleared state survives the server.
    TnxMessagingState reloaded(stateFile);
    // The fixture's state object is still alive here, so this load succeeds only if clearing wrote
    // the file at once and did not leave it for shutdown.
    ASSERT_TRUE(reloaded.Load(nullptr));
    EXPECT_FALSE(reloaded.ArchiveAttribute(file));

    // Changing permissions is not a write to the content: the archive attribute must stay cleared,
    // leaving just the read-only value.
    ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::ReadOwner));
    EXPECT_EQ(attributes(file), 0x01u);
    EXPECT_EQ(attributes(data), 0x10u);
    EXPECT_EQ(attributes(data + QStringLiteral("/none.nx1")), Missing);
    // Clearing has no reply value to hold the missing marker, so the same absent file is reported
    // through the result code instead.
    EXPECT_EQ(clear(data + QStringLiteral("/none.nx1")), DBIERR_NOSUCHFILE);
}

TEST_F(MessagingPluginTest, NamesMayBeAbsoluteAliasRelativeOrWithBackslashes)
{
    ASSERT_EQ(upload(QStringLiteral("Data/sub.txt"), "abc"), 0);
    // The last name below steps into x and back out, so the folder has to exist for that path to
    // be a real one.
    QDir(data).mkdir(QStringLiteral("x"));
    // All four lead to the same file. Alias names match regardless of case and backslashes
    // separate folders: DATA\x\..\sub.txt becomes Data/x/../sub.txt and then Data/sub.txt.
    const QStringList names = {data + QStringLiteral("/sub.txt"), QStringLiteral("data/sub.txt"),
                               data + QStringLiteral("\\sub.txt"),
                               QStringLiteral("DATA\\x\\..\\sub.txt")};
    for (const QString& name : names) {
        QByteArray reply;
        EXPECT_EQ(request(a, nxnmDownloadFile, fileNameRequest(name), &reply), 0) << name;
        EXPECT_EQ(reply, "abc") << name;
    }
}

TEST_F(MessagingPluginTest, NothingOutsideTheAliasesIsReadOrWritten)
{
    QDir(data).mkdir(QStringLiteral("x"));
    // Both links have names inside the alias folder but targets outside it, so comparing path text
    // alone would let them through. The second leads to the parent folder and makes
    // Data/up/outside.txt look like an ordinary nested file.
    ASSERT_TRUE(QFile::link(outside, data + QStringLiteral("/link.txt")));
    ASSERT_TRUE(QFile::link(dir.path(), data + QStringLiteral("/up")));
    // Each way out is covered: absolute, by parent steps, through links, by an unknown alias and
    // without one. In Data\x\..\..\outside.txt the first step back only returns to the alias
    // folder; the second leaves it.
    const QString names[] = {
        outside,
        data + QStringLiteral("/../outside.txt"),
        QStringLiteral("Data/../outside.txt"),
        QStringLiteral("Data\\x\\..\\..\\outside.txt"),
        data + QStringLiteral("/link.txt"), // a link leading out
        QStringLiteral("Data/up/outside.txt"),
        QStringLiteral("Unknown/outside.txt"),
        QStringLiteral("outside.txt"),
        QString(),
    };
    for (const QString& name : names) {
        // The answer equals the one for a file that does not exist, so a client cannot learn from
        // it whether something is there.
        EXPECT_EQ(attributes(name), Missing) << name;
        EXPECT_EQ(fileValue(nxnmGetFileAge, name), Missing) << name;
        EXPECT_EQ(clear(name), DBIERR_NOSUCHFILE) << name;
        // Filled beforehand to show that a refused download leaves the caller's buffer alone.
        QByteArray reply = "untouched";
        EXPECT_EQ(request(a, nxnmDownloadFile, fileNameRequest(name), &reply), DBIERR_NOSUCHFILE)
            << name;
        EXPECT_EQ(reply, "untouched");
    }
    EXPECT_EQ(upload(QStringLiteral("Data/up/outside.txt"), "evil"), DBIERR_NOSUCHFILE);
    EXPECT_EQ(upload(data + QStringLiteral("/../new.txt"), "evil"), DBIERR_NOSUCHFILE);
    // This one stays inside the alias, but uploads do not create missing folders.
    EXPECT_EQ(upload(QStringLiteral("Data/missing/new.txt"), "x"), DBIERR_NOSUCHFILE);
    // Uploading over a link replaces the link; the file it led to stays as it was.
    EXPECT_EQ(upload(data + QStringLiteral("/link.txt"), "new"), 0);
    // Also covers the refused upload through Data/up, which would have put "evil" into this very
    // file.
    EXPECT_EQ(test::readFile(outside), "secret");
    EXPECT_FALSE(QFileInfo(data + QStringLiteral("/link.txt")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("new.txt"))));
}

TEST_F(MessagingPluginTest, UploadDownloadAndFileAge)
{
    const QString file = data + QStringLiteral("/blob.bin");
    // More than 65535 bytes, so a length squeezed into 16 bits would show. Multiplying by 7 runs
    // through all 256 byte values before repeating (i = 37 gives 259, stored as 3), zero bytes
    // included.
    QByteArray bytes(70000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    ASSERT_EQ(upload(file, bytes), 0);
    QByteArray reply;
    ASSERT_EQ(request(a, nxnmDownloadFile, fileNameRequest(file), &reply), 0);
    EXPECT_EQ(reply, bytes);

    ASSERT_EQ(upload(file, QByteArray()), 0); // replaced by an empty file
    ASSERT_EQ(request(a, nxnmDownloadFile, fileNameRequest(file), &reply), 0);
    // The buffer still held the 70000 bytes of the earlier download, so it must be overwritten
    // even when there is nothing to copy.
    EXPECT_TRUE(reply.isEmpty());

    const QDateTime modified = QDateTime::fromSecsSinceEpoch(1700000000);
    QFile f(file);
    // Setting a file time needs an open file, and ReadWrite opens it without truncating.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
    f.close();
    // The "age" is the modification time in seconds since the epoch, not the time elapsed since
    // then.
    EXPECT_EQ(fileValue(nxnmGetFileAge, file), 1700000000u);
    EXPECT_EQ(fileValue(nxnmGetFileAge, data), Missing); // a folder has no age
}

TEST_F(MessagingPluginTest, MalformedRequestsAreRefused)
{
    QByteArray longField = registerSWRequest(QStringLiteral("sw"), {}, {}, QStringLiteral("1.2"));
    // Three fields of 32 + 1 bytes come first, so index 99 is the length byte of the address.
    longField[99] = char(16); // IP address field holds at most 15
    QByteArray longName = fileNameRequest(QStringLiteral("x"));
    longName[0] = char(255); // fits exactly: allowed length, but the name does not exist
    // Most rows miss their exact size by little: 256 of 257 bytes for a client, 114 of 115 for a
    // program, 12 of at least 13 for a broadcast. The huge lengths guard against 32-bit
    // wrap-around, where 13 + 0xFFFFFFFF would give 12 and seem to fit.
    const struct
    {
        quint32 id;
        QByteArray bytes;
        int result;
    } cases[] = {
        {nxnmRegisterClient, registerClientRequest(QStringLiteral("d"), false).left(256),
         DBIERR_INVALIDPARAMETER},
        {nxnmRegisterSW, longField, DBIERR_INVALIDPARAMETER},
        {nxnmRegisterSW, QByteArray(114, '\0'), DBIERR_INVALIDPARAMETER},
        {nxnmBroadcast, QByteArray(12, '\0'), DBIERR_INVALIDPARAMETER},
        {nxnmBroadcast, u32(1) + u32(0) + u32(1000) + "ab" + QByteArray(1, '\0'),
         DBIERR_INVALIDPARAMETER},
        {nxnmBroadcast, u32(1) + u32(0) + u32(0xFFFFFFFF) + QByteArray(1, '\0'),
         DBIERR_INVALIDPARAMETER},
        {nxnmGetFileAttributes, QByteArray(), DBIERR_INVALIDPARAMETER},
        {nxnmGetFileAttributes, fileNameRequest(QStringLiteral("x")).left(255),
         DBIERR_INVALIDPARAMETER},
        {nxnmDownloadFile, fileNameRequest(QStringLiteral("x")) + "!", DBIERR_INVALIDPARAMETER},
        {nxnmUploadFile, fileNameRequest(QStringLiteral("Data/f")) + u32(5) + "ab",
         DBIERR_INVALIDPARAMETER},
        {nxnmUploadFile,
         fileNameRequest(QStringLiteral("Data/f")) + u32(0xFFFFFFF0) + QByteArray(1, '\0'),
         DBIERR_INVALIDPARAMETER},
        {nxnmUploadFile, QByteArray(100, '\x7f'), DBIERR_INVALIDPARAMETER},
        {nxnmGetFileAttributes, longName, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request(a, c.id, c.bytes), c.result) << c.id << " " << c.bytes.size();
    // Two of the refused uploads name Data/f, so the sizes must be checked before the file is
    // created.
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/f")));
}

TEST_F(MessagingPluginTest, RegistriesListAndForgetSessions)
{
    const quint32 aId = engine.SessionId(a), bId = engine.SessionId(b);
    ASSERT_EQ(request(a, nxnmRegisterClient, registerClientRequest(QStringLiteral("first"), false)),
              0);
    // A session has one client entry: this second registration replaces "first", which is why two
    // clients are listed below and not three.
    ASSERT_EQ(request(a, nxnmRegisterClient, registerClientRequest(QStringLiteral("Zálohy"), true)),
              0);
    ASSERT_EQ(request(b, nxnmRegisterClient, registerClientRequest(QStringLiteral("b"), false)), 0);
    ASSERT_EQ(request(a, nxnmRegisterSW, registerSWRequest("Zeltor", "u", "pc", "127.0.0.1")), 0);
    // Programs add up instead: a session may register several, so three are listed.
    ASSERT_EQ(request(a, nxnmRegisterSW, registerSWRequest("Other", "u", "pc", "127.0.0.1")), 0);
    ASSERT_EQ(request(b, nxnmRegisterSW, registerSWRequest("Zeltor", "v", "pc2", "127.0.0.2")), 0);

    QByteArray reply;
    ASSERT_EQ(request(b, nxnmGetMessagingClients, QByteArray(), &reply), 0);
    TpsnxRegisteredClientList clients;
    clients.LoadFromStream(reply);
    ASSERT_EQ(clients.Count(), 2);
    EXPECT_EQ(clients.GetItem(0),
              TpsnxRegisteredClientItem(aId, QStringLiteral("Zálohy").toUtf8(), true));
    EXPECT_EQ(clients.GetItem(1).SessionID, bId);

    ASSERT_EQ(request(b, nxnmGetRegisteredSW, QByteArray(), &reply), 0);
    TnxRegisteredSWList software;
    software.LoadFromStream(reply);
    ASSERT_EQ(software.Count(), 3);
    EXPECT_EQ(software.GetItem(2), TnxRegisteredSWItem(bId, "Zeltor", "v", "pc2", "127.0.0.2"));

    // Removes only b's client entry; its program stays and is the single one left at the end.
    ASSERT_EQ(request(b, nxnmRemoveClient, QByteArray()), 0);
    engine.SessionClose(a); // forgets a's client and both of a's programs
    const TnxHandle c = engine.SessionOpen(QStringLiteral("c"), QString());
    ASSERT_EQ(request(c, nxnmGetMessagingClients, QByteArray(), &reply), 0);
    // The length is given because the literal contains a zero byte, at which the plain constructor
    // would stop.
    EXPECT_EQ(reply, QByteArray("\x02\x00", 2)) << "an empty list";
    ASSERT_EQ(request(c, nxnmGetRegisteredSW, QByteArray(), &reply), 0);
    software.Clear();
    software.LoadFromStream(reply);
    ASSERT_EQ(software.Count(), 1);
    EXPECT_EQ(software.GetItem(0).SessionID, bId);
}

TEST_F(MessagingPluginTest, BroadcastsReachRecipientsAndPromiscuousClients)
{
    const TnxHandle c = engine.SessionOpen(QStringLiteral("c"), QString());
    const TnxHandle d = engine.SessionOpen(QStringLiteral("d"), QString()); // not registered
    QMap<TnxHandle, QList<TnxDataMessage>> got;
    // The sinks fill the map before the request returns, so the checks below need neither waiting
    // nor locking.
    for (TnxHandle s : {a, b, c, d})
        engine.SessionSetMessageSink(s, [&got, s](const TnxDataMessage& m) { got[s].append(m); });
    ASSERT_EQ(request(a, nxnmRegisterClient, registerClientRequest("a", false)), 0);
    ASSERT_EQ(request(b, nxnmRegisterClient, registerClientRequest("b", false)), 0);
    ASSERT_EQ(request(c, nxnmRegisterClient, registerClientRequest("c", true)), 0);
    const quint32 aId = engine.SessionId(a);

    // Recipient 0 addresses all registered clients except the sender.
    ASSERT_EQ(request(a, nxnmBroadcast, broadcastRequest(0xFFFF, 0, "hello")), 0);
    EXPECT_TRUE(got[a].isEmpty()) << "never back to the sender";
    EXPECT_TRUE(got[d].isEmpty()) << "not registered";
    ASSERT_EQ(got[b].size(), 1);
    ASSERT_EQ(got[c].size(), 1);
    EXPECT_EQ(got[b][0].dmMsg, 5359u);
    EXPECT_EQ(got[b][0].dmSessionID, aId);
    // Laid out like the request, but the second number now names the sender instead of the
    // recipient. The client's own message number travels here, while dmMsg is the same for every
    // broadcast.
    EXPECT_EQ(got[b][0].dmData, u32(0xFFFF) + u32(aId) + u32(5) + "hello" + QByteArray(1, '\0'));

    got.clear();
    ASSERT_EQ(request(a, nxnmBroadcast, broadcastRequest(7, engine.SessionId(d), "")), 0);
    EXPECT_EQ(got[d].size(), 1) << "a direct message needs no registration";
    EXPECT_EQ(got[c].size(), 1) << "promiscuous";
    EXPECT_TRUE(got[b].isEmpty());
    EXPECT_EQ(got[d][0].dmData, u32(7) + u32(aId) + u32(0) + QByteArray(1, '\0'));

    // A session id that is not open is reported to the sender rather than dropped silently.
    EXPECT_EQ(request(a, nxnmBroadcast, broadcastRequest(7, 0x7FFFFFF0u, "x")),
              DBIERR_INVALIDHANDLE);
}

TEST_F(MessagingPluginTest, UniqueNumbersGrowAcrossRestarts)
{
    QByteArray reply;
    ASSERT_EQ(request(a, nxnmGetUniqueNumber, QByteArray(), &reply), 0);
    const quint32 first = u32Of(reply);
    ASSERT_EQ(request(b, nxnmGetUniqueNumber, QByteArray(), &reply), 0);
    // One counter serves all sessions, so b continues where a stopped.
    EXPECT_EQ(u32Of(reply), first + 1);

    TnxMessagingState restarted(stateFile);
    ASSERT_TRUE(restarted.Load(nullptr));
    // The second state reads the file while the first is still in use, so each number must be
    // saved as it is handed out; otherwise a restart would repeat it.
    EXPECT_EQ(restarted.NextUniqueNumber(nullptr), first + 2);

    test::writeFile(stateFile, "{ damaged");
    TnxMessagingState damaged(stateFile);
    QString error;
    // A damaged file has to fail loudly: starting over with an empty state would hand out used
    // numbers again.
    EXPECT_FALSE(damaged.Load(&error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
