// The engine on a failing disk: every write, sync, truncate and lock that an operation makes is
// failed in turn (and a full disk reported), and each time the operation must end with a clean
// error, the tables must hold their last committed state (through the same engine and after a
// reopen) and the folder must hold nothing but table files.
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "tests/support/faulty_vfs.h"
#include "tests/support/nx_fixture.h"

#include <QDir>
#include <functional>
#include <gtest/gtest.h>

namespace zeltor::nx::test {
namespace {

using zeltor::test::FaultyVfs;
using zeltor::test::kStorageFaults;
using zeltor::test::StorageFault;
using zeltor::test::storageFaultName;

using zeltor::test::FolderContent;
using zeltor::test::folderContent;
using zeltor::test::nonTableFiles;
using zeltor::test::strayFiles;

void insertOrders(TnxDatabase& db, const QString& table, int from, int count)
{
    TnxTable t(&db);
    t.SetTableName(table);
    t.Open();
    QList<QVariantList> rows;
    for (int i = from; i < from + count; ++i)
        rows.append(orderRecord(QVariant(), QStringLiteral("zákazník %1").arg(i), i,
                                i % 3 == 0 ? QByteArray(3000, char('a' + i % 26)) : QByteArray()));
    insertRecords(t, rows);
}

// One engine operation under faults: `prepare` builds the committed state on a healthy disk,
// `operation` (and `then`, a second step) is what the disk fails under. An operation on one
// table file either happens completely or not at all; one over several files (`atomic` false)
// commits file by file, so after a failure each table is as before or as after. With a second
// step, a failure may also leave the state after the first one.
struct Scenario
{
    const char* name;
    std::function<void(TnxDatabase&)> prepare;
    std::function<void(TnxDatabase&)> operation;
    bool atomic = true;
    std::function<void(TnxDatabase&)> then = nullptr;
};

// The states a healthy run went through.
struct States
{
    FolderContent before, middle, after;
};

// The failure of the operation, or code 0.
struct Outcome
{
    int code = 0;
    QString message;
};

Outcome runOperation(const Scenario& s, TnxDatabase& db)
{
    try {
        s.operation(db);
        if (s.then)
            s.then(db);
    } catch (const EnxDatabaseError& e) {
        return {e.ErrorCode(), e.message()};
    }
    return {};
}

class NxStorageFaults : public ::testing::Test
{
protected:
    // Runs the scenario on a healthy disk, then once for each fault kind and each call of that
    // kind the healthy run made, failing that call; checks every outcome.
    void sweep(const Scenario& s)
    {
        States states;
        FolderContent &before = states.before, &after = states.after;
        int calls[std::size(kStorageFaults)] = {};
        {
            TnxServerEngine engine;
            Client client(engine, prepared.path());
            s.prepare(client.database);
            before = folderContent(client.database);
        }
        {
            zeltor::test::TempDir dir;
            copyPrepared(dir.path());
            TnxServerEngine engine;
            Client client(engine, dir.path());
            vfs.reset();
            s.operation(client.database);
            if (s.then) {
                states.middle = folderContent(client.database);
                s.then(client.database);
            }
            for (size_t k = 0; k < std::size(kStorageFaults); ++k)
                calls[k] = vfs.calls(kStorageFaults[k]);
            after = folderContent(client.database);
        }
        ASSERT_NE(before, after) << s.name << ": the operation changes nothing";
        EXPECT_GT(calls[0], 0) << s.name << ": no write";
        for (size_t k = 0; k < std::size(kStorageFaults); ++k) {
            const StorageFault kind = kStorageFaults[k];
            int failures = 0;
            for (int n = 1; n <= calls[k]; ++n)
                failures += runFaulty(s, kind, n, states);
            // A failed write or lock reaches the caller. Syncs and truncates may all fall into
            // the checkpoint when the last connection closes, whose failure leaves the log to
            // the next open.
            const bool mustFail = kind != StorageFault::Sync && kind != StorageFault::Truncate;
            if (mustFail && calls[k] > 0) {
                EXPECT_GT(failures, 0)
                    << s.name << ": no " << storageFaultName(kind) << " fault reached the caller";
            }
        }
    }

