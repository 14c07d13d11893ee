// One connection to one table file `<name>.nx1` (docs/nx-table-file.md): an SQLite database in
// WAL mode holding the table's streams, records (the table and its nested tables as record
// sets), auto-increment values, indexes and password verifier. Opening verifies the file and
// writes nothing; a bad file raises DBIERR_CORRUPTTABLEFILE, while a failing disk or a lock held
// elsewhere keeps its own code (DBIERR_IOERROR, DBIERR_LOCKTIMEOUT). Errors of SQLite become
// EnxDatabaseError with the platform's codes and a short text for people (the code's meaning,
// the table's name, the index or action concerned); the file, the statement and SQLite's own
// message go to the event log.
// Threads: an object is used by one thread at a time (the engine serialises per database
// handle); several objects on the same file, in one process or several, are safe.
#pragma once

#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_engine.h"
#include "platform/nx/nx_table_mapper.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <memory>

struct sqlite3;
struct sqlite3_blob;
struct sqlite3_stmt;

namespace zeltor::nx {

// For tests: table files are created and opened through the SQLite VFS of this name (one
// registered with sqlite3_vfs_register) from the next open on; empty means SQLite's default.
// Process-wide and thread-safe; connections already open keep theirs.
void setVfsNameForTesting(const QString& name);

struct TnxBatchValue;

class TnxTableFile
{
public:
    // The version written; files of versions 1 (without checksums) and 2 (without the record
    // sets' value tables) are read and upgraded on their first write (docs/nx-table-file.md).
    static constexpr int FormatVersion = 3;
    static constexpr int DefaultTimeoutMs = 10000;

    // Creates a new table file at `path`, which must not exist; removes it again on failure.
    // On return the file holds the whole table without a log, so it may be renamed.
    static void Create(const QString& path, const TnxDataDictionary& dictionary,
                       const QString& password);
    // Removes a table file with its -wal and -shm companions.
    static void Remove(const QString& path);

    // The name people know the table in the file at `path` by: the file name without ".nx1"
    // and what follows it ("Orders" for ".../Orders.nx1" and for ".../Orders.nx1-new").
    static QString TableName(const QString& path);
    // Raises `errorCode` with "<meaning>: <table>[: <detail>]", `table` being a table name as
    // people know it ("Orders", "Orders:Lines"). A non-empty `technical` (file paths,
    // statements, the system's own message) is written to the event log first, as an error
    // with the code as its id; it never reaches the message.
    [[noreturn]] static void Raise(int errorCode, const QString& table, const QString& detail,
                                   const QString& technical = QString());

    // Opens and verifies an existing table file.
    explicit TnxTableFile(const QString& path);
    ~TnxTableFile();
    TnxTableFile(const TnxTableFile&) = delete;
    TnxTableFile& operator=(const TnxTableFile&) = delete;

    const QString& Path() const { return path_; }
    const TnxDataDictionary& Dictionary() const { return dict_; }
    bool HasPassword() const { return !pwHash_.isEmpty(); }
    bool CheckPassword(const QString& password) const;
    void SetTimeout(int ms);

    // Folds the write-ahead log into the file and empties it, so that the file alone holds the
    // table (before it is renamed). Raises when it cannot, e.g. on a failing disk.
    void FoldLog();

    // Transactions on this connection. BeginRead starts a read transaction at once (a snapshot).
    void BeginRead();
    void BeginWrite();
    void Commit();
    void Rollback();
    bool InTransaction() const;

    QStringList StreamNames();
    QByteArray ReadStream(const QString& name);
    // "DICT" cannot be written this way (DBIERR_INVALIDPARAMETER).
    void WriteStream(const QString& name, const QByteArray& data);

    // Record sets are addressed by nested full name; "" is the table itself. Unknown ones raise
    // DBIERR_NOSUCHTABLE. Returns the canonical full name.
    QString RecordSet(const QString& nested) const;
    const TnxTableDescriptor& Descriptor(const QString& recordSet) const;
    qint64 RecordCount(const QString& recordSet);
    quint64 GetAutoIncValue(const QString& recordSet);
    void SetAutoIncValue(const QString& recordSet, quint64 value);

