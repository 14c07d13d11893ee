// BLOB values in pieces: written into the record set's value table piece by piece as a source
// gives them, and read back a piece at a time through a kept handle (docs/nx-table-file.md).
// Part of TnxTableFile (nx_table_file.h).
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_sqlite_errors.h"
#include "platform/nx/nx_table_file.h"
#include "platform/nx/nx_table_file_statements.h"
#include "platform/nx/nx_table_format.h"

#include <QtEndian>
#include <sqlite3.h>
#include <zlib.h>

namespace zeltor::nx {

using namespace detail;

// Reserves the whole value at its final size, because SQLite's incremental BLOB writes can
// overwrite bytes but never lengthen a value. The returned id is what writePieces() takes as
// valueId; until that call has run, the row holds zeros as data and as checksum.
qint64 TnxTableFile::newValue(const QString& rs, Statements& st, int field, quint64 size)
{
    if (!st.valueInsert.s)
        st.valueInsert.s =
            prepare(QStringLiteral("INSERT INTO %1 (crc, data) VALUES (zeroblob(4), zeroblob(?1))")
                        .arg(quoteId(valueTableName(rs))));
    // Trailing zeros are written to the pages without ever being held in memory.
    sqlite3_bind_int64(st.valueInsert.s, 1, qint64(size));
    const int rc = sqlite3_step(st.valueInsert.s);
    // The statement is kept in st for the next value, so it is reset whether or not the insert
    // worked; rc already holds the outcome.
    sqlite3_reset(st.valueInsert.s);
    if (rc != SQLITE_DONE)
        fail(rc, rs,
             QStringLiteral("field \"%1\"").arg(Descriptor(rs).FieldsDescriptor[field].Name),
             withStatement(QStringLiteral("making room for a value in pieces"), st.valueInsert.s));
    // The last rowid belongs to the connection, so it has to be read before anything else is
    // inserted through db_.
    return sqlite3_last_insert_rowid(db_);
}

// Pulls the value from the source in order, writes each piece into the row reserved by newValue()
// and keeps a running CRC-32, which is stored last. The row's data must already be PiecesSize
// bytes long.
void TnxTableFile::writePieces(const QString& rs, qint64 valueId, int field, const TnxBatchValue& v,
                               const TnxBlobPieceSource& source)
{
    const QString name = Descriptor(rs).FieldsDescriptor[field].Name;
    const QByteArray table = valueTableName(rs).toUtf8();
    const QString what = QStringLiteral("field \"%1\"").arg(name);
    // Writes in place, so that the row is never rebuilt (which would load the whole value).
    const auto write = [&](const char* column, const auto& body) {
        sqlite3_blob* blob = nullptr;
        int rc = sqlite3_blob_open(db_, "main", table.constData(), column, valueId, 1, &blob);
        // Closes the handle also when body throws. It holds a reference because the pointer is set
        // only by the open; after a failed open it is null, which sqlite3_blob_close() accepts.
        const struct Close
        {
            sqlite3_blob*& b;
            ~Close() { sqlite3_blob_close(b); }
        } close{blob};
        if (rc != SQLITE_OK)
            fail(rc, rs, what,
                 QStringLiteral("opening value %1 of %2 for writing")
                     .arg(valueId)
                     .arg(QString::fromUtf8(table)));
        body(blob);
    };
    const auto check = [&](int rc) {
        if (rc != SQLITE_OK)
            fail(rc, rs, what,
                 QStringLiteral("writing value %1 of %2 in pieces")
                     .arg(valueId)
                     .arg(QString::fromUtf8(table)));
    };
    // The starting value is 0, and it is also the checksum of an empty value: with PiecesSize 0
    // the source is never called, but the comparison and the storing below still take place.
    uLong crc = crc32_z(0L, nullptr, 0);
    if (v.PiecesSize > 0) {
        write("data", [&](sqlite3_blob* blob) {
            constexpr quint32 PieceBytes = 1 << 20;
            // A value of 2,500,000 bytes comes as two pieces of 1,048,576 bytes at offsets 0 and
            // 1,048,576, then one of 402,848 at 2,097,152.
            for (quint64 offset = 0; offset < v.PiecesSize;) {
                // The minimum is taken in 64 bits and narrowed afterwards, so a large remainder is
                // not cut off before the comparison.
                const quint32 n = quint32(qMin<quint64>(PieceBytes, v.PiecesSize - offset));
                const QByteArray piece = source(v.RowId, field, offset, n);
                // The length has to match exactly: the checksum and the write below both take n
                // bytes from the piece, and a shorter one would be read past its end.
                if (quint32(piece.size()) != n)
                    Raise(DBIERR_IOERROR, tableName(rs),
                          QStringLiteral("%1: a piece of %2 bytes came instead of %3")
                              .arg(what)
                              .arg(piece.size())
                              .arg(n));
                crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.constData()), n);
                check(sqlite3_blob_write(blob, piece.constData(), int(n), int(offset)));
                offset += n;
            }
        });
    }
    // The comparison can only come once all pieces have passed through, so the bytes are already
    // in the table when a mismatch is reported, and nothing here takes them out again.
    if (v.CrcPresent && quint32(crc) != v.Crc)
        damaged(rs, QStringLiteral("%1: damaged BLOB (checksum mismatch)").arg(what),
                QStringLiteral("record set \"%1\", value %2 (record %3 of the source), %4: "
                               "checksum %5 given, %6 computed over the pieces")
                    .arg(recordSetName(rs))
                    .arg(valueId)
                    .arg(v.RowId)
                    .arg(what)
                    .arg(v.Crc)
                    .arg(quint32(crc)));
    // The checksum needs a second handle, as a handle is bound to one column. Its bytes go over
    // the four reserved by newValue() and are read back as big-endian by valueInfo().
    const QByteArray stored = crcBytes(quint32(crc));
    write("crc", [&](sqlite3_blob* blob) {
        check(sqlite3_blob_write(blob, stored.constData(), int(stored.size()), 0));
    });
}

