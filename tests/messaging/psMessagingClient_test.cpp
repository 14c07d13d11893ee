/*
 * Checks a messaging plug-in from both sides against an in-memory engine. For outgoing calls, each
 * operation builds a byte record that the scripted engine stores and answers, so the tests can
 * compare the exact bytes, the returned result and what the reply did to the out-values and local
 * files. For incoming messages, the engine delivers to the session, a command handler picks the
 * plug-in's messages and queues them, and a later drain passes them to registered handlers on the
 * owning thread. The fixtures must open the session and attach it to the plug-in before any
 * operation, because otherwise nothing is sent.
 */
#include "platform/nx/nx_errors.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "src/messaging/psMessagingClient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/errors.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zeltor {
namespace {

using nx::TnxDataMessage;
using nx::TnxHandle;

// An engine that only opens sessions; everything else is not needed by the plug-in.
class SessionOnlyEngine : public nx::TnxAbstractServerEngine
{
public:
    // Sessions are not told apart: each open yields handle 1, and the engines here ignore the
    // handle they are given.
    TnxHandle SessionOpen(const QString&, const QString&) override { return 1; }
    void SessionClose(TnxHandle) override {}
    QStringList SessionGetAliasNames(TnxHandle) override { no(); }
    QString SessionGetAliasPath(TnxHandle, const QString&) override { no(); }
    void SessionPasswordAdd(TnxHandle, const QString&) override { no(); }
    void SessionCloseInactiveTables(TnxHandle) override { no(); }
    void SessionCloseInactiveFolders(TnxHandle) override { no(); }
    TnxHandle DatabaseOpen(TnxHandle, const QString&, const QString&, bool) override { no(); }
    void DatabaseClose(TnxHandle) override { no(); }
    void DatabaseStartTransaction(TnxHandle, bool) override { no(); }
    void DatabaseStartTransactionWith(TnxHandle, const QStringList&) override { no(); }
    void DatabaseCommit(TnxHandle) override { no(); }
    void DatabaseRollback(TnxHandle) override { no(); }
    bool DatabaseInTransaction(TnxHandle) override { no(); }
    QStringList DatabaseGetTableNames(TnxHandle) override { no(); }
    bool DatabaseTableExists(TnxHandle, const QString&) override { no(); }
    void DatabaseCreateTable(TnxHandle, bool, const QString&, const QString&,
                             const QByteArray&) override
    {
        no();
    }
    void DatabaseDeleteTable(TnxHandle, const QString&, const QString&) override { no(); }
    void DatabaseRenameTable(TnxHandle, const QString&, const QString&, bool,
                             const QString&) override
    {
        no();
    }
    TnxHandle DatabaseRestructureTable(TnxHandle, const QString&, const QString&, const QByteArray&,
                                       const QByteArray&) override
    {
        no();
    }
    void DatabaseOptionSet(TnxHandle, const QString&, const QString&) override { no(); }
    TnxHandle CursorOpen(TnxHandle, const QString&, const QString&, QByteArray&) override { no(); }
    void CursorClose(TnxHandle) override { no(); }
    void CursorSetTimeout(TnxHandle, int) override { no(); }
    void CursorSetThreadPriority(TnxHandle, int) override { no(); }
    void CursorSetToBegin(TnxHandle) override { no(); }
    qint64 CursorRecordCount(TnxHandle) override { no(); }
    QByteArray CursorRecordGetBatch(TnxHandle, quint32, quint32, quint32, bool) override { no(); }
    void CursorRecordInsertBatch(TnxHandle, const QByteArray&) override { no(); }
    quint64 CursorGetAutoIncValue(TnxHandle) override { no(); }
    void CursorSetAutoIncValue(TnxHandle, quint64) override { no(); }
    QStringList CursorGetStreamList(TnxHandle) override { no(); }
    QByteArray CursorReadStream(TnxHandle, const QString&) override { no(); }
    void CursorWriteStream(TnxHandle, const QString&, const QByteArray&) override { no(); }
    void CursorCopyRecords(TnxHandle, TnxHandle, bool, quint64) override { no(); }
    nx::TnxTaskStatus TaskGetStatus(TnxHandle) override { no(); }
    void TaskFree(TnxHandle) override { no(); }

private:
    // Because this never returns, overrides with a return type can consist of this call alone. An
    // engine call that a test did not expect ends in a raised error instead of an invented value.
    [[noreturn]] static void no() { nx::nxRaise(nx::DBIERR_INVALIDPARAMETER, QString()); }
};

// Carries requests: records each one and answers with the scripted result and reply. The reply
// is written even with a failing result, so a client that trusts the reply over the result is
// caught. Deliver() plays the server sending a message to the session.
class ScriptedEngine : public SessionOnlyEngine, public nx::InxSessionRequests
{
public:
    struct Request
    {
        quint32 msgId;
        QByteArray data;
        // True when the caller passed a reply buffer, so a test can tell a request that expects
        // data back from one that only expects a result.
        bool wantsReply;
        int timeoutMs;
    };
    std::vector<Request> requests;
    int result = 0;
    // Stays in place until a test changes it, so consecutive requests get the same answer. A
    // request without a reply buffer leaves it unused.
    QByteArray reply;

