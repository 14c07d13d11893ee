/*
 * Feeds the table engine damaged files, faulty batches, duplicate keys, symbolic links and wrong
 * names, and checks both the error raised and that existing data stays as it was. Each test works
 * through a database on a temporary folder and changes the files there directly where the engine
 * itself would not produce the bad state. Tests of failures follow one path: prepare the input,
 * provoke the error, compare its code or message, then read the files or counters again. Where the
 * message shown to people must hide details, a captured event log has to contain them instead.
 */
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/os/event_log.h"
#include "tests/support/nx_fixture.h"

#include <QDir>
#include <QFile>
#include <QtEndian>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <vector>

namespace zeltor::nx::test {
namespace {

// Adds to the shared fixture a way to make a real table file and a way to damage its dictionary.
// Both work on files in the fixture's temporary folder, and a table must be closed before its file
// is read or overwritten.
class NxBadInput : public NxTest
{
protected:
    // Creates table `name` with one record and closes it; returns its file path.
    QString makeTable(const QString& name)
    {
        // The empty first value of each record leaves the key to the table's auto-increment.
        db().CreateTable(false, name, QString(), ordersDictionary());
        TnxTable t(&db());
        t.SetTableName(name);
        t.Open();
        // Twenty BLOBs of 5000 bytes make about 100000 bytes of data, so the file spans many pages
        // and cutting it in half loses real content, not just unused space.
        for (int i = 0; i < 20; ++i)
            insertRecords(t,
                          {orderRecord(QVariant(), QStringLiteral("r"), i, QByteArray(5000, 'q'))});
        // Closed before the path is handed out, because callers read the file's bytes directly or
        // change them behind the engine's back.
        t.Close();
        return dir.filePath(name + QStringLiteral(".nx1"));
    }

