// A whole backup on a failing disk: each write, sync, truncate and lock the run makes (in the
// live database and in the copy) fails in turn, or the disk is full. The run must end with a
// clean database error, leave the live database as it was, leave in the copy only tables that are
// complete, nothing but table files in either folder, and the next run on the same engines
// must succeed.
#include "platform/nx/nx_errors.h"
#include "src/run/nxdbBackupController.h"
#include "tests/support/faulty_vfs.h"
#include "tests/support/nx_fixture.h"

#include <QDir>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace zeltor {
namespace {

using namespace nx;
using nx::test::contentOf;
using nx::test::createTable;
using nx::test::insertRecords;
using nx::test::TableContent;
using zeltor::test::FaultyVfs;
using zeltor::test::kStorageFaults;
using zeltor::test::StorageFault;
using zeltor::test::storageFaultName;

using zeltor::test::FolderContent;
using zeltor::test::folderContent;
using zeltor::test::nonTableFiles;
using zeltor::test::strayFiles;

// Waits only as long as the engine's restructure worker needs to move on.
class QuickWaiter final : public TnxControllerWaiter
{
public:
    void Wait(int) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// A small live database with each kind of content a backup copies: records with a BLOB, a
// nested table, a named stream, auto-increment values, and a system table whose indexes the copy
// rebuilds; small, so that the sweep stays quick.
void fillLive(TnxDatabase& db)
{
    TnxDataDictionary documents;
    documents.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
    documents.AddField(QStringLiteral("Name"), TnxFieldType::nxtString, 20);
    documents.AddField(QStringLiteral("Scan"), TnxFieldType::nxtBlob);
    documents.AddAutoIncDescriptor(TnxAutoIncKind::nxaiStandard, 100);
    documents.AddTable(QStringLiteral("Pages"))
        .AddField(QStringLiteral("Text"), TnxFieldType::nxtWideString, 20);
    createTable(db, QStringLiteral("Documents"), documents,
                {{QVariant(), QStringLiteral("smlouva"), QByteArray(5000, 'b')},
                 {QVariant(), QStringLiteral("faktura"), QVariant()}});
    TnxTable t(&db);
    t.SetTableName(QStringLiteral("Documents"));
    t.Open();
    t.WriteStream(QStringLiteral("Layout"), QByteArray("layout"));
    t.Close();
    t.SetTableName(QStringLiteral("Documents:Pages"));
    t.Open();
    insertRecords(t, {{QStringLiteral("první strana")}});
    t.Close();
    db.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
    createTable(db, QStringLiteral("$SQL$Views"), nx::test::customersDictionary(),
                {{QVariant(), QStringLiteral("v")}});
    db.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QString());
}

// One run: a live database on the server's engine, an empty copy on the program's engine (the
// records travel in batches), or both on one session of the server's engine (the engine copies
// them itself).
struct BackupRun
{
    BackupRun(const QString& liveFolder, const QString& cloneFolder, bool inEngine)
        : liveSession(&serverEngine), cloneSession(&localEngine), live(&liveSession),
          clone(inEngine ? &liveSession : &cloneSession)
    {
        live.SetAliasPath(liveFolder);
        live.Open();
        clone.SetAliasPath(cloneFolder);
        clone.Open();
        controller.SetWaiter(&waiter);
        controller.BatchSize = 4096; // several batches per table
        controller.MaxTransSizeMB = 1;
        controller.SetOriginalDatabase(&live);
        controller.SetCloneDatabase(&clone);
    }
    ~BackupRun()
    {
        controller.SetOriginalDatabase(nullptr);
        controller.SetCloneDatabase(nullptr);
    }

