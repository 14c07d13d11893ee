/*
 * Runs whole backups and restores of small databases and checks the results table by table.
 * BackupControllerTest holds a live and a clone database on two embedded engines;
 * BackupFromServerTest puts the live one behind a running server process. A test sets the
 * controller's options and callbacks, calls Backup (original to clone) or Restore (clone to
 * original), then compares contents, dictionaries, counters, error texts and the open state of the
 * databases. The callbacks double as fault injectors that raise an error or kill the server at a
 * chosen point. SetActive(false) comes before a fixture's assigned database is exchanged for
 * another.
 */
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/os/error.h"
#include "platform/os/event_log.h"
#include "src/run/nxdbBackupController.h"
#include "tests/run/live_tables.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/nxserver_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMap>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace zeltor {
namespace {

using namespace nx;
using nx::test::contentOf;
using nx::test::createTable;
using nx::test::customersDictionary;
using nx::test::insertRecords;
using nx::test::orderRecord;
using nx::test::readAll;
using nx::test::TableContent;
using zeltor::test::errorCodeOf;

// Counts the waits instead of sleeping; can run something at a given wait.
class CountingWaiter final : public TnxControllerWaiter
{
public:
    void Wait(int milliseconds) override
    {
        // The length of the wait tells the two uses apart: 200 is the pause between attempts to
        // open the target, and any other length is treated as polling. Polls really sleep, for 1
        // ms, and are not recorded, so they cannot disturb the counts in waits.
        if (milliseconds != 200) { // task polls: give the engine's worker a moment
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        // The wait is recorded before the callback runs, so onWait receives a count that starts at
        // 1 and includes the current wait.
        waits.push_back(milliseconds);
        if (onWait)
            onWait(int(waits.size()));
    }
    // Holds the retry pauses alone. A test that runs twice must clear it in between, because
    // onWait's number is the size of this list.
    std::vector<int> waits;
    std::function<void(int)> onWait;
};

// The dictionary is returned by value, so it stays usable after the local table object is gone.
// The database must already be open.
TnxDataDictionary dictionaryOf(TnxDatabase& db, const QString& name)
{
    TnxTable t(&db);
    t.SetTableName(name);
    t.Open();
    return t.Dictionary();
}

// Returns the raw bytes of one named stream of a table; the tests use it to read the dictionary
// that a backup keeps inside the copy.
QByteArray streamOf(TnxDatabase& db, const QString& table, const QString& stream)
{
    TnxTable t(&db);
    t.SetTableName(table);
    t.Open();
    return t.ReadStream(stream);
}

// The sample database with the system table "$SQL$Views".
void fillOriginal(TnxDatabase& db)
{
    nx::test::fillSampleDatabase(db, true);
}

// These are the tables a run over the sample database has to process, which is where the expected
// count of 3 comes from. A test that adds a table of its own expects 4.
const QStringList kTables{QStringLiteral("Orders"), QStringLiteral("Customers"),
                          QStringLiteral("$SQL$Views")};

// A database on its own engine and session (the batch path), or on a shared session.
struct Db
{
    // The database is built on this object's own session, so two objects made this way share no
    // session even if they are given the same engine.
    Db(TnxServerEngine& engine, const QString& folder) : session(&engine), database(&session)
    {
        database.SetAliasPath(folder);
        database.Open();
    }
    // Here the database is attached to the caller's session. Two objects made with the same
    // session give the controller a source and a target on one session.
    Db(TnxSession& shared, const QString& folder) : database(&shared)
    {
        database.SetAliasPath(folder);
        database.Open();
    }
    // The order of these two members matters: the session is built before the database that takes
    // its address, and is destroyed after it.
    TnxSession session;
    TnxDatabase database;
};

class BackupControllerTest : public ::testing::Test
{
protected:
    // The clone stays empty here, so the first backup of a test creates its tables unless the test
    // puts some there itself. The waiter is set first, so no run pauses for real between attempts
    // to open the target.
    void SetUp() override
    {
        controller.SetWaiter(&waiter);
        fillOriginal(live->database);
        controller.SetOriginalDatabase(&live->database);
        controller.SetCloneDatabase(&clone->database);
    }

    // Both sides need the option because kTables includes a "$SQL$" system table, which is read
    // here by name. The comparison does not stop at the first difference; each differing table is
    // reported with its name.
    void expectSameTables(TnxDatabase& a, TnxDatabase& b)
    {
        a.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
        b.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
        for (const QString& name : kTables)
            EXPECT_TRUE(contentOf(a, name) == contentOf(b, name)) << name.toStdString();
    }

    // The live database moves on after a backup: a record more in Orders and in Customers,
    // and another auto-increment value of Orders.
    void moveLiveOn()
    {
        // One table object serves both tables, so it is closed before its name changes. After this
        // call the live Orders and Customers differ from an earlier backup, which makes a restore,
        // or the lack of one, visible.
        TnxTable t(&live->database);
        t.SetTableName(QStringLiteral("Orders"));
        t.Open();
        insertRecords(t, {orderRecord(QVariant(), QStringLiteral("po záloze"), 1)});
        t.SetAutoIncValue(2000);
        t.Close();
        t.SetTableName(QStringLiteral("Customers"));
        t.Open();
        insertRecords(t, {{QVariant(), QStringLiteral("Gama")}});
    }

