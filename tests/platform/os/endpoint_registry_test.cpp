#include "platform/os/endpoint_registry.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace zeltor::os {
namespace {

class EndpointRegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = dir.makeDir(QStringLiteral("registry"));
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
        setEndpointRegistryFolderForTesting(folder);
    }
    void TearDown() override { setEndpointRegistryFolderForTesting({}); }

    test::TempDir dir;
    QString folder;
};

TEST_F(EndpointRegistryTest, RegisteredEndpointsAreFoundAndReceiveMessages)
{
    QList<std::pair<QString, QByteArray>> received;
    {
        RegisteredEndpoint server(QStringLiteral("TnxuiServerForm"),
                                  QStringLiteral("Server [alfa / 127.0.0.1]"));
        RegisteredEndpoint other(QStringLiteral("OtherClass"), QStringLiteral("x"));
        ASSERT_TRUE(server.isRegistered()) << server.errorString().toStdString();
        QObject::connect(&server, &RegisteredEndpoint::messageReceived,
                         [&](const QString& m, const QByteArray& p) {
                             received.append({m, p});
                         });

        const QList<EndpointInfo> found = findEndpoints(QStringLiteral("TnxuiServerForm"));
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(found[0].caption, QStringLiteral("Server [alfa / 127.0.0.1]"));
        EXPECT_EQ(found[0].pid, QCoreApplication::applicationPid());
        EXPECT_EQ(findEndpoints().size(), 2);

        ASSERT_TRUE(postEndpointMessage(found[0], QStringLiteral("ZeltorShowMainForm")));
        ASSERT_TRUE(postEndpointMessage(found[0], QStringLiteral("Second"), "data"));
        const QDeadlineTimer deadline(5000);
        while (received.size() < 2 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received[0].first, QStringLiteral("ZeltorShowMainForm"));
    EXPECT_EQ(received[1], std::make_pair(QStringLiteral("Second"), QByteArray("data")));
    EXPECT_TRUE(findEndpoints().isEmpty());
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(EndpointRegistryTest, EntriesOfEndedProcessesAreIgnoredAndRemoved)
{
    // What a crashed process leaves: its description and socket file, with a start time that
    // no living process has.
    QJsonObject o;
    o.insert(QStringLiteral("class"), QStringLiteral("TnxuiServerForm"));
    o.insert(QStringLiteral("caption"), QStringLiteral("stale"));
    o.insert(QStringLiteral("pid"), double(QCoreApplication::applicationPid()));
    o.insert(QStringLiteral("start"), QStringLiteral("1"));
    o.insert(QStringLiteral("socket"), QString(folder + QStringLiteral("/1-1.sock")));
    test::writeFile(folder + QStringLiteral("/1-1.json"), QJsonDocument(o).toJson());
    test::writeFile(folder + QStringLiteral("/1-1.sock"), {});

    EXPECT_TRUE(findEndpoints(QStringLiteral("TnxuiServerForm")).isEmpty());
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/1-1.json")));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/1-1.sock")));
}

TEST_F(EndpointRegistryTest, AFolderOthersCanWriteIsRefused)
{
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::WriteOther |
                                      QFileDevice::ExeOther | QFileDevice::ReadOther);
    RegisteredEndpoint endpoint(QStringLiteral("C"), QStringLiteral("c"));
    EXPECT_FALSE(endpoint.isRegistered());
    EXPECT_TRUE(findEndpoints().isEmpty());
}

} // namespace
} // namespace zeltor::os