    TnxServerEngine serverEngine, localEngine;
    TnxSession liveSession, cloneSession;
    TnxDatabase live, clone;
    QuickWaiter waiter;
    TnxBackupController controller;
};

// The failure of a run, or code 0.
struct Outcome
{
    int code = 0;
    QString message;
};

// The content of the database; a table that cannot be read fails the test.
FolderContent readable(TnxDatabase& db, const std::string& where)
{
    try {
        return folderContent(db);
    } catch (const EnxDatabaseError& e) {
        ADD_FAILURE() << where << ": unreadable: " << e.message().toStdString();
        return {};
    }
}

class BackupStorageFaults : public ::testing::TestWithParam<bool>
{};

TEST_P(BackupStorageFaults, AFailingDiskEndsTheRunCleanlyAndTheNextRunSucceeds)
{
    const bool inEngine = GetParam();
    FaultyVfs vfs;
    zeltor::test::TempDir dir;
    const QString liveFolder = dir.makeDir(QStringLiteral("live"));
    FolderContent liveContent, copied;
    {
        TnxServerEngine engine;
        nx::test::Client client(engine, liveFolder);
        fillLive(client.database);
        liveContent = folderContent(client.database);
    }
    int calls[std::size(kStorageFaults)] = {};
    {
        BackupRun run(liveFolder, dir.makeDir(QStringLiteral("clean")), inEngine);
        vfs.reset();
        run.controller.Backup();
        for (size_t k = 0; k < std::size(kStorageFaults); ++k)
            calls[k] = vfs.calls(kStorageFaults[k]);
        copied = folderContent(run.clone);
    }
    ASSERT_EQ(copied.keys(), liveContent.keys());

    for (size_t k = 0; k < std::size(kStorageFaults); ++k) {
        const StorageFault kind = kStorageFaults[k];
        int failures = 0;
        for (int n = 1; n <= calls[k]; ++n) {
            const std::string where = std::string(storageFaultName(kind)) + " #" +
                                      std::to_string(n) + " of " + std::to_string(calls[k]);
            const QString cloneFolder = dir.makeDir(QStringLiteral("copy"));
            Outcome o;
            {
                BackupRun run(liveFolder, cloneFolder, inEngine);
                // A full disk stays full for the rest of the run; a lock is busy once (the
                // engine tests hold it for good).
                vfs.arm(kind, n, kind == StorageFault::DiskFull);
                try {
                    run.controller.Backup();
                } catch (const EnxDatabaseError& e) {
                    o = {e.ErrorCode(), e.message()};
                }
                vfs.disarm();
                if (o.code != 0) {
                    ++failures;
                    const int expected =
                        kind == StorageFault::LockBusy ? DBIERR_LOCKTIMEOUT : DBIERR_IOERROR;
                    EXPECT_EQ(o.code, expected) << where << ": " << o.message.toStdString();
                    EXPECT_TRUE(o.message.startsWith(nxErrorText(o.code) + QStringLiteral(": ")))
                        << where << ": " << o.message.toStdString();
                    EXPECT_FALSE(o.message.contains(dir.path()) ||
                                 o.message.contains(QStringLiteral("sqlite"), Qt::CaseInsensitive))
                        << where << ": " << o.message.toStdString();
                }
                EXPECT_EQ(strayFiles(cloneFolder), QStringList()) << where;
                EXPECT_EQ(strayFiles(liveFolder), QStringList()) << where;
                // The copy holds complete tables only (all of them after a run that succeeded).
                const FolderContent left = readable(run.clone, where);
                for (auto it = left.cbegin(); it != left.cend(); ++it) {
                    EXPECT_TRUE(copied.value(it.key()) == it.value())
                        << where << ": incomplete copy of " << it.key().toStdString();
                }
                if (o.code == 0) {
                    EXPECT_EQ(left.keys(), copied.keys()) << where;
                }
                // The engines go on: the next run succeeds. Checked at every fourth failure
                // point, which still meets each step of the run, to keep the sweep quick.
                if (n % 4 == 0) {
                    EXPECT_NO_THROW(run.controller.Backup()) << where;
                    EXPECT_TRUE(readable(run.clone, where) == copied) << where;
                }
            }
            EXPECT_EQ(nonTableFiles(cloneFolder), QStringList()) << where;
            QDir(cloneFolder).removeRecursively();
        }
        // A failed write or lock ends the run; syncs and truncates may all fall into
        // checkpoints at a close, which cannot fail, and a lock busy for a moment is mostly
        // waited for.
        if (kind != StorageFault::LockBusy && kind != StorageFault::Sync &&
            kind != StorageFault::Truncate) {
            EXPECT_GT(failures, 0) << storageFaultName(kind) << ": no fault reached the caller";
        }
    }

    {
        TnxServerEngine engine;
        nx::test::Client client(engine, liveFolder);
        EXPECT_TRUE(folderContent(client.database) == liveContent) << "the live database changed";
    }
    // A log the closing of a live table could not fold into the file went at the next open.
    EXPECT_EQ(nonTableFiles(liveFolder), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Copy, BackupStorageFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InsideTheEngine" : "InBatches";
                         });

} // namespace
} // namespace zeltor