    int SessionProcessRequest(TnxHandle, quint32 msgId, const QByteArray& request,
                              QByteArray* replyOut, int timeoutMs) override
    {
        // The bytes are copied into the record, so they remain comparable after the plug-in's own
        // buffer is gone.
        requests.push_back({msgId, request, replyOut != nullptr, timeoutMs});
        if (replyOut)
            *replyOut = reply;
        return result;
    }
    void SessionSetMessageSink(TnxHandle, nx::TnxSessionMessageSink sink) override
    {
        // Deliver() may run on another thread while the sink is being replaced, so both take the
        // same mutex.
        std::lock_guard lock(mutex_);
        sink_ = std::move(sink);
    }
    void Deliver(const TnxDataMessage& message)
    {
        // The sink runs with the mutex held, so it must not set a new sink from inside the call:
        // the mutex is not recursive and would deadlock. With no sink installed the message is
        // dropped silently.
        std::lock_guard lock(mutex_);
        if (sink_)
            sink_(message);
    }

private:
    std::mutex mutex_;
    nx::TnxSessionMessageSink sink_;
};

// Least significant byte first whatever the host's byte order: 0xFFFF becomes FF FF 00 00.
QByteArray le32(quint32 value)
{
    // The buffer needs its four bytes up front, since the conversion writes through a raw pointer
    // and cannot grow it.
    QByteArray out(4, '\0');
    qToLittleEndian(value, out.data());
    return out;
}

// A short string field of the given capacity.
QByteArray shortString(const QByteArray& text, int capacity)
{
    // One length byte followed by the full capacity, padded with zeros: "PC" with capacity 32
    // gives 33 bytes, namely 2, 'P', 'C' and 30 zeros. The text must already fit, as nothing is
    // cut here, and the capacity may not exceed 255, the most the length byte can hold.
    QByteArray field(capacity + 1, '\0');
    field[0] = char(text.size());
    // Replacing as many bytes as the text has keeps the field at its fixed size; a plain insert
    // would lengthen it.
    field.replace(1, text.size(), text);
    return field;
}

TnxDataMessage message(quint32 id, quint32 sessionId, const QByteArray& data, int errorCode = 0)
{
    TnxDataMessage m;
    m.dmMsg = id;
    m.dmSessionID = sessionId;
    m.dmErrorCode = errorCode;
    m.dmData = data;
    return m;
}

using zeltor::test::errorOf;

// Kept as an int because the operations return their result as one.
constexpr int kNoConnection = nx::DBIERR_NOSERVERCONNECTION;

// The plug-in on a session over the scripted engine. Tests that need a real server get their own
// fixture with the same `plugin` member.
class MessagingClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The expected bytes depend on the code page, so it is fixed here instead of taken from
        // the machine. In this one "Ž" is the single byte 0x8E, while "中" has no place and becomes
        // '?'.
        ASSERT_TRUE(os::setCodePageForTesting(QStringLiteral("WINDOWS-1250")));
        // Must come before any operation: on a session that is not open they answer with
        // kNoConnection and send nothing.
        session.Open();
        plugin.SetSession(&session);
        // An arbitrary value that is easy to recognise; the request test looks for it in each
        // recorded timeout.
        plugin.SetTimeout(1234);
    }

    // The order of these members matters. They are destroyed from last to first, so the plug-in
    // goes before the session it points to, and the session before its engine.
    ScriptedEngine engine;
    nx::TnxSession session{&engine};
    TpsnxRemoteMessagingPlugin plugin;
    test::TempDir dir;
};