    // Reads the next batch after `position` (or from the start/end when !positioned) and
    // advances `position` to the last record read. With `pieces` (and `blobs`), BLOB values
    // over nxBlobPiecesThreshold are referenced instead of read (docs/nx-batch.md).
    void ReadBatch(const QString& recordSet, bool& positioned, qint64& position, bool forward,
                   quint32 cutoffBytes, bool blobs, quint32 maxRecords, QByteArray& out,
                   bool pieces = false);
    // Checks the whole batch, then inserts it (all or nothing) in the current transaction.
    // Values in pieces need a `source` for their bytes; they are written piece by piece.
    void InsertBatch(const QString& recordSet, const QByteArray& batch,
                     const TnxBlobPieceSource* source = nullptr);
    // Up to maxBytes (at most nxBlobPieceMaxBytes) of the BLOB in field `field` of the record
    // `rowId`, from `offset`. The handle is kept for the next piece of the same value.
    QByteArray ReadBlobPiece(const QString& recordSet, qint64 rowId, int field, quint64 offset,
                             quint32 maxBytes);

    // Converts the table to `target` (fields mapped by name, indexes rebuilt) in one
    // transaction; `commitLock` is held around the commit; progress gets 0..100.
    void Restructure(const TnxDataDictionary& target, TnxDataLossAction action,
                     const std::function<void(int)>& progress,
                     const std::function<void(const std::function<void()>&)>& underCommitLock);

private:
    struct Statements;
    // Runs `sql`; a failure names the record set and `detail` (see fail).
    void exec(const char* sql, const QString& recordSet = QString(),
              const QString& detail = QString());
    void exec(const QString& sql, const QString& recordSet = QString(),
              const QString& detail = QString());
    sqlite3_stmt* prepare(const QString& sql);
    // Prepares `sql` with `key` bound to its first parameter.
    sqlite3_stmt* prepare(const QString& sql, const QString& key);
    // Raises the error of a failed SQLite call `rc` on this file: people read the meaning, the
    // table (with the nested `recordSet`) and `detail`; `context` (what was being done, the
    // statement) goes with SQLite's own message to the event log.
    [[noreturn]] void fail(int rc, const QString& recordSet, const QString& detail,
                           const QString& context) const;
    // The table name people know a record set of this file by ("Orders", "Orders:Lines").
    QString tableName(const QString& recordSet) const;
    // The unique index of `recordSet` that the last failed statement violated, as
    // `index "<name>"`, or "" when SQLite's message names no index of it.
    QString violatedIndex(const QString& recordSet) const;
    void load();
    Statements& statements(const QString& recordSet);
    // Closes the BLOB handle kept by ReadBlobPiece.
    void closePieceReader();
    // Adds a value of `size` zeros to the record set's value table; returns its row there.
    qint64 newValue(const QString& recordSet, Statements& st, int field, quint64 size);
    // Writes the value in pieces into the row `valueId` of the record set's value table, just
    // inserted with zeros, from `source`; checks it against the checksum `v` carries and
    // stores the computed one in place.
    void writePieces(const QString& recordSet, qint64 valueId, int field, const TnxBatchValue& v,
                     const TnxBlobPieceSource& source);
    // The size and stored checksum of the value `valueId` in the record set's value table;
    // raises DBIERR_CORRUPTTABLEFILE when it is missing or its checksum is malformed.
    std::pair<qint64, quint32> valueInfo(const QString& recordSet, Statements& st, int field,
                                         qint64 valueId);
    // Brings a file of an earlier version to the current one (in the current write
    // transaction, or in one of its own): checksum columns, value tables.
    void ensureCurrent();
    // Forgets an upgrade made by a transaction that has ended without a commit.
    void settleUpgrade();
    // Raises DBIERR_CORRUPTTABLEFILE for a value whose checksum does not match.
    [[noreturn]] void damaged(const QString& recordSet, const QString& detail,
                              const QString& technical) const;

    QString path_;
    sqlite3* db_ = nullptr;
    TnxDataDictionary dict_;
    QByteArray pwSalt_, pwHash_;
    QHash<QString, std::shared_ptr<Statements>> stmts_;
    int version_ = 0;             // the file's format version as this connection sees it
    int versionBefore_ = 0;       // ... before an upgrade in the current transaction
    bool upgradePending_ = false; // an upgrade was made in the current, uncommitted transaction
    // The value ReadBlobPiece read last: its handle, record set, field and record, and whether
    // the handle is on the value table.
    sqlite3_blob* pieceBlob_ = nullptr;
    bool pieceInValues_ = false;
    QString pieceRecordSet_;
    int pieceField_ = -1;
    qint64 pieceRowId_ = 0;
};

} // namespace zeltor::nx