    // Members are built from top to bottom and destroyed in reverse. The folder and both engines
    // must come before live and clone, whose initializers use them, and the controller comes last
    // so that it goes away while its databases and waiter still exist.
    zeltor::test::TempDir dir;
    TnxServerEngine serverEngine; // stands for the database server
    TnxServerEngine localEngine;  // the program's embedded engine
    std::unique_ptr<Db> live =
        std::make_unique<Db>(serverEngine, dir.makeDir(QStringLiteral("live")));
    std::unique_ptr<Db> clone =
        std::make_unique<Db>(localEngine, dir.makeDir(QStringLiteral("clone")));
    CountingWaiter waiter;
    TnxBackupController controller;
};

TEST_F(BackupControllerTest, BackupAndRestoreRoundTripThroughBatches)
{
    controller.BatchSize = 4096; // many batches
    controller.MaxTransSizeMB = 1;
    controller.Backup();
    EXPECT_EQ(controller.ProcessedNoError(), 3);
    EXPECT_EQ(controller.SkippedTablesCount, 0);
    EXPECT_EQ(controller.Mode(), TnxbcMode::bcmNone);
    // The run takes the target exclusively while it works. Afterwards the same database object has
    // to be open again with shared access, so the caller can go on using it.
    EXPECT_TRUE(clone->database.Active());
    EXPECT_FALSE(clone->database.Exclusive());
    expectSameTables(live->database, clone->database);

    // The copy has no indexes, except the "$SQL$" table, and keeps each original dictionary.
    const TnxDataDictionary original = dictionaryOf(live->database, QStringLiteral("Orders"));
    EXPECT_TRUE(
        dictionaryOf(clone->database, QStringLiteral("Orders")).IndicesDescriptor.isEmpty());
    EXPECT_TRUE(
        dictionaryOf(clone->database, QStringLiteral("Customers")).IndicesDescriptor.isEmpty());
    EXPECT_EQ(dictionaryOf(clone->database, QStringLiteral("$SQL$Views")).IndicesDescriptor,
              customersDictionary().IndicesDescriptor);
    for (const QString& name : kTables) {
        TnxDataDictionary kept;
        kept.ReadFromStream(streamOf(clone->database, name, QStringLiteral("nxBackupOrgDict")));
        // Both sides are compared in serialized form, so the whole dictionary is covered and not
        // just the indexes, which the copy itself lacks.
        EXPECT_EQ(kept.WriteToStream(), dictionaryOf(live->database, name).WriteToStream())
            << name.toStdString();
    }

    // Restore into an empty database: the original structure with its indexes comes back.
    Db restored(serverEngine, dir.makeDir(QStringLiteral("restored")));
    // Restore reverses the direction: the clone is now the source and the new, empty database
    // takes the place of the original as the target.
    controller.SetActive(false);
    controller.SetOriginalDatabase(&restored.database);
    controller.Restore();
    EXPECT_EQ(controller.ProcessedNoError(), 3);
    expectSameTables(live->database, restored.database);
    const TnxDataDictionary back = dictionaryOf(restored.database, QStringLiteral("Orders"));
    // The indexes cannot come from the copy's own structure, where Orders has none. They match
    // only if the restore rebuilds them from the kept dictionary.
    EXPECT_EQ(back.IndicesDescriptor, original.IndicesDescriptor);
    EXPECT_EQ(back.TablesDescriptor(), original.TablesDescriptor());
    EXPECT_TRUE(restored.database.Active());
    EXPECT_FALSE(restored.database.Exclusive());
}

TEST_F(BackupControllerTest, BothDatabasesOnOneSessionCopyInsideTheEngine)
{
    // Source and target hang on this one session, unlike the fixture's pair, which sits on two
    // engines. The assertions look at the result, three equal tables, and not at the way the
    // records travelled.
    TnxSession shared(&serverEngine);
    Db source(shared, dir.makeDir(QStringLiteral("live2")));
    Db target(shared, dir.makeDir(QStringLiteral("clone2")));
    fillOriginal(source.database);
    controller.SetActive(false);
    controller.SetOriginalDatabase(&source.database);
    controller.SetCloneDatabase(&target.database);
    controller.Backup();
    EXPECT_EQ(controller.ProcessedNoError(), 3);
    expectSameTables(source.database, target.database);
}

TEST_F(BackupControllerTest, EventsCountSkipsAndReportProgress)
{
    // Customers exists on both sides, so the run has to ask before overwriting it. OnlyInTarget
    // has no counterpart in the source and must come through the run untouched.
    createTable(clone->database, QStringLiteral("Customers"), customersDictionary(), {});
    createTable(clone->database, QStringLiteral("OnlyInTarget"), customersDictionary(),
                {{QVariant(), QStringLiteral("keep")}});
    const TableContent untouched = contentOf(clone->database, QStringLiteral("OnlyInTarget"));

    QStringList included, overwriteAsked, opened;
    std::vector<int> percents;
    controller.OnIncludeTable = [&](TnxBackupController&, const QString& name, bool& use) {
        included.append(name);
        // The flag decides whether the table takes part. Turning down "$SQL$Views" here is the
        // first of the two expected skips.
        use = name != QStringLiteral("$SQL$Views");
    };
    controller.OnOverwriteTable = [&](TnxBackupController&, const QString& name, bool& use) {
        overwriteAsked.append(name);
        // The question comes only for a table already present in the target, so Customers is asked
        // about and Orders is not. Refusing it is the second expected skip.
        use = false;
    };
    controller.OnAfterTableOpen = [&](TnxBackupController&, TnxTable& t, bool isSource) {
        opened.append((isSource ? QStringLiteral("S:") : QStringLiteral("T:")) + t.TableName());
    };
    controller.OnTableProgress = [&](TnxBackupController&, int p) { percents.push_back(p); };
    controller.Backup();

    // Without the option the list of names might lack the system table, while the include callback
    // is expected to be called for it as well.
    live->database.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
    EXPECT_EQ(included, live->database.GetTableNames()); // the platform's order
    EXPECT_EQ(overwriteAsked, QStringList{QStringLiteral("Customers")});
    // A refused table is not announced as opened. Only Orders remains, and its source is opened
    // before its target.
    EXPECT_EQ(opened, QStringList({QStringLiteral("S:Orders"), QStringLiteral("T:Orders")}));
    // Of the three source tables "$SQL$Views" is excluded and Customers is not overwritten, which
    // makes 2 skipped and leaves Orders as the 1 processed.
    EXPECT_EQ(controller.SkippedTablesCount, 2);
    EXPECT_EQ(controller.ProcessedNoError(), 1);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    for (int p : percents)
        EXPECT_TRUE(p >= 0 && p <= 100) << p;
    EXPECT_TRUE(contentOf(clone->database, QStringLiteral("OnlyInTarget")) == untouched);
    // The target's Customers was created without records and the source has some, so an empty
    // record set proves that the refusal was respected.
    EXPECT_TRUE(contentOf(clone->database, QStringLiteral("Customers")).recordSets[0].isEmpty());
}

TEST_F(BackupControllerTest, ReportedErrorsFailAbortOrGoOn)
{
    // A table protected by a password the run does not know cannot be opened.
    live->database.CreateTable(false, QStringLiteral("Secret"), QStringLiteral("heslo"),
                               customersDictionary());
    // Each case pairs the action chosen by the handler with the way Backup must end: eaTryNext
    // returns normally, eaFail lets a database error out and eaAbort ends in EAbort.
    const struct
    {
        TnxErrorAction action;
        const char* outcome;
    } cases[] = {{TnxErrorAction::eaTryNext, "done"},
                 {TnxErrorAction::eaFail, "database error"},
                 {TnxErrorAction::eaAbort, "abort"}};
    for (const auto& c : cases) {
        QStringList reported;
        controller.OnReportError = [&](TnxBackupController&, const QString& name,
                                       const std::exception&, TnxErrorAction& action) {
            // The action arrives preset to eaFail, so a handler that leaves it alone makes the run
            // fail.
            EXPECT_EQ(action, TnxErrorAction::eaFail);
            reported.append(name);
            action = c.action;
        };
        std::string outcome = "done";
        try {
            controller.Backup();
        } catch (const EDatabaseError&) {
            outcome = "database error";
        } catch (const EAbort&) {
            outcome = "abort";
        }
        EXPECT_EQ(outcome, c.outcome);
        // The single entry shows that the error is reported once per run, also when the run then
        // stops because of it.
        EXPECT_EQ(reported, QStringList{QStringLiteral("Secret")});
        // The state after the run must be the same for all three endings: no mode set and the
        // target open without exclusive access, whether or not an exception left Backup.
        EXPECT_EQ(controller.Mode(), TnxbcMode::bcmNone);
        EXPECT_TRUE(clone->database.Active());
        EXPECT_FALSE(clone->database.Exclusive());
        if (c.action == TnxErrorAction::eaTryNext) {
            EXPECT_EQ(controller.ProcessedNoError(), 3); // the others; Secret neither counted
            EXPECT_EQ(controller.SkippedTablesCount, 0);
        }
    }
}

// Every table file is copied or reported: one with an upper-case extension is copied, a
// symbolic link (never opened by the engine) is reported through OnReportError, and a run that
// does not go on past the report fails.
TEST_F(BackupControllerTest, TablesWithAnUpperCaseExtensionAreCopiedAndLinksReported)
{
    createTable(live->database, QStringLiteral("Upper"), customersDictionary(),
                {{QVariant(), QStringLiteral("Alfa")}, {QVariant(), QStringLiteral("Beta")}});
    const QString folder = dir.filePath(QStringLiteral("live"));
    // The table is created normally and its file renamed afterwards, since the engine picks the
    // extension when it creates one. A failed rename would make the rest meaningless, hence the
    // assertion that stops the test.
    ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/Upper.nx1"),
                              folder + QStringLiteral("/Upper.NX1")));
    // The first argument is what the link points to. It is relative, so it resolves inside the
    // folder that holds the link and leads to the real Customers file.
    ASSERT_TRUE(
        QFile::link(QStringLiteral("Customers.nx1"), folder + QStringLiteral("/Linked.nx1")));

