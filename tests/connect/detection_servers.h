// The fixture of the server detection's tests (the logic's and the dialog's): database servers
// on loopback addresses that register their local endpoints (the "COM" registration, the server
// window) in a runtime folder of this test only, so servers of other tests never show up in a
// detection. The program's sandbox and a fresh current login come with it.
#pragma once

#include "src/connect/server_detection.h"
#include "src/connect/stored_login.h"
#include "tests/support/app_environment.h"
#include "tests/support/nxserver_fixture.h"
#include "tests/support/temp_dir.h"

#include <QByteArray>
#include <QMap>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <utility>
#include <vector>

namespace zeltor::test {

class DetectionServersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        oldRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
        ResetCurrentLoginForTesting();
    }
    void TearDown() override
    {
        servers_.clear();
        if (oldRuntime_.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", oldRuntime_);
        ResetCurrentLoginForTesting();
    }

    // Starts a server on a loopback address; every server after the first shares its port (the
    // detection's transports use one port for all of them).
    NxServerProcess& startServer(const QString& address, QStringList aliases,
                                 QMap<QString, QString> users = {})
    {
        NxServerOptions options;
        options.aliases = std::move(aliases);
        options.users = std::move(users);
        options.tcpAddress = address;
        options.tcpPort = servers_.empty() ? 0 : servers_.front()->port();
        servers_.push_back(std::make_unique<NxServerProcess>(options));
        NxServerProcess& server = *servers_.back();
        EXPECT_TRUE(server.start()) << server.errorText().toStdString();
        return server;
    }

    // Points the detection's transports at the test servers' port (16000 without any).
    void useServersPort(ServerDetection& detection) const
    {
        const quint16 port = servers_.empty() ? 16000 : servers_.front()->port();
        detection.nxWinsockTransport.SetPort(port);
        detection.nxNamedPipeTransport.SetPort(port);
    }

    AppEnvironment env_;
    TempDir runtime_;
    QByteArray oldRuntime_;
    std::vector<std::unique_ptr<NxServerProcess>> servers_;
};

// A detected server as the tests compare it: "<server> [<protocol>]: <database>,<database>".
inline QString ServerLine(const QString& server, int protocol, const QStringList& databases)
{
    return QStringLiteral("%1 [%2]: %3").arg(server).arg(protocol).arg(databases.join(u','));
}

} // namespace zeltor::test
