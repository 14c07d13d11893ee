/*
 * Passes a table's cursor operations on to its engine and supplies the engine's default handling
 * of blobs that travel in pieces. TnxCursor keeps no position of its own; its reads and inserts go
 * to the engine with the table's handle. The default piecewise insert first has nxJoinBlobPieces
 * replace the references with whole values, then runs the ordinary insert.
 */
#include "platform/nx/nx_cursor.h"

#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table.h"

#include <cstring>
#include <zlib.h>

namespace zeltor::nx {

// Copies the batch value by value, fetching the blobs in pieces from source, and keeps the status
// word. Without column classes the reader checks the format but not the fit to a table. A piece of
// the wrong size or a wrong checksum raises an error and nothing is returned.
QByteArray nxJoinBlobPieces(const QByteArray& batch, const TnxBlobPieceSource& source)
{
    const TnxBatchReader reader(batch, nullptr);
    QByteArray whole;
    TnxBatchWriter w(whole);
    std::vector<TnxBatchValue> values;
    for (quint32 r = 0; r < reader.Count(); ++r) {
        reader.Values(r, values);
        w.BeginRecord(int(values.size()));
        for (int i = 0; i < int(values.size()); ++i) {
            const TnxBatchValue& v = values[std::size_t(i)];
            if (v.Tag != TnxBatchTag::BlobPieces) {
                w.AddValue(v);
                continue;
            }
            // The cast loses nothing, as the reader has refused sizes above MaxValueBytes. The
            // pointer stays good through the loop because nothing else is added to w until the
            // value is filled.
            char* bytes = w.AddBlobSpace(quint32(v.PiecesSize));
            uLong crc = crc32_z(0L, nullptr, 0);
            for (quint64 offset = 0; offset < v.PiecesSize;) {
                // The last piece is the remainder: with a limit of 4, a value of 10 bytes would be
                // fetched as 4, 4 and 2.
                const quint32 n =
                    quint32(qMin<quint64>(v.PiecesSize - offset, nxBlobPieceMaxBytes));
                const QByteArray piece = source(v.RowId, i, offset, n);
                if (quint32(piece.size()) != n)
                    nxRaise(DBIERR_IOERROR, QStringLiteral("a BLOB piece of %1 bytes instead of %2")
                                                .arg(piece.size())
                                                .arg(n));
                std::memcpy(bytes + offset, piece.constData(), n);
                crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.constData()), n);
                offset += n;
            }
            if (v.CrcPresent && quint32(crc) != v.Crc)
                nxRaise(DBIERR_CORRUPTTABLEFILE,
                        QStringLiteral("record %1 value %2: damaged BLOB (checksum mismatch)")
                            .arg(r)
                            .arg(i));
        }
        w.EndRecord();
    }
    w.Finish(reader.Status());
    return whole;
}

void TnxAbstractServerEngine::CursorRecordInsertBatchPieces(TnxHandle cursor,
                                                            const QByteArray& batch,
                                                            const TnxBlobPieceSource& source)
{
    // The values in pieces are fetched whole and the batch rewritten with them.
    CursorRecordInsertBatch(cursor, nxJoinBlobPieces(batch, source));
}

QByteArray TnxAbstractServerEngine::CursorReadBlobPiece(TnxHandle, qint64, int, quint64, quint32)
{
    nxRaise(DBIERR_INVALIDPARAMETER, QStringLiteral("this engine does not read values in pieces"));
}

TnxHandle TnxCursor::Handle() const
{
    return handle_;
}

// Without a handle the priority is just remembered. With one the engine is told first, so an
// exception from it leaves the old priority in place.
void TnxCursor::SetRemoteThreadPriority(TnxThreadPriority priority)
{
    if (handle_)
        table_.engine().CursorSetThreadPriority(handle_, priority);
    priority_ = priority;
}

void TnxCursor::SetToBegin()
{
    table_.engine().CursorSetToBegin(table_.handle());
}

void TnxCursor::RecordGetBatch(quint32 cutoffBytes, quint32 options, QByteArray& stream,
                               quint32 maxRecords, bool forward)
{
    const QByteArray batch = table_.engine().CursorRecordGetBatch(table_.handle(), cutoffBytes,
                                                                  options, maxRecords, forward);
    // A further batch goes behind the earlier bytes just as the engine returned it; the two are
    // not merged into one.
    if (stream.isEmpty())
        stream = batch;
    else
        stream.append(batch);
}

void TnxCursor::RecordInsertBatch(const QByteArray& stream)
{
    table_.engine().CursorRecordInsertBatch(table_.handle(), stream);
}

void TnxCursor::RecordInsertBatch(const QByteArray& stream, const TnxBlobPieceSource& source)
{
    table_.engine().CursorRecordInsertBatchPieces(table_.handle(), stream, source);
}

QByteArray TnxCursor::ReadBlobPiece(qint64 rowId, int field, quint64 offset, quint32 maxBytes)
{
    return table_.engine().CursorReadBlobPiece(table_.handle(), rowId, field, offset, maxBytes);
}

} // namespace zeltor::nx