    QStringList reported;
    controller.OnReportError = [&](TnxBackupController&, const QString& name,
                                   const std::exception& e, TnxErrorAction& action) {
        // The callback receives a plain std::exception. The error code and the Unicode message are
        // available only when it is an EnxDatabaseError; anything else falls back to what() and
        // would fail the exact comparison below.
        const auto* error = dynamic_cast<const EnxDatabaseError*>(&e);
        reported.append(
            name + QStringLiteral(" | ") +
            (error ? QString::number(error->ErrorCode()) + QLatin1Char(' ') + error->message()
                   : QString::fromUtf8(e.what())));
        action = TnxErrorAction::eaTryNext;
    };
    controller.Backup();
    EXPECT_EQ(reported, QStringList{QStringLiteral(
                            "Linked | 8464 input/output error: Linked: the table file is a "
                            "symbolic link, which is not opened")});
    // The three sample tables and Upper make 4; the link is reported and not counted.
    EXPECT_EQ(controller.ProcessedNoError(), 4);
    EXPECT_TRUE(contentOf(live->database, QStringLiteral("Upper")) ==
                contentOf(clone->database, QStringLiteral("Upper")));
    EXPECT_FALSE(clone->database.TableExists(QStringLiteral("Linked")));

    // Without a handler nothing can choose eaTryNext, so the same link now ends the run with its
    // error.
    controller.OnReportError = nullptr; // the run's own choice: fail
    EXPECT_EQ(errorCodeOf([&] { controller.Backup(); }), DBIERR_IOERROR);
}

