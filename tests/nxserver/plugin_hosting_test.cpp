// Plug-in hosting in the embedded engine: which plug-in answers, what it learns of the session,
// what becomes of its failures, server-to-client messages and the end of a session.
#include "platform/nx/nx_server_engine.h"
#include "tests/nxserver/messaging_requests.h"

#include <QSet>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>

using namespace zeltor::nx;
using namespace zeltor::nxserver::requests;

namespace {

// The values are contiguous because HandlesMessage tests a range: a new message must extend
// msgSend's end of it, and the 999 sent by a test below must stay outside.
enum : quint32
{
    msgEcho = 100, // reply: "<tag>:<session id>:<user>:<request>"
    msgThrowStd = 101,
    msgThrowDb = 102,
    msgFailWithReply = 103, // result 7 with reply bytes that must not reach the caller
    msgSend = 104,          // sends the request bytes to the session id in the request
};

class TestPlugin : public TnxServerPlugin
{
public:
    explicit TestPlugin(QByteArray tag) : tag_(std::move(tag)) {}

    bool HandlesMessage(quint32 msgId) const override
    {
        return msgId >= msgEcho && msgId <= msgSend;
    }
    // The int returned here is what the caller of SessionProcessRequest gets, while exceptions
    // take another way out and are turned into codes by the engine. The branches cover each such
    // outcome: success with a reply, two kinds of exception, a nonzero result with a reply, and a
    // message sent to another session.
    int ProcessRequest(const TnxPluginContext& context, quint32 msgId, const QByteArray& request,
                       QByteArray& reply) override
    {
        switch (msgId) {
        case msgEcho:
            reply = tag_ + ':' + QByteArray::number(context.sessionId) + ':' +
                    context.userName.toUtf8() + ':' + request;
            return 0;
        case msgThrowStd:
            throw std::runtime_error("plug-in bug");
        case msgThrowDb:
            // nxRaise throws, so control does not fall through into msgFailWithReply; if it did,
            // the test would see 7 instead of DBIERR_INVALIDPARAMETER.
            nxRaise(DBIERR_INVALIDPARAMETER, QStringLiteral("bad"));
        case msgFailWithReply:
            reply = "partial";
            return 7;
        case msgSend: {
            TnxDataMessage m;
            m.dmMsg = 5359;
            // The message carries the sender's id, not the receiver's: when alice sends to bob,
            // bob's sink sees alice's id here.
            m.dmSessionID = context.sessionId;
            // The first four bytes address the target and are cut off, so u32(bobId) + "hello"
            // arrives as "hello".
            m.dmData = request.mid(4);
            return context.services->SendToSession(u32Of(request), m) ? 0 : 1;
        }
        }
        return -1;
    }
    void SessionClosed(quint32 sessionId) override
    {
        // The lock covers the append, so notifications from different threads could not corrupt
        // the list.
        std::lock_guard l(m);
        closed.append(sessionId);
    }

    std::mutex m;
    QList<quint32> closed;

private:
    QByteArray tag_;
};

class PluginHostingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Order matters: both plug-ins handle the same messages, and the tests expect the one
        // added first to answer, which the "first" tag in the reply shows.
        engine.AddPlugin(first);
        engine.AddPlugin(std::make_shared<TestPlugin>("second"));
        alice = engine.SessionOpen(QStringLiteral("alice"), QString());
        bob = engine.SessionOpen(QStringLiteral("bob"), QString());
    }

    int request(TnxHandle session, quint32 msgId, const QByteArray& bytes, QByteArray* reply)
    {
        return engine.SessionProcessRequest(session, msgId, bytes, reply, 0);
    }

    TnxServerEngine engine;
    // The fixture keeps its own pointer so that a test can read the closed list after the engine
    // has shut down.
    std::shared_ptr<TestPlugin> first = std::make_shared<TestPlugin>("first");
    TnxHandle alice = 0, bob = 0;
};

