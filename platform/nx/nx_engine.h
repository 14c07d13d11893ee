// The engine interface: everything a client (session, database, table, cursor) asks of a
// database engine. It is message-shaped so that a remote engine can put each call on the wire:
// every operation takes and returns plain values (handles, strings, byte arrays, integers,
// small structs) and fails by throwing EnxDatabaseError (a numeric code and a message).
// Handles are engine-wide numbers, never 0; a handle becomes invalid when it is closed or its
// owner (session -> database -> cursor) closes, and then raises DBIERR_INVALIDHANDLE.
// Threads: every call is safe from any thread; calls on one database handle (and its cursors)
// are serialised by the engine.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

namespace zeltor::nx {

using TnxHandle = quint64;

// Options of RecordGetBatch.
enum TnxGetBatchOption : quint32
{
    gboBlobs = 0x01, // BLOB values travel in the batch; without it they are left out
    // With gboBlobs: BLOB values larger than nxBlobPiecesThreshold travel as references ("blob
    // in pieces", docs/nx-batch.md) whose bytes are read with CursorReadBlobPiece.
    gboBlobPieces = 0x02,
};

// BLOB values above this size are referenced rather than carried by a batch read with
// gboBlobPieces.
constexpr quint64 nxBlobPiecesThreshold = 1 << 20;
// The most bytes one CursorReadBlobPiece answers.
constexpr quint32 nxBlobPieceMaxBytes = 4 << 20;

// Gives the bytes of a value referenced by a batch: `length` bytes at `offset` of field
// `field` of the record with row id `rowId`, exactly that many. Throws EnxDatabaseError.
using TnxBlobPieceSource =
    std::function<QByteArray(qint64 rowId, int field, quint64 offset, quint32 length)>;

// `batch` with each value in pieces (tag 6) replaced by its bytes, read from `source` at most
// nxBlobPieceMaxBytes at a time straight into their place and checked against the checksum
// the reference carries (DBIERR_CORRUPTTABLEFILE); a piece of another length raises
// DBIERR_IOERROR. Memory: the batch returned, nothing more.
QByteArray nxJoinBlobPieces(const QByteArray& batch, const TnxBlobPieceSource& source);

// The state of a server task (a restructure) as polled by the client.
struct TnxTaskStatus
{
    bool Completed = false;
    int tsPercentDone = 0;
    int tsErrorCode = 0;    // 0 while running and on success
    QString tsErrorMessage; // the error's message when tsErrorCode is not 0
};

class TnxAbstractServerEngine
{
public:
    virtual ~TnxAbstractServerEngine() = default;

    // Sessions. The user name and password are the login; an engine may refuse them.
    virtual TnxHandle SessionOpen(const QString& userName, const QString& password) = 0;
    virtual void SessionClose(TnxHandle session) = 0;
    virtual QStringList SessionGetAliasNames(TnxHandle session) = 0;
    virtual QString SessionGetAliasPath(TnxHandle session, const QString& alias) = 0;
    // DBIERR_PASSWORDINLIST when the password is already in the session's list.
    virtual void SessionPasswordAdd(TnxHandle session, const QString& password) = 0;
    virtual void SessionCloseInactiveTables(TnxHandle session) = 0;
    virtual void SessionCloseInactiveFolders(TnxHandle session) = 0;

