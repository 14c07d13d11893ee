// Checksums of stored BLOBs: every way a value gets into a table file leaves a checksum that
// finds a flipped byte on read, and files from before checksums stay readable.
#include "platform/nx/nx_errors.h"
#include "tests/support/nx_fixture.h"

#include <QFile>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zeltor::nx::test {
namespace {

// `size` bytes in which every 8-byte piece is different ("00700000", "00700001", ...), so a
// piece of a value is found in its file exactly once.
QByteArray pattern(int seed, int size)
{
    QByteArray out;
    for (int i = 0; out.size() < size; ++i)
        out += QByteArray::number(seed * 100000 + i).rightJustified(8, '0');
    out.truncate(size);
    return out;
}

// Flips one bit of `value` where it lies in the closed file at `path`, as damage on disk would.
bool flipInside(const QString& path, const QByteArray& value)
{
    QByteArray bytes = zeltor::test::readFile(path);
    for (qsizetype at = value.size() / 2 / 8 * 8; at + 16 <= value.size(); at += 8) {
        const QByteArray needle = value.mid(at, 16);
        const qsizetype found = bytes.indexOf(needle);
        if (found < 0 || bytes.indexOf(needle, found + 1) >= 0)
            continue; // split by a page boundary, or not unique
        bytes[found + 8] = char(bytes[found + 8] ^ 0x10);
        return zeltor::test::writeFile(path, bytes);
    }
    return false;
}

// Runs statements on a closed table file directly.
void sqliteExec(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    sqlite3_close(db);
}

QString sqliteValue(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    QString out;
    if (sqlite3_step(s) == SQLITE_ROW)
        out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

class NxChecksums : public NxTest
{
protected:
    QString file(const QString& table) const
    {
        return dir.filePath(table + QStringLiteral(".nx1"));
    }

    // Reads every record with its BLOBs and every stream; the first error's code and message.
    std::pair<int, QString> readEverything(const QString& table)
    {
        try {
            TnxTable t(&db());
            t.SetTableName(table);
            t.Open();
            readAll(t);
            for (const QString& stream : t.GetStreamList())
                t.ReadStream(stream);
        } catch (const EnxDatabaseError& e) {
            return {e.ErrorCode(), e.message()};
        }
        return {0, QString()};
    }

    void restructure(const QString& table, const TnxDataDictionary& target)
    {
        const TnxTaskStatus status = restructureTable(db(), table, target);
        ASSERT_EQ(status.tsErrorCode, 0) << status.tsErrorMessage.toStdString();
    }
};

const QString kBlobDamaged =
    QStringLiteral("corrupt table file: %1: field \"Photo\": damaged BLOB (checksum mismatch)");
const QString kStreamDamaged =
    QStringLiteral("corrupt table file: %1: stream \"Layout\": damaged (checksum mismatch)");

// Each way a value is written leaves a checksum that holds (the table reads back) and that finds
// a flipped byte; a read without BLOBs does not touch the bytes and still works.
TEST_F(NxChecksums, AFlippedByteInAStoredValueIsReportedOnRead)
{
    const struct
    {
        const char* path;
        QByteArray value;
        std::function<void(const QString& table, const QByteArray& value)> write;
        QString damaged;
    } cases[] = {
        {"batch insert", pattern(1, 3000),
         [&](const QString& table, const QByteArray& value) {
             createTable(db(), table, ordersDictionary(),
                         {orderRecord(1, QStringLiteral("a"), 1),
                          orderRecord(2, QStringLiteral("b"), 2, value)});
         },
         kBlobDamaged},
        {"over many pages", pattern(2, 300000),
         [&](const QString& table, const QByteArray& value) {
             createTable(db(), table, ordersDictionary(),
                         {orderRecord(1, QStringLiteral("a"), 1, value)});
         },
         kBlobDamaged},
        {"copy of records", pattern(3, 20000),
         [&](const QString& table, const QByteArray& value) {
             createTable(db(), table + QStringLiteral("Source"), ordersDictionary(),
                         {orderRecord(1, QStringLiteral("a"), 1, value)});
             db().CreateTable(false, table, QString(), ordersDictionary());
             TnxTable source(&db()), target(&db());
             source.SetTableName(table + QStringLiteral("Source"));
             source.Open();
             target.SetTableName(table);
             target.Open();
             target.CopyRecordsEx(source, true, 0, false);
         },
         kBlobDamaged},
        {"restructure", pattern(4, 20000),
         [&](const QString& table, const QByteArray& value) {
             createTable(db(), table, ordersDictionary(),
                         {orderRecord(1, QStringLiteral("a"), 1, value)});
             TnxDataDictionary wider = ordersDictionary();
             wider.AddField(QStringLiteral("Extra"), TnxFieldType::nxtInt32);
             restructure(table, wider);
         },
         kBlobDamaged},
        {"written in pieces", pattern(9, (1 << 20) + 4000),
         [&](const QString& table, const QByteArray& value) {
             createTable(db(), table + QStringLiteral("Source"), ordersDictionary(),
                         {orderRecord(1, QStringLiteral("a"), 1, value)});
             createTable(db(), table, ordersDictionary());
             TnxTable source(&db()), target(&db());
             source.SetTableName(table + QStringLiteral("Source"));
             source.Open();
             target.SetTableName(table);
             target.Open();
             QByteArray batch;
             source.Cursor().RecordGetBatch(1 << 30, gboBlobs | gboBlobPieces, batch);
             target.Cursor().RecordInsertBatch(
                 batch, [&](qint64 rowId, int field, quint64 offset, quint32 length) {
                     return source.Cursor().ReadBlobPiece(rowId, field, offset, length);
                 });
         },
         kBlobDamaged},
        {"stream written over", pattern(5, 20000),
         [&](const QString& table, const QByteArray& value) {
             createTable(db(), table, ordersDictionary());
             TnxTable t(&db());
             t.SetTableName(table);
             t.Open();
             t.WriteStream(QStringLiteral("Layout"), QByteArray(100, 'o'));
             t.WriteStream(QStringLiteral("layout"), value);
         },
         kStreamDamaged},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const QString table = QStringLiteral("T%1").arg(++n);
        c.write(table, c.value);
        ASSERT_EQ(readEverything(table), (std::pair<int, QString>{0, QString()}));
        ASSERT_TRUE(flipInside(file(table), c.value));
        EXPECT_EQ(readEverything(table),
                  (std::pair<int, QString>{DBIERR_CORRUPTTABLEFILE, c.damaged.arg(table)}));
        if (c.damaged == kBlobDamaged) {
            TnxTable t(&db());
            t.SetTableName(table);
            t.Open();
            // Reading on after the error meets the damaged record again; it is never skipped.
            QByteArray batch;
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(errorCodeOf([&] { t.Cursor().RecordGetBatch(1 << 17, gboBlobs, batch); }),
                          DBIERR_CORRUPTTABLEFILE);
            EXPECT_EQ(errorCodeOf([&] { readAll(t, 1 << 17, false); }), 0);
        }
    }
}

// Files of earlier versions read as before (version 1 unchecked); the first write brings them to
// the current version, and values written from then on are checked.
TEST_F(NxChecksums, OlderFilesStayReadableAndAreUpgradedWhenWritten)
{
    const struct
    {
        int version;
        const char* makeOld; // what turns a current file into one of that version
    } cases[] = {
        {1, "ALTER TABLE \"rec\" DROP COLUMN \"nx_crc:Photo\";"
            "ALTER TABLE nx_streams DROP COLUMN crc; DROP TABLE \"blob\";"
            "UPDATE nx_meta SET value = 1 WHERE key = 'version'"},
        {2, "DROP TABLE \"blob\"; UPDATE nx_meta SET value = 2 WHERE key = 'version'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const QString table = QStringLiteral("Old%1").arg(c.version);
        const QByteArray before = pattern(6, 5000), after = pattern(7, 5000);
        createTable(db(), table, ordersDictionary(),
                    {orderRecord(1, QStringLiteral("a"), 1, before)});
        const QString path = file(table);
        sqliteExec(path, c.makeOld);
        if (c.version == 1) {
            ASSERT_TRUE(flipInside(path, before));
            EXPECT_EQ(readEverything(table).first, 0) << "unchecked, as before";
        } else {
            EXPECT_EQ(readEverything(table).first, 0);
        }
        {
            TnxTable t(&db());
            t.SetTableName(table);
            t.Open();
            // A write that fails takes the upgrade back with it, and the next one works.
            EXPECT_EQ(
                errorCodeOf([&] { insertRecords(t, {orderRecord(1, QStringLiteral("b"), 2)}); }),
                DBIERR_KEYVIOLATION);
            EXPECT_EQ(sqliteValue(path, "SELECT value FROM nx_meta WHERE key = 'version'"),
                      QString::number(c.version));
            insertRecords(t, {orderRecord(2, QStringLiteral("b"), 2, after)});
            t.WriteStream(QStringLiteral("Layout"), pattern(8, 100));
            EXPECT_EQ(readAll(t).size(), 2);
        }
        EXPECT_EQ(sqliteValue(path, "SELECT value FROM nx_meta WHERE key = 'version'"),
                  QStringLiteral("3"));
        EXPECT_EQ(readEverything(table).first, 0);
        ASSERT_TRUE(flipInside(path, after));
        EXPECT_EQ(readEverything(table),
                  (std::pair<int, QString>{DBIERR_CORRUPTTABLEFILE, kBlobDamaged.arg(table)}));
    }
}

} // namespace
} // namespace zeltor::nx::test
