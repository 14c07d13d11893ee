// The server's side of TLS on its TCP endpoint, with a real client: a client that trusts the
// server (by its CA or a pinned fingerprint) works over TLS, one that pins another certificate
// is refused, a plain client is served from loopback unless the server takes TLS only, and
// unusable certificate files stop the server from starting.
#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_tls.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "tests/platform/nx/remote/remote_fixture.h"
#include "tests/support/errors.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certificates.h"

#include <gtest/gtest.h>

namespace zeltor::nx::test {
namespace {

// Logs in, stores a record with a BLOB of several MiB (many TLS records and partial writes both
// ways) and reads it back: the code of the first failure and its message.
std::pair<int, QString> useServer(quint16 port, const TnxTlsClientOptions& options)
{
    RemoteClient client(Protocol::Tcp, QStringLiteral("Main"), port);
    static_cast<TnxWinsockTransport&>(*client.transport).SetTlsOptions(options);
    try {
        client.session.Open();
        client.database.Open();
        client.database.CreateTable(true, QStringLiteral("Docs"), QString(), docsDictionary());
        TnxTable table(&client.database);
        table.SetTableName(QStringLiteral("Docs"));
        table.Open();
        const QList<QVariantList> records{{1, patternedBytes(5 << 20, 1), QStringLiteral("a")}};
        insertRecords(table, records);
        if (readAll(table, 1 << 20, true) != records)
            return {-1, QStringLiteral("the record came back different")};
    } catch (const EnxDatabaseError& e) {
        return {e.ErrorCode(), e.message()};
    }
    return {0, QString()};
}

TEST(NxServerTls, TrustedClientsGetTlsAndPlainOnesOnlyWhereAllowed)
{
    zeltor::test::TempDir dir;
    const zeltor::test::TestTlsFiles files = zeltor::test::makeTestTlsFiles(dir.path());
    TnxTlsClientOptions byCa, byPin, wrongPin, plain;
    byCa.CaFile = files.caFile;
    byPin.PinnedSha256 = files.server.sha256;
    wrongPin.PinnedSha256 = files.selfSigned.sha256;
    const struct
    {
        const char* what;
        bool tlsOnly;
        TnxTlsClientOptions options;
        QString refusal; // empty: works
    } cases[] = {
        {"trusted by its CA", false, byCa, {}},
        {"trusted by its pin", false, byPin, {}},
        {"another certificate pinned", false, wrongPin,
         QStringLiteral("does not match the pinned fingerprint")},
        {"plain from loopback", false, plain, {}},
        {"plain where TLS only", true, plain,
         QStringLiteral("this server takes TLS connections only")},
        {"TLS where TLS only", true, byPin, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TnxServerListenerConfig config;
        config.TlsCertificateFile = files.server.certificateFile;
        config.TlsKeyFile = files.server.keyFile;
        config.TlsOnly = c.tlsOnly;
        TestServer server(QStringLiteral("Main"), config);
        EXPECT_TRUE(server.logLines()
                        .join(QLatin1Char('\n'))
                        .contains(nxSha256FingerprintText(files.server.sha256)))
            << "the fingerprint clients pin is logged";
        const auto [code, message] = useServer(server.port(), c.options);
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(code, 0) << message.toStdString();
        } else {
            EXPECT_EQ(code, DBIERR_NOSERVERCONNECTION);
            EXPECT_TRUE(message.contains(c.refusal)) << message.toStdString();
        }
    }
}

TEST(NxServerTls, UnusableCertificateFilesStopTheStart)
{
    zeltor::test::TempDir dir;
    const zeltor::test::TestTlsFiles files = zeltor::test::makeTestTlsFiles(dir.path());
    TnxServerEngine engine;
    const struct
    {
        QString certificate, key;
    } cases[] = {
        {files.server.certificateFile, dir.filePath(QStringLiteral("missing.pem"))},
        {files.server.certificateFile, files.selfSigned.keyFile}, // not the certificate's key
        {files.server.keyFile, files.server.keyFile},
    };
    for (const auto& c : cases) {
        TnxServerListenerConfig config;
        config.ServerName = QStringLiteral("Main");
        config.TcpPort = 0;
        config.NamedPipe = config.RegisteredCOM = config.Discovery = false;
        config.TlsCertificateFile = c.certificate;
        config.TlsKeyFile = c.key;
        TnxServerListener listener(engine, config);
        QString why;
        EXPECT_FALSE(listener.Start(&why)) << c.key.toStdString();
        EXPECT_TRUE(why.startsWith(QStringLiteral("TLS: "))) << why.toStdString();
        EXPECT_EQ(listener.TcpPort(), 0);
    }
}

} // namespace
} // namespace zeltor::nx::test