    // One faulty run; true when the operation failed.
    bool runFaulty(const Scenario& s, StorageFault kind, int n, const States& states)
    {
        const std::string where =
            std::string(s.name) + ", " + storageFaultName(kind) + " #" + std::to_string(n);
        zeltor::test::TempDir dir;
        copyPrepared(dir.path());
        Outcome outcome;
        {
            TnxServerEngine engine;
            Client client(engine, dir.path());
            // A full disk stays full for the rest of the operation, and a lock another process
            // holds stays held.
            vfs.arm(kind, n, kind == StorageFault::DiskFull || kind == StorageFault::LockBusy);
            outcome = runOperation(s, client.database);
            vfs.disarm();
            if (outcome.code != 0)
                expectCleanError(outcome, kind, dir.path(), where);
            // The engine that met the fault goes on with the state on the disk.
            expectState(readable(client.database, where), outcome, s, states,
                        where + ", same engine");
        }
        EXPECT_EQ(strayFiles(dir.path()), QStringList()) << where;
        {
            TnxServerEngine engine;
            Client client(engine, dir.path());
            expectState(readable(client.database, where), outcome, s, states, where + ", reopened");
        }
        EXPECT_EQ(nonTableFiles(dir.path()), QStringList()) << where << ", after a reopen";
        return outcome.code != 0;
    }

    // The prepared tables, all closed, into a fresh folder.
    void copyPrepared(const QString& folder)
    {
        for (const QString& f : QDir(prepared.path()).entryList(QDir::Files))
            ASSERT_TRUE(zeltor::test::writeFile(folder + QLatin1Char('/') + f,
                                                zeltor::test::readFile(prepared.filePath(f))))
                << f;
    }

    // The folder's tables; a table that cannot be read fails the test.
    static FolderContent readable(TnxDatabase& db, const std::string& where)
    {
        try {
            return folderContent(db);
        } catch (const EnxDatabaseError& e) {
            ADD_FAILURE() << where << ": unreadable after the fault: " << e.message().toStdString();
            return {};
        }
    }

    static void expectCleanError(const Outcome& o, StorageFault kind, const QString& folder,
                                 const std::string& where)
    {
        const int expected = kind == StorageFault::LockBusy ? DBIERR_LOCKTIMEOUT : DBIERR_IOERROR;
        EXPECT_EQ(o.code, expected) << where << ": " << o.message.toStdString();
        EXPECT_TRUE(o.message.startsWith(nxErrorText(o.code) + QStringLiteral(": ")))
            << where << ": " << o.message.toStdString();
        if (kind == StorageFault::DiskFull) {
            EXPECT_TRUE(o.message.contains(QStringLiteral("disk full")))
                << where << ": " << o.message.toStdString();
        }
        // SQLite's own text and file paths go to the event log, not to people.
        EXPECT_FALSE(o.message.contains(folder)) << where << ": " << o.message.toStdString();
        EXPECT_FALSE(o.message.contains(QStringLiteral("sqlite"), Qt::CaseInsensitive))
            << where << ": " << o.message.toStdString();
    }

    static void expectState(const FolderContent& now, const Outcome& o, const Scenario& s,
                            const States& states, const std::string& where)
    {
        const FolderContent &before = states.before, &after = states.after;
        if (o.code == 0 || s.atomic) {
            EXPECT_TRUE(o.code == 0 ? now == after
                                    : now == before || (s.then && now == states.middle))
                << where << (o.code == 0 ? ": not the new state" : ": not the old state")
                << "; tables " << now.keys().join(QLatin1Char(',')).toStdString();
            return;
        }
        EXPECT_EQ(now.keys(), after.keys()) << where;
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            EXPECT_TRUE(it.value() == before.value(it.key()) || it.value() == after.value(it.key()))
                << where << ": table " << it.key().toStdString();
    }