// A restore whose index rebuild meets a duplicate key reports the engine's meaning once, the
// table and the index; the statement and SQLite's text go to the event log only.
TEST_F(BackupControllerTest, AKeyViolationOnRestoreReadsOnceWithoutSql)
{
    controller.Backup();
    {
        TnxTable t(&clone->database);
        t.SetTableName(QStringLiteral("Customers"));
        t.Open();
        // The copy of Customers has no indexes, so a second "Alfa" is accepted here. The restore
        // puts the unique index "ByName" back, and that is where the duplicate is found.
        insertRecords(t, {{QVariant(), QStringLiteral("Alfa")}});
    }
    Db restored(serverEngine, dir.makeDir(QStringLiteral("restored")));
    controller.SetActive(false);
    controller.SetOriginalDatabase(&restored.database);
    QStringList reported;
    controller.OnReportError = [&](TnxBackupController&, const QString& name,
                                   const std::exception& e, TnxErrorAction& action) {
        const auto* error = dynamic_cast<const EnxDatabaseError*>(&e);
        reported.append(name + QStringLiteral(" | ") +
                        (error ? error->message() : QString::fromUtf8(e.what())));
        action = TnxErrorAction::eaTryNext;
    };
    std::vector<os::CapturedEvent> events;
    {
        // The capture lives only in this inner block, so events holds what was logged during the
        // restore and nothing from the backup or the setup.
        const os::ScopedEventLogCapture capture(
            [&](const os::CapturedEvent& e) { events.push_back(e); });
        controller.Restore();
    }
    // The list is compared as a whole: one entry means one report, and the exact text leaves no
    // room for the statement or for a repeated cause.
    EXPECT_EQ(reported, QStringList{QStringLiteral(
                            "Customers | Tabulka Customers nebyla obnovena a zůstala beze změny: "
                            "key violation: Customers: index \"ByName\"")});
    // The statement and the engine's own text reach the system log only.
    const auto technical = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.message.contains(QStringLiteral("CREATE UNIQUE INDEX"));
    });
    // The search result is dereferenced next, so the test must stop here if no event contained the
    // statement.
    ASSERT_NE(technical, events.end());
    EXPECT_TRUE(technical->message.contains(QStringLiteral("UNIQUE constraint failed")))
        << technical->message.toStdString();
}

TEST_F(BackupControllerTest, AFailureMidCopyDeletesTheHalfFilledTable)
{
    // Small batches give several progress calls within Orders. With large ones the percentage
    // could jump from 20 or less straight to 100, and the fault below would never be raised.
    controller.BatchSize = 2048;
    controller.OnTableProgress = [&](TnxBackupController& c, int percent) {
        // The action text limits the fault to the copying of records, and the range 21 to 99
        // places it after some records have been written but before the table is complete. The
        // exception passes out of the callback through Backup.
        if (c.CurrentAction() == QStringLiteral("Copying records...") && percent > 20 &&
            percent < 100)
            nxRaise(DBIERR_IOERROR, QStringLiteral("connection lost"));
    };
    EXPECT_THROW(controller.Backup(), EnxDatabaseError);
    EXPECT_FALSE(clone->database.TableExists(QStringLiteral("Orders")));
    EXPECT_TRUE(clone->database.Active());
    EXPECT_FALSE(clone->database.Exclusive());
    EXPECT_FALSE(live->database.InTransaction()); // the snapshot was rolled back
}

TEST_F(BackupControllerTest, ATargetInUseIsTriedFiftyTimes)
{
    // A second session on the same engine opens the clone's folder with shared access. That is
    // enough to deny the controller exclusive access for as long as it stays open.
    TnxSession otherSession(&localEngine);
    TnxDatabase other(&otherSession);
    other.SetAliasPath(clone->database.AliasPath());
    other.Open();
    try {
        controller.Backup();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Could not open target database \"") +
                      clone->database.AliasPath() +
                      QStringLiteral("\" exclusively, ensure database is not in use."));
    }
    // Fifty attempts have 49 pauses between them: attempt 1, pause, attempt 2, and so on to
    // attempt 50, after which the error is raised without another pause.
    EXPECT_EQ(waiter.waits, std::vector<int>(49, 200));
    EXPECT_TRUE(clone->database.Active()); // reopened without exclusive access
    EXPECT_FALSE(clone->database.Exclusive());

    // Freed during the attempts: the run goes on.
    waiter.waits.clear();
    // The other user leaves during the third pause, so the fourth attempt succeeds and exactly 3
    // pauses are recorded. This relies on the list having been cleared, or the numbering would go
    // on from 50.
    waiter.onWait = [&](int n) {
        if (n == 3)
            other.Close();
    };
    controller.Backup();
    EXPECT_EQ(waiter.waits.size(), 3u);
    EXPECT_EQ(controller.ProcessedNoError(), 3);
}

TEST_F(BackupControllerTest, EdgeCases)
{
    // An empty source: both counters 0, progress 0 once.
    Db empty(serverEngine, dir.makeDir(QStringLiteral("empty")));
    std::vector<int> percents;
    controller.OnTableProgress = [&](TnxBackupController&, int p) { percents.push_back(p); };
    controller.SetActive(false);
    controller.SetOriginalDatabase(&empty.database);
    controller.Backup();
    // With no tables there is nothing to advance, so the single 0 is the whole progress and no 100
    // follows it.
    EXPECT_EQ(percents, std::vector<int>{0});
    EXPECT_EQ(controller.ProcessedNoError(), 0);
    EXPECT_EQ(controller.SkippedTablesCount, 0);
    controller.OnTableProgress = nullptr;

    // A backup of a backup keeps the copy's own dictionary (no indexes) as the kept original,
    // and does not carry the old "nxBackupOrgDict" along as a stream.
    controller.SetActive(false);
    controller.SetOriginalDatabase(&live->database);
    controller.Backup();
    // This makes a chain of live, clone and second. The second run reads from the clone, so what
    // it treats as the original structure is the clone's structure without indexes.
    Db second(localEngine, dir.makeDir(QStringLiteral("second")));
    controller.SetActive(false);
    controller.SetOriginalDatabase(&clone->database);
    controller.SetCloneDatabase(&second.database);
    controller.Backup();
    TnxDataDictionary kept;
    kept.ReadFromStream(
        streamOf(second.database, QStringLiteral("Orders"), QStringLiteral("nxBackupOrgDict")));
    // Had the run carried over the dictionary kept in the clone, the indexes of the live Orders
    // would show up here.
    EXPECT_TRUE(kept.IndicesDescriptor.isEmpty());
    expectSameTables(live->database, second.database);

    // A restore of a table without "nxBackupOrgDict" uses its "DICT".
    Db plain(localEngine, dir.makeDir(QStringLiteral("plain")));
    // The table is created directly and not by a backup, so it has no kept dictionary and its own
    // structure still has the indexes.
    createTable(plain.database, QStringLiteral("Customers"), customersDictionary(),
                {{QVariant(), QStringLiteral("Gama")}});
    Db restored(serverEngine, dir.makeDir(QStringLiteral("restored")));
    controller.SetActive(false);
    controller.SetOriginalDatabase(&restored.database);
    controller.SetCloneDatabase(&plain.database);
    controller.Restore();
    EXPECT_EQ(controller.ProcessedNoError(), 1);
    EXPECT_TRUE(contentOf(restored.database, QStringLiteral("Customers")) ==
                contentOf(plain.database, QStringLiteral("Customers")));
    EXPECT_EQ(dictionaryOf(restored.database, QStringLiteral("Customers")).IndicesDescriptor,
              customersDictionary().IndicesDescriptor);
}