    // Replaces the DICT stream of a closed table file directly, without a checksum (as a file
    // from before checksums has it), so that opening checks the dictionary itself.
    static void overwriteDict(const QString& path, const QByteArray& bytes)
    {
        sqlite3* db = nullptr;
        // QFile::encodeName gives the path in the form the file system expects. The ASSERT returns
        // from this helper only, so the calling test goes on.
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "UPDATE nx_streams SET data = ?1, crc = NULL WHERE name = 'DICT'",
                           -1, &s, nullptr);
        // SQLITE_STATIC makes SQLite use the bytes without copying them, which holds here because
        // the caller's array outlives the step and the finalize below.
        sqlite3_bind_blob(s, 1, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
};

TEST_F(NxBadInput, DamagedTableFilesAreRefusedAndLeftAsTheyAre)
{
    std::vector<os::CapturedEvent> events;
    // Collects events only while this object lives, and writes to the vector declared before it,
    // which is therefore destroyed after it.
    const os::ScopedEventLogCapture capture(
        [&](const os::CapturedEvent& e) { events.push_back(e); });
    const QString good = makeTable(QStringLiteral("Good"));
    // Every damaged variant below starts from these bytes of a sound table, so each differs from a
    // good file in one known way.
    const QByteArray bytes = zeltor::test::readFile(good);
    const QByteArray dict = ordersDictionary().WriteToStream();
    // The cases go from files that are not SQLite databases at all to a sound database with a
    // wrong dictionary. 100 bytes is exactly the length of the SQLite file header, so HeaderOnly
    // has a valid start and no page content. BadDict loses its last three bytes and cannot be
    // parsed to the end; OtherDict parses but names a field, Ghost, that the stored table lacks.
    const struct
    {
        const char* name;
        QByteArray content;
        std::function<void(const QString&)> damage;
    } cases[] = {
        {"Garbage", QByteArray(8192, 'g'), nullptr},
        {"Empty", QByteArray(), nullptr},
        {"Truncated", bytes.left(bytes.size() / 2), nullptr},
        {"HeaderOnly", bytes.left(100), nullptr},
        {"BadDict", bytes, [&](const QString& p) { overwriteDict(p, dict.left(dict.size() - 3)); }},
        {"OtherDict", bytes,
         [&](const QString& p) {
             TnxDataDictionary d = ordersDictionary();
             d.AddField(QStringLiteral("Ghost"), TnxFieldType::nxtInt32);
             overwriteDict(p, d.WriteToStream());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path =
            dir.writeFile(QLatin1String(c.name) + QStringLiteral(".nx1"), c.content);
        if (c.damage)
            c.damage(path);
        // Read after the damage is done, so the comparison at the end covers only what opening,
        // reading and closing did to the file.
        const QByteArray before = zeltor::test::readFile(path);
        TnxTable t(&db());
        t.SetTableName(QLatin1String(c.name));
        // Stays 0 if nothing is raised, which then fails the comparison with the expected code.
        int code = 0;
        try {
            t.Open();
            // Reading is part of the attempt because damage further into a file, as in the
            // truncated one, need not show when the table is opened.
            readAll(t);
        } catch (const EnxDatabaseError& e) {
            code = e.ErrorCode();
            // People read the table's name; the file and SQLite's own text go to the log.
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("corrupt table file: ") +
                                               QLatin1String(c.name)))
                << e.what();
            EXPECT_FALSE(e.message().contains(dir.path())) << e.what();
        }
        EXPECT_EQ(code, DBIERR_CORRUPTTABLEFILE);
        // ASSERT protects the back() call on the next line, which is undefined on an empty vector.
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back().message.contains(path)) << events.back().message.toStdString();
        // Emptied for each case, so an event of an earlier file cannot satisfy the check for the
        // next.
        events.clear();
        t.Close();
        EXPECT_EQ(zeltor::test::readFile(path), before);
    }
}

TEST_F(NxBadInput, AFaultyBatchChangesNothing)
{
    makeTable(QStringLiteral("T"));
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("T"));
    t.Open();
    QByteArray batch;
    // The limit of 1048576 records is far above the 20 in the table, so a single call fetches them
    // all, BLOBs included.
    t.Cursor().RecordGetBatch(1 << 20, gboBlobs, batch);
    const quint64 autoInc = t.GetAutoIncValue();
    QByteArray wrongCount = batch;
    // The record count is the little-endian number at byte 4 of the batch. Claiming 21 while the
    // bytes hold 20 makes the reader run out of data at the end.
    qToLittleEndian(quint32(21), wrongCount.data() + 4);
    // In both variants the first records are intact, so an insert that checked as it went would
    // already have stored some before meeting the fault. The unchanged record count and
    // auto-increment value show that nothing of the batch stays.
    for (const QByteArray& bad : {wrongCount, batch.left(batch.size() - 10)}) {
        EXPECT_EQ(errorCodeOf([&] { t.Cursor().RecordInsertBatch(bad); }), DBIERR_INVALIDBATCH);
        EXPECT_EQ(t.RecordCount(), 20);
        EXPECT_EQ(t.GetAutoIncValue(), autoInc);
    }
    // A batch of another table's shape is refused too.
    QByteArray otherShape;
    TnxBatchWriter w(otherShape);
    // This batch is well formed but has two fields per record, which does not fit the orders
    // table.
    w.BeginRecord(2);
    w.AddInteger(1);
    w.AddInteger(2);
    w.EndRecord();
    w.Finish(0);
    EXPECT_EQ(errorCodeOf([&] { t.Cursor().RecordInsertBatch(otherShape); }), DBIERR_INVALIDBATCH);
    // A good record still goes in afterwards, taking the count from 20 to 21, so the refused
    // batches left no open transaction or lock in the way.
    insertRecords(t, {orderRecord(QVariant(), QStringLiteral("good"), 1)});
    EXPECT_EQ(t.RecordCount(), 21);
}

// A key violation reads as the engine's meaning once, the table and the index, with no SQL and
// no file path, also when a caller raises a task's message again; the statement, SQLite's own
// text and the file go to the event log.
TEST_F(NxBadInput, KeyViolationsNameTheTableAndIndexAndLogTheStatement)
{
    std::vector<os::CapturedEvent> events;
    const os::ScopedEventLogCapture capture(
        [&](const os::CapturedEvent& e) { events.push_back(e); });
    TnxDataDictionary dict = ordersDictionary();
    // A unique index on the nested table, so that a violation inside it can be told from one in
    // the parent by both table path and index name.
    dict.TablesDescriptor()[0].AddIndex(QStringLiteral("ByText"), {QStringLiteral("Text")}, true);
    createTable(db(), QStringLiteral("Dup"), dict, {orderRecord(1, QStringLiteral("a"), 1)});
    TnxDataDictionary reduced;
    // Copies the fields without the indexes, so the table can hold key 7 twice. The duplicate only
    // becomes an error when the restructure below builds the unique index.
    reduced.AssignOnlyFields(ordersDictionary());
    createTable(db(), QStringLiteral("Loose"), reduced,
                {orderRecord(7, QStringLiteral("a"), 1), orderRecord(7, QStringLiteral("b"), 2)});

    // Inserts the record twice. For Dup the first copy already collides with the stored key 1; in
    // the nested table, which starts empty, the second copy collides with the first.
    const auto insertInto = [&](const QString& table, const QVariantList& record) {
        TnxTable t(&db());
        t.SetTableName(table);
        t.Open();
        insertRecords(t, {record, record});
    };
    const struct
    {
        const char* name;
        std::function<void()> fail;
        QString message;
        QString statement;
        QString file;
    } cases[] = {
        {"insert",
         [&] { insertInto(QStringLiteral("Dup"), orderRecord(1, QStringLiteral("b"), 2)); },
         QStringLiteral("key violation: Dup: index \"ById\""), QStringLiteral("INSERT INTO"),
         QStringLiteral("Dup.nx1")},
        {"nested insert",
         [&] {
             insertInto(QStringLiteral("Dup:Lines"), {QVariant(), QStringLiteral("x")});
         },
         QStringLiteral("key violation: Dup:Lines: index \"ByText\""),
         QStringLiteral("INSERT INTO"), QStringLiteral("Dup.nx1")},
        {"index build",
         [&] {
             TnxTableMapperDescriptor mapper;
             mapper.MapAllTablesAndFieldsByName(TnxDataLossAction::dlaFail);
             const std::unique_ptr<TnxAbstractTaskInfo> task = db().RestructureTable(
                 QStringLiteral("Loose"), QString(), ordersDictionary(), &mapper);
             bool completed = false;
             TnxTaskStatus status;
             do
                 task->GetStatus(completed, status);
             while (!completed);
             // What a caller waiting for the task does with a failure.
             nxRaise(status.tsErrorCode, status.tsErrorMessage);
         },
         QStringLiteral("key violation: Loose: index \"ById\""),
         QStringLiteral("CREATE UNIQUE INDEX"), QStringLiteral("Loose.nx1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        try {
            c.fail();
            ADD_FAILURE() << "no error";
        } catch (const EnxDatabaseError& e) {
            EXPECT_EQ(e.ErrorCode(), DBIERR_KEYVIOLATION);
            // Compared in full rather than by its start, so a file path, SQL text or a prefix
            // added twice would fail. The last case matters most here, as its message has passed
            // through the task status and been raised again.
            EXPECT_EQ(e.message(), c.message);
        }
        // Exactly one event: raising the task's message a second time must not log it again.
        EXPECT_EQ(events.size(), 1u);
        if (events.empty())
            continue;
        const QString logged = events[0].message;
        EXPECT_EQ(events[0].type, os::EventType::Error);
        EXPECT_EQ(events[0].id, DBIERR_KEYVIOLATION);
        for (const QString& part :
             {dir.filePath(c.file), c.statement, QStringLiteral("UNIQUE constraint failed")})
            EXPECT_TRUE(logged.contains(part)) << logged.toStdString();
    }
}

TEST_F(NxBadInput, LinksOutOfTheFolderAreNotFollowed)
{
    zeltor::test::TempDir outside;
    // The fixture's database is closed while the folder is prepared, and opened again once the
    // link is in place.
    db().Close();
    Client elsewhere(engine, outside.path());
    elsewhere.database.CreateTable(false, QStringLiteral("Far"), QString(), ordersDictionary());
    elsewhere.database.Close();
    const QString far = outside.filePath(QStringLiteral("Far.nx1"));
    // Taken before any access through the link, to compare with the file after the refused open.
    const QByteArray before = zeltor::test::readFile(far);
    ASSERT_TRUE(QFile::link(far, dir.filePath(QStringLiteral("Near.nx1"))));
    db().Open();
    // The link is listed (a backup must not miss it silently) but never opened.
    EXPECT_EQ(db().GetTableNames(), QStringList{QStringLiteral("Near")});
    EXPECT_TRUE(db().TableExists(QStringLiteral("Near")));
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("Near"));
    EXPECT_EQ(errorCodeOf([&] { t.Open(); }), DBIERR_IOERROR);
    EXPECT_EQ(zeltor::test::readFile(far), before);
    // Besides the unchanged bytes, no new file such as a journal may appear beside the link's
    // target.
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::Files), QStringList{QStringLiteral("Far.nx1")});
}

