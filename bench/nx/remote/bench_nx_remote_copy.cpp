// Copies a table of N records (default 1,000,000; about 120 bytes each, every 100th with a
// 64 KiB BLOB) from a database server over TCP loopback into a local embedded database, the
// way the table copy controller does: a snapshot on the server, RecordGetBatch with 128 KiB
// batches, RecordInsertBatch locally with a commit every 10 MiB, into a table without indexes.
// The server is this program started again with --serve (the engine and listener nxserver
// runs), in its own process, so the peak memory printed is the client's alone. Then the same
// copy with the sqlite3 tool between the two files, and both times, their ratio and the
// client's peak resident memory are printed. Then the copy again over TLS (a self-signed
// certificate made with the openssl tool, trusted by the client as its CA), and its ratio to
// the plain copy.
//   bench_nx_remote_copy [records] [work folder]
#include "bench/bench_support.h"
#include "bench/nx/remote/bench_server.h"
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_server_listener.h"
#include "platform/nx/remote/nx_tls.h"
#include "platform/nx/remote/nx_winsock_transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

using namespace zeltor::nx;
using namespace zeltor::bench;

namespace {

constexpr quint32 BatchSize = 128 * 1024;

// The server process, with TLS when given a certificate and key (and then TLS only, so that
// the copy cannot fall back to plain).
int serve(const QString& folder, const QString& certificate, const QString& key)
{
    return serveBenchAlias(folder, [&](TnxServerListenerConfig& config) {
        config.TlsCertificateFile = certificate;
        config.TlsKeyFile = key;
        config.TlsOnly = !certificate.isEmpty();
        config.Log = [](const QString&) {};
    });
}

// Copies the table from a server process over TCP (TLS with a CA file) into `target`; the
// seconds taken, or a negative number when it failed.
double copyFromServer(const QString& srcDir, const QString& targetDir, qint64 records,
                      const QString& caFile = {}, const QString& keyFile = {})
{
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{QStringLiteral("--serve"), srcDir};
    if (!caFile.isEmpty())
        args << caFile << keyFile;
    server.start(QCoreApplication::applicationFilePath(), args);
    if (!server.waitForReadyRead(30000)) {
        std::fprintf(stderr, "the server did not start\n");
        return -1;
    }
    const int port = server.readLine().trimmed().toInt();
    TnxTlsClientOptions tls;
    tls.CaFile = caFile;
    const auto start = std::chrono::steady_clock::now();
    const qint64 copied = copyFromBenchServer(quint16(port), targetDir, records, BatchSize, tls);
    const double seconds = secondsSince(start);
    server.closeWriteChannel();
    server.waitForFinished(30000);
    return copied == records ? seconds : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 2 && QByteArray(argv[1]) == "--serve")
        return serve(QString::fromLocal8Bit(argv[2]),
                     argc > 4 ? QString::fromLocal8Bit(argv[3]) : QString(),
                     argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString());

    const qint64 records = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;
    QTemporaryDir tmp((argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath()) +
                      QStringLiteral("/nxremotebench-XXXXXX"));
    const QString srcDir = tmp.filePath(QStringLiteral("source"));
    const QString ourDir = tmp.filePath(QStringLiteral("ours"));
    const QString toolDir = tmp.filePath(QStringLiteral("tool"));
    for (const QString& d : {srcDir, ourDir, toolDir})
        QDir().mkpath(d);

    auto start = std::chrono::steady_clock::now();
    {
        TnxServerEngine engine;
        TnxSession session(&engine);
        TnxDatabase db(&session), tool(&session);
        db.SetAliasPath(srcDir);
        db.Open();
        fillCopyTable(db, records);
        tool.SetAliasPath(toolDir);
        tool.Open();
        tool.CreateTable(true, QStringLiteral("Data"), QString(), copyTableDictionary());
    }
    std::printf("generated %lld records in %.1f s\n", records, secondsSince(start));

    const double ours = copyFromServer(srcDir, ourDir, records);
    const long peak = peakKiB();

    start = std::chrono::steady_clock::now();
    const int rc =
        QProcess::execute(QStringLiteral("sqlite3"),
                          {toolDir + QStringLiteral("/Data.nx1"),
                           QStringLiteral("PRAGMA synchronous=NORMAL; ATTACH '%1' AS s; "
                                          "INSERT INTO main.rec SELECT * FROM s.rec;")
                               .arg(QString(srcDir + QStringLiteral("/Data.nx1"))
                                        .replace(QLatin1Char('\''), QStringLiteral("''")))});
    const double tool = secondsSince(start);
    if (rc != 0)
        std::fprintf(stderr, "sqlite3 failed with %d\n", rc);
    std::printf("records %lld  over TCP %.2f s  sqlite3 %.2f s  ratio %.2f  client peak %ld KiB\n",
                records, ours, tool, ours / tool, peak);

    // The same copy over TLS.
    const QString cert = tmp.filePath(QStringLiteral("cert.pem"));
    const QString key = tmp.filePath(QStringLiteral("key.pem"));
    const int made = QProcess::execute(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
         QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"),
         QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
         QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    double overTls = -1;
    if (made == 0)
        overTls = copyFromServer(srcDir, ourDir, records, cert, key);
    if (overTls < 0)
        std::fprintf(stderr, "the copy over TLS failed\n");
    else
        std::printf("records %lld  over TLS %.2f s  over TCP %.2f s  ratio %.2f\n", records,
                    overTls, ours, overTls / ours);
    return rc == 0 && ours >= 0 && overTls >= 0 ? 0 : 1;
}
