// Copies a table of N records (default 1,000,000; about 120 bytes each, every 100th with a
// 64 KiB BLOB) between two embedded databases the way the table copy controller does:
// RecordGetBatch/RecordInsertBatch with 128 KiB batches, a commit every 10 MiB, into a table
// created without indexes. Then it does the same copy with the sqlite3 tool
// (INSERT INTO ... SELECT across attached files, same synchronous setting) and prints both
// times, their ratio and the peak resident memory of the copy.
//   bench_nx_copy [records] [work folder]
#include "bench/bench_support.h"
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
using namespace zeltor::bench;

namespace {

constexpr quint32 BatchSize = 128 * 1024;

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
    fillCopyTable(source, records);
    std::printf("generated %lld records in %.1f s\n", records, secondsSince(start));

    resetPeak();
    start = std::chrono::steady_clock::now();
    source.StartTransaction(true);
    target.SetAliasPath(ourDir);
    target.SetExclusive(true);
    target.Open();
    copyDataTable(source, target, BatchSize, records);
    source.Rollback();
    target.Close();
    const double ours = secondsSince(start);
    const long peak = peakKiB();

    // The sqlite3 tool copies into an empty table file of the same shape.
    TnxDatabase toolTarget(&targetSession);
    toolTarget.SetAliasPath(toolDir);
    toolTarget.Open();
    toolTarget.CreateTable(true, QStringLiteral("Data"), QString(), copyTableDictionary());
    toolTarget.Close();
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

    std::printf("records %lld  ours %.2f s  sqlite3 %.2f s  ratio %.2f  peak %ld KiB\n", records,
                ours, tool, ours / tool, peak);
    return rc == 0 ? 0 : 1;
}