// Returns the size and the stored checksum of a value without fetching its bytes. The checksum is
// only checked for its form here, not compared with the data.
std::pair<qint64, quint32> TnxTableFile::valueInfo(const QString& rs, Statements& st, int field,
                                                   qint64 valueId)
{
    if (!st.valueInfo.s)
        st.valueInfo.s = prepare(QStringLiteral("SELECT length(data), crc FROM %1 WHERE id = ?1")
                                     .arg(quoteId(valueTableName(rs))));
    sqlite3_stmt* s = st.valueInfo.s;
    sqlite3_bind_int64(s, 1, valueId);
    const int rc = sqlite3_step(s);
    const qint64 size = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    // SQLite lets a column hold any type and length, so both are checked before four bytes are
    // read from the pointer. The bytes 00 00 01 02, for instance, give 258.
    const bool crcOk = rc == SQLITE_ROW && sqlite3_column_type(s, 1) == SQLITE_BLOB &&
                       sqlite3_column_bytes(s, 1) == 4;
    const quint32 crc =
        crcOk ? qFromBigEndian<quint32>(static_cast<const uchar*>(sqlite3_column_blob(s, 1))) : 0;
    // The reset invalidates the column pointers, which is why size and crc are copied out first.
    // It also comes before the errors, to leave the kept statement ready for reuse.
    sqlite3_reset(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(rc, rs, QStringLiteral("reading records"),
             withStatement(QStringLiteral("reading a value's size"), s));
    // SQLITE_DONE means that no row has this id: a record refers to a value that is not there.
    // Both this and a malformed checksum are reported as damage, unlike the database errors above.
    if (rc == SQLITE_DONE || !crcOk) {
        const QString name = Descriptor(rs).FieldsDescriptor[field].Name;
        damaged(
            rs,
            QStringLiteral("field \"%1\": damaged BLOB (%2)")
                .arg(name, rc == SQLITE_DONE ? QStringLiteral("its value is missing")
                                             : QStringLiteral("malformed checksum")),
            QStringLiteral("value table \"%1\", value %2").arg(valueTableName(rs)).arg(valueId));
    }
    return {size, crc};
}

// May be called with no handle open. The other piece members keep their old contents, which count
// only while pieceBlob_ is set.
void TnxTableFile::closePieceReader()
{
    if (pieceBlob_) {
        sqlite3_blob_close(pieceBlob_);
        pieceBlob_ = nullptr;
    }
}

// Reads sequentially at low cost: the next piece of the same value uses the open handle directly,
// another record of the same field moves the handle if it can, and anything else opens a new one.
// The result is shorter than maxBytes at the value's end and empty when offset equals its size. No
// checksum is verified here.
QByteArray TnxTableFile::ReadBlobPiece(const QString& rs, qint64 rowId, int field, quint64 offset,
                                       quint32 maxBytes)
{
    const TnxTableDescriptor& t = Descriptor(rs);
    if (field < 0 || field >= t.FieldsDescriptor.size() || !isBlobField(t.FieldsDescriptor[field]))
        Raise(DBIERR_INVALIDPARAMETER, tableName(rs),
              QStringLiteral("field %1 is not a BLOB field").arg(field));
    const QString name = t.FieldsDescriptor[field].Name;
    const QString what = QStringLiteral("field \"%1\"").arg(name);
    int rc = SQLITE_OK;
    // A handle is tied to one table and column and can only be moved to another row, so a change
    // of record set or field ends its use.
    if (pieceBlob_ && (pieceRecordSet_ != rs || pieceField_ != field))
        closePieceReader();
    if (!pieceBlob_ || pieceRowId_ != rowId) {
        // Where the value is: in the record, or in the value table when the record references
        // it (typeof() reads the column's type without loading a value in the record).
        qint64 valueId = -1;
        // In files before ValueTablesVersion valueId stays -1, and the value is read from the
        // record itself.
        if (version_ >= ValueTablesVersion) {
            StmtGuard g;
            g.s = prepare(
                QStringLiteral("SELECT CASE WHEN typeof(%1) = 'integer' THEN %1 END FROM %2 "
                               "WHERE %3 = ?1")
                    .arg(quoteId(name), quoteId(recordSetName(rs)), quoteId(RecNo)));
            sqlite3_bind_int64(g.s, 1, rowId);
            rc = sqlite3_step(g.s);
            if (rc == SQLITE_ROW && sqlite3_column_type(g.s, 0) == SQLITE_INTEGER)
                valueId = sqlite3_column_int64(g.s, 0);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                fail(rc, rs, what, withStatement(QStringLiteral("finding a value"), g.s));
            rc = SQLITE_OK;
        }
        const bool inValues = valueId >= 0;
        const qint64 id = inValues ? valueId : rowId;
        // Moving the handle works only within one table. From value 7 to value 9 of the value
        // table it is reopened; from a value in the table to one kept in its record, a new open is
        // needed.
        if (pieceBlob_ && pieceInValues_ == inValues) {
            rc = sqlite3_blob_reopen(pieceBlob_, id);
            if (rc != SQLITE_OK)
                closePieceReader(); // a failed reopen leaves the handle unusable
        } else {
            closePieceReader();
            // The temporary UTF-8 arrays live until the end of this full expression, so their
            // pointers stay valid throughout the call.
            rc = sqlite3_blob_open(
                db_, "main",
                (inValues ? valueTableName(rs) : recordSetName(rs)).toUtf8().constData(),
                inValues ? "data" : name.toUtf8().constData(), id, 0, &pieceBlob_);
            if (rc != SQLITE_OK)
                closePieceReader();
        }
        pieceInValues_ = inValues;
    }
    if (rc != SQLITE_OK) {
        // SQLite answers with SQLITE_ERROR when the row does not exist or the column holds no BLOB
        // or text, NULL for example. That is reported as a wrong parameter, other codes as
        // database failures.
        if (rc == SQLITE_ERROR)
            Raise(DBIERR_INVALIDPARAMETER, tableName(rs),
                  QStringLiteral("%1 of record %2 cannot be read in pieces").arg(what).arg(rowId),
                  QStringLiteral("%1: %2").arg(path_, QString::fromUtf8(sqlite3_errmsg(db_))));
        fail(rc, rs, what, QStringLiteral("opening record %1 for reading in pieces").arg(rowId));
    }
    // Noted only after a successful open, so that while pieceBlob_ is set these members describe
    // what it points to.
    pieceRecordSet_ = rs;
    pieceField_ = field;
    pieceRowId_ = rowId;
    const quint64 size = quint64(sqlite3_blob_bytes(pieceBlob_));
    // An offset equal to the size is allowed, so an empty value can be read at offset 0.
    if (offset > size)
        Raise(DBIERR_INVALIDPARAMETER, tableName(rs),
              QStringLiteral("%1: offset %2 beyond the value's %3 bytes")
                  .arg(what)
                  .arg(offset)
                  .arg(size));
    // With a value of 10 bytes, offset 8 and maxBytes 5, only 2 bytes are left to read; offset + n
    // then reaches 10 and the handle is closed below.
    const quint32 n = quint32(qMin<quint64>(qMin(maxBytes, nxBlobPieceMaxBytes), size - offset));
    QByteArray out(qsizetype(n), Qt::Uninitialized);
    rc = n ? sqlite3_blob_read(pieceBlob_, out.data(), int(n), int(offset)) : SQLITE_OK;
    // The handle stays for the value's next piece, never beyond its last: an open handle keeps
    // a read transaction.
    if (rc != SQLITE_OK || offset + n >= size)
        closePieceReader();
    if (rc != SQLITE_OK)
        fail(rc, rs, what, QStringLiteral("reading record %1 in pieces").arg(rowId));
    return out;
}

} // namespace zeltor::nx
