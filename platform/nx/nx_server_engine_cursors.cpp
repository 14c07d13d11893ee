// The engine's cursors: opening one on a table (or a nested table) of a database, reading and
// inserting batches, values in pieces, auto-increment values, streams, and copying the records
// of one cursor's table into another's. Part of TnxServerEngine (nx_server_engine.h).
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_server_engine_impl.h"
#include "platform/nx/nx_table_name.h"

#include <QtEndian>

namespace zeltor::nx {

using namespace detail;

// Resolves the path to a table file and a record set inside it, then registers a cursor for the
// pair. The dictionary handed back is the one of the whole file, also when a nested table is
// opened.
TnxHandle TnxServerEngine::CursorOpen(TnxHandle database, const QString& path,
                                      const QString& password, QByteArray& dictionary)
{
    const Impl::DatabaseScope scope(*d, database);
    QString table, nested;
    nxSplitTablePath(path, table, nested);
    const QString fn = Impl::existingTable(*scope.db, table);
    OpenFile& of = d->file(*scope.db, fn);
    auto c = std::make_shared<Cursor>();
    try {
        d->checkPassword(scope.db->session, *of.file, password);
        c->recordSet = of.file->RecordSet(nested);
        dictionary = of.file->Dictionary().WriteToStream();
    } catch (...) {
        // The file may have been opened just for this call, so a wrong password or unknown nested
        // table must not leave it open. The cursor count is raised only after this point, so the
        // failed cursor does not count as a user of the file.
        d->releaseIfIdle(*scope.db, fn);
        throw;
    }
    c->db = scope.db;
    c->fileName = fn;
    ++of.cursors;
    // The engine mutex is taken after the database, and code needing both at once has to keep this
    // order.
    std::lock_guard l(d->m);
    c->id = d->next++;
    d->cursors[c->id] = c;
    return c->id;
}

void TnxServerEngine::CursorClose(TnxHandle cursor)
{
    const std::shared_ptr<Cursor> c = d->cursor(cursor);
    {
        // The handle goes first, so no new call can find the cursor. This lock is released before
        // the database lock is taken, which avoids holding the two in the reverse of CursorOpen's
        // order.
        std::lock_guard l(d->m);
        d->cursors.erase(cursor);
    }
    std::lock_guard dl(c->db->m);
    // When the database was closed first, there is no file count left to lower.
    if (c->db->closed)
        return;
    auto it = c->db->files.find(c->fileName);
    if (it != c->db->files.end()) {
        --it->second.cursors;
        d->releaseIfIdle(*c->db, c->fileName);
    }
}

void TnxServerEngine::CursorSetTimeout(TnxHandle cursor, int milliseconds)
{
    const Impl::CursorScope scope(*d, cursor);
    // The file is shared by the cursors open on it, so the value is also kept in the cursor;
    // CursorCopyRecords sets it again from there before it starts.
    scope.cursor->timeout = milliseconds;
    scope.openFile.file->SetTimeout(milliseconds);
}

void TnxServerEngine::CursorSetThreadPriority(TnxHandle cursor, int priority)
{
    // Both ends are allowed: 15 passes, 16 is refused. The range is tested before the handle is
    // looked up.
    if (priority < -15 || priority > 15)
        nxRaise(DBIERR_INVALIDPARAMETER, QStringLiteral("thread priority %1").arg(priority));
    const Impl::CursorScope scope(*d, cursor);
    scope.cursor->priority = priority;
}

void TnxServerEngine::CursorSetToBegin(TnxHandle cursor)
{
    const Impl::CursorScope scope(*d, cursor);
    // Only the flag is cleared; the old position value stays but no longer counts as a place to
    // continue from.
    scope.cursor->positioned = false;
}

qint64 TnxServerEngine::CursorRecordCount(TnxHandle cursor)
{
    const Impl::CursorScope scope(*d, cursor);
    return scope.openFile.file->RecordCount(scope.cursor->recordSet);
}

QByteArray TnxServerEngine::CursorRecordGetBatch(TnxHandle cursor, quint32 cutoffBytes,
                                                 quint32 options, quint32 maxRecords, bool forward)
{
    const Impl::CursorScope scope(*d, cursor);
    QByteArray out;
    // ReadBatch moves the cursor's own flag and position on, so repeated calls walk through the
    // table. The two option bits choose how blob values are delivered.
    scope.openFile.file->ReadBatch(scope.cursor->recordSet, scope.cursor->positioned,
                                   scope.cursor->position, forward, cutoffBytes, options & gboBlobs,
                                   maxRecords, out, options & gboBlobPieces);
    return out;
}

void TnxServerEngine::CursorRecordInsertBatch(TnxHandle cursor, const QByteArray& batch)
{
    const Impl::CursorScope scope(*d, cursor);
    // Changes to a table file go through d->write, which runs the given step; CursorCopyRecords is
    // the exception, as it manages its transaction itself.
    d->write(*scope.cursor->db, scope.openFile,
             [&] { scope.openFile.file->InsertBatch(scope.cursor->recordSet, batch); });
}

void TnxServerEngine::CursorRecordInsertBatchPieces(TnxHandle cursor, const QByteArray& batch,
                                                    const TnxBlobPieceSource& source)
{
    const Impl::CursorScope scope(*d, cursor);
    // The source is called while the batch is being written, so a slow source holds up other calls
    // on this database.
    d->write(*scope.cursor->db, scope.openFile,
             [&] { scope.openFile.file->InsertBatch(scope.cursor->recordSet, batch, &source); });
}

QByteArray TnxServerEngine::CursorReadBlobPiece(TnxHandle cursor, qint64 rowId, int field,
                                                quint64 offset, quint32 maxBytes)
{
    const Impl::CursorScope scope(*d, cursor);
    // The row is named by its id, so reading a piece neither uses nor moves the cursor's position.
    return scope.openFile.file->ReadBlobPiece(scope.cursor->recordSet, rowId, field, offset,
                                              maxBytes);
}

quint64 TnxServerEngine::CursorGetAutoIncValue(TnxHandle cursor)
{
    const Impl::CursorScope scope(*d, cursor);
    return scope.openFile.file->GetAutoIncValue(scope.cursor->recordSet);
}

void TnxServerEngine::CursorSetAutoIncValue(TnxHandle cursor, quint64 value)
{
    const Impl::CursorScope scope(*d, cursor);
    d->write(*scope.cursor->db, scope.openFile,
             [&] { scope.openFile.file->SetAutoIncValue(scope.cursor->recordSet, value); });
}

QStringList TnxServerEngine::CursorGetStreamList(TnxHandle cursor)
{
    const Impl::CursorScope scope(*d, cursor);
    // Streams belong to the file, not to a record set: cursors on a table and on its nested tables
    // see the same ones.
    return scope.openFile.file->StreamNames();
}

QByteArray TnxServerEngine::CursorReadStream(TnxHandle cursor, const QString& name)
{
    const Impl::CursorScope scope(*d, cursor);
    return scope.openFile.file->ReadStream(name);
}

void TnxServerEngine::CursorWriteStream(TnxHandle cursor, const QString& name,
                                        const QByteArray& data)
{
    const Impl::CursorScope scope(*d, cursor);
    d->write(*scope.cursor->db, scope.openFile,
             [&] { scope.openFile.file->WriteStream(name, data); });
}

void TnxServerEngine::CursorCopyRecords(TnxHandle target, TnxHandle source, bool copyBlobs,
                                        quint64 maxTransBytes)
{
    const std::shared_ptr<Cursor> t = d->cursor(target);
    const std::shared_ptr<Cursor> s = d->cursor(source);
    // Two copies running in opposite directions between two databases could each hold one lock and
    // wait for the other; std::lock takes both without that risk. Within one database there is a
    // single mutex, which must be locked only once.
    std::unique_lock tl(t->db->m, std::defer_lock);
    std::unique_lock sl(s->db->m, std::defer_lock);
    if (t->db == s->db)
        tl.lock();
    else
        std::lock(tl, sl);
    // Either database may have been closed between the cursor lookup and the locks.
    if (t->db->closed || s->db->closed)
        Impl::invalid(t->db->closed ? target : source);
    Database& tdb = *t->db;
    OpenFile& tof = tdb.files.at(t->fileName);
    OpenFile& sof = s->db->files.at(s->fileName);
    // Compares files by key rather than by handle, so the same table opened through two databases
    // is recognised. Two different record sets of one file may be copied.
    if (Impl::key(tdb, t->fileName) == Impl::key(*s->db, s->fileName) &&
        t->recordSet == s->recordSet)
        nxRaise(DBIERR_INVALIDPARAMETER, QStringLiteral("a table cannot be copied into itself"));
    if (tdb.txn == Txn::Snapshot)
        nxRaise(DBIERR_READONLYTRAN, QString());
    tof.file->SetTimeout(t->timeout);
    sof.file->SetTimeout(s->timeout);
    // Draws the target into the database's open write transaction, unless that transaction is
    // limited to listed tables.
    if (!tof.inTxn && tdb.txn == Txn::Write && !tdb.withOnly) {
        tof.file->BeginWrite();
        tof.inTxn = true;
    }
    // True when no transaction covers the target file, including a limited one that does not list
    // it. The copy then begins and commits by itself; otherwise the outcome is left to the
    // caller's transaction.
    const bool own = !tof.inTxn;
    // The folder's commit lock keeps a snapshot from starting in the middle of this commit.
    const auto commit = [&] {
        std::lock_guard l(tdb.folder->commit);
        tof.file->Commit();
    };
    // The copy keeps its own position, so it starts at the beginning of the source and leaves the
    // source cursor where it was.
    bool positioned = false;
    qint64 position = 0;
    QByteArray batch;
    quint64 bytes = 0;
    if (own)
        tof.file->BeginWrite();
    try {
        for (;;) {
            sof.file->ReadBatch(s->recordSet, positioned, position, true, CopyBatchBytes, copyBlobs,
                                0, batch);
            tof.file->InsertBatch(t->recordSet, batch);
            bytes += quint64(batch.size());
            // A batch starts with a 32-bit little-endian result code. The end-of-table batch is
            // inserted before this test, so records it carries are not lost.
            const bool last = qFromLittleEndian<quint32>(batch.constData()) == DBIERR_ENDOFTABLE;
            if (last)
                break;
            // With a limit of 1000000 and batches of 400000 bytes, the third batch brings the sum
            // to 1200000, so the copy commits and counts from 0 again. A limit of 0 keeps
            // everything in one transaction.
            if (own && maxTransBytes && bytes >= maxTransBytes) {
                commit();
                tof.file->BeginWrite();
                bytes = 0;
            }
        }
        if (own)
            commit();
    } catch (...) {
        // Undoes only what came after the last commit; with a byte limit, records committed
        // earlier stay in the target.
        if (own)
            tof.file->Rollback();
        throw;
    }
}

} // namespace zeltor::nx
