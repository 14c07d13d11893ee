/*
 * Checks what users of one folder may see and do while others open, write, commit or die. The
 * fixture's client is one party; the other is a second database or Client on the same engine, a
 * writer in a thread, or a forked process with an engine of its own. StartTransaction(true) begins
 * a read-only snapshot, while the other starts begin a transaction that can write.
 */
#include "platform/nx/nx_errors.h"
#include "tests/support/nx_fixture.h"

#include <QDir>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zeltor::nx::test {
namespace {

using NxTransactions = NxTest;

TEST_F(NxTransactions, ExclusiveOpenFailsWhileAnotherOpenExistsAndBlocksOthers)
{
    TnxSession s2(&engine);
    TnxDatabase exclusive(&s2);
    exclusive.SetAliasPath(dir.path());
    exclusive.SetExclusive(true);
    EXPECT_EQ(errorCodeOf([&] { exclusive.Open(); }), DBIERR_DATABASEINUSE);

    client->database.Close();
    exclusive.Open();
    EXPECT_EQ(errorCodeOf([&] { client->database.Open(); }), DBIERR_DATABASEINUSE);
    // The same folder through another spelling of its path is the same database.
    TnxDatabase viaDots(&client->session);
    // Opening through this spelling must fail like the plain path, or two spellings would get
    // round the exclusive open.
    viaDots.SetAliasPath(dir.path() + QStringLiteral("/./"));
    EXPECT_EQ(errorCodeOf([&] { viaDots.Open(); }), DBIERR_DATABASEINUSE);

    exclusive.Close();
    client->database.Open();
    EXPECT_TRUE(client->database.Active());
}

TEST_F(NxTransactions, SnapshotSeesTheStateAtItsStartWhileWritersGoOn)
{
    for (const char* name : {"A", "B"})
        db().CreateTable(false, QString::fromLatin1(name), QString(), ordersDictionary());
    Client writer(engine, dir.path());
    TnxTable wa(&writer.database), wb(&writer.database);
    wa.SetTableName(QStringLiteral("A"));
    wb.SetTableName(QStringLiteral("B"));
    wa.Open();
    wb.Open();
    insertRecords(wa, {orderRecord(QVariant(), QStringLiteral("old"), 1)});

    db().StartTransaction(true);
    writer.database.StartTransaction();
    insertRecords(wa, {orderRecord(QVariant(), QStringLiteral("new"), 2)});
    insertRecords(wb, {orderRecord(QVariant(), QStringLiteral("new"), 2)});
    writer.database.Commit();
    wa.SetAutoIncValue(1000);

    // These tables are opened after the writer has committed and still show the older state, so
    // the snapshot is fixed when the transaction starts and not at the first read. The counter
    // reads 101 from the one old record, not 102 or 1000.
    TnxTable ra(&db()), rb(&db());
    ra.SetTableName(QStringLiteral("A"));
    rb.SetTableName(QStringLiteral("B"));
    ra.Open();
    rb.Open();
    EXPECT_EQ(ra.RecordCount(), 1);
    EXPECT_EQ(rb.RecordCount(), 0);
    EXPECT_EQ(readAll(ra).size(), 1);
    EXPECT_EQ(ra.GetAutoIncValue(), 101u);
    EXPECT_EQ(errorCodeOf([&] { ra.SetAutoIncValue(5); }), DBIERR_READONLYTRAN);
    // Ending the snapshot is enough to bring the open tables up to date; they need not be opened
    // again.
    db().Rollback();
    EXPECT_EQ(ra.RecordCount(), 2);
    EXPECT_EQ(rb.RecordCount(), 1);
    EXPECT_EQ(ra.GetAutoIncValue(), 1000u);
}

TEST_F(NxTransactions, ASnapshotNeverSeesHalfOfACommitOverTwoTables)
{
    for (const char* name : {"A", "B"})
        db().CreateTable(false, QString::fromLatin1(name), QString(), ordersDictionary());
    // The thread makes its own Client and tables and shares just the engine with the reader.
    std::thread writer([&] {
        Client w(engine, dir.path());
        TnxTable a(&w.database), b(&w.database);
        a.SetTableName(QStringLiteral("A"));
        b.SetTableName(QStringLiteral("B"));
        a.Open();
        b.Open();
        for (int i = 0; i < 150; ++i) {
            w.database.StartTransaction();
            insertRecords(a, {orderRecord(QVariant(), QStringLiteral("a"), i)});
            insertRecords(b, {orderRecord(QVariant(), QStringLiteral("b"), i)});
            w.database.Commit();
        }
    });
    TnxTable a(&db()), b(&db());
    a.SetTableName(QStringLiteral("A"));
    b.SetTableName(QStringLiteral("B"));
    a.Open();
    b.Open();
    int mismatches = 0;
    qint64 seen = 0;
    // Each round counts both tables inside one snapshot, while the writer may commit between the
    // two counts. If A gives 40, B must give 40 as well. The loop ends when all 150 commits are
    // visible.
    while (seen < 150) {
        db().StartTransaction(true);
        seen = a.RecordCount();
        mismatches += seen != b.RecordCount();
        db().Rollback();
    }
    writer.join();
    EXPECT_EQ(mismatches, 0);
}

TEST_F(NxTransactions, RollbackUndoesAndTransactionRulesHold)
{
    db().CreateTable(false, QStringLiteral("T"), QString(), ordersDictionary());
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("T"));
    t.Open();
    db().StartTransactionWith({&t});
    EXPECT_EQ(errorCodeOf([&] { db().StartTransaction(); }), DBIERR_ACTIVETRAN);
    insertRecords(t, {orderRecord(QVariant(), QStringLiteral("x"), 1)});
    EXPECT_EQ(t.RecordCount(), 1);
    db().Rollback();
    EXPECT_EQ(t.RecordCount(), 0);
    // The insert had taken number 101, and the rollback gives it back together with the record.
    EXPECT_EQ(t.GetAutoIncValue(), 100u);
    EXPECT_EQ(errorCodeOf([&] { db().Commit(); }), DBIERR_NOACTIVETRAN);
}

