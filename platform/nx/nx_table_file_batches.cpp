// Reading and inserting batches of records (docs/nx-batch.md): the prepared statements per
// record set, the checksums checked on the way out and computed on the way in, and values in
// pieces referenced instead of read. Part of TnxTableFile (nx_table_file.h).
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_sqlite_errors.h"
#include "platform/nx/nx_table_file.h"
#include "platform/nx/nx_table_file_statements.h"
#include "platform/nx/nx_table_format.h"

#include <limits>
#include <sqlite3.h>
#include <tuple>

namespace zeltor::nx {

using namespace detail;

// Builds the statements of a record set on first use and keeps them in stmts_. Their text fixes
// the column layout that ReadBatch and InsertBatch index by number: the record number, the fields,
// then one checksum per BLOB field. With fields ID, Photo, Name, Note, of which Photo and Note are
// BLOBs, `crc` is -1, 0, -1, 1, and a select returns the fields in columns 1 to 4 and the
// checksums in 5 and 6.
TnxTableFile::Statements& TnxTableFile::statements(const QString& rs)
{
    // Must come before the lookup and before version_ is read below: version_ decides whether the
    // statements name checksum columns, and an upgrade that was rolled back must not count.
    settleUpgrade();
    auto it = stmts_.find(rs);
    if (it != stmts_.end())
        return **it;
    // The hash holds pointers, so a returned reference stays good when entries for other record
    // sets are added.
    auto st = std::make_shared<Statements>();
    const TnxTableDescriptor& t = Descriptor(rs);
    const QString table = quoteId(recordSetName(rs));
    // The record number is column 0, so field i is read from column i + 1. The insert leaves it
    // out, which makes field i parameter i + 1 there.
    QString cols = quoteId(RecNo), params;
    QString insertCols;
    for (qsizetype i = 0; i < t.FieldsDescriptor.size(); ++i) {
        const TnxFieldDescriptor& f = t.FieldsDescriptor[i];
        cols += QLatin1Char(',') + quoteId(f.Name);
        insertCols += (i ? QStringLiteral(",") : QString()) + quoteId(f.Name);
        params += (i ? QStringLiteral(",?") : QStringLiteral("?"));
        st->classes.append(nxColumnClass(f.FieldType));
        // Takes the first auto-increment field, and none when the table has no auto-increment
        // descriptor; -1 then turns the numbering in InsertBatch off.
        if (st->autoIncField < 0 && t.AutoIncDescriptor && f.FieldType == TnxFieldType::nxtAutoInc)
            st->autoIncField = int(i);
    }
    int crcs = 0;
    QString crcCols;
    for (const TnxFieldDescriptor& f : t.FieldsDescriptor) {
        // -1 means that no checksum column exists for the field: it is no BLOB, or the file
        // predates checksums.
        if (version_ < ChecksumVersion || !isBlobField(f)) {
            st->crc.append(-1);
            continue;
        }
        // Checksums are numbered among themselves and follow all the fields, so they do not shift
        // the fields' own positions.
        st->crc.append(crcs++);
        crcCols += QLatin1Char(',') + quoteId(crcColumn(f.Name));
        insertCols += QLatin1Char(',') + quoteId(crcColumn(f.Name));
        params += QStringLiteral(",?");
    }
    st->crcCount = crcs;
    // length() and the CASE's test read a BLOB's size from the record header, not its bytes.
    QString pieceCols = quoteId(RecNo), lengths;
    int blobs = 0;
    for (const TnxFieldDescriptor& f : t.FieldsDescriptor) {
        if (!isBlobField(f)) {
            pieceCols += QLatin1Char(',') + quoteId(f.Name);
            st->length.append(-1);
            continue;
        }
        // A value over the threshold comes back as NULL; the length column added next tells it
        // from a real null. For a reference into the value table, length() counts the digits of
        // the integer, so it stays tiny and the integer passes through.
        pieceCols +=
            QStringLiteral(",CASE WHEN length(%1) > ?2 THEN NULL ELSE %1 END").arg(quoteId(f.Name));
        lengths += QStringLiteral(",length(%1)").arg(quoteId(f.Name));
        st->length.append(blobs++);
    }
    // ReadBatch computes its column numbers from this order: fields, checksums, lengths. With the
    // four fields above the lengths are columns 7 and 8.
    st->piecesColumns = pieceCols + crcCols + lengths;
    cols += crcCols;
    // The strict comparison leaves out the record the cursor stands on, so a batch goes on right
    // after the last one read.
    st->forward.s = prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 > ?1 ORDER BY %3")
                                .arg(cols, table, quoteId(RecNo)));
    st->backward.s = prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 < ?1 ORDER BY %3 DESC")
                                 .arg(cols, table, quoteId(RecNo)));
    // SQL does not accept an empty column list, so a record set without fields needs the DEFAULT
    // VALUES form.
    st->insert.s = prepare(
        t.FieldsDescriptor.isEmpty()
            ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(table)
            : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, insertCols, params));
    st->count.s = prepare(QStringLiteral("SELECT count(*) FROM %1").arg(table));
    // Entered last, so a prepare that raises leaves no half-built entry and the next call starts
    // afresh.
    stmts_.insert(rs, st);
    return *st;
}