// Every table file of the folder is listed, whatever the letter case of its extension, hidden
// ones and symbolic links included; links and a name that two files share (their extensions
// differ in letter case only) are listed and refused with a clear error when opened.
TEST_F(NxBadInput, EveryTableFileIsListedAndTheOnesNotOpenedSayWhy)
{
    // Creates the table under its normal file name and then renames the file, so the content is
    // sound and only the letter case of the extension differs.
    const auto tableAs = [&](const QString& table, const QString& fileName) {
        createTable(db(), table, ordersDictionary(), {orderRecord(1, table, 1)});
        ASSERT_TRUE(
            QFile::rename(dir.filePath(table + QStringLiteral(".nx1")), dir.filePath(fileName)));
    };
    tableAs(QStringLiteral("Upper"), QStringLiteral("Upper.NX1"));
    tableAs(QStringLiteral("Mixed"), QStringLiteral("Mixed.nX1"));
    createTable(db(), QStringLiteral(".Hidden"), ordersDictionary(),
                {orderRecord(1, QStringLiteral(".Hidden"), 1)});
    createTable(db(), QStringLiteral("Both"), ordersDictionary());
    // Both.nx1 and Both.NX1 now stand side by side, which needs a file system that tells letter
    // case apart. Neither can be preferred, so the name is refused.
    ASSERT_TRUE(QFile::copy(dir.filePath(QStringLiteral("Both.nx1")),
                            dir.filePath(QStringLiteral("Both.NX1"))));
    // The relative target resolves from the link's own folder, so this link stays inside it and
    // points to a good table. It is refused all the same: being a link is enough.
    ASSERT_TRUE(
        QFile::link(QStringLiteral("Upper.NX1"), dir.filePath(QStringLiteral("Inside.nx1"))));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("gone")),
                            dir.filePath(QStringLiteral("Dangling.NX1"))));
    // Neither of these two may be listed: one has the right extension but is a folder, the other
    // is a file whose extension only begins like that of a table.
    dir.makeDir(QStringLiteral("Folder.nx1"));
    dir.writeFile(QStringLiteral("Left.nx1-new"), QByteArray(100, 'n'));

    // Not sorted first, so the order of the names is checked as well. Both appears once although
    // two files bear that name.
    EXPECT_EQ(
        db().GetTableNames(),
        (QStringList{QStringLiteral(".Hidden"), QStringLiteral("Both"), QStringLiteral("Dangling"),
                     QStringLiteral("Inside"), QStringLiteral("Mixed"), QStringLiteral("Upper")}));
    // A code of 0 means that the table opens. "upper" finds Upper.NX1, so names are matched
    // without regard to letter case, while the messages name the table and what is wrong with it.
    const struct
    {
        const char* table;
        int code;
        const char* says;
    } cases[] = {
        {".Hidden", 0, nullptr},
        {"Upper", 0, nullptr},
        {"upper", 0, nullptr},
        {"Mixed", 0, nullptr},
        {"Inside", DBIERR_IOERROR, "input/output error: Inside: the table file is a symbolic link"},
        {"Dangling", DBIERR_IOERROR,
         "input/output error: Dangling: the table file is a symbolic link"},
        {"Both", DBIERR_INVALIDTABLENAME, "invalid table name: Both: two table files"},
        {"Folder", DBIERR_NOSUCHTABLE, "table not found: Folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const QString table = QString::fromUtf8(c.table);
        // Existing and being openable are separate questions: the links and the doubled name exist
        // but fail to open, and only the folder does not count as a table.
        EXPECT_EQ(db().TableExists(table), c.code != DBIERR_NOSUCHTABLE);
        TnxTable t(&db());
        t.SetTableName(table);
        int code = 0;
        try {
            t.Open();
            EXPECT_EQ(readAll(t).size(), 1);
        } catch (const EnxDatabaseError& e) {
            code = e.ErrorCode();
            // For tables that should open, says is null, so any error at all fails here before the
            // code is compared.
            EXPECT_TRUE(c.says && e.message().startsWith(QString::fromUtf8(c.says))) << e.what();
        }
        EXPECT_EQ(code, c.code);
        t.Close();
    }
}

