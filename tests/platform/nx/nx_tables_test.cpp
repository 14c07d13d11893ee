#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table_name.h"
#include "tests/support/nx_fixture.h"

#include <QDir>
#include <QFile>
#include <QtEndian>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zeltor::nx::test {
namespace {

// The names of the SQLite indexes in a closed table file, read with SQLite directly.
QStringList sqliteIndexes(const QString& path)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx:%'"
                       " ORDER BY name",
                       -1, &s, nullptr);
    QStringList out;
    while (sqlite3_step(s) == SQLITE_ROW)
        out.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

class NxTables : public NxTest
{
protected:
    // Creates Orders with records in the table and in both nested tables.
    void fillOrders(TnxDatabase& database)
    {
        createTable(database, QStringLiteral("Orders"), ordersDictionary(),
                    {orderRecord(QVariant(), QStringLiteral("a"), 1.5),
                     orderRecord(QVariant(), QStringLiteral("b"), 2, QByteArray(70000, 'x')),
                     orderRecord(500, QStringLiteral("c"), -3),
                     orderRecord(QVariant(), QStringLiteral("d"), 0, QByteArray())});
        TnxTable t(&database);
        t.SetTableName(QStringLiteral("Orders:Lines"));
        t.Open();
        insertRecords(t,
                      {{QVariant(), QStringLiteral("první")}, {QVariant(), QStringLiteral("x")}});
        t.Close();
        t.SetTableName(QStringLiteral("Orders:Lines:Taxes"));
        t.Open();
        insertRecords(t, {{21}, {QVariant()}});
    }

    QList<QList<QVariantList>> allRecordSets(TnxDatabase& database)
    {
        QList<QList<QVariantList>> out;
        for (const char* name : {"Orders", "Orders:Lines", "Orders:Lines:Taxes"}) {
            TnxTable t(&database);
            t.SetTableName(QString::fromLatin1(name));
            t.Open();
            out.append(readAll(t, 100));
        }
        return out;
    }
};

TEST_F(NxTables, CreateFromDictionaryGivesFileIndexesNestedTablesAndAutoInc)
{
    fillOrders(db());
    EXPECT_EQ(db().GetTableNames(), QStringList{QStringLiteral("Orders")});
    EXPECT_TRUE(db().TableExists(QStringLiteral("orders")));
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("Orders"));
    t.Open();
    EXPECT_TRUE(t.Dictionary() == ordersDictionary());
    EXPECT_EQ(t.RecordCount(), 4);
    // Seed 100: two records got 101 and 102, the given 500 moved the value, the next got 501.
    EXPECT_EQ(t.GetAutoIncValue(), 501u);
    const QList<QVariantList> records = readAll(t);
    EXPECT_EQ(records[0][0].toLongLong(), 101);
    EXPECT_EQ(records[1][3].toByteArray(), QByteArray(70000, 'x'));
    EXPECT_EQ(records[3][0].toLongLong(), 501);
    t.Close();
    t.SetTableName(QStringLiteral("Orders:Lines"));
    t.Open();
    EXPECT_TRUE(t.TableDescriptor().AutoIncDescriptor);
    EXPECT_EQ(t.GetAutoIncValue(), 2u);
    EXPECT_EQ(t.RecordCount(), 2);
    t.Close();

    db().Close();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("Orders.nx1")})
        << "the closed table stands alone";
    EXPECT_EQ(sqliteIndexes(dir.filePath(QStringLiteral("Orders.nx1"))),
              QStringList({QStringLiteral("idx:rec:ById"), QStringLiteral("idx:rec:ByName")}));
}

TEST_F(NxTables, StreamsRoundTripWithNamesWithoutCase)
{
    db().CreateTable(false, QStringLiteral("T"), QString(), ordersDictionary());
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("T"));
    t.Open();
    const QByteArray data("\0binary\xff", 8);
    t.WriteStream(QStringLiteral("nxBackupOrgDict"), data);
    t.WriteStream(QStringLiteral("Other"), QByteArray("1"));
    t.WriteStream(QStringLiteral("OTHER"), QByteArray("2"));
    EXPECT_EQ(t.ReadStream(QStringLiteral("NXBACKUPORGDICT")), data);
    EXPECT_EQ(t.ReadStream(QStringLiteral("other")), QByteArray("2"));
    EXPECT_EQ(t.GetStreamList(),
              QStringList({QStringLiteral("DICT"), QStringLiteral("nxBackupOrgDict"),
                           QStringLiteral("Other")}))
        << "a stream keeps the spelling it was first written with";
    TnxDataDictionary fromDict;
    fromDict.ReadFromStream(t.ReadStream(QStringLiteral("dict")));
    EXPECT_TRUE(fromDict == ordersDictionary());
    EXPECT_EQ(errorCodeOf([&] { t.ReadStream(QStringLiteral("missing")); }), DBIERR_NOSUCHSTREAM);
    EXPECT_EQ(errorCodeOf([&] { t.WriteStream(QStringLiteral("Dict"), data); }),
              DBIERR_INVALIDPARAMETER);
}