// A restore that fails in a table leaves that live table exactly as it was (records, streams,
// auto-increment values, indexes, no "nxBackupOrgDict"), and the error names it.
TEST_F(BackupControllerTest, AFailedRestoreLeavesTheLiveTableAsItWas)
{
    controller.Backup();
    moveLiveOn();
    QMap<QString, TableContent> before;
    QMap<QString, QByteArray> dictionariesBefore;
    QStringList tablesBefore;
    // What the live database holds before each restore.
    auto snapshot = [&] {
        live->database.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
        for (const QString& name : kTables) {
            // Inserting under an existing key replaces the value, so each call of this lambda
            // starts a fresh reference state for the restore that follows.
            before.insert(name, contentOf(live->database, name));
            dictionariesBefore.insert(name, dictionaryOf(live->database, name).WriteToStream());
        }
        tablesBefore = live->database.GetTableNames();
    };
    auto expectUnchanged = [&](const QString& failed) {
        live->database.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
        // The list of names is compared as well as the table itself, because a staging table left
        // behind would not show in the contents of the failed table.
        EXPECT_EQ(live->database.GetTableNames(), tablesBefore); // nothing left beside it
        EXPECT_TRUE(contentOf(live->database, failed) == before.value(failed));
        EXPECT_EQ(dictionaryOf(live->database, failed).WriteToStream(),
                  dictionariesBefore.value(failed));
        TnxTable t(&live->database);
        t.SetTableName(failed);
        t.Open();
        for (const QString& s : t.GetStreamList())
            EXPECT_NE(s.compare(QStringLiteral("nxBackupOrgDict"), Qt::CaseInsensitive), 0);
    };

    QStringList events; // the technical detail goes to the system log
    // This capture stays in place until the end of the test, so events collects the log of every
    // restore below and the counts further down cover all of them.
    os::ScopedEventLogCapture capture(
        [&](const os::CapturedEvent& event) { events << event.message; });

    // A fault in the middle of the records of Orders (the only table with enough records).
    controller.BatchSize = 2048;
    controller.SetActive(false);
    controller.SetOriginalDatabase(&live->database);
    controller.SetCloneDatabase(&clone->database);
    controller.OnTableProgress = [&](TnxBackupController& c, int percent) {
        if (c.CurrentAction() == QStringLiteral("Copying records...") && percent > 20 &&
            percent < 100)
            nxRaise(DBIERR_IOERROR, QStringLiteral("connection lost"));
    };
    snapshot();
    try {
        controller.Restore();
        FAIL() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("Orders"))) << e.what();
        EXPECT_TRUE(e.message().contains(QStringLiteral("beze změny"))) << e.what();
        // The cause alone would read "connection lost". The restore puts the table's name and the
        // statement that it is unchanged in front of it.
        EXPECT_EQ(e.message(), QStringLiteral("Tabulka Orders nebyla obnovena a zůstala beze "
                                              "změny: input/output error: connection lost"));
    }
    expectUnchanged(QStringLiteral("Orders"));
    controller.OnTableProgress = nullptr;

    // The backup's records violate a unique index of its original dictionary: the index
    // rebuild fails, and the live Customers stays with its records and indexes.
    {
        TnxTable t(&clone->database);
        t.SetTableName(QStringLiteral("Customers"));
        t.Open();
        insertRecords(t, {{QVariant(), QStringLiteral("Alfa")}});
        t.Close();
    }
    // Limiting the run to Customers makes the index failure the only thing that can happen in this
    // restore; Orders and the system table take no part.
    controller.OnIncludeTable = [](TnxBackupController&, const QString& name, bool& use) {
        use = name == QStringLiteral("Customers");
    };
    snapshot();
    try {
        controller.Restore();
        FAIL() << "no error";
    } catch (const EnxDatabaseError& e) {
        // The wrapped message does not cost the error its code: a caller can still tell a key
        // violation from other failures.
        EXPECT_EQ(e.ErrorCode(), DBIERR_KEYVIOLATION);
        EXPECT_EQ(e.message(), QStringLiteral("Tabulka Customers nebyla obnovena a zůstala beze "
                                              "změny: key violation: Customers: index "
                                              "\"ByName\""));
    }
    expectUnchanged(QStringLiteral("Customers"));
    // The system log names both tables that were left unchanged.
    EXPECT_EQ(events.filter(QStringLiteral("Restore of table")).size(), 2);
    // filter keeps the entries that contain the text. Two restores failed, one in Orders with the
    // lost connection and one in Customers, so the total is 2 and each cause appears once.
    EXPECT_EQ(events.filter(QStringLiteral("connection lost")).size(), 1);
    EXPECT_EQ(events.filter(QStringLiteral("Restore of table Customers")).size(), 1);
    EXPECT_TRUE(live->database.Active());
    EXPECT_FALSE(live->database.Exclusive());

    // A restore that succeeds replaces the live table.
    controller.OnIncludeTable = [](TnxBackupController&, const QString& name, bool& use) {
        use = name == QStringLiteral("Orders");
    };
    // The failed attempts did not harm the backup or the controller: the same objects now complete
    // a restore of Orders.
    controller.Restore();
    live->database.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
    EXPECT_TRUE(contentOf(live->database, QStringLiteral("Orders")) ==
                contentOf(clone->database, QStringLiteral("Orders")));
    EXPECT_EQ(live->database.GetTableNames(), tablesBefore);
}

