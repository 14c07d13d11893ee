/*
 * Creates, copies, renames, replaces and deletes tables in a folder on disk, and checks both what
 * the table API answers and which files are left there. Tests reach their database through db();
 * those that need a second user make another Client on the same engine. Helpers fill an Orders
 * table with two nested levels and read all levels back, so a copy can be compared with its
 * source. The test of replacing several tables takes a picture of the whole folder before and
 * after, while a hook makes chosen file steps fail in between.
 */
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table_name.h"
#include "tests/support/nx_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <cerrno>
#include <functional>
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
    // The pattern leaves out the indexes SQLite makes by itself, whose names begin with
    // sqlite_autoindex_. Sorting gives a fixed order, so callers can compare the result with a
    // literal list.
    sqlite3_prepare_v2(db,
                       "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx:%'"
                       " ORDER BY name",
                       -1, &s, nullptr);
    QStringList out;
    while (sqlite3_step(s) == SQLITE_ROW)
        out.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))));
    // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while a prepared statement
    // is left, and the connection would stay open.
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
        // Three records leave the key empty and one brings 500, so the automatic counter is seen
        // both counting up and being pushed ahead. The 70000 bytes of the second record are more
        // than a 16-bit length can hold.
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
        // One entry per table, outermost first, so two results are equal when all three levels
        // hold equal records in the same order.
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
    // The keys are 101, 102, 500 and 501 in the order of insertion. Position 1 is therefore the
    // record with the large BLOB, and position 3 the one that had to continue after 500.
    EXPECT_EQ(records[0][0].toLongLong(), 101);
    EXPECT_EQ(records[1][3].toByteArray(), QByteArray(70000, 'x'));
    EXPECT_EQ(records[3][0].toLongLong(), 501);
    t.Close();
    t.SetTableName(QStringLiteral("Orders:Lines"));
    t.Open();
    EXPECT_TRUE(t.TableDescriptor().AutoIncDescriptor);
    // The nested table counts for itself: two lines without a key bring its value to 2, while
    // Orders stands at 501.
    EXPECT_EQ(t.GetAutoIncValue(), 2u);
    EXPECT_EQ(t.RecordCount(), 2);
    t.Close();

    // Closing comes before the listing because the promise is about a closed table: one file with
    // no companions.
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
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end. It counts that zero, the six letters and 0xff, 8 bytes in all.
    const QByteArray data("\0binary\xff", 8);
    t.WriteStream(QStringLiteral("nxBackupOrgDict"), data);
    t.WriteStream(QStringLiteral("Other"), QByteArray("1"));
    t.WriteStream(QStringLiteral("OTHER"), QByteArray("2"));
    EXPECT_EQ(t.ReadStream(QStringLiteral("NXBACKUPORGDICT")), data);
    EXPECT_EQ(t.ReadStream(QStringLiteral("other")), QByteArray("2"));
    // DICT is listed though the test never wrote it: the table has it from its creation, and the
    // reading below turns it back into the full dictionary.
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
    // The target starts from the fields alone, nested tables included. The counters are then added
    // for Orders and its first nested table, because the loop below sets and compares their
    // values.
    reduced.AssignOnlyFields(ordersDictionary());
    reduced.AddAutoIncDescriptor();
    reduced.TablesDescriptor()[0].AddAutoIncDescriptor();

    for (const bool serverSide : {false, true}) {
        SCOPED_TRACE(serverSide ? "CopyRecordsEx" : "batches");
        // Overwriting is allowed because the second round finds the Orders that the first one made
        // and must start from an empty table.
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
                // Placing the cursor at the beginning makes the first batch start with the first
                // record; later calls go on where the one before stopped.
                source.Cursor().SetToBegin();
                for (;;) {
                    QByteArray batch;
                    source.Cursor().RecordGetBatch(100, gboBlobs, batch);
                    // The first four bytes of a batch are its status in little-endian order.
                    // DBIERR_ENDOFTABLE can come together with the last records, so the flag is
                    // saved and the batch still inserted before the loop ends.
                    const bool last =
                        qFromLittleEndian<quint32>(batch.constData()) == quint32(DBIERR_ENDOFTABLE);
                    // The status goes back to 0, the value of a batch with more to follow, before
                    // the buffer serves as input. It has to be read before this, or the end of the
                    // table would go unnoticed.
                    qToLittleEndian(quint32(0), batch.data());
                    target.Cursor().RecordInsertBatch(batch);
                    if (last)
                        break;
                }
                other.database.Commit();
            }
            // The counter is carried over separately for tables that have one; the comparison of
            // records below does not look at it.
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
    // The cut-off of 1 << 20 is not reached, so the limit of 2 ends the batch. Two of the four
    // records remain, hence status 0 instead of the end of the table.
    t.Cursor().RecordGetBatch(1 << 20, 0, batch, 2, true);
    TnxBatchReader first(batch, nullptr);
    ASSERT_EQ(first.Count(), 2u);
    EXPECT_EQ(first.Status(), 0u);
    EXPECT_TRUE(first.Record(1)[3].isNull()) << "no BLOB without gboBlobs";
    batch.clear();
    // Limit 0 means no limit. The cursor continues behind the first two records and reads the
    // other two, so the end of the table is reported in the same batch.
    t.Cursor().RecordGetBatch(1 << 20, gboBlobs, batch, 0, true);
    TnxBatchReader rest(batch, nullptr);
    EXPECT_EQ(rest.Count(), 2u);
    EXPECT_EQ(rest.Status(), quint32(DBIERR_ENDOFTABLE));
    t.First();
    batch.clear();
    // The last argument turns the direction round. With a cut-off of 1 the batch stops after a
    // single record, here d, the last of the four.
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
    // With the option off again the table is hidden from the list and cannot be opened, yet
    // TableExists still answers for it.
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
    // The table's own password is cleared, so the open below has to find the right one in the
    // session's list. That list refuses a password it already holds.
    t.SetPassword(QString());
    client->session.PasswordAdd(pw);
    EXPECT_EQ(errorCodeOf([&] { client->session.PasswordAdd(pw); }), DBIERR_PASSWORDINLIST);
    t.Open();
    EXPECT_FALSE(
        zeltor::test::readFile(dir.filePath(QStringLiteral("Secret.nx1"))).contains(pw.toUtf8()));
}

