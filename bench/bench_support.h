// Pieces the benchmarks share: the peak resident memory of the process, a stopwatch, and the
// generated table the copy benchmarks move (about 120 bytes a record, every 100th with a 64 KiB
// BLOB, no indexes, as the table copy controller creates its copies). Header-only; benchmarks
// are single programs run by hand.
#pragma once

#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_table.h"

#include <QFile>
#include <chrono>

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

} // namespace zeltor::bench