// Steps through the records after the cursor and copies each into `out` until a limit is reached
// or the records run out. `position` moves with each record, and goes back to the one before when
// a record cannot be read whole. Finish is reached only without an error.
void TnxTableFile::ReadBatch(const QString& rs, bool& positioned, qint64& position, bool forward,
                             quint32 cutoffBytes, bool blobs, quint32 maxRecords, QByteArray& out,
                             bool pieces)
{
    Statements& st = statements(rs);
    // Without BLOBs there is nothing to reference: the values are marked as omitted instead.
    pieces = pieces && blobs;
    if (pieces && !st.forwardPieces.s) {
        const QString table = quoteId(recordSetName(rs));
        st.forwardPieces.s = prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 > ?1 ORDER BY %3")
                                         .arg(st.piecesColumns, table, quoteId(RecNo)));
        st.backwardPieces.s =
            prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 < ?1 ORDER BY %3 DESC")
                        .arg(st.piecesColumns, table, quoteId(RecNo)));
    }
    sqlite3_stmt* s = pieces ? (forward ? st.forwardPieces.s : st.backwardPieces.s)
                             : (forward ? st.forward.s : st.backward.s);
    // A cursor not yet positioned starts from the far end of the integer range, so the same two
    // statements serve the first batch too.
    const qint64 from = positioned ? position
                        : forward  ? std::numeric_limits<qint64>::min()
                                   : std::numeric_limits<qint64>::max();
    sqlite3_bind_int64(s, 1, from);
    if (pieces)
        sqlite3_bind_int64(s, 2, qint64(nxBlobPiecesThreshold));
    // A BLOB field's column holds an integer when the value is in the value table.
    const bool references = version_ >= ValueTablesVersion;
    // The columns after the fields: the checksums, then (pieces) the BLOB fields' lengths.
    const int lengthColumn = int(st.classes.size()) + 1 + st.crcCount;
    qint64 referenced = 0; // bytes of the values referenced, which count toward the cut-off
    TnxBatchWriter w(out);
    const int n = int(st.classes.size());
    bool more = false;
    int rc;
    int badField = -1; // a BLOB whose checksum does not match stops the read
    qint64 stored = 0, computed = 0;
    std::pair<bool, qint64> before; // the position before the last record read
    bool inRecord = false;
    // A failure inside a record (a value table that cannot be read) leaves the cursor before it.
    const struct Unwind
    {
        sqlite3_stmt* s;
        bool& inRecord;
        std::function<void()> restore;
        ~Unwind()
        {
            // Still set here only when an exception left the loop inside a record, for example
            // from valueInfo or fail. The reset ends the read that the kept statement would
            // otherwise hold open.
            if (inRecord) {
                sqlite3_reset(s);
                restore();
            }
        }
    } unwind{s, inRecord, [&] { std::tie(positioned, position) = before; }};
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // Tested before a record is added, so a batch holds at least one record however large, and
        // may exceed the cut-off by its last one. With a cut-off of 1000, 300 bytes written and
        // 800 referenced stop the batch. A maxRecords of 0 sets no limit.
        if (w.Count() > 0 && (w.Size() + referenced >= qint64(cutoffBytes) ||
                              (maxRecords && w.Count() >= maxRecords))) {
            more = true;
            break;
        }
        // Saved before `position` moves, since both error paths put the cursor back to this state.
        before = {positioned, position};
        position = sqlite3_column_int64(s, 0);
        positioned = true;
        inRecord = true;
        w.BeginRecord(n);
        for (int i = 0; i < n; ++i) {
            const int c = i + 1;
            if (references && st.classes[i] == TnxColumnClass::Blob &&
                sqlite3_column_type(s, c) == SQLITE_INTEGER) {
                // The value is in the value table.
                const qint64 valueId = sqlite3_column_int64(s, c);
                // Decided before the value table is touched, so a read without BLOBs neither pays
                // for the lookup nor fails on a damaged value.
                if (!blobs) {
                    w.AddBlobOmitted();
                    continue;
                }
                const auto [size, crc] = valueInfo(rs, st, i, valueId);
                // A value in the value table may still be small; up to and including the threshold
                // it is read whole, the same boundary as in the CASE of the pieces statements.
                if (pieces && quint64(size) > nxBlobPiecesThreshold) {
                    // `position` already is this record's number, the `rowId` that ReadBlobPiece
                    // takes. The checksum is passed on without being checked here, as the bytes
                    // are not read.
                    w.AddBlobPieces(quint64(size), qint64(crc), position);
                    referenced += size;
                    continue;
                }
                sqlite3_stmt* v = st.valueWhole.s;
                if (!v)
                    v = st.valueWhole.s =
                        prepare(QStringLiteral("SELECT data FROM %1 WHERE id = ?1")
                                    .arg(quoteId(valueTableName(rs))));
                sqlite3_bind_int64(v, 1, valueId);
                const int vrc = sqlite3_step(v);
                if (vrc != SQLITE_ROW) {
                    sqlite3_reset(v);
                    // SQLITE_DONE means that the record references a value that does not exist. As
                    // it is no error code, it is reported as corruption.
                    fail(vrc == SQLITE_DONE ? SQLITE_CORRUPT : vrc, rs,
                         QStringLiteral("reading records"),
                         QStringLiteral("reading value %1 of %2")
                             .arg(valueId)
                             .arg(valueTableName(rs)));
                }
                const char* b = static_cast<const char*>(sqlite3_column_blob(v, 0));
                const int bytes = sqlite3_column_bytes(v, 0);
                stored = crc;
                computed = checksumOf(b, bytes);
                if (stored != computed)
                    badField = i;
                else
                    w.AddBlob(b, quint32(bytes));
                // SQLite's pointer `b` is valid only until this reset, so the checksum and AddBlob
                // come first.
                sqlite3_reset(v);
                if (badField >= 0)
                    break;
                continue;
            }
            // A NULL whose length is not NULL was withheld by the CASE; a real null has a NULL
            // length as well.
            const bool inPieces =
                pieces && st.length[i] >= 0 && sqlite3_column_type(s, c) == SQLITE_NULL &&
                sqlite3_column_type(s, lengthColumn + st.length[i]) != SQLITE_NULL;
            if (inPieces) {
                const qint64 size = sqlite3_column_int64(s, lengthColumn + st.length[i]);
                const int crc = st.crc[i] >= 0 ? n + 1 + st.crc[i] : -1;
                // -1 stands for a value stored without a checksum, either because the file has no
                // such columns or because this record's is null.
                w.AddBlobPieces(quint64(size),
                                crc >= 0 && sqlite3_column_type(s, crc) != SQLITE_NULL
                                    ? sqlite3_column_int64(s, crc)
                                    : -1,
                                position);
                referenced += size;
                continue;
            }
            // Goes by the type stored in the record, not by the field's declared type. Nulls are
            // therefore reported as nulls even when BLOBs are omitted.
            switch (sqlite3_column_type(s, c)) {
            case SQLITE_NULL:
                w.AddNull();
                break;
            case SQLITE_INTEGER:
                w.AddInteger(sqlite3_column_int64(s, c));
                break;
            case SQLITE_FLOAT:
                w.AddReal(sqlite3_column_double(s, c));
                break;
            case SQLITE_TEXT: {
                const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
                w.AddText(t, quint32(sqlite3_column_bytes(s, c)));
                break;
            }
            default:
                if (!blobs && st.classes[i] == TnxColumnClass::Blob) {
                    w.AddBlobOmitted();
                } else {
                    const char* b = static_cast<const char*>(sqlite3_column_blob(s, c));
                    const int size = sqlite3_column_bytes(s, c);
                    // A BLOB with a null checksum is accepted unchecked.
                    if (st.crc[i] >= 0 &&
                        sqlite3_column_type(s, n + 1 + st.crc[i]) != SQLITE_NULL) {
                        stored = sqlite3_column_int64(s, n + 1 + st.crc[i]);
                        computed = checksumOf(b, size);
                        if (stored != computed)
                            badField = i;
                    }
                    // Added even on a mismatch, which does no harm to the order of things: the
                    // loop stops below and the error is raised before Finish.
                    w.AddBlob(b, quint32(size));
                }
                break;
            }
            // A null value has no checksum; one beside it means the value was damaged.
            if (blobs && st.crc[i] >= 0 && sqlite3_column_type(s, c) == SQLITE_NULL &&
                sqlite3_column_type(s, n + 1 + st.crc[i]) != SQLITE_NULL) {
                stored = sqlite3_column_int64(s, n + 1 + st.crc[i]);
                // No checksum is negative, so this picks the wording "but the value is null" in
                // the error.
                computed = -1;
                badField = i;
            }
            if (badField >= 0)
                break;
        }
        if (badField >= 0)
            break;
        w.EndRecord();
        inRecord = false;
    }
    // From here on the cursor is handled explicitly, so Unwind must not act, also after a break on
    // a damaged value.
    inRecord = false;
    sqlite3_reset(s);
    if (badField >= 0) {
        // The cursor stays before the damaged record: reading on meets it again, it is never
        // skipped.
        const qint64 damagedRecord = position;
        std::tie(positioned, position) = before;
        const QString field = Descriptor(rs).FieldsDescriptor[badField].Name;
        damaged(rs, QStringLiteral("field \"%1\": damaged BLOB (checksum mismatch)").arg(field),
                QStringLiteral("record set \"%1\", record %2, field \"%3\": checksum %4 stored, %5")
                    .arg(recordSetName(rs))
                    .arg(damagedRecord)
                    .arg(field)
                    .arg(stored)
                    .arg(computed < 0 ? QStringLiteral("but the value is null")
                                      : QStringLiteral("%1 computed").arg(computed)));
    }
    // SQLITE_ROW is what a batch stopped by a limit leaves behind, SQLITE_DONE the end of the
    // records.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(rc, rs, QStringLiteral("reading records"),
             withStatement(QStringLiteral("reading records"), s));
    // The loop steps once past a full batch, so the end is known at once: with maxRecords 10 and
    // exactly 10 records left, the next step gives SQLITE_DONE and this batch already carries
    // DBIERR_ENDOFTABLE.
    w.Finish(more ? 0 : DBIERR_ENDOFTABLE);
}