TEST_F(MessagingClientTest, RequestsCarryTheirExactBytes)
{
    // Longer than the 255 bytes a length byte can express, so the plug-in has to cut it.
    const QByteArray description300(300, 'd');
    const QString emptyFile = dir.writeFile(QStringLiteral("empty.bin"), {});
    // The zero in the middle, with the length given explicitly, shows that file content is sent by
    // size and not up to the first zero.
    const QString smallFile = dir.writeFile(QStringLiteral("small.bin"), QByteArray("xy\0z", 4));
    const QByteArray nameRecord = shortString("C:\\Data\\T.nx1", 255);
    struct Case
    {
        const char* name;
        std::function<int()> call;
        quint32 msgId;
        QByteArray bytes;
        bool wantsReply;
    };
    quint32 number = 0;
    TpsnxRegisteredClientList clients;
    TnxRegisteredSWList software;
    // One reply serves the whole table. A list reader takes the first two bytes as a count of zero
    // and ignores the others, while a number reader takes all four, and the download simply stores
    // them.
    engine.reply = QByteArray("\x02\x00\x00\x00", 4); // an empty list, or the number 2
    const QString path = QStringLiteral("C:\\Data\\T.nx1");
    // Broadcasts and uploads end in a zero byte that their length field does not count. The text
    // broadcast "hi" with 7 and 9 becomes 07 00 00 00, 09 00 00 00, 02 00 00 00, 'h', 'i', 00,
    // which is 15 bytes with a stated length of 2. When the two numbers are left out, 0xFFFF and 0
    // are sent.
    const Case cases[] = {
        {"register client",
         [&] { return plugin.RegisterClient(QStringLiteral("Žluťák 中"), true); }, 5356,
         shortString("\x8E"
                     "lu\x9D\xE1k ?",
                     255) +
             '\x01',
         false},
        {"register client, description cut to 255",
         [&] { return plugin.RegisterClient(QString::fromLatin1(description300), false); }, 5356,
         shortString(description300.left(255), 255) + '\0', false},
        {"remove client", [&] { return plugin.RemoveClient(); }, 5357, {}, false},
        {"empty broadcast", [&] { return plugin.BroadcastTextMessage({}); }, 5358,
         le32(0xFFFF) + le32(0) + le32(0) + '\0', false},
        {"text broadcast", [&] { return plugin.BroadcastTextMessage("hi", 7, 9); }, 5358,
         le32(7) + le32(9) + le32(2) + "hi" + '\0', false},
        {"data broadcast",
         [&] { return plugin.BroadcastDataMessage(QByteArrayView("\0\x01\xFF", 3)); }, 5358,
         le32(0xFFFF) + le32(0) + le32(3) + QByteArray("\0\x01\xFF\0", 4), false},
        {"get clients", [&] { return plugin.GetMessagingClients(clients); }, 5360, {}, true},
        {"register software, fields cut",
         [&] {
             return plugin.RegisterSW(QString(40, u's'), QStringLiteral("user"),
                                      QStringLiteral("PC"), QStringLiteral("127.000.000.001:1234"));
         },
         5361,
         shortString(QByteArray(32, 's'), 32) + shortString("user", 32) + shortString("PC", 32) +
             shortString("127.000.000.001", 15),
         false},
        {"get software", [&] { return plugin.GetRegisteredSW(software); }, 5362, {}, true},
        {"file attributes", [&] { return plugin.GetFileAttributes(path, number); }, 5363,
         nameRecord, true},
        {"clear archive bit", [&] { return plugin.ClearArchivAttribute(path); }, 5364, nameRecord,
         false},
        {"unique number", [&] { return plugin.GetUniqueNumber(number); }, 5365, {}, true},
        {"upload empty file", [&] { return plugin.UploadFile(path, emptyFile); }, 5366,
         nameRecord + le32(0) + '\0', false},
        {"upload", [&] { return plugin.UploadFile(path, smallFile); }, 5366,
         nameRecord + le32(4) + QByteArray("xy\0z\0", 5), false},
        {"download", [&] { return plugin.DownloadFile(path, dir.filePath(QStringLiteral("d"))); },
         5367, nameRecord, true},
        {"file age", [&] { return plugin.GetFileAge(path, number); }, 5368, nameRecord, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first makes front() below the request of this case and not one left by the case
        // before.
        engine.requests.clear();
        EXPECT_EQ(c.call(), 0);
        // This has to be an assertion that stops the test, because front() on an empty vector is
        // undefined.
        ASSERT_EQ(engine.requests.size(), 1u);
        const ScriptedEngine::Request& r = engine.requests.front();
        EXPECT_EQ(r.msgId, c.msgId);
        // Comparing as hex changes nothing in the outcome but makes a mismatch readable, zeros and
        // control bytes included.
        EXPECT_EQ(r.data.toHex(' '), c.bytes.toHex(' '));
        EXPECT_EQ(r.wantsReply, c.wantsReply);
        EXPECT_EQ(r.timeoutMs, 1234);
    }
    EXPECT_EQ(shortString("x", 255).size(), 256); // the helper itself
}

TEST_F(MessagingClientTest, BroadcastWritesItsLogLine)
{
    QStringList lines;
    EXPECT_EQ(plugin.BroadcastTextMessage("a"), 0); // no log attached: nothing to write to
    plugin.SetEventLog([&](const QString& line) { lines << line; });
    EXPECT_EQ(plugin.BroadcastDataMessage(QByteArrayView("b")), 0);
    // Exactly one line: the broadcast made before the log was attached is not written afterwards.
    EXPECT_EQ(lines, QStringList{QStringLiteral("Sending Broadcast")});
}

TEST_F(MessagingClientTest, RepliesBecomeOutValuesOnSuccess)
{
    quint32 value = 0;
    // The top bit is set, so a detour through a signed type would be noticed if it changed the
    // value. The bytes after the first four must be ignored.
    engine.reply = le32(0xA0000020) + "extra";
    EXPECT_EQ(plugin.GetFileAttributes(QStringLiteral("f"), value), 0);
    EXPECT_EQ(value, 0xA0000020u);
    engine.reply = le32(123456789);
    EXPECT_EQ(plugin.GetFileAge(QStringLiteral("f"), value), 0);
    EXPECT_EQ(value, 123456789u);
    // All bits set is an ordinary value here, not a sign of failure; only the result decides that.
    engine.reply = le32(0xFFFFFFFF);
    EXPECT_EQ(plugin.GetUniqueNumber(value), 0);
    EXPECT_EQ(value, 0xFFFFFFFFu);

    // Lists are appended to.
    TpsnxRegisteredClientList sentClients;
    sentClients.Add({7, "Účetnictví", true});
    // An id above 2147483647, the signed 32-bit limit, and an empty description are the two
    // extremes that must survive the trip.
    sentClients.Add({3000000000u, "", false});
    // Saving appends to the byte array, so the previous reply has to go first or the list would
    // start in the middle.
    engine.reply.clear();
    sentClients.SaveToStream(engine.reply);
    TpsnxRegisteredClientList clients;
    // This item takes index 0, which moves the received ones to 1 and 2.
    clients.Add({1, "old", false});
    EXPECT_EQ(plugin.GetMessagingClients(clients), 0);
    ASSERT_EQ(clients.Count(), 3);
    EXPECT_EQ(clients.GetItem(1), sentClients.GetItem(0));
    EXPECT_EQ(clients.GetItem(2), sentClients.GetItem(1));

    TnxRegisteredSWList sentSoftware;
    sentSoftware.Add({9, "Zeltor", "admin", "PC", "127.0.0.1"});
    engine.reply.clear();
    sentSoftware.SaveToStream(engine.reply);
    TnxRegisteredSWList software;
    EXPECT_EQ(plugin.GetRegisteredSW(software), 0);
    ASSERT_EQ(software.Count(), 1);
    EXPECT_EQ(software.GetItem(0), sentSoftware.GetItem(0));

    // A malformed list: the reader's error, the items read before it stay.
    engine.reply = QByteArray("\x02\x02\x02\x05\x06\x01"
                              "a\x08"
                              "\x01",
                              9);
    // The reply announces two records but holds only one complete one, followed by a byte that
    // cannot start the second. The error therefore arrives when one item is already in the list.
    TpsnxRegisteredClientList partial;
    EXPECT_EQ(errorOf([&] { plugin.GetMessagingClients(partial); }),
              QStringLiteral("Invalid property value"));
    EXPECT_EQ(partial.Count(), 1);

    // Downloads create or replace the local file.
    const QString local = dir.writeFile(QStringLiteral("local.bin"), "old content");
    // Four bytes replace eleven, so a leftover tail of the old content would show up. The zero at
    // the end must be stored too.
    engine.reply = QByteArray("new\0", 4);
    EXPECT_EQ(plugin.DownloadFile(QStringLiteral("f"), local), 0);
    EXPECT_EQ(test::readFile(local), engine.reply);
    // An empty reply is still a successful download, so it must leave an empty file rather than
    // none.
    engine.reply.clear();
    const QString created = dir.filePath(QStringLiteral("created.bin"));
    EXPECT_EQ(plugin.DownloadFile(QStringLiteral("f"), created), 0);
    EXPECT_TRUE(QFileInfo(created).isFile());
    EXPECT_EQ(QFileInfo(created).size(), 0);
}

// Every operation with an out-value, run against a failing or missing session: the result
// passes through and nothing is written.
struct OutValues
{
    // Three different starting values, none of them zero, so that both a reset and a write to the
    // wrong variable are noticed.
    quint32 attributes = 111, age = 222, number = 333;
    TpsnxRegisteredClientList clients;
    TnxRegisteredSWList software;
};

// Returns each operation under a uniform signature, so that the failure tests can run them all in
// one loop. The download goes to the local path plus ".down", which keeps the upload source intact
// and gives expectUntouched() a file whose absence it can check.
std::vector<std::pair<
    const char*, std::function<int(TpsnxRemoteMessagingPlugin&, OutValues&, const QString& local)>>>
allOperations()
{
    // The lambdas copy this string. Capturing it by reference would leave them with a dead local
    // once the function returns.
    const QString f = QStringLiteral("C:\\f");
    return {
        {"RegisterClient", [=](auto& p, auto&, auto&) { return p.RegisterClient(f, false); }},
        {"RemoveClient", [=](auto& p, auto&, auto&) { return p.RemoveClient(); }},
        {"BroadcastText", [=](auto& p, auto&, auto&) { return p.BroadcastTextMessage("m"); }},
        {"BroadcastData",
         [=](auto& p, auto&, auto&) { return p.BroadcastDataMessage(QByteArrayView("d"), 1, 2); }},
        {"GetMessagingClients",
         [=](auto& p, auto& o, auto&) { return p.GetMessagingClients(o.clients); }},
        {"RegisterSW", [=](auto& p, auto&, auto&) { return p.RegisterSW(f, f, f, f); }},
        {"GetRegisteredSW", [=](auto& p, auto& o, auto&) { return p.GetRegisteredSW(o.software); }},
        {"GetFileAttributes",
         [=](auto& p, auto& o, auto&) { return p.GetFileAttributes(f, o.attributes); }},
        {"ClearArchivAttribute", [=](auto& p, auto&, auto&) { return p.ClearArchivAttribute(f); }},
        {"GetUniqueNumber", [=](auto& p, auto& o, auto&) { return p.GetUniqueNumber(o.number); }},
        {"UploadFile", [=](auto& p, auto&, const QString& l) { return p.UploadFile(f, l); }},
        {"DownloadFile",
         [=](auto& p, auto&, const QString& l) { return p.DownloadFile(f, l + u".down"); }},
        {"GetFileAge", [=](auto& p, auto& o, auto&) { return p.GetFileAge(f, o.age); }},
    };
}

// Relies on the starting values of OutValues and on the ".down" suffix used in allOperations(); a
// change to either has to be made in both places.
void expectUntouched(const OutValues& o, const QString& local)
{
    EXPECT_EQ(o.attributes, 111u);
    EXPECT_EQ(o.age, 222u);
    EXPECT_EQ(o.number, 333u);
    EXPECT_EQ(o.clients.Count(), 0);
    EXPECT_EQ(o.software.Count(), 0);
    EXPECT_FALSE(QFileInfo::exists(local + u".down"));
}

TEST_F(MessagingClientTest, FailedRequestsPassTheirResultAndWriteNothing)
{
    const QString local = dir.writeFile(QStringLiteral("up.bin"), "data");
    // A reply that would be valid for every operation, had it succeeded.
    TpsnxRegisteredClientList one;
    // The saved list is longer than four bytes, so the number operations could read it as well,
    // and a download could store it.
    one.Add({1, "x", false});
    one.SaveToStream(engine.reply);
    engine.reply += "pad";
    // The negative value shows that the result is handed on as it is, not only when it is a known
    // error code.
    for (int failure : {int(nx::DBIERR_NOSUCHPLUGINMESSAGE), int(nx::DBIERR_NOSUCHFILE), -1}) {
        engine.result = failure;
        for (const auto& [name, call] : allOperations()) {
            SCOPED_TRACE(name);
            // Fresh values for each operation, so that one unwanted write is reported against the
            // operation that made it.
            OutValues o;
            EXPECT_EQ(call(plugin, o, local), failure);
            expectUntouched(o, local);
        }
    }
}

TEST_F(MessagingClientTest, WithoutAUsableSessionNothingIsSent)
{
    const QString local = dir.writeFile(QStringLiteral("up.bin"), "data");
    SessionOnlyEngine noRequests;
    nx::TnxSession sessionWithoutRequests(&noRequests);
    // Opened on purpose: the missing request interface is then the only reason left for the
    // refusal.
    sessionWithoutRequests.Open();
    // The opposite case: its engine could carry requests, but the session is never opened.
    nx::TnxSession closedSession(&engine);
    struct Case
    {
        const char* name;
        nx::TnxSession* session;
    };
    for (const Case& c :
         {Case{"no session", nullptr}, Case{"no request interface", &sessionWithoutRequests},
          Case{"session not connected", &closedSession}}) {
        plugin.SetSession(c.session);
        for (const auto& [name, call] : allOperations()) {
            SCOPED_TRACE(std::string(c.name) + ": " + name);
            OutValues o;
            EXPECT_EQ(call(plugin, o, local), kNoConnection);
            expectUntouched(o, local);
        }
    }
    // The closed session uses this same engine, so a request slipping through it would have been
    // recorded here.
    EXPECT_TRUE(engine.requests.empty());
}

// Success with too few bytes is treated differently from a failing result: it is raised as an
// error instead of being returned, and the out-value keeps its old content.
TEST_F(MessagingClientTest, ShortNumberRepliesRaiseStreamReadError)
{
    const std::function<int(quint32&)> calls[] = {
        [&](quint32& v) { return plugin.GetFileAttributes(QStringLiteral("f"), v); },
        [&](quint32& v) { return plugin.GetFileAge(QStringLiteral("f"), v); },
        [&](quint32& v) { return plugin.GetUniqueNumber(v); },
    };
    // Nothing at all, and three bytes, which is one short of the number's four.
    for (const QByteArray& reply : {QByteArray(), QByteArray("\x01\x02\x03", 3)}) {
        engine.reply = reply;
        for (const auto& call : calls) {
            quint32 value = 5;
            EXPECT_EQ(errorOf([&] { call(value); }), QStringLiteral("Stream read error"));
            EXPECT_EQ(value, 5u);
        }
    }
}

TEST_F(MessagingClientTest, LocalFileErrors)
{
    const QString missing = dir.filePath(QStringLiteral("missing.bin"));
    EXPECT_EQ(errorOf([&] { plugin.UploadFile(QStringLiteral("f"), missing); }),
              QString(u"Soubor " + missing + u" nebyl nalezen."));
    // A directory exists but is no file to upload, and gets the same error as a missing path.
    EXPECT_EQ(errorOf([&] { plugin.UploadFile(QStringLiteral("f"), dir.path()); }),
              QString(u"Soubor " + dir.path() + u" nebyl nalezen."));
    // A file whose size does not fit the record's 32-bit size field (sparse: no disk used).
    QFile huge(dir.filePath(QStringLiteral("huge.bin")));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    // 2^32 bytes is one more than 4294967295, the largest size the field can state; cut to 32 bits
    // it would read as 0.
    ASSERT_TRUE(huge.resize(qint64(1) << 32));
    huge.close();
    EXPECT_EQ(errorOf([&] { plugin.UploadFile(QStringLiteral("f"), huge.fileName()); }),
              QString(u"Soubor " + huge.fileName() + u" je příliš velký."));
    // All three uploads failed on the local file, before anything was sent.
    EXPECT_TRUE(engine.requests.empty());

    // A local file that cannot be written: the file system's error, after the request.
    engine.reply = "content";
    const QString unwritable = dir.filePath(QStringLiteral("no/such/folder/x.bin"));
    // Only checked for being non-empty, since the wording comes from the system and may differ
    // between machines.
    EXPECT_FALSE(errorOf([&] { plugin.DownloadFile(QStringLiteral("f"), unwritable); }).isEmpty());
    EXPECT_EQ(engine.requests.size(), 1u);
}

TEST_F(MessagingClientTest, ActivationNeedsASessionThatCarriesRequests)
{
    SessionOnlyEngine noRequests;
    nx::TnxSession sessionWithoutRequests(&noRequests);
    struct Case
    {
        nx::TnxSession* session;
        QString error;
    };
    // An empty error means that activation must succeed. The working session has to stay last,
    // because the check after the loop needs a plug-in that is still active.
    const Case cases[] = {
        {nullptr, QStringLiteral("No Session assigend")},
        {&sessionWithoutRequests, QStringLiteral("The Session must support InxSessionRequests")},
        {&session, {}},
    };
    for (const Case& c : cases) {
        plugin.SetSession(c.session);
        EXPECT_EQ(errorOf([&] { plugin.SetActive(true); }), c.error);
        EXPECT_EQ(plugin.Active(), c.error.isEmpty());
    }
    // Taking the session away also ends the active state, without a call to SetActive(false).
    plugin.SetSession(nullptr);
    EXPECT_FALSE(plugin.Active());
}

// Records which handlers saw which message, and can handle or throw on demand.
struct Handlers
{
    QStringList calls;
    QString handles; // the handler that sets aHandled
    QString throws;  // the handler that throws
    std::vector<std::thread::id> threads;

    void record(const QString& who, const TnxDataMessage& m, bool& handled)
    {
        // Recorded before the throw below, so a handler that fails still appears in the list of
        // calls.
        calls << who + u':' + QString::fromLatin1(m.dmData);
        threads.push_back(std::this_thread::get_id());
        if (who == throws)
            throw std::runtime_error("handler failed");
        // The flag is only ever set, never cleared, so a handler that declines leaves it as it
        // was.
        if (who == handles)
            handled = true;
    }
    void A(const TnxDataMessage& m, bool& handled) { record(QStringLiteral("A"), m, handled); }
    void B(const TnxDataMessage& m, bool& handled) { record(QStringLiteral("B"), m, handled); }

    // Each call builds a new value, yet two of them compare equal because identity is the object
    // together with the method. That is what lets a handler be unregistered without keeping the
    // registered value.
    TpsnxProcessMessageProc procA() { return TpsnxProcessMessageProc::Of<&Handlers::A>(this); }
    TpsnxProcessMessageProc procB() { return TpsnxProcessMessageProc::Of<&Handlers::B>(this); }
};

class ReceivedMessagesTest : public MessagingClientTest
{
protected:
    void SetUp() override
    {
        // The base part opens the session and attaches it to the plug-in, which the steps below
        // build on.
        MessagingClientTest::SetUp();
        // A is registered before B, and the newest is asked first, so the expected sequences start
        // with B.
        plugin.RegisterMessageProc(handlers.procA());
        plugin.RegisterMessageProc(handlers.procB());
        plugin.SetOnProcessMessage(
            [this](TpsnxRemoteMessagingPlugin* sender, const TnxDataMessage& m) {
                EXPECT_EQ(sender, &plugin);
                handlers.calls << u"fallback:" + QString::fromLatin1(m.dmData);
            });
        // The handler gets its engine before it joins the session. From then on a message goes
        // from the engine through the session and this handler into the plug-in's queue.
        cmdHandler.SetPluginEngine(&plugin);
        session.AddCommandHandler(&cmdHandler);
    }
    // The session belongs to the base class and outlives cmdHandler, so it would otherwise be left
    // with a pointer to a destroyed handler.
    void TearDown() override { session.RemoveCommandHandler(&cmdHandler); }

    // Runs the drains the arrivals posted, as the owning thread's event loop would.
    void runPostedDrains() { QCoreApplication::sendPostedEvents(&plugin, QEvent::MetaCall); }

    Handlers handlers;
    TpsnxRemoteMessagingCmdHandler cmdHandler;
};

TEST_F(ReceivedMessagesTest, NewestHandlerFirstUntilOneHandles)
{
    struct Case
    {
        QString handles;
        QStringList calls;
    };
    // When A handles, B has already seen the message and declined, and the fallback is skipped.
    // With an empty name nobody handles, so the message passes both and ends in the fallback.
    const Case cases[] = {
        {QStringLiteral("B"), {QStringLiteral("B:m")}},
        {QStringLiteral("A"), {QStringLiteral("B:m"), QStringLiteral("A:m")}},
        {QString(), {QStringLiteral("B:m"), QStringLiteral("A:m"), QStringLiteral("fallback:m")}},
    };
    for (const Case& c : cases) {
        handlers.calls.clear();
        handlers.handles = c.handles;
        // Queued directly, bypassing session and command handler, so that only the dispatch order
        // is under test.
        plugin.QueueReceivedMessage(message(5359, 1, "m"));
        plugin.ProcessMessageQueue();
        EXPECT_EQ(handlers.calls, c.calls) << c.handles.toStdString();
    }
}

TEST_F(ReceivedMessagesTest, RegistrationByIdentity)
{
    Handlers other;
    const std::vector<TpsnxProcessMessageProc> before = plugin.RegisteredProcs();
    plugin.UnRegisterMessageProc(other.procA()); // same method, another object
    // The right object with no method must not match either, as both parts count.
    plugin.UnRegisterMessageProc({&handlers, nullptr, {}});
    EXPECT_EQ(plugin.RegisteredProcs(), before);
    EXPECT_TRUE(handlers.procA() == handlers.procA());
    EXPECT_FALSE(handlers.procA() == handlers.procB());

    // Registered twice: called twice; unregistering removes one registration at a time.
    plugin.RegisterMessageProc(handlers.procA());
    plugin.QueueReceivedMessage(message(5359, 1, "m"));
    plugin.ProcessMessageQueue();
    EXPECT_EQ(handlers.calls, (QStringList{QStringLiteral("A:m"), QStringLiteral("B:m"),
                                           QStringLiteral("A:m"), QStringLiteral("fallback:m")}));
    // The registrations were A, B, A. What remains equals A, B, so the newest of the two equal
    // entries was removed; dropping the older one would have left B, A.
    plugin.UnRegisterMessageProc(handlers.procA());
    EXPECT_EQ(plugin.RegisteredProcs(), before);
    plugin.UnRegisterMessageProc(handlers.procB());
    plugin.UnRegisterMessageProc(handlers.procA());
    EXPECT_TRUE(plugin.RegisteredProcs().empty());
}

TEST_F(ReceivedMessagesTest, CommandHandlerTakesOnlyItsMessages)
{
    struct Case
    {
        quint32 id;
        bool handledBefore;
        bool handledAfter;
        qsizetype queued;
    };
    const Case cases[] = {
        {5359, false, true, 1},
        {5358, false, false, 0},
        {5358, true, true, 0}, // left alone: the flag is not reset either
        {0, false, false, 0},
    };
    for (const Case& c : cases) {
        bool handled = c.handledBefore;
        cmdHandler.bpchProcess(message(c.id, 1, "x"), handled);
        EXPECT_EQ(handled, c.handledAfter) << c.id;
        EXPECT_EQ(plugin.ReceivedMessageCount(), c.queued) << c.id;
        // Empties the queue so that the next case counts from zero.
        plugin.ProcessMessageQueue();
    }

    // Without an engine, or once its engine is gone, it handles nothing.
    TpsnxRemoteMessagingCmdHandler unattached;
    bool handled = false;
    unattached.bpchProcess(message(5359, 1, "x"), handled);
    EXPECT_FALSE(handled);
    auto shortLived = std::make_unique<TpsnxRemoteMessagingPlugin>();
    TpsnxRemoteMessagingCmdHandler orphan(shortLived.get());
    EXPECT_EQ(orphan.PluginEngine(), shortLived.get());
    // The handler does not own the plug-in and must notice its destruction by itself, since nobody
    // tells it.
    shortLived.reset();
    EXPECT_EQ(orphan.PluginEngine(), nullptr);
    orphan.bpchProcess(message(5359, 1, "x"), handled);
    EXPECT_FALSE(handled);
}

TEST_F(ReceivedMessagesTest, ArrivalsFromAnotherThreadAreHandledInOrderOnTheOwningThread)
{
    std::thread server([this] {
        for (int i = 1; i <= 5; ++i)
            engine.Deliver(message(5359, quint32(100 + i), QByteArray::number(i), 77));
        // Another message id on the same path: the command handler leaves it alone, so it must not
        // add to the count of five.
        engine.Deliver(message(42, 1, "not ours"));
    });
    // Joining first guarantees that all deliveries are done, and that reading the handlers' lists
    // here does not race with the other thread.
    server.join();
    EXPECT_TRUE(handlers.calls.isEmpty()); // nothing runs on the delivering thread
    EXPECT_EQ(plugin.ReceivedMessageCount(), 5);

    std::vector<TnxDataMessage> seen;
    // Registered only after the messages arrived and still called for each of them, because the
    // handlers are chosen during the drain. It never sets the flag, so the others see the messages
    // as well.
    plugin.RegisterMessageProc(
        {&seen, &seen, [&](const TnxDataMessage& m, bool&) { seen.push_back(m); }});
    runPostedDrains();
    EXPECT_EQ(
        handlers.calls,
        (QStringList{QStringLiteral("B:1"), QStringLiteral("A:1"), QStringLiteral("fallback:1"),
                     QStringLiteral("B:2"), QStringLiteral("A:2"), QStringLiteral("fallback:2"),
                     QStringLiteral("B:3"), QStringLiteral("A:3"), QStringLiteral("fallback:3"),
                     QStringLiteral("B:4"), QStringLiteral("A:4"), QStringLiteral("fallback:4"),
                     QStringLiteral("B:5"), QStringLiteral("A:5"), QStringLiteral("fallback:5")}));
    for (std::thread::id id : handlers.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].dmMsg, 5359u);
    EXPECT_EQ(seen[4].dmSessionID, 105u);
    // The messages were delivered with error code 77 but reach the handlers with 0, while id,
    // session and data arrive unchanged: 100 + 5 gives session 105.
    EXPECT_EQ(seen[4].dmErrorCode, 0);
    EXPECT_EQ(seen[4].dmData, "5");
    EXPECT_EQ(plugin.ReceivedMessageCount(), 0);
}