TEST_F(NxBadInput, UnknownAliasesAndFoldersAreReported)
{
    engine.SetAliases({{QStringLiteral("Main"), dir.path()}});
    EXPECT_EQ(client->session.GetAliasNames(), QStringList{QStringLiteral("Main")});
    // The alias was registered as "Main", so this lookup also shows that alias names ignore letter
    // case.
    EXPECT_EQ(client->session.GetAliasPath(QStringLiteral("main")), dir.path());
    TnxDatabase byAlias(&client->session);
    byAlias.SetAliasName(QStringLiteral("Nope"));
    EXPECT_EQ(errorCodeOf([&] { byAlias.Open(); }), DBIERR_UNKNOWNALIAS);
    // The name is cleared before a path is set, and the path before the name is set again, so each
    // attempt to open depends on one of them alone.
    byAlias.SetAliasName(QString());
    byAlias.SetAliasPath(dir.filePath(QStringLiteral("missing")));
    EXPECT_EQ(errorCodeOf([&] { byAlias.Open(); }), DBIERR_NOSUCHFOLDER);
    byAlias.SetAliasPath(QString());
    byAlias.SetAliasName(QStringLiteral("Main"));
    byAlias.Open();
    EXPECT_TRUE(byAlias.Active());
}

} // namespace
} // namespace zeltor::nx::test