TEST_F(NxTables, InvalidNamesAreRefusedAndNothingIsWrittenOutsideTheFolder)
{
    // The limit counts bytes, and the letter n takes one byte in UTF-8, so this name is too long
    // by exactly one. The test ends with a name of just MaxTableNameBytes, which is accepted.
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
        // Overwriting is allowed in this call, so a refusal cannot come from a table that exists
        // already.
        EXPECT_EQ(errorCodeOf([&] { db().CreateTable(true, name, QString(), ordersDictionary()); }),
                  DBIERR_INVALIDTABLENAME)
            << name.toStdString();
        EXPECT_EQ(errorCodeOf([&] { db().TableExists(name); }), DBIERR_INVALIDTABLENAME);
        TnxTable t(&db());
        t.SetTableName(name);
        EXPECT_NE(errorCodeOf([&] { t.Open(); }), 0);
    }
    // Subfolders are listed as well, so a folder made for a/b would show. The next check looks one
    // level up, where ../escape would have landed.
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
    // The call asks to overwrite, so it is the open table that stops it and not the mere existence
    // of the name.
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
    // The stream shows later that the whole table moved, not just its records.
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
    // The refused rename left the old table in place under its reader: still the four records of
    // fillOrders, not the one of Staging.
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
    // A single file also means that the replacement left no second copy of the old Orders behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("Renamed.nx1")});
}

// The tables of the folder, each with its records' names, and the files that are not tables.
struct Folder
{
    QMap<QString, QStringList> tables;
    QStringList otherFiles;
    bool operator==(const Folder&) const = default;
};

Folder folderOf(TnxDatabase& database, const QString& path)
{
    Folder f;
    for (const QString& name : database.GetTableNames()) {
        TnxTable t(&database);
        t.SetTableName(name);
        t.SetPassword(QStringLiteral("heslo"));
        t.Open();
        // A table gets its entry when its first record is appended, so an empty table would be
        // missing from the picture. The tests here give each table a record.
        for (const QVariantList& record : readAll(t))
            f.tables[name] << record.value(1).toString();
    }
    // The suffix must close the file name: A.nx1-old contains .nx1 but does not end with it, so it
    // counts as another file.
    for (const QString& file : QDir(path).entryList(QDir::Files))
        if (!file.endsWith(QLatin1String(".nx1")))
            f.otherFiles << file;
    return f;
}