TEST_F(PluginHostingTest, FirstPluginAnswersWithTheSessionsIdAndLogin)
{
    const quint32 aliceId = engine.SessionId(alice);
    const quint32 bobId = engine.SessionId(bob);
    EXPECT_NE(aliceId, 0u);
    EXPECT_NE(bobId, 0u);
    EXPECT_NE(aliceId, bobId);

    // Starting from "old" shows that a successful reply replaces the caller's bytes rather than
    // being appended to them.
    QByteArray reply = "old";
    EXPECT_EQ(request(alice, msgEcho, "hi", &reply), 0);
    EXPECT_EQ(reply, "first:" + QByteArray::number(aliceId) + ":alice:hi");
    EXPECT_EQ(request(bob, msgEcho, QByteArray(), nullptr), 0); // no reply wanted
}

TEST_F(PluginHostingTest, FailuresBecomeResultsAndLeaveTheReplyAlone)
{
    struct Case
    {
        quint32 msgId;
        int result;
    };
    // 999 lies outside 100 to 104, so neither plug-in takes it. The two throwing messages show
    // that a plain C++ exception gets a general code while a database error keeps its own.
    const Case cases[] = {
        {999, DBIERR_NOSUCHPLUGINMESSAGE},
        {msgThrowStd, DBIERR_PLUGINFAILURE},
        {msgThrowDb, DBIERR_INVALIDPARAMETER},
        {msgFailWithReply, 7},
    };
    for (const Case& c : cases) {
        QByteArray reply = "untouched";
        EXPECT_EQ(request(alice, c.msgId, "x", &reply), c.result) << c.msgId;
        EXPECT_EQ(reply, "untouched") << c.msgId;
    }
    EXPECT_EQ(request(TnxHandle(987654), msgEcho, "x", nullptr), DBIERR_INVALIDHANDLE);
}

TEST_F(PluginHostingTest, MessagesReachTheSinkOfTheAddressedSession)
{
    QList<TnxDataMessage> received;
    // The sink captures the local list by reference, so it must not be called after this test body
    // ends; it is replaced by an empty one below.
    engine.SessionSetMessageSink(bob, [&](const TnxDataMessage& m) { received.append(m); });
    const quint32 bobId = engine.SessionId(bob);

    ASSERT_EQ(request(alice, msgSend, u32(bobId) + "hello", nullptr), 0);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].dmMsg, 5359u);
    EXPECT_EQ(received[0].dmSessionID, engine.SessionId(alice));
    EXPECT_EQ(received[0].dmData, "hello");

    engine.SessionSetMessageSink(bob, {}); // an empty sink drops messages
    // Dropping is not a failure for the sender: SendToSession still reports success, so the result
    // is 0 while the count stays at 1.
    EXPECT_EQ(request(alice, msgSend, u32(bobId) + "dropped", nullptr), 0);
    EXPECT_EQ(received.size(), 1);

    engine.SessionClose(bob);
    // The 1 is the plug-in's own result for a false return of SendToSession, not an engine error
    // code.
    EXPECT_EQ(request(alice, msgSend, u32(bobId) + "gone", nullptr), 1); // session gone
    EXPECT_EQ(errorCodeOf([&] { engine.SessionSetMessageSink(bob, {}); }), DBIERR_INVALIDHANDLE);
}

TEST_F(PluginHostingTest, PluginsLearnWhenSessionsEnd)
{
    // The ids are read before closing, since SessionId gives 0 for a closed session, as the last
    // check shows.
    const quint32 aliceId = engine.SessionId(alice);
    const quint32 bobId = engine.SessionId(bob);
    engine.SessionClose(alice);
    engine.Close(); // closes bob too
    EXPECT_EQ(first->closed, (QList<quint32>{aliceId, bobId}));
    EXPECT_EQ(engine.SessionId(alice), 0u);
}

TEST(EngineLogin, RefusedLoginsGetTheLoginCode)
{
    TnxServerEngine engine;
    engine.SetLoginCheck([](const QString& user, const QString& password) {
        return user == QLatin1String("alice") && password == QLatin1String("secret");
    });
    EXPECT_NE(engine.SessionOpen(QStringLiteral("alice"), QStringLiteral("secret")), 0u);
    EXPECT_EQ(
        errorCodeOf([&] { engine.SessionOpen(QStringLiteral("alice"), QStringLiteral("x")); }),
        DBIERR_INVALIDLOGIN);
    EXPECT_EQ(errorCodeOf([&] { engine.SessionOpen(QStringLiteral("eve"), QStringLiteral("x")); }),
              DBIERR_INVALIDLOGIN);
}

} // namespace
