// Backs up a database of about N megabytes (default 500) from a running nxserver over TCP
// loopback into a fresh embedded database with the table copy controller (its defaults: 128 KiB
// batches, 10 MiB transactions) and compresses the copied table files with the zip component
// (deflate level 9), as a backup run does; then copies the same table files with the sqlite3
// tool (INSERT INTO ... SELECT across attached files, as fast as a copy of these files gets) and
// compresses them with `zip -9`. Prints the times, the archive sizes and the peak resident
// memory of this (client) process.
// Tables of several shapes: many small records, medium records with text, and 64 KiB BLOBs.
//   bench_backup [megabytes] [work folder]
#include "bench/bench_support.h"
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "platform/zip/zipper.h"
#include "src/run/nxdbBackupController.h"
#include "tests/support/nxserver_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>

using namespace zeltor;
using namespace zeltor::nx;
using namespace zeltor::bench;

namespace {

struct Shape
{
    QString name;
    TnxDataDictionary dict;
    qint64 records;
    std::function<void(TnxBatchWriter&, qint64)> record;
};

std::vector<Shape> shapes(double megabytes)
{
    std::vector<Shape> out;
    {
        TnxDataDictionary d;
        d.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
        d.AddField(QStringLiteral("Code"), TnxFieldType::nxtInt32);
        d.AddField(QStringLiteral("Amount"), TnxFieldType::nxtCurrency);
        d.AddField(QStringLiteral("Booked"), TnxFieldType::nxtDateTime);
        d.AddIndex(QStringLiteral("ById"), {QStringLiteral("Id")}, true);
        d.AddAutoIncDescriptor();
        // ~40 bytes a record: 30 % of the size
        out.push_back({QStringLiteral("Postings"), d, qint64(megabytes * 0.30 * 1048576 / 40),
                       [](TnxBatchWriter& w, qint64 i) {
                           w.BeginRecord(4);
                           w.AddNull();
                           w.AddInteger(i % 9973);
                           w.AddInteger(i * 13 % 1000000);
                           w.AddInteger(1700000000000 + i);
                           w.EndRecord();
                       }});
    }
    {
        TnxDataDictionary d;
        d.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
        d.AddField(QStringLiteral("Name"), TnxFieldType::nxtString, 40);
        d.AddField(QStringLiteral("Street"), TnxFieldType::nxtString, 60);
        d.AddField(QStringLiteral("City"), TnxFieldType::nxtString, 30);
        d.AddField(QStringLiteral("Note"), TnxFieldType::nxtBlobMemo);
        d.AddIndex(QStringLiteral("ByName"), {QStringLiteral("Name")});
        d.AddAutoIncDescriptor();
        // ~200 bytes a record: 30 % of the size
        out.push_back({QStringLiteral("Customers"), d, qint64(megabytes * 0.30 * 1048576 / 200),
                       [](TnxBatchWriter& w, qint64 i) {
                           w.BeginRecord(5);
                           w.AddNull();
                           w.AddText(QStringLiteral("Zákazník číslo %1").arg(i));
                           w.AddText(QStringLiteral("Vinohradská %1, vchod B").arg(i % 300));
                           w.AddText(QStringLiteral("Praha"));
                           w.AddText(QString(90, QLatin1Char('n')));
                           w.EndRecord();
                       }});
    }
    {
        TnxDataDictionary d;
        d.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
        d.AddField(QStringLiteral("Title"), TnxFieldType::nxtString, 60);
        d.AddField(QStringLiteral("Scan"), TnxFieldType::nxtBlob);
        d.AddAutoIncDescriptor();
        // 64 KiB BLOBs: 40 % of the size
        out.push_back({QStringLiteral("Documents"), d, qint64(megabytes * 0.40 * 16),
                       [](TnxBatchWriter& w, qint64 i) {
                           static const QByteArray scan(65536, 's');
                           w.BeginRecord(3);
                           w.AddNull();
                           w.AddText(QStringLiteral("Smlouva %1").arg(i));
                           w.AddBlob(scan);
                           w.EndRecord();
                       }});
    }
    return out;
}

void generate(const QString& folder, const std::vector<Shape>& tables)
{
    TnxServerEngine engine;
    TnxSession session(&engine);
    TnxDatabase db(&session);
    db.SetAliasPath(folder);
    db.Open();
    for (const Shape& s : tables) {
        db.CreateTable(true, s.name, QString(), s.dict);
        TnxTable t(&db);
        t.SetTableName(s.name);
        t.Open();
        QByteArray batch;
        for (qint64 i = 0; i < s.records;) {
            db.StartTransactionWith({&t});
            for (int b = 0; b < 64 && i < s.records; ++b) {
                TnxBatchWriter w(batch);
                for (int n = 0; n < 500 && i < s.records; ++n, ++i)
                    s.record(w, i);
                w.Finish(0);
                t.Cursor().RecordInsertBatch(batch);
            }
            db.Commit();
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double megabytes = argc > 1 ? QByteArray(argv[1]).toDouble() : 500;
    const QString work = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();

    test::NxServerOptions options;
    options.namedPipe = options.registeredCOM = options.discovery = false;
    test::NxServerProcess server(options);
    const std::vector<Shape> tables = shapes(megabytes);
    QDir().mkpath(server.aliasPath(QStringLiteral("Data")));
    auto start = std::chrono::steady_clock::now();
    generate(server.aliasPath(QStringLiteral("Data")), tables);
    qint64 bytes = 0;
    for (const Shape& s : tables)
        bytes += QFileInfo(server.aliasPath(QStringLiteral("Data")) + QLatin1Char('/') + s.name +
                           QStringLiteral(".nx1"))
                     .size();
    std::printf("generated %.0f MB in %.1f s\n", double(bytes) / 1048576, secondsSince(start));
    if (!server.start()) {
        std::fprintf(stderr, "nxserver did not start: %s\n", qPrintable(server.errorText()));
        return 1;
    }

    QTemporaryDir out(work + QStringLiteral("/zeltor-bench-XXXXXX"));
    const QString ours = out.filePath(QStringLiteral("ours"));
    const QString tool = out.filePath(QStringLiteral("tool"));
    QDir().mkpath(ours);
    QDir().mkpath(tool);

    TnxWinsockTransport transport;
    transport.SetServerName(QStringLiteral("127.0.0.1"));
    transport.SetPort(server.port());
    TnxRemoteServerEngine remote(&transport);
    TnxSession remoteSession(&remote);
    TnxDatabase live(&remoteSession);
    live.SetAliasName(QStringLiteral("Data"));
    TnxServerEngine local;
    TnxSession localSession(&local);
    TnxDatabase clone(&localSession);
    clone.SetAliasPath(ours);

    resetPeak();
    start = std::chrono::steady_clock::now();
    TnxBackupController controller;
    controller.SetOriginalDatabase(&live);
    controller.SetCloneDatabase(&clone);
    auto tableStart = std::chrono::steady_clock::now();
    controller.OnAfterTableOpen = [&](TnxBackupController&, TnxTable& table, bool isSource) {
        if (isSource) {
            std::printf("  %s: %.2f s\n", qPrintable(table.TableName()), secondsSince(tableStart));
            tableStart = std::chrono::steady_clock::now();
        }
    };
    controller.Backup();
    const double oursSeconds = secondsSince(start);
    const long peak = peakKiB();
    clone.Close();

    // The sqlite3 tool copies each table file's records into an empty file of the same shape.
    {
        TnxDatabase toolDb(&localSession);
        toolDb.SetAliasPath(tool);
        toolDb.Open();
        for (const Shape& s : tables) {
            TnxDataDictionary reduced;
            reduced.AssignOnlyFields(s.dict);
            reduced.AddAutoIncDescriptor();
            toolDb.CreateTable(true, s.name, QString(), reduced);
        }
    }
    start = std::chrono::steady_clock::now();
    int rc = 0;
    for (const Shape& s : tables) {
        const QString from = server.aliasPath(QStringLiteral("Data")) + QLatin1Char('/') + s.name +
                             QStringLiteral(".nx1");
        rc |= QProcess::execute(
            QStringLiteral("sqlite3"),
            {tool + QLatin1Char('/') + s.name + QStringLiteral(".nx1"),
             QStringLiteral("PRAGMA synchronous=NORMAL; ATTACH '%1' AS s; "
                            "INSERT INTO main.rec SELECT * FROM s.rec;")
                 .arg(QString(from).replace(QLatin1Char('\''), QStringLiteral("''")))});
    }
    const double toolSeconds = secondsSince(start);
    std::printf("copy: database %.0f MB  ours %.2f s  sqlite3 %.2f s  ratio %.2f  "
                "client peak %ld KiB\n",
                double(bytes) / 1048576, oursSeconds, toolSeconds, oursSeconds / toolSeconds, peak);

    // Compression of the copied files: the zip component as the run uses it, then zip -9.
    QStringList files;
    for (const QString& name : QDir(ours).entryList(QDir::Files, QDir::Name))
        files << ours + QLatin1Char('/') + name;
    const QString ourZip = out.filePath(QStringLiteral("ours.zip"));
    const QString toolZip = out.filePath(QStringLiteral("tool.zip"));
    start = std::chrono::steady_clock::now();
    zip::Zipper zipper;
    zipper.setFileName(ourZip);
    zipper.setFileSpecs(files);
    zipper.Add();
    const double zipSeconds = secondsSince(start);
    start = std::chrono::steady_clock::now();
    rc |= QProcess::execute(
        QStringLiteral("zip"),
        QStringList{QStringLiteral("-q"), QStringLiteral("-9"), QStringLiteral("-j"), toolZip} +
            files);
    const double toolZipSeconds = secondsSince(start);
    std::printf("zip: ours %.2f s %.1f MB  zip -9 %.2f s %.1f MB  ratio %.2f\n", zipSeconds,
                double(QFileInfo(ourZip).size()) / 1048576, toolZipSeconds,
                double(QFileInfo(toolZip).size()) / 1048576, zipSeconds / toolZipSeconds);
    std::printf("whole backup (copy + zip): ours %.2f s  sqlite3 + zip -9 %.2f s\n",
                oursSeconds + zipSeconds, toolSeconds + toolZipSeconds);
    return rc == 0 && controller.ProcessedNoError() == int(tables.size()) ? 0 : 1;
}
