// The cursor of an open table: the engine-side position from which records are read in
// batches, and through which batches are inserted (docs/nx-batch.md). Owned by its table and
// valid while the table is open. Threads: one thread at a time, like its table.
#pragma once

#include "platform/nx/nx_engine.h"
#include "platform/nx/nx_thread_priority.h"

#include <QByteArray>

namespace zeltor::nx {

class TnxTable;

class TnxCursor
{
public:
    // The server-side priority for this cursor's work (-15..15).
    TnxThreadPriority RemoteThreadPriority() const { return priority_; }
    void SetRemoteThreadPriority(TnxThreadPriority priority);

    // The next read starts at the first record again (at the last, reading backward).
    void SetToBegin();
    // Appends the next batch to `stream`: records up to the cut-off size in bytes (at least
    // one), at most maxRecords (0 = no limit), with BLOBs when options has gboBlobs, forward
    // or backward. The batch's status word is 8706 when it holds the last record.
    void RecordGetBatch(quint32 cutoffBytes, quint32 options, QByteArray& stream,
                        quint32 maxRecords = 0, bool forward = true);
    // Checks the whole batch, then inserts all of its records or none (DBIERR_INVALIDBATCH).
    void RecordInsertBatch(const QByteArray& stream);
    // The same for a batch that may reference values in pieces (gboBlobPieces), whose bytes
    // `source` gives; the embedded engine writes them piece by piece (docs/nx-batch.md).
    void RecordInsertBatch(const QByteArray& stream, const TnxBlobPieceSource& source);
    // Up to maxBytes of a BLOB value referenced by a batch of this cursor, from offset.
    QByteArray ReadBlobPiece(qint64 rowId, int field, quint64 offset, quint32 maxBytes);

    TnxHandle Handle() const;

private:
    friend class TnxTable;
    explicit TnxCursor(TnxTable& table) : table_(table) {}
    TnxTable& table_;
    TnxThreadPriority priority_ = NORMAL;
    TnxHandle handle_ = 0;
};

} // namespace zeltor::nx
