// Copies a table of N records (default 1,000,000; about 120 bytes each, every 100th with a
// 64 KiB BLOB) between two embedded databases the way the table copy controller does:
// RecordGetBatch/RecordInsertBatch with 128 KiB batches, a commit every 10 MiB, into a table
// created without indexes. Then it does the same copy with the sqlite3 tool
// (INSERT INTO ... SELECT across attached files, same synchronous setting) and prints both
// times, their ratio and the peak resident memory of the copy.
//   bench_nx_copy [records] [work folder]
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <chrono>
#include <cstdio>

using namespace zeltor::nx;

namespace {

constexpr quint32 BatchSize = 128 * 1024;
constexpr quint64 MaxTransBytes = 10ull * 1024 * 1024;

TnxDataDictionary benchDictionary()
{
    TnxDataDictionary d;
    d.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
    d.AddField(QStringLiteral("Code"), TnxFieldType::nxtInt32);
    d.AddField(QStringLiteral("Amount"), TnxFieldType::nxtDouble);
    d.AddField(QStringLiteral("Created"), TnxFieldType::nxtDateTime);
    d.AddField(QStringLiteral("Name"), TnxFieldType::nxtString, 40);
    d.AddField(QStringLiteral("City"), TnxFieldType::nxtString, 30);
    d.AddField(QStringLiteral("Note"), TnxFieldType::nxtString, 60);
    d.AddField(QStringLiteral("Photo"), TnxFieldType::nxtBlob);
    d.AddIndex(QStringLiteral("ById"), {QStringLiteral("Id")}, true);
    d.AddIndex(QStringLiteral("ByName"), {QStringLiteral("Name")});
    d.AddAutoIncDescriptor();
    return d;
}

TnxDataDictionary reducedDictionary()
{
    TnxDataDictionary r;
    r.AssignOnlyFields(benchDictionary());
    r.AddAutoIncDescriptor();
    return r;
}

// Peak resident memory (VmHWM) in KiB; resetPeak() starts a new measurement.
long peakKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void generate(TnxDatabase& db, qint64 records)
{
    db.CreateTable(true, QStringLiteral("Data"), QString(), reducedDictionary());
    TnxTable t(&db);
    t.SetTableName(QStringLiteral("Data"));
    t.Open();
    const QByteArray photo(64 * 1024, 'p');
    const QByteArray name = QByteArrayLiteral("Customer name number ");
    QByteArray batch;
    db.StartTransactionWith({&t});
    qint64 sinceCommit = 0;
    for (qint64 i = 0; i < records;) {
        TnxBatchWriter w(batch);
        for (int n = 0; n < 1000 && i < records; ++n, ++i) {
            w.BeginRecord(8);
            w.AddNull();
            w.AddInteger(i * 7 % 100000);
            w.AddReal(double(i) / 3);
            w.AddInteger(1700000000000 + i * 1000);
            const QByteArray nm = name + QByteArray::number(i);
            w.AddText(nm.constData(), quint32(nm.size()));
            w.AddText("Praha - Vinohrady", 17);
            w.AddText("A note of about forty characters, padded", 40);
            if (i % 100 == 50)
                w.AddBlob(photo);
            else
                w.AddNull();
            w.EndRecord();
        }
        w.Finish(0);
        t.Cursor().RecordInsertBatch(batch);
        sinceCommit += batch.size();
        if (sinceCommit >= qint64(MaxTransBytes)) {
            db.Commit();
            db.StartTransactionWith({&t});
            sinceCommit = 0;
        }
    }
    db.Commit();
}

} // namespace

int main(int argc, char** argv)
{
    const qint64 records = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;
    QTemporaryDir tmp(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/nxbench-XXXXXX")
                               : QDir::tempPath() + QStringLiteral("/nxbench-XXXXXX"));
    const QString srcDir = tmp.filePath(QStringLiteral("source"));
    const QString ourDir = tmp.filePath(QStringLiteral("ours"));
    const QString toolDir = tmp.filePath(QStringLiteral("tool"));
    for (const QString& d : {srcDir, ourDir, toolDir})
        QDir().mkpath(d);

    TnxServerEngine sourceEngine, targetEngine;
    TnxSession sourceSession(&sourceEngine), targetSession(&targetEngine);
    TnxDatabase source(&sourceSession), target(&targetSession);
    source.SetAliasPath(srcDir);
    source.Open();
    auto start = std::chrono::steady_clock::now();
    generate(source, records);
    std::printf("generated %lld records in %.1f s\n", records, seconds(start));

    resetPeak();
    start = std::chrono::steady_clock::now();
    source.StartTransaction(true);
    target.SetAliasPath(ourDir);
    target.SetExclusive(true);
    target.Open();
    target.CreateTable(true, QStringLiteral("Data"), QString(), reducedDictionary());
    {
        TnxTable from(&source), to(&target);
        from.SetTableName(QStringLiteral("Data"));
        to.SetTableName(QStringLiteral("Data"));
        from.Open();
        to.Open();
        QByteArray buffer;
        buffer.reserve(4 * BatchSize);
        quint64 bytes = 0;
        qint64 copied = 0;
        target.StartTransactionWith({&to});
        from.Cursor().SetToBegin();
        for (;;) {
            buffer.clear();
            from.Cursor().RecordGetBatch(BatchSize, gboBlobs, buffer, 0, true);
            const quint32 status = qFromLittleEndian<quint32>(buffer.constData());
            copied += qFromLittleEndian<quint32>(buffer.constData() + 4);
            qToLittleEndian(quint32(0), buffer.data());
            to.Cursor().RecordInsertBatch(buffer);
            bytes += quint64(buffer.size());
            if (bytes >= MaxTransBytes) {
                target.Commit();
                target.StartTransactionWith({&to});
                bytes = 0;
            }
            if (status == quint32(DBIERR_ENDOFTABLE))
                break;
        }
        target.Commit();
        to.SetAutoIncValue(from.GetAutoIncValue());
        if (copied != records || to.RecordCount() != records)
            std::fprintf(stderr, "copied %lld of %lld records\n", copied, records);
    }
    source.Rollback();
    target.Close();
    const double ours = seconds(start);
    const long peak = peakKiB();

    // The sqlite3 tool copies into an empty table file of the same shape.
    TnxDatabase toolTarget(&targetSession);
    toolTarget.SetAliasPath(toolDir);
    toolTarget.Open();
    toolTarget.CreateTable(true, QStringLiteral("Data"), QString(), reducedDictionary());
    toolTarget.Close();
    start = std::chrono::steady_clock::now();
    const int rc =
        QProcess::execute(QStringLiteral("sqlite3"),
                          {toolDir + QStringLiteral("/Data.nx1"),
                           QStringLiteral("PRAGMA synchronous=NORMAL; ATTACH '%1' AS s; "
                                          "INSERT INTO main.rec SELECT * FROM s.rec;")
                               .arg(QString(srcDir + QStringLiteral("/Data.nx1"))
                                        .replace(QLatin1Char('\''), QStringLiteral("''")))});
    const double tool = seconds(start);
    if (rc != 0)
        std::fprintf(stderr, "sqlite3 failed with %d\n", rc);

    std::printf("records %lld  ours %.2f s  sqlite3 %.2f s  ratio %.2f  peak %ld KiB\n", records,
                ours, tool, ours / tool, peak);
    return rc == 0 ? 0 : 1;
}
