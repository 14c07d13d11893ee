// Pieces the benchmarks share: the peak resident memory of the process, a stopwatch, the
// generated table the copy benchmarks move (about 120 bytes a record, every 100th with a 64 KiB
// BLOB, no indexes, as the table copy controller creates its copies) and the batch copy they
// time. Header-only; benchmarks are single programs run by hand.
#pragma once

#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table.h"

#include <QFile>
#include <QtEndian>
#include <chrono>
#include <cstdio>

namespace zeltor::bench {

// Peak resident memory (VmHWM) in KiB; resetPeak() starts a new measurement.
inline long peakKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

inline void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

inline double secondsSince(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline constexpr quint64 kMaxTransBytes = 10ull * 1024 * 1024;

// The copied table's dictionary: the fields of a customer table, without indexes.
inline nx::TnxDataDictionary copyTableDictionary()
{
    using nx::TnxFieldType;
    nx::TnxDataDictionary d;
    d.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
    d.AddField(QStringLiteral("Code"), TnxFieldType::nxtInt32);
    d.AddField(QStringLiteral("Amount"), TnxFieldType::nxtDouble);
    d.AddField(QStringLiteral("Created"), TnxFieldType::nxtDateTime);
    d.AddField(QStringLiteral("Name"), TnxFieldType::nxtString, 40);
    d.AddField(QStringLiteral("City"), TnxFieldType::nxtString, 30);
    d.AddField(QStringLiteral("Note"), TnxFieldType::nxtString, 60);
    d.AddField(QStringLiteral("Photo"), TnxFieldType::nxtBlob);
    nx::TnxDataDictionary reduced;
    reduced.AssignOnlyFields(d);
    reduced.AddAutoIncDescriptor();
    return reduced;
}

// Creates table "Data" in db and fills it with generated records, 1000 to a batch, committing
// every 10 MiB.
inline void fillCopyTable(nx::TnxDatabase& db, qint64 records)
{
    db.CreateTable(true, QStringLiteral("Data"), QString(), copyTableDictionary());
    nx::TnxTable t(&db);
    t.SetTableName(QStringLiteral("Data"));
    t.Open();
    const QByteArray photo(64 * 1024, 'p');
    QByteArray batch;
    quint64 pending = 0;
    db.StartTransactionWith({&t});
    for (qint64 i = 0; i < records;) {
        nx::TnxBatchWriter w(batch);
        for (int n = 0; n < 1000 && i < records; ++n, ++i) {
            const QByteArray name = "Customer name number " + QByteArray::number(i);
            w.BeginRecord(8);
            w.AddNull();
            w.AddInteger(i * 7 % 100000);
            w.AddReal(double(i) / 3);
            w.AddInteger(1700000000000 + i * 1000);
            w.AddText(name.constData(), quint32(name.size()));
            w.AddText("Praha - Vinohrady", 17);
            w.AddText("A note of about forty characters, padded", 40);
            i % 100 == 50 ? w.AddBlob(photo) : w.AddNull();
            w.EndRecord();
        }
        w.Finish(0);
        t.Cursor().RecordInsertBatch(batch);
        if ((pending += quint64(batch.size())) >= kMaxTransBytes) {
            db.Commit();
            db.StartTransactionWith({&t});
            pending = 0;
        }
    }
    db.Commit();
}

// Copies table "Data" of source (inside the caller's snapshot) into a new table "Data" of target
// the way the table copy controller does: batches of batchSize bytes with their BLOBs, inserted
// as they come, a commit every 10 MiB, the auto-increment value carried over. Returns the number
// of records the batches carried and says on stderr when it or the copy's count is not
// `expected`.
inline qint64 copyDataTable(nx::TnxDatabase& source, nx::TnxDatabase& target, quint32 batchSize,
                            qint64 expected)
{
    target.CreateTable(true, QStringLiteral("Data"), QString(), copyTableDictionary());
    nx::TnxTable from(&source), to(&target);
    from.SetTableName(QStringLiteral("Data"));
    to.SetTableName(QStringLiteral("Data"));
    from.Open();
    to.Open();
    QByteArray buffer;
    buffer.reserve(4 * qsizetype(batchSize));
    quint64 bytes = 0;
    qint64 copied = 0;
    target.StartTransactionWith({&to});
    from.Cursor().SetToBegin();
    for (quint32 status = 0; status != quint32(nx::DBIERR_ENDOFTABLE);) {
        buffer.clear();
        from.Cursor().RecordGetBatch(batchSize, nx::gboBlobs, buffer, 0, true);
        status = qFromLittleEndian<quint32>(buffer.constData());
        copied += qFromLittleEndian<quint32>(buffer.constData() + 4);
        qToLittleEndian(quint32(0), buffer.data());
        to.Cursor().RecordInsertBatch(buffer);
        if ((bytes += quint64(buffer.size())) >= kMaxTransBytes) {
            target.Commit();
            target.StartTransactionWith({&to});
            bytes = 0;
        }
    }
    target.Commit();
    to.SetAutoIncValue(from.GetAutoIncValue());
    if (copied != expected || to.RecordCount() != expected)
        std::fprintf(stderr, "copied %lld of %lld records\n", copied, expected);
    return copied;
}

} // namespace zeltor::bench