TEST_F(NxTransactions, ASecondWriterWaitsUpToItsTimeout)
{
    db().CreateTable(false, QStringLiteral("T"), QString(), ordersDictionary());
    TnxTable first(&db());
    first.SetTableName(QStringLiteral("T"));
    first.Open();
    db().StartTransactionWith({&first});
    insertRecords(first, {orderRecord(QVariant(), QStringLiteral("a"), 1)});

    Client other(engine, dir.path());
    TnxTable second(&other.database);
    second.SetTableName(QStringLiteral("T"));
    // With a timeout of 0 the second writer fails at once instead of waiting for the open
    // transaction.
    second.SetTimeout(0);
    second.Open();
    EXPECT_EQ(errorCodeOf([&] { second.SetAutoIncValue(5); }), DBIERR_LOCKTIMEOUT);
    EXPECT_EQ(second.RecordCount(), 0) << "readers go on";
    db().Commit();
    second.SetAutoIncValue(5);
    // The new value is seen through the other client, and it may be lower than the 101 that the
    // insert had reached.
    EXPECT_EQ(first.GetAutoIncValue(), 5u);
}

TEST_F(NxTransactions, AKilledWriterLeavesTheTableAsOfItsLastCommit)
{
    db().CreateTable(false, QStringLiteral("T"), QString(), ordersDictionary());
    // The client is dropped before the fork because SQLite connections must not be carried into a
    // child process. The child opens everything anew.
    client.reset();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The writer: one committed transaction, then inserts that never commit.
        TnxServerEngine e;
        Client c(e, dir.path());
        TnxTable t(&c.database);
        t.SetTableName(QStringLiteral("T"));
        t.Open();
        c.database.StartTransactionWith({&t});
        for (int i = 0; i < 50; ++i)
            insertRecords(t, {orderRecord(QVariant(), QStringLiteral("kept"), i)});
        c.database.Commit();
        c.database.StartTransactionWith({&t});
        for (int i = 0; i < 200; ++i)
            insertRecords(
                t, {orderRecord(QVariant(), QStringLiteral("lost"), i, QByteArray(10000, 'z'))});
        // SIGKILL cannot be caught, so no destructor, rollback or closing runs in the child. Its
        // 200 inserts with 10000 bytes each stay uncommitted.
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    Client after(engine, dir.path());
    TnxTable t(&after.database);
    t.SetTableName(QStringLiteral("T"));
    t.Open();
    EXPECT_EQ(t.RecordCount(), 50);
    // The seed of 100 plus the 50 committed records gives 150; the numbers taken by the lost
    // inserts are free again, so the next record gets 151.
    EXPECT_EQ(t.GetAutoIncValue(), 150u);
    insertRecords(t, {orderRecord(QVariant(), QStringLiteral("next"), 0)});
    EXPECT_EQ(readAll(t).last()[0].toLongLong(), 151);
    t.Close();
    after.database.Close();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("T.nx1")});
}

TEST_F(NxTransactions, ClosingTheEngineReleasesEverything)
{
    db().CreateTable(false, QStringLiteral("T"), QString(), ordersDictionary());
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("T"));
    t.Open();
    insertRecords(t, {orderRecord(QVariant(), QStringLiteral("x"), 1)});
    engine.Close();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("T.nx1")});
    // A table object that outlives the engine's closing reports an error. It works again once the
    // client's objects are closed and reopened, and the record is still there.
    EXPECT_NE(errorCodeOf([&] { t.RecordCount(); }), 0);
    client->database.Close();
    client->session.Close();
    client->database.Open();
    t.Close();
    t.Open();
    EXPECT_EQ(t.RecordCount(), 1);
}

} // namespace
} // namespace zeltor::nx::test