namespace zeltor::nx::test {
namespace {

TEST_F(NxBadInput, AFailedOverwriteKeepsTheOldTableAndADamagedTableCanBeDeleted)
{
    makeTable(QStringLiteral("T"));
    TnxDataDictionary reserved = ordersDictionary();
    // A field of this name is refused in a new table, which makes the overwrite fail although the
    // request to replace T is otherwise valid.
    reserved.AddField(QStringLiteral("nx_recno"), TnxFieldType::nxtInt32);
    EXPECT_EQ(
        errorCodeOf([&] { db().CreateTable(true, QStringLiteral("T"), QString(), reserved); }),
        DBIERR_INVALIDPARAMETER);
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("T"));
    t.Open();
    EXPECT_EQ(t.RecordCount(), 20);
    t.Close();
    // The old file must be the only one left, so a failed overwrite may not leave a half-built
    // file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("T.nx1")});

    // 4096 bytes of one letter are no valid table. Deleting must therefore work without reading
    // the content, or such a file could never be removed through the database.
    dir.writeFile(QStringLiteral("Broken.nx1"), QByteArray(4096, 'b'));
    db().DeleteTable(QStringLiteral("Broken"));
    EXPECT_FALSE(db().TableExists(QStringLiteral("Broken")));
}

} // namespace
} // namespace zeltor::nx::test