// A restore is all or nothing: every table is built beside the live ones first and they are
// replaced in one engine call once all are complete. A failure while building, or a failed
// replacement that the engine undoes, leaves every live table as it was and no staging table;
// only when undoing fails too are some tables replaced, and the error names them.
TEST_F(BackupControllerTest, ARestoreReplacesEveryTableOrNone)
{
    controller.Backup();
    moveLiveOn(); // so that a replaced table shows
    TnxDatabase& target = live->database;
    clone->database.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
    QMap<QString, TableContent> backup;
    for (const QString& name : kTables)
        backup.insert(name, contentOf(clone->database, name));
    const QMap<QString, TableContent> before = zeltor::test::tablesOf(target);
    // If both states were equal, the cases below could not tell a replaced table from one left
    // alone.
    ASSERT_NE(before, backup);
    // The expected state after a half-done replacement. Tables are replaced in the order
    // "$SQL$Views", Customers, Orders, so a failure at the second leaves the first one replaced.
    QMap<QString, TableContent> inPart = before;
    inPart.insert(QStringLiteral("$SQL$Views"), backup.value(QStringLiteral("$SQL$Views")));

    QStringList events;
    // The flag is left as it arrives, so all tables take part; the callback just records the order
    // in which they are built.
    controller.OnIncludeTable = [&](TnxBackupController&, const QString& name, bool&) {
        events << QStringLiteral("build ") + name;
    };
    // Called with all the names together, so a single "replace" entry after the three "build"
    // entries shows that nothing is replaced before the last table is complete.
    controller.OnReplaceTables = [&](TnxBackupController&, const QStringList& names) {
        events << QStringLiteral("replace ") + names.join(QLatin1Char(','));
    };
    const QStringList built{QStringLiteral("build $SQL$Views"), QStringLiteral("build Customers"),
                            QStringLiteral("build Orders")};
    const QString replacing = QStringLiteral("replace $SQL$Views,Customers,Orders");
    os::ScopedEventLogCapture capture([](const os::CapturedEvent&) {});

    const struct
    {
        const char* what;
        std::function<void(TnxBackupController&, int)> progress; // fails the build
        // Receives the step's name and, for a rename, its number counted from 1; other steps get
        // 0. Rename 1 puts "$SQL$Views" in place, rename 2 is Customers, and when that fails
        // rename 3 is the attempt to undo the first.
        std::function<bool(const QString& step, int n)> fails;   // fails the replacement
        QString error;
        QStringList events;
        QMap<QString, TableContent> after;
    } cases[] = {
        {"the last table fails while it is built",
         [](TnxBackupController& c, int percent) {
             if (c.CurrentAction() == QStringLiteral("Copying records...") && percent > 20 &&
                 percent < 100)
                 nxRaise(DBIERR_IOERROR, QStringLiteral("connection lost"));
         },
         nullptr,
         QStringLiteral("Tabulka Orders nebyla obnovena a zůstala beze změny: input/output "
                        "error: connection lost"),
         built, before},
        {"a replacement fails and is undone", nullptr,
         [](const QString& step, int n) { return step == QLatin1String("rename") && n == 2; },
         QStringLiteral("Tabulky databáze nebyly nahrazeny a databáze zůstala beze změny: "
                        "input/output error: Customers: cannot replace the table"),
         built + QStringList{replacing}, before},
        {"a replacement fails and undoing it fails too", nullptr,
         [](const QString& step, int n) {
             // Failing 2 stops the replacement at Customers, and failing 3 stops the undoing of
             // "$SQL$Views". The first table therefore stays replaced, and the error has to list
             // both groups.
             return step == QLatin1String("rename") && (n == 2 || n == 3);
         },
         QStringLiteral("Tabulky databáze byly nahrazeny jen zčásti: tables replaced in part: "
                        "replaced $SQL$Views; not replaced Customers, Orders; input/output "
                        "error: Customers: cannot replace the table"),
         built + QStringList{replacing}, inPart},
        {"nothing fails", nullptr, nullptr, QString(), built + QStringList{replacing}, backup},
    };
    // The cases run one after another on the same live database, so their order matters: the one
    // that succeeds must be last, because the earlier ones expect the state from before any
    // restore.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        controller.BatchSize = 2048;
        // An empty function here also removes the progress callback of the previous case, so its
        // fault cannot fire again.
        controller.OnTableProgress = c.progress;
        int renames = 0;
        // The hook returns an errno value to make a step fail, or 0 to let it proceed. The counter
        // moves only on rename steps and only if the case has a fault function; the conditional
        // operator applies to the whole "and" expression.
        setReplaceFaultForTesting([&](const char* step, const QString&, const QString&) {
            const QString s = QString::fromLatin1(step);
            return c.fails && c.fails(s, s == QLatin1String("rename") ? ++renames : 0) ? EIO : 0;
        });
        const QString error = zeltor::test::errorOf([&] { controller.Restore(); });
        // The hook refers to this pass's local variables, so it must be removed before they go out
        // of scope. Removing it here also keeps the checks below free of faults.
        setReplaceFaultForTesting(nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(events, c.events);
        // Every live table as expected, no staging table beside them.
        zeltor::test::expectSameTables(zeltor::test::tablesOf(target), c.after);
        // Whether the replacement succeeded, was undone or stopped halfway, the live database must
        // end up open with shared access.
        EXPECT_TRUE(target.Active());
        EXPECT_FALSE(target.Exclusive());
    }
}