TEST_F(ReceivedMessagesTest, AThrowingHandlerEndsTheDrainAndTheRestWaits)
{
    handlers.throws = QStringLiteral("A");
    for (const char* data : {"1", "2", "3"})
        plugin.QueueReceivedMessage(message(5359, 1, data));
    // When the queue is drained by a direct call, the exception goes to the caller.
    EXPECT_THROW(plugin.ProcessMessageQueue(), std::runtime_error);
    EXPECT_EQ(handlers.calls, (QStringList{QStringLiteral("B:1"), QStringLiteral("A:1")}));
    EXPECT_EQ(plugin.ReceivedMessageCount(), 2); // the failed message is gone, the rest waits

    handlers.throws.clear();
    handlers.calls.clear();
    plugin.ProcessMessageQueue();
    // Message 1 is not tried again, although no handler finished with it; it does not reach the
    // fallback either.
    EXPECT_EQ(handlers.calls.filter(QStringLiteral("fallback")),
              (QStringList{QStringLiteral("fallback:2"), QStringLiteral("fallback:3")}));

    // From the event loop the exception goes to the error hook instead of the loop.
    handlers.throws = QStringLiteral("B");
    QStringList errors;
    // The hook receives an exception pointer, so it has to rethrow it to get at the type and text.
    plugin.SetOnHandlerError([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            errors << QString::fromUtf8(x.what());
        }
    });
    plugin.QueueReceivedMessage(message(5359, 1, "4"));
    runPostedDrains();
    EXPECT_EQ(errors, QStringList{QStringLiteral("handler failed")});
}

} // namespace
} // namespace zeltor