TEST_F(NxTables, BatchCopyAndCopyRecordsExGiveIdenticalRecordsBlobsAndAutoInc)
{
    fillOrders(db());
    const auto expected = allRecordSets(db());
    zeltor::test::TempDir otherDir;
    Client other(engine, otherDir.path());
    TnxDataDictionary reduced;
    reduced.AssignOnlyFields(ordersDictionary());
    reduced.AddAutoIncDescriptor();
    reduced.TablesDescriptor()[0].AddAutoIncDescriptor();

    for (const bool serverSide : {false, true}) {
        SCOPED_TRACE(serverSide ? "CopyRecordsEx" : "batches");
        other.database.CreateTable(true, QStringLiteral("Orders"), QString(), reduced);
        for (const char* name : {"Orders", "Orders:Lines", "Orders:Lines:Taxes"}) {
            TnxTable source(&db()), target(&other.database);
            source.SetTableName(QString::fromLatin1(name));
            target.SetTableName(QString::fromLatin1(name));
            source.Open();
            target.Open();
            if (serverSide) {
                target.CopyRecordsEx(source, true, 1);
            } else {
                other.database.StartTransactionWith({&target});
                source.Cursor().SetToBegin();
                for (;;) {
                    QByteArray batch;
                    source.Cursor().RecordGetBatch(100, gboBlobs, batch);
                    const bool last =
                        qFromLittleEndian<quint32>(batch.constData()) == quint32(DBIERR_ENDOFTABLE);
                    qToLittleEndian(quint32(0), batch.data());
                    target.Cursor().RecordInsertBatch(batch);
                    if (last)
                        break;
                }
                other.database.Commit();
            }
            if (source.TableDescriptor().AutoIncDescriptor) {
                target.SetAutoIncValue(source.GetAutoIncValue());
                EXPECT_EQ(target.GetAutoIncValue(), source.GetAutoIncValue()) << name;
            }
        }
        EXPECT_EQ(allRecordSets(other.database), expected);
    }
}

TEST_F(NxTables, BatchesHonourCutOffLimitDirectionAndBlobOption)
{
    fillOrders(db());
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("Orders"));
    t.Open();
    QByteArray batch;
    t.Cursor().RecordGetBatch(1 << 20, 0, batch, 2, true);
    TnxBatchReader first(batch, nullptr);
    ASSERT_EQ(first.Count(), 2u);
    EXPECT_EQ(first.Status(), 0u);
    EXPECT_TRUE(first.Record(1)[3].isNull()) << "no BLOB without gboBlobs";
    batch.clear();
    t.Cursor().RecordGetBatch(1 << 20, gboBlobs, batch, 0, true);
    TnxBatchReader rest(batch, nullptr);
    EXPECT_EQ(rest.Count(), 2u);
    EXPECT_EQ(rest.Status(), quint32(DBIERR_ENDOFTABLE));
    t.First();
    batch.clear();
    t.Cursor().RecordGetBatch(1, gboBlobs, batch, 0, false);
    TnxBatchReader backward(batch, nullptr);
    ASSERT_EQ(backward.Count(), 1u) << "a cut-off below one record still gives one";
    EXPECT_EQ(backward.Record(0)[1].toString(), QStringLiteral("d"));
}

TEST_F(NxTables, SystemTablesNeedTheOption)
{
    db().CreateTable(false, QStringLiteral("Plain"), QString(), ordersDictionary());
    const QString sys = QStringLiteral("$SQL$Views");
    EXPECT_EQ(errorCodeOf([&] { db().CreateTable(false, sys, QString(), ordersDictionary()); }),
              DBIERR_NOSYSTEMTABLEACCESS);
    db().OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
    db().CreateTable(false, sys, QString(), ordersDictionary());
    EXPECT_EQ(db().GetTableNames(), QStringList({sys, QStringLiteral("Plain")}));
    db().OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QString());
    EXPECT_EQ(db().GetTableNames(), QStringList{QStringLiteral("Plain")});
    EXPECT_TRUE(db().TableExists(sys));
    TnxTable t(&db());
    t.SetTableName(sys);
    EXPECT_EQ(errorCodeOf([&] { t.Open(); }), DBIERR_NOSYSTEMTABLEACCESS);
}