    FaultyVfs vfs;
    zeltor::test::TempDir prepared; // the state before the operation
};

TEST_F(NxStorageFaults, CreatingATable)
{
    sweep({"create",
           [](TnxDatabase& db) { createTable(db, QStringLiteral("Old"), customersDictionary()); },
           [](TnxDatabase& db) {
               db.CreateTable(false, QStringLiteral("Orders"), QString(), ordersDictionary());
           }});
}

TEST_F(NxStorageFaults, ReplacingATable)
{
    sweep({"replace",
           [](TnxDatabase& db) {
               createTable(db, QStringLiteral("Orders"), ordersDictionary());
               insertOrders(db, QStringLiteral("Orders"), 0, 5);
           },
           [](TnxDatabase& db) {
               db.CreateTable(true, QStringLiteral("Orders"), QString(), customersDictionary());
           }});
}

TEST_F(NxStorageFaults, InsertingBatches)
{
    sweep({"insert",
           [](TnxDatabase& db) {
               createTable(db, QStringLiteral("Orders"), ordersDictionary());
               insertOrders(db, QStringLiteral("Orders"), 0, 4);
           },
           [](TnxDatabase& db) { insertOrders(db, QStringLiteral("Orders"), 4, 12); }});
}

// A value in pieces (a reference as a batch read with gboBlobPieces gives it), written into the
// value table piece by piece from its source.
TEST_F(NxStorageFaults, InsertingAValueInPieces)
{
    sweep({"insert in pieces",
           [](TnxDatabase& db) {
               createTable(db, QStringLiteral("Orders"), ordersDictionary());
               insertOrders(db, QStringLiteral("Orders"), 0, 2);
           },
           [](TnxDatabase& db) {
               TnxTable target(&db);
               target.SetTableName(QStringLiteral("Orders"));
               target.Open();
               const QByteArray value(20000, 'p');
               QByteArray batch;
               TnxBatchWriter w(batch);
               w.BeginRecord(5);
               w.AddInteger(100);
               w.AddText(QStringLiteral("large"));
               w.AddReal(1);
               w.AddBlobPieces(quint64(value.size()), -1, 7);
               w.AddNull();
               w.EndRecord();
               w.Finish(0);
               target.Cursor().RecordInsertBatch(
                   batch, [&](qint64, int, quint64 offset, quint32 length) {
                       return value.mid(qsizetype(offset), qsizetype(length));
                   });
           }});
}

TEST_F(NxStorageFaults, CommittingATransactionOverTwoTables)
{
    sweep({"commit",
           [](TnxDatabase& db) {
               for (const char* name : {"A", "B"}) {
                   createTable(db, QString::fromLatin1(name), ordersDictionary());
                   insertOrders(db, QString::fromLatin1(name), 0, 2);
               }
           },
           [](TnxDatabase& db) {
               db.StartTransaction();
               try {
                   insertOrders(db, QStringLiteral("A"), 10, 3);
                   insertOrders(db, QStringLiteral("B"), 10, 3);
                   TnxTable a(&db);
                   a.SetTableName(QStringLiteral("A"));
                   a.Open();
                   a.SetAutoIncValue(5000);
                   db.Commit();
               } catch (...) {
                   if (db.InTransaction())
                       db.Rollback();
                   throw;
               }
           },
           false});
}

// As a restore swaps a finished table in: written, closed, and renamed over the old one.
TEST_F(NxStorageFaults, WritingAndRenamingOverATable)
{
    sweep({"rename",
           [](TnxDatabase& db) {
               for (const char* name : {"Orders", "New"}) {
                   createTable(db, QString::fromLatin1(name), ordersDictionary());
                   insertOrders(db, QString::fromLatin1(name), 0, 2);
               }
           },
           [](TnxDatabase& db) { insertOrders(db, QStringLiteral("New"), 2, 3); }, true,
           [](TnxDatabase& db) {
               db.RenameTable(QStringLiteral("New"), QStringLiteral("Orders"), true, QString());
           }});
}

// As a restore swaps all its finished tables in at once: the last one written, then all of them
// renamed over the old ones in one call, which happens completely or not at all.
TEST_F(NxStorageFaults, ReplacingSeveralTablesInOneCall)
{
    sweep({"replace several",
           [](TnxDatabase& db) {
               for (const char* name : {"A", "B", "NewA", "NewB"}) {
                   createTable(db, QString::fromLatin1(name), ordersDictionary());
                   insertOrders(db, QString::fromLatin1(name), 0, 2);
               }
           },
           [](TnxDatabase& db) { insertOrders(db, QStringLiteral("NewB"), 2, 3); }, true,
           [](TnxDatabase& db) {
               db.ReplaceTables({QStringLiteral("NewA"), QStringLiteral("NewB")},
                                {QStringLiteral("A"), QStringLiteral("B")}, {QString(), QString()});
           }});
}

TEST_F(NxStorageFaults, Restructuring)
{
    sweep({"restructure",
           [](TnxDatabase& db) {
               TnxDataDictionary reduced;
               reduced.AssignOnlyFields(ordersDictionary());
               reduced.AddAutoIncDescriptor(TnxAutoIncKind::nxaiStandard, 100);
               db.CreateTable(false, QStringLiteral("Orders"), QString(), reduced);
               insertOrders(db, QStringLiteral("Orders"), 0, 6);
           },
           [](TnxDatabase& db) {
               const TnxTaskStatus status =
                   restructureTable(db, QStringLiteral("Orders"), ordersDictionary());
               if (status.tsErrorCode != 0)
                   throw EnxDatabaseError(status.tsErrorCode, status.tsErrorMessage);
           }});
}

} // namespace
} // namespace zeltor::nx::test