    // Databases: by alias (aliasName not empty) or by folder (aliasPath).
    virtual TnxHandle DatabaseOpen(TnxHandle session, const QString& aliasName,
                                   const QString& aliasPath, bool exclusive) = 0;
    virtual void DatabaseClose(TnxHandle database) = 0;
    virtual void DatabaseStartTransaction(TnxHandle database, bool snapshot) = 0;
    virtual void DatabaseStartTransactionWith(TnxHandle database, const QStringList& tables) = 0;
    virtual void DatabaseCommit(TnxHandle database) = 0;
    virtual void DatabaseRollback(TnxHandle database) = 0;
    virtual bool DatabaseInTransaction(TnxHandle database) = 0;
    virtual QStringList DatabaseGetTableNames(TnxHandle database) = 0;
    virtual bool DatabaseTableExists(TnxHandle database, const QString& table) = 0;
    virtual void DatabaseCreateTable(TnxHandle database, bool overwrite, const QString& table,
                                     const QString& password, const QByteArray& dictionary) = 0;
    virtual void DatabaseDeleteTable(TnxHandle database, const QString& table,
                                     const QString& password) = 0;
    // Gives the table `table` the name `newName`. An existing table of that name is replaced
    // in one step when `overwrite` is true (DBIERR_TABLEEXISTS otherwise), so that a reader
    // sees either the old table or the new one, never none.
    virtual void DatabaseRenameTable(TnxHandle database, const QString& table,
                                     const QString& newName, bool overwrite,
                                     const QString& password) = 0;
    // Gives each table of `tables` the name at the same place of `newNames`, replacing an
    // existing table of that name (any letter case) as DatabaseRenameTable with overwrite does;
    // passwords[i] is tables[i]'s. Lists of unequal length, or a table named twice (as a table
    // or a new name), raise DBIERR_INVALIDPARAMETER before anything changes.
    // Meant to be all or nothing: an engine that can checks everything first and, when one
    // replacement fails, gives the tables replaced before it their old tables back, so a failure
    // leaves every name as it was (the renamed tables may be gone). When that undoing fails
    // too, it raises DBIERR_REPLACEDINPART naming which tables are replaced and which are not
    // (nxReplacedInPartDetail). This default renames one table after another, in list order,
    // with DatabaseRenameTable: a failure after the first rename raises DBIERR_REPLACEDINPART
    // with the tables renamed before it.
    virtual void DatabaseReplaceTables(TnxHandle database, const QStringList& tables,
                                       const QStringList& newNames, const QStringList& passwords);
    // Starts converting the table to the dictionary; returns the task, or 0 when there is
    // nothing to do. `mapper` is a TnxTableMapperDescriptor's bytes.
    virtual TnxHandle DatabaseRestructureTable(TnxHandle database, const QString& table,
                                               const QString& password,
                                               const QByteArray& dictionary,
                                               const QByteArray& mapper) = 0;
    virtual void DatabaseOptionSet(TnxHandle database, const QString& option,
                                   const QString& value) = 0;

    // Cursors: one per open table or nested table ("Table:Child"). CursorOpen returns the
    // cursor and fills `dictionary` with the table's dictionary bytes.
    virtual TnxHandle CursorOpen(TnxHandle database, const QString& table, const QString& password,
                                 QByteArray& dictionary) = 0;
    virtual void CursorClose(TnxHandle cursor) = 0;
    virtual void CursorSetTimeout(TnxHandle cursor, int milliseconds) = 0;
    virtual void CursorSetThreadPriority(TnxHandle cursor, int priority) = 0;
    virtual void CursorSetToBegin(TnxHandle cursor) = 0;
    virtual qint64 CursorRecordCount(TnxHandle cursor) = 0;
    virtual QByteArray CursorRecordGetBatch(TnxHandle cursor, quint32 cutoffBytes, quint32 options,
                                            quint32 maxRecords, bool forward) = 0;
    virtual void CursorRecordInsertBatch(TnxHandle cursor, const QByteArray& batch) = 0;
    // Inserts a batch that may reference values in pieces, fetching their bytes from `source`.
    // This default fetches each referenced value whole, checks it against the checksum the
    // reference carries and inserts the batch as usual; an engine may stream instead.
    virtual void CursorRecordInsertBatchPieces(TnxHandle cursor, const QByteArray& batch,
                                               const TnxBlobPieceSource& source);
    // Up to maxBytes (at most nxBlobPieceMaxBytes) of a BLOB value from `offset`: field
    // `field` of the record with row id `rowId` in the cursor's record set; fewer at the end.
    // This default raises DBIERR_INVALIDPARAMETER (the engine does not read values in pieces).
    virtual QByteArray CursorReadBlobPiece(TnxHandle cursor, qint64 rowId, int field,
                                           quint64 offset, quint32 maxBytes);
    virtual quint64 CursorGetAutoIncValue(TnxHandle cursor) = 0;
    virtual void CursorSetAutoIncValue(TnxHandle cursor, quint64 value) = 0;
    virtual QStringList CursorGetStreamList(TnxHandle cursor) = 0;
    virtual QByteArray CursorReadStream(TnxHandle cursor, const QString& name) = 0;
    virtual void CursorWriteStream(TnxHandle cursor, const QString& name,
                                   const QByteArray& data) = 0;
    // Copies every record of `source` into `target` inside the engine, committing every
    // `maxTransBytes` bytes when the target's database has no transaction of its own.
    virtual void CursorCopyRecords(TnxHandle target, TnxHandle source, bool copyBlobs,
                                   quint64 maxTransBytes) = 0;

    // Server tasks.
    virtual TnxTaskStatus TaskGetStatus(TnxHandle task) = 0;
    virtual void TaskFree(TnxHandle task) = 0;
};

} // namespace zeltor::nx
