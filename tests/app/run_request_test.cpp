#include "src/app/run_request.h"

#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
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

} // namespace
} // namespace zeltor