namespace zeltor::nx::test {
namespace {

// Two engines on one folder, as two processes would have it: while one holds a write
// transaction, every write of the other waits up to its table's time-out and then fails with
// the lock time-out, readers go on, and the writes succeed once the first one commits. The
// waits are counted by the VFS instead of being slept.
TEST(NxLockTimeout, AWriterOfAnotherEngineWaitsItsTimeOutThenSucceedsAfterTheCommit)
{
    FaultyVfs vfs;
    zeltor::test::TempDir dir;
    TnxServerEngine firstEngine, secondEngine;
    Client first(firstEngine, dir.path()), second(secondEngine, dir.path());
    createTable(first.database, QStringLiteral("T"), ordersDictionary());
    TnxTable holder(&first.database);
    holder.SetTableName(QStringLiteral("T"));
    holder.Open();
    first.database.StartTransactionWith({&holder});
    insertRecords(holder, {orderRecord(QVariant(), QStringLiteral("first"), 1)});

    constexpr int timeoutMs = 750;
    TnxTable waiter(&second.database);
    waiter.SetTableName(QStringLiteral("T"));
    waiter.SetTimeout(timeoutMs);
    waiter.Open();
    const struct
    {
        const char* what;
        std::function<void()> write;
    } writes[] = {
        {"insert",
         [&] { insertRecords(waiter, {orderRecord(QVariant(), QStringLiteral("second"), 2)}); }},
        {"auto-increment", [&] { waiter.SetAutoIncValue(5000); }},
        {"stream", [&] { waiter.WriteStream(QStringLiteral("Layout"), QByteArray("x")); }},
    };
    for (const auto& w : writes) {
        vfs.reset();
        Outcome o;
        try {
            w.write();
        } catch (const EnxDatabaseError& e) {
            o = {e.ErrorCode(), e.message()};
        }
        EXPECT_EQ(o.code, DBIERR_LOCKTIMEOUT) << w.what;
        EXPECT_TRUE(o.message.startsWith(nxErrorText(DBIERR_LOCKTIMEOUT) + QStringLiteral(": T")))
            << w.what << ": " << o.message.toStdString();
        // It waited for the other writer, but no longer than its time-out.
        EXPECT_GT(vfs.sleptMicroseconds(), 0) << w.what;
        EXPECT_LE(vfs.sleptMicroseconds(), qint64(timeoutMs) * 1000) << w.what;
        EXPECT_EQ(waiter.RecordCount(), 0) << "readers go on";
    }

    first.database.Commit();
    for (const auto& w : writes) {
        vfs.reset();
        EXPECT_EQ(errorCodeOf(w.write), 0) << w.what;
        EXPECT_EQ(vfs.sleptMicroseconds(), 0) << w.what;
    }
    const TableContent content = contentOf(second.database, QStringLiteral("T"));
    ASSERT_EQ(content.recordSets[0].size(), 2);
    EXPECT_EQ(content.recordSets[0][0][1], QStringLiteral("first"));
    EXPECT_EQ(content.recordSets[0][1][1], QStringLiteral("second"));
    EXPECT_EQ(content.autoInc.value(0), 5000u);
    EXPECT_EQ(content.streams.value(QStringLiteral("LAYOUT")), QByteArray("x"));
}

} // namespace
} // namespace zeltor::nx::test