TEST(BackupController, DatabasesMustBeAssignedAndReferencesClearThemselves)
{
    TnxBackupController controller;
    try {
        controller.Backup();
        FAIL();
    } catch (const Error& e) {
        // Neither database is assigned at this point, and the error names the original, so that
        // one is checked first.
        EXPECT_EQ(e.message(), QStringLiteral("OriginalDatabase must be assigned"));
    }
    EXPECT_EQ(controller.Mode(), TnxbcMode::bcmNone);
    // The database is never opened: assigning it is enough to get past the first check and reach
    // the one for the clone.
    auto db = std::make_unique<TnxDatabase>();
    controller.SetOriginalDatabase(db.get());
    try {
        controller.Restore();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("CloneDatabase must be assigned"));
    }
    // The controller does not own its databases. When one is destroyed its reference must become
    // null, or the next run would use a dangling pointer.
    db.reset();
    EXPECT_EQ(controller.OriginalDatabase(), nullptr);

    // One database in both places: freeing it clears both references.
    db = std::make_unique<TnxDatabase>();
    controller.SetOriginalDatabase(db.get());
    controller.SetCloneDatabase(db.get());
    db.reset();
    EXPECT_EQ(controller.OriginalDatabase(), nullptr);
    EXPECT_EQ(controller.CloneDatabase(), nullptr);
}

// The live database on a running nxserver, reached over TCP loopback: records travel in batches
// through the wire into the embedded engine and back.
class BackupFromServerTest : public ::testing::Test
{
protected:
    // The order is fixed: the port is known once the server has started, and the client must be
    // aimed at it before live opens. A fatal assertion in SetUp keeps the test body from running,
    // so a server that did not start gives one clear failure.
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        client.aimAt(server.port());
        live.SetAliasName(QStringLiteral("Data"));
        live.Open();
        fillOriginal(live);
        // The clone is given as a folder because the embedded engine works in this process, while
        // the live database is reached by an alias that the server knows.
        clone.SetAliasPath(dir.makeDir(QStringLiteral("clone")));
        clone.Open();
        controller.SetWaiter(&waiter);
        controller.SetOriginalDatabase(&live);
        controller.SetCloneDatabase(&clone);
    }

    // Restores the local copy into the server's second database, `restored`.
    void restoreToServer()
    {
        // The alias must be one of those given to the server at its start. Live keeps its
        // contents, so a test can compare all three databases afterwards.
        restored.SetAliasName(QStringLiteral("Restored"));
        restored.Open();
        controller.SetActive(false);
        controller.SetOriginalDatabase(&restored);
        controller.Restore();
    }

    // The lambda is called on the spot because the options must be filled in before the server
    // object is built from them. The two aliases are the names used for the live and the restored
    // database.
    zeltor::test::NxServerProcess server{[] {
        zeltor::test::NxServerOptions o;
        o.aliases = {QStringLiteral("Data"), QStringLiteral("Restored")};
        return o;
    }()};
    zeltor::test::NxClientChain client;
    // These are references into client, not separate objects, so client must stay declared above
    // them. The restored database is built on the same remote session as live.
    TnxRemoteServerEngine& remote = client.engine;
    TnxSession& remoteSession = client.session;
    TnxDatabase& live = client.database;
    TnxDatabase restored{&remoteSession};
    zeltor::test::TempDir dir;
    TnxServerEngine localEngine;
    TnxSession localSession{&localEngine};
    TnxDatabase clone{&localSession};
    CountingWaiter waiter;
    TnxBackupController controller;
};

TEST_F(BackupFromServerTest, RoundTripThroughTheServer)
{
    controller.BatchSize = 16384;
    controller.Backup();
    EXPECT_EQ(controller.ProcessedNoError(), 3);
    restoreToServer();
    EXPECT_EQ(controller.ProcessedNoError(), 3);
    // The system table is read in all three databases, so each of them needs the option before the
    // comparison.
    for (TnxDatabase* db : {&live, &clone, &restored})
        db->OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
    for (const QString& name : kTables) {
        EXPECT_TRUE(contentOf(live, name) == contentOf(clone, name)) << name.toStdString();
        EXPECT_TRUE(contentOf(live, name) == contentOf(restored, name)) << name.toStdString();
    }
    EXPECT_EQ(dictionaryOf(restored, QStringLiteral("Orders")).IndicesDescriptor,
              dictionaryOf(live, QStringLiteral("Orders")).IndicesDescriptor);
}

// Reads every record of a table in one batch with the given options; the values per record.
std::vector<std::vector<TnxBatchValue>> batchOf(TnxDatabase& db, const QString& name,
                                                quint32 options, QByteArray& batch)
{
    TnxTable t(&db);
    t.SetTableName(name);
    t.Open();
    // The buffer belongs to the caller because the returned values refer to their data by pointer
    // and length. Keep it alive, and do not pass it to another call, until the values have been
    // used.
    batch.clear();
    // 2147483648 is ample for whole tables here, as the largest one holds about 70 million bytes
    // of BLOBs. The cast to quint32 comes first because bit 31 does not fit a positive int.
    t.Cursor().RecordGetBatch(quint32(1) << 31, options, batch);
    const TnxBatchReader reader(batch, nullptr);
    std::vector<std::vector<TnxBatchValue>> out(reader.Count());
    for (quint32 i = 0; i < reader.Count(); ++i)
        reader.Values(i, out[i]);
    return out;
}

