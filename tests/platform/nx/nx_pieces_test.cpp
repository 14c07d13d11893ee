// BLOBs in pieces on the embedded engine: batches read with gboBlobPieces reference large values
// instead of carrying them, the references' bytes read back in pieces, and an insert that takes
// them from a piece source writes all of a batch or nothing.
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "tests/support/nx_fixture.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

namespace zeltor::nx::test {
namespace {

constexpr int MiB = 1 << 20;

// The single number a query on the closed file at `path` gives; -1 when it fails.
qint64 sqliteCount(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    const qint64 n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

quint32 crcOf(const QByteArray& b)
{
    return quint32(crc32_z(0L, reinterpret_cast<const Bytef*>(b.constData()), size_t(b.size())));
}

class NxPieces : public NxTest
{
protected:
    void SetUp() override
    {
        createTable(db(), QStringLiteral("Docs"), docsDictionary(), records);
        table.SetTableName(QStringLiteral("Docs"));
        table.Open();
    }

    std::vector<std::vector<TnxBatchValue>> readBatch(quint32 options, QByteArray& batch)
    {
        table.Cursor().SetToBegin();
        batch.clear();
        table.Cursor().RecordGetBatch(1 << 30, options, batch);
        const TnxBatchReader r(batch, nullptr);
        std::vector<std::vector<TnxBatchValue>> out(r.Count());
        for (quint32 i = 0; i < r.Count(); ++i)
            r.Values(i, out[i]);
        return out;
    }

    // The bytes of a referenced value, read in pieces of `step` bytes.
    QByteArray readInPieces(const TnxBatchValue& v, quint32 step)
    {
        QByteArray out;
        while (quint64(out.size()) < v.PiecesSize)
            out += table.Cursor().ReadBlobPiece(v.RowId, 1, quint64(out.size()), step);
        return out;
    }

    const QList<QVariantList> records{
        {1, patternedBytes(MiB, 1), QStringLiteral("at the threshold")},
        {2, patternedBytes(MiB + 1, 2), QStringLiteral("above it")},
        {3, QVariant(), QStringLiteral("null")},
        {4, patternedBytes(3 * MiB + 5, 4), QStringLiteral("a few MiB")},
    };
    TnxTable table{&db()};
};

TEST_F(NxPieces, OnlyTheOptionReferencesValuesOverTheThreshold)
{
    QByteArray batch;
    // Without the option every value travels whole, as before.
    auto whole = readBatch(gboBlobs, batch);
    ASSERT_EQ(whole.size(), records.size());
    for (qsizetype i = 0; i < records.size(); ++i)
        EXPECT_EQ(whole[i][1].ToVariant(), records[i][1]) << i;

    const auto pieces = readBatch(gboBlobs | gboBlobPieces, batch);
    ASSERT_EQ(pieces.size(), records.size());
    const TnxBatchTag expected[] = {TnxBatchTag::Blob, TnxBatchTag::BlobPieces, TnxBatchTag::Null,
                                    TnxBatchTag::BlobPieces};
    for (qsizetype i = 0; i < records.size(); ++i) {
        const TnxBatchValue& v = pieces[i][1];
        ASSERT_EQ(v.Tag, expected[i]) << i;
        EXPECT_EQ(pieces[i][2].ToVariant(), records[i][2]) << i;
        if (v.Tag != TnxBatchTag::BlobPieces)
            continue;
        const QByteArray content = records[i][1].toByteArray();
        EXPECT_EQ(v.PiecesSize, quint64(content.size())) << i;
        EXPECT_TRUE(v.CrcPresent) << i;
        EXPECT_EQ(v.Crc, crcOf(content)) << i;
        // Pieces of odd sizes, and larger than one answer gives, join up to the value.
        EXPECT_TRUE(readInPieces(v, 333333) == content) << i;
        EXPECT_TRUE(readInPieces(v, 64 * MiB) == content) << i;
    }
    // The gboBlobPieces option alone leaves BLOBs out as before.
    EXPECT_EQ(readBatch(gboBlobPieces, batch)[1][1].Tag, TnxBatchTag::BlobOmitted);
    EXPECT_EQ(errorCodeOf([&] { table.Cursor().ReadBlobPiece(99, 1, 0, 10); }),
              DBIERR_INVALIDPARAMETER);
    EXPECT_EQ(errorCodeOf([&] { table.Cursor().ReadBlobPiece(2, 0, 0, 10); }),
              DBIERR_INVALIDPARAMETER);
}

// A batch with values in pieces goes into another table through a piece source: the copy is
// identical and carries checksums; any failure of a value rolls the whole batch back, also inside
// a transaction that goes on.
TEST_F(NxPieces, AnInsertFromAPieceSourceWritesAllOrNothing)
{
    QByteArray batch;
    const auto values = readBatch(gboBlobs | gboBlobPieces, batch);
    const TnxBlobPieceSource good = [&](qint64 rowId, int field, quint64 offset, quint32 length) {
        EXPECT_EQ(field, 1);
        return table.Cursor().ReadBlobPiece(rowId, field, offset, length);
    };
    struct Case
    {
        const char* what;
        TnxBlobPieceSource source;
        int code;
    };
    const Case cases[] = {
        {"the source fails mid-value",
         [&](qint64 rowId, int field, quint64 offset, quint32 length) {
             if (offset >= quint64(MiB))
                 nxRaise(DBIERR_CONNECTIONLOST, QStringLiteral("gone"));
             return good(rowId, field, offset, length);
         },
         DBIERR_CONNECTIONLOST},
        {"a short piece",
         [&](qint64 rowId, int field, quint64 offset, quint32 length) {
             return good(rowId, field, offset, length).left(length / 2);
         },
         DBIERR_IOERROR},
        {"bytes that differ from the checksum",
         [&](qint64 rowId, int field, quint64 offset, quint32 length) {
             QByteArray b = good(rowId, field, offset, length);
             if (offset + length >= 3 * quint64(MiB))
                 b[0] = char(b[0] ^ 1);
             return b;
         },
         DBIERR_CORRUPTTABLEFILE},
        {"no source", nullptr, DBIERR_INVALIDBATCH},
    };
    createTable(db(), QStringLiteral("Copy"), docsDictionary(),
                {{0, QByteArray("kept"), QVariant()}});
    TnxTable copy(&db());
    copy.SetTableName(QStringLiteral("Copy"));
    copy.Open();
    const QList<QVariantList> before = readAll(copy);
    for (const Case& c : cases) {
        db().StartTransactionWith({&copy});
        insertRecords(copy, {{5, QByteArray("in the transaction"), QVariant()}});
        if (c.source)
            EXPECT_EQ(errorCodeOf([&] { copy.Cursor().RecordInsertBatch(batch, c.source); }),
                      c.code)
                << c.what;
        else
            EXPECT_EQ(errorCodeOf([&] { copy.Cursor().RecordInsertBatch(batch); }), c.code)
                << c.what;
        db().Commit();
        QList<QVariantList> expected = before;
        expected.append({5, QByteArray("in the transaction"), QVariant()});
        EXPECT_EQ(readAll(copy), expected) << c.what;
        copy.Close();
        db().DeleteTable(QStringLiteral("Copy"), QString());
        createTable(db(), QStringLiteral("Copy"), docsDictionary(),
                    {{0, QByteArray("kept"), QVariant()}});
        copy.Open();
    }

    copy.Cursor().RecordInsertBatch(batch, good);
    QList<QVariantList> expected = before;
    expected.append(records);
    EXPECT_TRUE(readAll(copy) == expected);
    // The checksums the copy stored are the values' own: a read in pieces carries them.
    copy.Cursor().SetToBegin();
    QByteArray again;
    copy.Cursor().RecordGetBatch(1 << 30, gboBlobs | gboBlobPieces, again);
    const TnxBatchReader r(again, nullptr);
    std::vector<TnxBatchValue> v;
    r.Values(4, v);
    ASSERT_EQ(v[1].Tag, TnxBatchTag::BlobPieces);
    EXPECT_TRUE(v[1].CrcPresent);
    EXPECT_EQ(v[1].Crc, crcOf(records[3][1].toByteArray()));
}

// Values written in pieces are kept in the record set's value table, referenced by their records:
// they read back whole and in pieces, and stay right when the table is restructured; values no
// record references any more go with the restructure.
TEST_F(NxPieces, ValuesWrittenInPiecesFollowRestructures)
{
    QByteArray batch;
    readBatch(gboBlobs | gboBlobPieces, batch);
    createTable(db(), QStringLiteral("Copy"), docsDictionary());
    TnxTable copy(&db());
    copy.SetTableName(QStringLiteral("Copy"));
    copy.Open();
    copy.Cursor().RecordInsertBatch(
        batch, [&](qint64 rowId, int field, quint64 offset, quint32 length) {
            return table.Cursor().ReadBlobPiece(rowId, field, offset, length);
        });
    copy.Close();
    const QString path = dir.filePath(QStringLiteral("Copy.nx1"));
    EXPECT_EQ(sqliteCount(path, "SELECT count(*) FROM \"blob\""), 2)
        << "the two values over the threshold";

    const auto restructure = [&](const TnxDataDictionary& target, TnxDataLossAction action) {
        const TnxTaskStatus status = restructureTable(db(), QStringLiteral("Copy"), target, action);
        ASSERT_EQ(status.tsErrorCode, 0) << status.tsErrorMessage.toStdString();
    };
    // The fields stay where they are, or all move: both keep the references.
    TnxDataDictionary wider = docsDictionary();
    wider.AddField(QStringLiteral("Extra"), TnxFieldType::nxtInt32);
    TnxDataDictionary reordered;
    reordered.AddField(QStringLiteral("Name"), TnxFieldType::nxtString, 20);
    reordered.AddField(QStringLiteral("Id"), TnxFieldType::nxtInt32);
    reordered.AddField(QStringLiteral("Content"), TnxFieldType::nxtBlob);
    reordered.AddField(QStringLiteral("Extra"), TnxFieldType::nxtInt32);
    for (const TnxDataDictionary* target : {&wider, &reordered}) {
        restructure(*target, TnxDataLossAction::dlaFail);
        copy.Open();
        const int content = target == &wider ? 1 : 2;
        QByteArray again;
        copy.Cursor().RecordGetBatch(1 << 30, gboBlobs, again);
        const TnxBatchReader whole(again, nullptr);
        ASSERT_EQ(whole.Count(), quint32(records.size()));
        std::vector<TnxBatchValue> v;
        for (quint32 i = 0; i < whole.Count(); ++i) {
            whole.Values(i, v);
            EXPECT_EQ(v[content].ToVariant(), records[i][1]) << i;
        }
        copy.Cursor().SetToBegin();
        again.clear();
        copy.Cursor().RecordGetBatch(1 << 30, gboBlobs | gboBlobPieces, again);
        const TnxBatchReader pieces(again, nullptr);
        pieces.Values(3, v);
        ASSERT_EQ(v[content].Tag, TnxBatchTag::BlobPieces);
        EXPECT_EQ(v[content].Crc, crcOf(records[3][1].toByteArray()));
        QByteArray read;
        while (quint64(read.size()) < v[content].PiecesSize)
            read += copy.Cursor().ReadBlobPiece(v[content].RowId, content, quint64(read.size()),
                                                1 << 20);
        EXPECT_TRUE(read == records[3][1].toByteArray());
        copy.Close();
    }
    // The field goes; another BLOB field keeps the value table, which loses the values.
    TnxDataDictionary without;
    without.AddField(QStringLiteral("Id"), TnxFieldType::nxtInt32);
    without.AddField(QStringLiteral("Other"), TnxFieldType::nxtBlob);
    restructure(without, TnxDataLossAction::dlaIgnore);
    EXPECT_EQ(sqliteCount(path, "SELECT count(*) FROM \"blob\""), 0);
    copy.Open();
    EXPECT_EQ(readAll(copy).size(), records.size());
}

} // namespace
} // namespace zeltor::nx::test
