// Backs up a database of about N megabytes (default 500) from a running nxserver over TCP
// loopback, on the same files, in one run:
//   copy alone   the table copy controller into a fresh embedded database (its defaults: 128 KiB
//                batches, 10 MiB transactions), nothing compressed;
//   (d) ours     the whole backup as a run makes it: the copy, each table's file compressed by
//                the zip component as soon as the table is done, the archive completed after;
//   (a) ours     the zip component alone over the copied table files;
//   (b) zip -9 -j over the same files;
//   (c) pigz -9 -p <cores> over the same files (gzip, the reference for parallel deflate);
//   (e) naive    the sqlite3 tool copying the table files (INSERT INTO ... SELECT across attached
//                files, as fast as a copy of these files gets) + (b);
//   and the extraction of (a) as a restore makes it, on one thread and on one per core.
// Prints the times, the ratios, the archive sizes and the peak resident memory of this (client)
// process for each of ours. Tables of several shapes: many small records, medium records with
// text, and 64 KiB BLOBs.
// With a table count of N per shape, the database has 3 N tables of a third of the size each, in
// an order that mixes the shapes (as a business database mixes large and small tables).
//   bench_backup [megabytes] [work folder] [tables per shape]
#include "bench/bench_support.h"
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "platform/zip/zipper.h"
#include "src/run/backup_run.h"
#include "src/run/backup_verify.h"
#include "src/run/nxdbBackupController.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nxserver_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <thread>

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
    const int perShape = argc > 3 ? std::max(1, QByteArray(argv[3]).toInt()) : 1;
    std::vector<Shape> tables;
    const std::vector<Shape> base = shapes(megabytes);
    for (int k = 0; k < perShape; ++k) {
        for (size_t b = 0; b < base.size(); ++b) {
            Shape part = base[b];
            if (perShape > 1) {
                part.records /= perShape;
                part.name = QStringLiteral("T%1%2")
                                .arg(k * int(base.size()) + int(b), 3, 10, QLatin1Char('0'))
                                .arg(part.name);
            }
            tables.push_back(part);
        }
    }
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
    const QString plain = out.filePath(QStringLiteral("plain"));
    const QString ours = out.filePath(QStringLiteral("ours"));
    const QString tool = out.filePath(QStringLiteral("tool"));
    for (const QString& dir : {plain, ours, tool})
        QDir().mkpath(dir);

    zeltor::test::NxClientChain client(server.port());
    TnxDatabase& live = client.database;
    live.SetAliasName(QStringLiteral("Data"));
    TnxServerEngine local;
    TnxSession localSession(&local);

    // One backup copy into `folder`; with a zipper, each finished table is handed to it. The
    // tables' copy times go to perTable.
    QString perTable;
    QHash<QString, qint64> tableRecords;
    const auto copyInto = [&](const QString& folder, zip::Zipper* zipper, bool& ok) {
        perTable.clear();
        TnxDatabase clone(&localSession);
        clone.SetAliasPath(folder);
        TnxBackupController controller;
        controller.SetOriginalDatabase(&live);
        controller.SetCloneDatabase(&clone);
        auto tableStart = std::chrono::steady_clock::now();
        controller.OnIncludeTable = [&](TnxBackupController&, const QString&, bool&) {
            tableStart = std::chrono::steady_clock::now();
        };
        QSet<QString> handedOver;
        controller.OnTableCopied = [&](TnxBackupController&, const QString& table, qint64 records) {
            perTable +=
                QStringLiteral(" %1 %2 s").arg(table).arg(secondsSince(tableStart), 0, 'f', 2);
            tableRecords.insert(table, records);
            if (zipper) {
                localSession.CloseInactiveTables();
                HandOverFinishedFiles(*zipper, folder, handedOver);
            }
        };
        controller.Backup();
        ok = controller.ProcessedNoError() == int(tables.size());
        clone.Close();
        live.Close();
    };
    const auto filesOf = [](const QString& folder) {
        QStringList files;
        for (const QString& name : QDir(folder).entryList(QDir::Files, QDir::Name))
            files << folder + QLatin1Char('/') + name;
        return files;
    };
    const auto sizeOf = [](const QString& file) { return double(QFileInfo(file).size()) / 1e6; };
    bool ok = true, copied = true;

    // Copy alone.
    resetPeak();
    start = std::chrono::steady_clock::now();
    copyInto(plain, nullptr, copied);
    ok &= copied;
    const double copySeconds = secondsSince(start);
    const QString copyPerTable = perTable;
    const long copyPeak = peakKiB();

    // (d) The whole backup, compressing beside the copy.
    const QString wholeZip = out.filePath(QStringLiteral("whole.zip"));
    resetPeak();
    start = std::chrono::steady_clock::now();
    double wholeCopySeconds = 0;
    QString wholePerTable;
    {
        zip::Zipper zipper;
        zipper.setFileName(wholeZip);
        zipper.setNoteMaker([&](const QList<zip::Zipper::TEntryDigest>& entries) {
            return WriteBackupManifest(ManifestOf(entries, tableRecords));
        });
        copyInto(ours, &zipper, copied);
        ok &= copied;
        wholeCopySeconds = secondsSince(start);
        wholePerTable = perTable;
        zipper.setFileSpecs(filesOf(ours));
        zipper.Add();
    }
    const double wholeSeconds = secondsSince(start);
    const long wholePeak = peakKiB();
    const QStringList files = filesOf(ours);

    // The check of (d)'s archive against its manifest, as a run makes it after the backup.
    resetPeak();
    start = std::chrono::steady_clock::now();
    const TVerifyResult verified = VerifyBackupArchive(wholeZip, work);
    const double verifySeconds = secondsSince(start);
    const long verifyPeak = peakKiB();
    ok &= verified.Ok;

    // (a) The zip component alone on the copied files, with each file's time.
    QString zipPerFile;
    const QString ourZip = out.filePath(QStringLiteral("ours.zip"));
    resetPeak();
    start = std::chrono::steady_clock::now();
    {
        zip::Zipper zipper;
        zipper.setFileName(ourZip);
        zipper.setFileSpecs(files);
        auto fileStart = std::chrono::steady_clock::now();
        QObject::connect(&zipper, &zip::Zipper::ZipperProgress, [&](const zip::TZipProgress& p) {
            if (p.kind == zip::TZipProgress::NewFile)
                fileStart = std::chrono::steady_clock::now();
            if (p.kind == zip::TZipProgress::EndFile)
                zipPerFile += QStringLiteral(" %1 %2 s")
                                  .arg(p.itemName)
                                  .arg(secondsSince(fileStart), 0, 'f', 2);
        });
        zipper.Add();
    }
    const double zipSeconds = secondsSince(start);
    const long zipPeak = peakKiB();

    // Extraction of our archive, as a restore does it: one thread, then one per core.
    double extractSeconds[2] = {0, 0};
    for (const int threads : {1, 0}) {
        const QString into = out.filePath(QStringLiteral("extracted%1").arg(threads));
        start = std::chrono::steady_clock::now();
        zip::Zipper zipper;
        zipper.setFileName(ourZip);
        zipper.setBaseDir(into);
        zipper.setThreads(threads);
        zipper.Extract();
        extractSeconds[threads == 0 ? 1 : 0] = secondsSince(start);
        QDir(into).removeRecursively();
    }

    // (b) zip -9 -j, (c) pigz -9 on the same files.
    int rc = 0;
    const QString toolZip = out.filePath(QStringLiteral("tool.zip"));
    start = std::chrono::steady_clock::now();
    rc |= QProcess::execute(
        QStringLiteral("zip"),
        QStringList{QStringLiteral("-q"), QStringLiteral("-9"), QStringLiteral("-j"), toolZip} +
            files);
    const double toolZipSeconds = secondsSince(start);
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const QString gz = out.filePath(QStringLiteral("pigz.gz"));
    double pigzSeconds = -1;
    {
        QProcess pigz;
        pigz.setStandardOutputFile(gz);
        start = std::chrono::steady_clock::now();
        pigz.start(QStringLiteral("pigz"),
                   QStringList{QStringLiteral("-9"), QStringLiteral("-p"), QString::number(cores),
                               QStringLiteral("-c")} +
                       files);
        if (pigz.waitForFinished(-1) && pigz.exitStatus() == QProcess::NormalExit &&
            pigz.exitCode() == 0)
            pigzSeconds = secondsSince(start);
    }

    // (e) The sqlite3 tool copies each table file's records into an empty file of the same
    // shape; + (b).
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
    const double sqliteSeconds = secondsSince(start);
    const double naiveSeconds = sqliteSeconds + toolZipSeconds;

    std::printf("database %.0f MB, %d cores\n", double(bytes) / 1048576, cores);
    std::printf("copy alone: ours %.2f s (peak %ld KiB)  sqlite3 %.2f s  ratio %.2f\n", copySeconds,
                copyPeak, sqliteSeconds, copySeconds / sqliteSeconds);
    std::printf("    tables in copy order:%s\n", qPrintable(copyPerTable));
    std::printf("(a) ours, compression alone: %.2f s  %.2f MB  peak %ld KiB\n", zipSeconds,
                sizeOf(ourZip), zipPeak);
    std::printf("    files:%s\n", qPrintable(zipPerFile));
    std::printf("(b) zip -9 -j:               %.2f s  %.2f MB\n", toolZipSeconds, sizeOf(toolZip));
    if (pigzSeconds >= 0)
        std::printf("(c) pigz -9 -p %d:            %.2f s  %.2f MB (gzip)\n", cores, pigzSeconds,
                    sizeOf(gz));
    else
        std::printf("(c) pigz -9: not run (pigz missing or failed)\n");
    std::printf("    a/b %.2f (goal <= 0.55), size a/b %+.3f %% (goal <= +1 %%)\n",
                zipSeconds / toolZipSeconds, (sizeOf(ourZip) / sizeOf(toolZip) - 1) * 100);
    std::printf("(d) ours, whole backup overlapped: %.2f s (copy phase %.2f s, then completing "
                "the archive %.2f s)  %.2f MB  peak %ld KiB\n",
                wholeSeconds, wholeCopySeconds, wholeSeconds - wholeCopySeconds, sizeOf(wholeZip),
                wholePeak);
    std::printf("    tables in copy order:%s\n", qPrintable(wholePerTable));
    std::printf("verification of (d): %.2f s (%s, %d tables), %.0f %% of (d) (goal < 25 %%), "
                "peak %ld KiB\n",
                verifySeconds, verified.Ok ? "ok" : qPrintable(verified.Problems.join("; ")),
                verified.Tables, 100 * verifySeconds / wholeSeconds, verifyPeak);
    std::printf("(e) naive, sqlite3 copy + zip -9: %.2f s\n", naiveSeconds);
    std::printf("extraction of (a): one thread %.2f s, %d threads %.2f s\n", extractSeconds[0],
                cores, extractSeconds[1]);
    std::printf("    d/e %.2f (goal <= 0.60)\n", wholeSeconds / naiveSeconds);
    return rc == 0 && ok ? 0 : 1;
}