// Fails the file steps of table replacements that `fails` picks (by step and by the count of
// that step so far, from 1), for as long as it lives.
class ReplaceFaults
{
public:
    explicit ReplaceFaults(std::function<bool(const QString& step, int n)> fails)
    {
        // The hook keeps a pointer to this object, so the destructor must take it out; one left
        // behind would write to members that no longer exist.
        setReplaceFaultForTesting(
            [this, fails](const char* step, const QString& from, const QString& to) {
                const QString s = QString::fromLatin1(step);
                // A step is noted before its fate is decided, so the list also has those that are
                // made to fail.
                steps << QStringLiteral("%1 %2 %3")
                             .arg(s, QFileInfo(from).fileName(), QFileInfo(to).fileName());
                // The count rises before the predicate sees it, so the first link or rename is
                // number 1. EIO makes the step fail and 0 lets it run.
                return fails && fails(s, ++counts[s]) ? EIO : 0;
            });
    }
    ~ReplaceFaults() { setReplaceFaultForTesting(nullptr); }
    QStringList steps;

private:
    QMap<QString, int> counts;
};

// Several tables replace others in one call, all or none: every table is checked and each
// replaced one kept under a second name before the first rename, and a rename that fails gives
// the replaced tables back. Only when that fails too are some replaced, and the error says which.
TEST_F(NxTables, ReplacingSeveralTablesIsAllOrNothing)
{
    const Folder live{{{QStringLiteral("A"), {QStringLiteral("a old")}},
                       {QStringLiteral("B"), {QStringLiteral("b old")}},
                       {QStringLiteral("NewA"), {QStringLiteral("a new")}},
                       {QStringLiteral("NewB"), {QStringLiteral("b new")}},
                       {QStringLiteral("NewC"), {QStringLiteral("c new")}}},
                      {}};
    const Folder replaced{{{QStringLiteral("A"), {QStringLiteral("a new")}},
                           {QStringLiteral("B"), {QStringLiteral("b new")}},
                           {QStringLiteral("C"), {QStringLiteral("c new")}}},
                          {}};
    // The state when the undoing fails too: A has the new content, NewA is used up, and B, NewB
    // and NewC are as before.
    Folder inPart = live;
    inPart.tables[QStringLiteral("A")] = {QStringLiteral("a new")};
    inPart.tables.remove(QStringLiteral("NewA"));
    inPart.otherFiles << QStringLiteral("A.nx1-old"); // all that is left of the old A
    // The undone renames leave the names as they were; the new tables that had replaced one
    // are gone with the undoing.
    Folder undone = live;
    undone.tables.remove(QStringLiteral("NewA"));
    // Used when the third rename fails. By then NewA and NewB had taken the places of A and B, so
    // both are gone once the old tables are back.
    Folder undoneBoth = undone;
    undoneBoth.tables.remove(QStringLiteral("NewB"));

    const struct
    {
        const char* what;
        std::function<bool(const QString& step, int n)> fails;
        int code;
        QString message;
        Folder after;
    } cases[] = {
        {"no fault", nullptr, 0, QString(), replaced},
        {"keeping the second replaced table fails",
         [](const QString& step, int n) { return step == QLatin1String("link") && n == 2; },
         DBIERR_IOERROR, QStringLiteral("input/output error: B: cannot keep the replaced table"),
         live},
        {"the second rename fails",
         [](const QString& step, int n) { return step == QLatin1String("rename") && n == 2; },
         DBIERR_IOERROR, QStringLiteral("input/output error: B: cannot replace the table"), undone},
        {"the last rename fails, a table that replaces none",
         [](const QString& step, int n) { return step == QLatin1String("rename") && n == 3; },
         DBIERR_IOERROR, QStringLiteral("input/output error: C: cannot replace the table"),
         undoneBoth},
        {"the second rename fails and so does undoing the first",
         [](const QString& step, int n) {
             // Renames go on counting during the undoing: 1 puts NewA in place of A, 2 fails for
             // B, and 3 is the one that would have brought the old A back.
             return step == QLatin1String("rename") && (n == 2 || n == 3);
         },
         DBIERR_REPLACEDINPART,
         QStringLiteral("tables replaced in part: replaced A; not replaced B, C; input/output "
                        "error: B: cannot replace the table"),
         inPart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder. After a replacement B can be the protected table,
        // so the password goes with every deletion; the file loop then removes leftovers such as
        // A.nx1-old.
        for (const QString& name : db().GetTableNames())
            db().DeleteTable(name, QStringLiteral("heslo"));
        for (const QString& f : QDir(dir.path()).entryList(QDir::Files))
            QFile::remove(dir.filePath(f));
        for (auto it = live.tables.cbegin(); it != live.tables.cend(); ++it) {
            // NewB is protected: its password is given, the replaced B's is not needed.
            const QString password =
                it.key() == QLatin1String("NewB") ? QStringLiteral("heslo") : QString();
            db().CreateTable(false, it.key(), password, customersDictionary());
            TnxTable t(&db());
            t.SetTableName(it.key());
            t.SetPassword(password);
            t.Open();
            insertRecords(t, {{QVariant(), it.value().first()}});
        }
        // The start is checked too, or a mistake in the setup could pass for an effect of the
        // replacement.
        ASSERT_EQ(folderOf(db(), dir.path()), live);

        // Set after the tables are made, so that the counts start with the file steps of
        // ReplaceTables.
        ReplaceFaults faults(c.fails);
        int code = 0;
        QString message;
        try {
            // The lists go together by position, and the passwords are those of the new tables. C
            // does not exist yet, so NewC just takes that name.
            db().ReplaceTables(
                {QStringLiteral("NewA"), QStringLiteral("NewB"), QStringLiteral("NewC")},
                {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")},
                {QString(), QStringLiteral("heslo"), QString()});
        } catch (const EnxDatabaseError& e) {
            code = e.ErrorCode();
            message = e.message();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(folderOf(db(), dir.path()), c.after);
        if (c.fails == nullptr) {
            // Both replaced tables were kept before the first rename, and removed at the end.
            EXPECT_EQ(faults.steps, QStringList({QStringLiteral("link A.nx1 A.nx1-old"),
                                                 QStringLiteral("link B.nx1 B.nx1-old"),
                                                 QStringLiteral("rename NewA.nx1 A.nx1"),
                                                 QStringLiteral("rename NewB.nx1 B.nx1"),
                                                 QStringLiteral("rename NewC.nx1 C.nx1")}));
        }
    }
}

// What is refused before anything changes: a wrong password, a table in use, a table named
// twice, lists that do not match.
TEST_F(NxTables, ReplacingSeveralTablesRefusesBeforeAnyChange)
{
    for (const char* name : {"A", "B", "NewA", "NewB"})
        createTable(db(), QString::fromLatin1(name), customersDictionary(),
                    {{QVariant(), QString::fromLatin1(name)}});
    const Folder before = folderOf(db(), dir.path());
    const QStringList news{QStringLiteral("NewA"), QStringLiteral("NewB")};
    const QStringList names{QStringLiteral("A"), QStringLiteral("B")};
    TnxTable open(&db());
    open.SetTableName(QStringLiteral("B"));
    open.Open();
    // B is open in the same database that asks for the replacement, and that is enough to refuse
    // the whole call.
    EXPECT_EQ(errorCodeOf([&] {
                  db().ReplaceTables(news, names, {QString(), QString()});
              }),
              DBIERR_DATABASEINUSE);
    open.Close();
    // NewB is made again with a password and the same record, so the picture taken before still
    // fits at the end.
    db().CreateTable(true, QStringLiteral("NewB"), QStringLiteral("heslo"), customersDictionary());
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("NewB"));
    t.SetPassword(QStringLiteral("heslo"));
    t.Open();
    insertRecords(t, {{QVariant(), QStringLiteral("NewB")}});
    t.Close();
    EXPECT_EQ(errorCodeOf([&] {
                  db().ReplaceTables(news, names, {QString(), QString()});
              }),
              DBIERR_INVALIDPASSWORD);
    // A and a are one table, as names match without case. The password is right this time, so the
    // doubled name alone causes the refusal.
    EXPECT_EQ(errorCodeOf([&] {
                  db().ReplaceTables(news, {QStringLiteral("A"), QStringLiteral("a")},
                                     {QString(), QStringLiteral("heslo")});
              }),
              DBIERR_INVALIDPARAMETER);
    EXPECT_EQ(errorCodeOf([&] { db().ReplaceTables(news, names, {QString()}); }),
              DBIERR_INVALIDPARAMETER);
    EXPECT_EQ(folderOf(db(), dir.path()), before);
}

} // namespace
} // namespace zeltor::nx::test