// Large BLOBs are backed up in pieces: the server references them, the copy gets them piece by
// piece with their checksums, and callers without the option still get whole values. They are
// restored as well.
TEST_F(BackupFromServerTest, LargeBlobsAreBackedUpInPieces)
{
    TnxDataDictionary dict;
    dict.AddField(QStringLiteral("Id"), TnxFieldType::nxtInt32);
    dict.AddField(QStringLiteral("Content"), TnxFieldType::nxtBlob);
    // The sizes are 67108865, 3145735 and 100 bytes. The first two are expected to be passed by
    // reference and the last one to travel whole; the odd remainders avoid values that end on a
    // round boundary.
    const QList<qsizetype> sizes{(qsizetype(64) << 20) + 1, (qsizetype(3) << 20) + 7, 100};
    QList<QByteArray> hashes;
    {
        live.CreateTable(false, QStringLiteral("Docs"), QString(), dict);
        TnxTable docs(&live);
        docs.SetTableName(QStringLiteral("Docs"));
        docs.Open();
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            QByteArray content(sizes[i], Qt::Uninitialized);
            // at * 131 alone repeats every 256 bytes, so the term at >> 16 shifts each 64 KiB
            // block: in the first record offset 0 gives 0 and offset 65536 gives 1. A piece put in
            // a neighbouring block's place changes the hash, and i makes the records differ from
            // each other.
            for (qsizetype at = 0; at < content.size(); ++at)
                content[at] = char(at * 131 + (at >> 16) + i);
            // Keeping the hash is enough to compare the value later in three databases without
            // holding 64 MiB of content.
            hashes.append(QCryptographicHash::hash(content, QCryptographicHash::Sha256));
            insertRecords(docs, {{int(i + 1), content}});
        }
    }
    QByteArray batch;
    // An old caller: whole values, as before.
    auto values = batchOf(live, QStringLiteral("Docs"), gboBlobs, batch);
    ASSERT_EQ(values.size(), 3u);
    for (const auto& record : values)
        EXPECT_EQ(record[1].Tag, TnxBatchTag::Blob);
    // With the option the server references the two large ones, with their checksums.
    values = batchOf(live, QStringLiteral("Docs"), gboBlobs | gboBlobPieces, batch);
    ASSERT_EQ(values.size(), 3u);
    QList<quint32> checksums;
    for (qsizetype i = 0; i < 2; ++i) {
        ASSERT_EQ(values[i][1].Tag, TnxBatchTag::BlobPieces) << i;
        EXPECT_EQ(values[i][1].PiecesSize, quint64(sizes[i]));
        ASSERT_TRUE(values[i][1].CrcPresent);
        // The server's checksums are kept as the reference for the clone and for the restored
        // table.
        checksums.append(values[i][1].Crc);
    }
    // The option permits references but does not force them: the value of 100 bytes is still
    // delivered whole.
    EXPECT_EQ(values[2][1].Tag, TnxBatchTag::Blob);

    // Both large values exceed this batch size many times over, so the run has to handle values
    // that do not fit a batch.
    controller.BatchSize = 65536;
    controller.Backup();
    EXPECT_EQ(controller.ProcessedNoError(), 4);
    // The copy reads back whole (its checksums verified on the way) and identical ...
    values = batchOf(clone, QStringLiteral("Docs"), gboBlobs, batch);
    ASSERT_EQ(values.size(), 3u);
    for (qsizetype i = 0; i < 3; ++i) {
        ASSERT_EQ(values[i][1].Tag, TnxBatchTag::Blob) << i;
        // The view hashes the bytes inside the batch buffer without copying them first.
        EXPECT_EQ(QCryptographicHash::hash(QByteArrayView(values[i][1].Data, values[i][1].Size),
                                           QCryptographicHash::Sha256),
                  hashes[i])
            << i;
    }
    // ... and its checksum columns hold the values' checksums.
    values = batchOf(clone, QStringLiteral("Docs"), gboBlobs | gboBlobPieces, batch);
    for (qsizetype i = 0; i < 2; ++i) {
        ASSERT_EQ(values[i][1].Tag, TnxBatchTag::BlobPieces) << i;
        EXPECT_TRUE(values[i][1].CrcPresent) << i;
        EXPECT_EQ(values[i][1].Crc, checksums[i]) << i;
    }

    // Restored to the server, the values (referenced by the local copy's batches, staged on the
    // server in pieces) arrive identical.
    restoreToServer();
    EXPECT_EQ(controller.ProcessedNoError(), 4);
    // First the stored checksums of the two large values are compared with those of the live
    // server, then all three values are read whole and hashed, which also covers the small one.
    values = batchOf(restored, QStringLiteral("Docs"), gboBlobs | gboBlobPieces, batch);
    ASSERT_EQ(values.size(), 3u);
    for (qsizetype i = 0; i < 2; ++i) {
        ASSERT_EQ(values[i][1].Tag, TnxBatchTag::BlobPieces) << i;
        EXPECT_EQ(values[i][1].Crc, checksums[i]) << i;
    }
    values = batchOf(restored, QStringLiteral("Docs"), gboBlobs, batch);
    ASSERT_EQ(values.size(), 3u);
    for (qsizetype i = 0; i < 3; ++i)
        EXPECT_EQ(QCryptographicHash::hash(QByteArrayView(values[i][1].Data, values[i][1].Size),
                                           QCryptographicHash::Sha256),
                  hashes[i])
            << i;
}

TEST_F(BackupFromServerTest, AServerKilledMidCopyFailsTheRunAndLeavesNoHalfTable)
{
    controller.BatchSize = 2048;
    // Bounds the wait for an answer, so that a call to the killed server ends in an error and does
    // not hold up the test.
    remote.SetTimeout(3000);
    controller.OnTableProgress = [&](TnxBackupController& c, int percent) {
        // The kill comes after more than 10 percent of the records, when the target table already
        // exists in part. The check that the server is running keeps later progress calls from
        // killing it again.
        if (c.CurrentAction() == QStringLiteral("Copying records...") && percent > 10 &&
            server.isRunning())
            server.kill();
    };
    EXPECT_THROW(controller.Backup(), EDatabaseError);
    // Removing the partial table is work on the local engine, so it must succeed although the
    // source can no longer be reached.
    EXPECT_FALSE(clone.TableExists(QStringLiteral("Orders")));
    EXPECT_TRUE(clone.Active());
    EXPECT_FALSE(clone.Exclusive());
    EXPECT_EQ(controller.Mode(), TnxbcMode::bcmNone);
}

} // namespace
} // namespace zeltor