void TnxTableFile::InsertBatch(const QString& rs, const QByteArray& batch,
                               const TnxBlobPieceSource* source)
{
    // Comes before statements(), because an upgrade changes the columns that the insert must name.
    ensureCurrent();
    Statements& st = statements(rs);
    const TnxBatchReader reader(batch, &st.classes);
    const bool autoInc = st.autoIncField >= 0;
    // `ai` follows the highest number used. Starting at 10, the values null, 20, null, 5 store 11,
    // 20, 21, 5 and leave the counter at 21.
    const quint64 before = autoInc ? GetAutoIncValue(rs) : 0;
    quint64 ai = before;
    sqlite3_stmt* s = st.insert.s;
    // Makes the batch all or nothing inside the caller's transaction, whose earlier work survives
    // a failure.
    exec("SAVEPOINT nxbatch");
    try {
        std::vector<TnxBatchValue> values;
        std::vector<std::pair<int, qint64>> inPieces; // field, row in the value table
        for (quint32 r = 0; r < reader.Count(); ++r) {
            reader.Values(r, values);
            inPieces.clear();
            for (int i = 0; i < int(values.size()); ++i) {
                const TnxBatchValue& v = values[i];
                if (i == st.autoIncField) {
                    if (v.Tag == TnxBatchTag::Null) {
                        sqlite3_bind_int64(s, i + 1, qint64(++ai));
                        continue;
                    }
                    if (v.Integer > 0 && quint64(v.Integer) > ai)
                        ai = quint64(v.Integer);
                }
                switch (v.Tag) {
                case TnxBatchTag::Integer:
                    sqlite3_bind_int64(s, i + 1, v.Integer);
                    break;
                case TnxBatchTag::Real:
                    sqlite3_bind_double(s, i + 1, v.Real);
                    break;
                case TnxBatchTag::Text:
                    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the bytes
                    // must stay in place until the parameter is bound again or cleared.
                    sqlite3_bind_text(s, i + 1, v.Data, int(v.Size), SQLITE_STATIC);
                    break;
                case TnxBatchTag::Blob:
                    sqlite3_bind_blob(s, i + 1, v.Data, int(v.Size), SQLITE_STATIC);
                    break;
                case TnxBatchTag::BlobPieces:
                    if (!source)
                        nxRaise(DBIERR_INVALIDBATCH,
                                QStringLiteral("record %1 value %2 is in pieces, and no source "
                                               "gives them")
                                    .arg(r)
                                    .arg(i));
                    // The value goes to the value table as zeros now, its bytes and checksum
                    // below; the record references it.
                    inPieces.emplace_back(i, newValue(rs, st, i, v.PiecesSize));
                    sqlite3_bind_int64(s, i + 1, inPieces.back().second);
                    break;
                default:
                    sqlite3_bind_null(s, i + 1);
                    break;
                }
                // Checksum parameters follow those of the fields: with 4 fields, the second BLOB's
                // is 4 + 1 + 1 = 6. A value in pieces gets null here, as its checksum is kept in
                // the value table.
                if (st.crc[i] >= 0) {
                    const int p = int(values.size()) + 1 + st.crc[i];
                    // SQLite stores a blob bound without bytes as null, which has no checksum.
                    if (v.Tag == TnxBatchTag::Blob && v.Data)
                        sqlite3_bind_int64(s, p, checksumOf(v.Data, v.Size));
                    else
                        sqlite3_bind_null(s, p);
                }
            }
            const int rc = sqlite3_step(s);
            sqlite3_reset(s);
            // violatedIndex reads SQLite's message about the last failed statement, so no other
            // statement may run between the step and this point.
            if (rc != SQLITE_DONE)
                fail(rc, rs,
                     codeOf(rc) == DBIERR_KEYVIOLATION ? violatedIndex(rs)
                                                       : QStringLiteral("inserting records"),
                     withStatement(QStringLiteral("inserting record %1 of the batch").arg(r), s));
            // Runs once the record is in, so a key violation is found before large values are
            // written. `source` is set whenever inPieces has entries, as the binding above raises
            // without it.
            for (const auto& [field, valueId] : inPieces)
                writePieces(rs, valueId, field, values[field], *source);
        }
        // The statement is kept for later batches and must not hold pointers into this one's
        // values.
        sqlite3_clear_bindings(s);
        // Stored before the savepoint is released, so the counter is rolled back together with the
        // records.
        if (ai != before)
            SetAutoIncValue(rs, ai);
        exec("RELEASE nxbatch");
    } catch (...) {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        // ROLLBACK TO undoes the changes but leaves the savepoint open, hence the RELEASE. Calling
        // sqlite3_exec directly ignores a failure here, so that the first error is the one that
        // reaches the caller.
        sqlite3_exec(db_, "ROLLBACK TO nxbatch; RELEASE nxbatch", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace zeltor::nx
