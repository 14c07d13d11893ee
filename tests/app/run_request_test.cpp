#include "src/app/run_request.h"

#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zeltor {
namespace {

// Runs the event loop (deferred deletes included) until the condition holds or the time is up.
bool spinUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!condition())
        loop.exec();
    return condition();
}

std::unique_ptr<QLocalSocket> connected(const QString& path)
{
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(path);
    EXPECT_TRUE(socket->waitForConnected(2000)) << socket->errorString().toStdString();
    return socket;
}

// Even the same user's clients cannot pile up descriptors or memory: a line without end is
// closed once it passes the longest request, connections beyond the limit are closed at once,
// and idle ones when their time is up; a proper request is answered all the while.
TEST(RunRequestServerTest, EndlessIdleAndSurplusClientsAreClosed)
{
    QStringList asked;
    RunRequestServer server([&](const QString& job) {
        asked << job;
        return RunReply{true, {QStringLiteral("ran ") + job}};
    });
    server.setLimits(4, 500);
    ASSERT_TRUE(server.listen()) << server.errorString().toStdString();
    const QString path = RunRequestSocketPath();

    const auto endless = connected(path);
    endless->write(QByteArray(1 << 20, 'x'));
    EXPECT_TRUE(
        spinUntil([&] { return endless->state() == QLocalSocket::UnconnectedState; }, 5000));
    EXPECT_TRUE(spinUntil([&] { return server.clientCount() == 0; }, 2000));

    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < 6; ++i)
        idle.push_back(connected(path));
    const auto closedCount = [&] {
        int closed = 0;
        for (const auto& s : idle)
            closed += s->state() == QLocalSocket::UnconnectedState;
        return closed;
    };
    EXPECT_TRUE(spinUntil([&] { return closedCount() == 2 && server.clientCount() == 4; }, 2000))
        << closedCount() << " closed, " << server.clientCount() << " held";
    EXPECT_TRUE(spinUntil([&] { return closedCount() == 6 && server.clientCount() == 0; }, 5000))
        << "the idle ones are closed when their time is up";

    const auto client = connected(path);
    client->write("Noční\n");
    QByteArray reply;
    spinUntil(
        [&] {
            reply += client->readAll();
            return client->state() == QLocalSocket::UnconnectedState;
        },
        5000);
    reply += client->readAll();
    EXPECT_EQ(reply, QByteArray("OK\nran Noční\n"));
    EXPECT_EQ(asked, QStringList{QStringLiteral("Noční")});
}

// Asks the server from another thread (the client waits blocking; the server needs this
// thread's event loop) and returns what the client got.
struct Asked
{
    bool sent = false;
    RunReply reply;
    QString error;
};
Asked askFromAnotherThread(const std::function<bool(RunReply&, QString*)>& request)
{
    Asked asked;
    std::atomic<bool> done = false;
    std::thread client([&] {
        asked.sent = request(asked.reply, &asked.error);
        done = true;
    });
    spinUntil([&] { return done.load(); }, 10000);
    client.join();
    return asked;
}

// A restore request carries the job, the archive, the tables and the alias to the restore
// handler, and its reply back; a backup request still reaches the backup handler; an instance
// without a restore handler refuses one; the client refuses a relative archive path.
TEST(RunRequestServerTest, RestoreRequestsReachTheirHandler)
{
    QStringList jobs;
    std::optional<RestoreRequest> restore;
    auto server = std::make_unique<RunRequestServer>(
        [&](const QString& job) {
            jobs << job;
            return RunReply{true, {}};
        },
        nullptr,
        [&](const RestoreRequest& r) {
            restore = r;
            return RunReply{true, {QStringLiteral("obnoveno")}};
        });
    ASSERT_TRUE(server->listen()) << server->errorString().toStdString();

    const RestoreRequest wanted{QStringLiteral("Účetní"),
                                QStringLiteral("/zálohy/Ucto261218.ZIP"),
                                {QStringLiteral("Orders"), QStringLiteral("Items")},
                                QStringLiteral("Jiná")};
    Asked asked = askFromAnotherThread(
        [&](RunReply& reply, QString* error) { return RequestRestore(wanted, reply, error); });
    ASSERT_TRUE(asked.sent) << asked.error.toStdString();
    EXPECT_TRUE(asked.reply.ok);
    EXPECT_EQ(asked.reply.lines, QStringList{QStringLiteral("obnoveno")});
    ASSERT_TRUE(restore.has_value());
    EXPECT_EQ(restore->job, wanted.job);
    EXPECT_EQ(restore->archive, wanted.archive);
    EXPECT_EQ(restore->tables, wanted.tables);
    EXPECT_EQ(restore->database, wanted.database);
    EXPECT_TRUE(jobs.isEmpty());

    asked = askFromAnotherThread([](RunReply& reply, QString* error) {
        return RequestRun(QStringLiteral("Noční"), reply, error);
    });
    EXPECT_TRUE(asked.sent && asked.reply.ok);
    EXPECT_EQ(jobs, QStringList{QStringLiteral("Noční")});

    RunReply reply;
    QString error;
    EXPECT_FALSE(RequestRestore({QStringLiteral("Účetní"), QStringLiteral("relativni.ZIP"), {}, {}},
                                reply, &error));

    server = std::make_unique<RunRequestServer>([](const QString&) { return RunReply{true, {}}; });
    ASSERT_TRUE(server->listen());
    asked =
        askFromAnotherThread([&](RunReply& r, QString* e) { return RequestRestore(wanted, r, e); });
    EXPECT_TRUE(asked.sent);
    EXPECT_FALSE(asked.reply.ok);
    EXPECT_EQ(asked.reply.lines,
              QStringList{QStringLiteral("this instance takes no restore requests")});
}

} // namespace
} // namespace zeltor