TEST_F(NxTables, PasswordProtectedTablesOpenOnlyWithTheirPassword)
{
    const QString pw = QStringLiteral("{0A1B2C3D-0000-1111-2222-333344445555}");
    db().CreateTable(false, QStringLiteral("Secret"), pw, ordersDictionary());
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("Secret"));
    EXPECT_EQ(errorCodeOf([&] { t.Open(); }), DBIERR_INVALIDPASSWORD);
    t.SetPassword(QStringLiteral("wrong"));
    EXPECT_EQ(errorCodeOf([&] { t.Open(); }), DBIERR_INVALIDPASSWORD);
    t.SetPassword(pw);
    t.Open();
    t.Close();
    t.SetPassword(QString());
    client->session.PasswordAdd(pw);
    EXPECT_EQ(errorCodeOf([&] { client->session.PasswordAdd(pw); }), DBIERR_PASSWORDINLIST);
    t.Open();
    EXPECT_FALSE(
        zeltor::test::readFile(dir.filePath(QStringLiteral("Secret.nx1"))).contains(pw.toUtf8()));
}

TEST_F(NxTables, InvalidNamesAreRefusedAndNothingIsWrittenOutsideTheFolder)
{
    const QString longName(MaxTableNameBytes + 1, QLatin1Char('n'));
    const QString names[] = {QString(),
                             QStringLiteral("."),
                             QStringLiteral(".."),
                             QStringLiteral("../escape"),
                             QStringLiteral("a/b"),
                             QStringLiteral("a") + QChar(0) + QStringLiteral("b"),
                             longName,
                             QStringLiteral("a:b")};
    for (const QString& name : names) {
        EXPECT_EQ(errorCodeOf([&] { db().CreateTable(true, name, QString(), ordersDictionary()); }),
                  DBIERR_INVALIDTABLENAME)
            << name.toStdString();
        EXPECT_EQ(errorCodeOf([&] { db().TableExists(name); }), DBIERR_INVALIDTABLENAME);
        TnxTable t(&db());
        t.SetTableName(name);
        EXPECT_NE(errorCodeOf([&] { t.Open(); }), 0);
    }
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/../escape.nx1")));
    const QString longest(MaxTableNameBytes, QLatin1Char('n'));
    db().CreateTable(false, longest, QString(), ordersDictionary());
    EXPECT_TRUE(db().TableExists(longest));
}

TEST_F(NxTables, DeleteAndOverwriteRefuseAnOpenTable)
{
    fillOrders(db());
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("Orders"));
    t.Open();
    Client other(engine, dir.path());
    EXPECT_EQ(errorCodeOf([&] {
                  other.database.CreateTable(true, QStringLiteral("Orders"), QString(),
                                             ordersDictionary());
              }),
              DBIERR_DATABASEINUSE);
    EXPECT_EQ(errorCodeOf([&] { other.database.DeleteTable(QStringLiteral("Orders")); }),
              DBIERR_DATABASEINUSE);
    EXPECT_EQ(t.RecordCount(), 4);
    t.Close();
    t.DeleteTable();
    EXPECT_FALSE(db().TableExists(QStringLiteral("Orders")));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

// A rename replaces an existing table in one step, only when asked, and never one in use.
TEST_F(NxTables, RenameReplacesATableWhole)
{
    fillOrders(db());
    createTable(db(), QStringLiteral("Staging"), ordersDictionary(),
                {orderRecord(7, QStringLiteral("nová"), 1)});
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("Staging"));
    t.Open();
    t.WriteStream(QStringLiteral("Layout"), QByteArray("new"));
    const QList<QVariantList> staged = readAll(t);
    t.Close();

    EXPECT_EQ(errorCodeOf([&] {
                  db().RenameTable(QStringLiteral("Staging"), QStringLiteral("Orders"), false);
              }),
              DBIERR_TABLEEXISTS);
    Client other(engine, dir.path());
    TnxTable open(&other.database);
    open.SetTableName(QStringLiteral("Orders"));
    open.Open();
    EXPECT_EQ(errorCodeOf([&] {
                  db().RenameTable(QStringLiteral("Staging"), QStringLiteral("Orders"), true);
              }),
              DBIERR_DATABASEINUSE);
    EXPECT_EQ(open.RecordCount(), 4);
    open.Close();
    EXPECT_EQ(errorCodeOf([&] {
                  db().RenameTable(QStringLiteral("Staging"), QStringLiteral("a/b"), true);
              }),
              DBIERR_INVALIDTABLENAME);

    db().RenameTable(QStringLiteral("Staging"), QStringLiteral("Orders"), true);
    EXPECT_FALSE(db().TableExists(QStringLiteral("Staging")));
    t.SetTableName(QStringLiteral("Orders"));
    t.Open();
    EXPECT_EQ(readAll(t), staged);
    EXPECT_EQ(t.ReadStream(QStringLiteral("Layout")), QByteArray("new"));
    t.Close();

    db().RenameTable(QStringLiteral("Orders"), QStringLiteral("Renamed"), false);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("Renamed.nx1")});
}

} // namespace
} // namespace zeltor::nx::test
