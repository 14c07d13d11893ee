// The inclusion hook against a running nxserver and its messaging plug-in: what a backup and a
// restore report per table, and which tables an archive-only backup copies.
#include "platform/nx/nx_server_engine.h"
#include "src/messaging/psMessagingClient.h"
#include "src/run/nxdbBackupController.h"
#include "src/run/table_inclusion.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/nxserver_fixture.h"

#include <gtest/gtest.h>

namespace zeltor {
namespace {

using namespace nx;

// Keeps only the latest status but all the detail lines in order, so a test can compare the whole
// sequence of reports with one list and count the progress steps beside it.
struct RecordingWindow : TRunProgress
{
    QString status;
    QStringList lines;
    int steps = 0;
    void SetStatus(const QString& text) override { status = text; }
    void AddDetail(const QString& line) override { lines << line; }
    void StepProgress() override { ++steps; }
};

// Two engines take part: the live database belongs to the client's session with the server
// process, while the clone is opened through an engine inside the test. Member order matters,
// because session and live are references into client, and clone needs localSession, which needs
// localEngine.
class TableInclusionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        client.aimAt(server.port());
        live.SetAliasName(QStringLiteral("Data"));
        live.Open();
        for (const char* name : {"Archived", "Cleared"})
            nx::test::createTable(live, QString::fromLatin1(name), nx::test::ordersDictionary(),
                                  {nx::test::orderRecord({}, QStringLiteral("x"), 1)});
        plugin.SetSession(&session);
        clone.SetAliasPath(dir.makeDir(QStringLiteral("clone")));
        clone.Open();
        controller.SetOriginalDatabase(&live);
        controller.SetCloneDatabase(&clone);
        // The hook reads restoreWindow, restoreTables and backup at the time of each call, so a
        // test can change them after SetUp and the next run sees the new values.
        controller.OnIncludeTable = [this](TnxBackupController&, const QString& table, bool& use) {
            IncludeTable(&backup, restoreWindow, plugin, table, use, restoreTables);
        };
        backup.window = &window;
        // The closing slash is part of the value, because file names are appended directly, as in
        // BAliasPath + "Cleared.nx1".
        backup.BAliasPath = session.GetAliasPath(QStringLiteral("Data")) + QLatin1Char('/');
    }

    QStringList tablesOfClone()
    {
        // Sorted so that the comparisons do not depend on the order in which the database lists
        // its tables.
        QStringList names = clone.GetTableNames();
        names.sort();
        return names;
    }

    zeltor::test::NxServerProcess server;
    zeltor::test::NxClientChain client;
    TnxSession& session = client.session;
    TnxDatabase& live = client.database;
    TpsnxRemoteMessagingPlugin plugin;
    zeltor::test::TempDir dir;
    TnxServerEngine localEngine;
    TnxSession localSession{&localEngine};
    TnxDatabase clone{&localSession};
    TnxBackupController controller;
    RecordingWindow window;
    TBackupInclusion backup;
    // Stays null during the backup tests; a restore test points it at its own window and sets
    // backup.window to null.
    TRunProgress* restoreWindow = nullptr;
    // An empty list chooses no subset: every table is restored.
    QStringList restoreTables;
};

TEST_F(TableInclusionTest, AnOrdinaryBackupReportsEveryTableOnce)
{
    controller.Backup();
    EXPECT_EQ(window.lines, (QStringList{"zálohuji Archived", "zálohuji Cleared"}));
    EXPECT_EQ(window.status, QStringLiteral("zálohuji Cleared"));
    EXPECT_EQ(window.steps, 2);
    EXPECT_EQ(tablesOfClone(), (QStringList{"Archived", "Cleared"}));
}

TEST_F(TableInclusionTest, AnArchiveOnlyBackupCopiesOnlyFilesWithTheAttribute)
{
    backup.BArchiv = true;
    // The call returns 0 on success. ASSERT is used because with the attribute still set Cleared
    // would be copied and the checks below would mean nothing.
    ASSERT_EQ(plugin.ClearArchivAttribute(backup.BAliasPath + QStringLiteral("Cleared.nx1")), 0);
    controller.Backup();
    EXPECT_EQ(window.lines,
              (QStringList{"zálohuji Archived",
                           "Soubor Cleared nemá attribut archive a nebude zálohován."}));
    // A table left out for its attribute still makes a progress step: one copied and one skipped
    // give 2.
    EXPECT_EQ(window.steps, 2);
    EXPECT_EQ(controller.SkippedTablesCount, 1);
    EXPECT_EQ(tablesOfClone(), QStringList{"Archived"});
}

TEST_F(TableInclusionTest, UnknownAttributesGiveTwoLinesAndTheTableIsCopied)
{
    backup.BArchiv = true;
    TpsnxRemoteMessagingPlugin unconnected; // its requests fail: as a server without the plug-in
    // Replaces the fixture's hook and captures a local plug-in by reference, so the backup has to
    // run inside this test.
    controller.OnIncludeTable = [&](TnxBackupController&, const QString& table, bool& use) {
        IncludeTable(&backup, nullptr, unconnected, table, use);
    };
    controller.Backup();
    // When the attribute cannot be read, the table is copied rather than left out, even though
    // BArchiv is set; the error line comes before the table's ordinary line.
    EXPECT_EQ(window.lines,
              (QStringList{"Chyba při zjištění attributů souboru Archived, attributy nezjištěny.",
                           "zálohuji Archived",
                           "Chyba při zjištění attributů souboru Cleared, attributy nezjištěny.",
                           "zálohuji Cleared"}));
    EXPECT_EQ(tablesOfClone(), (QStringList{"Archived", "Cleared"}));
}

TEST_F(TableInclusionTest, ARestoreReportsEveryTableAndSkipsNone)
{
    // The backup fills the clone, which is the source of the restore below.
    controller.Backup();
    RecordingWindow restoring;
    backup.window = nullptr;
    restoreWindow = &restoring;
    live.Close(); // the restore holds its target exclusively
    // A second database object on the same alias takes the place of the closed one as the
    // restore's target.
    TnxDatabase target{&session};
    target.SetAliasName(QStringLiteral("Data"));
    controller.SetActive(false);
    controller.SetOriginalDatabase(&target);
    controller.Restore();
    EXPECT_EQ(restoring.lines, (QStringList{"obnovuji Archived", "obnovuji Cleared"}));
    EXPECT_EQ(restoring.steps, 2);
    EXPECT_TRUE(window.lines.size() == 2) << "the backup window saw only its own run";

    // No window at all: nothing is reported and every table is copied.
    bool use = true;
    IncludeTable(nullptr, nullptr, plugin, QStringLiteral("Archived"), use);
    EXPECT_TRUE(use);
}

// A restore of chosen tables (named in any letter case) builds only those; the others are
// skipped without a line or a progress step.
TEST_F(TableInclusionTest, ARestoreOfChosenTablesSkipsTheOthers)
{
    controller.Backup();
    RecordingWindow restoring;
    backup.window = nullptr;
    restoreWindow = &restoring;
    // Lower case on purpose: it selects the table Cleared, and the report below uses the table's
    // own spelling.
    restoreTables = {QStringLiteral("cleared")};
    live.Close();
    TnxDatabase target{&session};
    target.SetAliasName(QStringLiteral("Data"));
    controller.SetActive(false);
    controller.SetOriginalDatabase(&target);
    controller.Restore();
    EXPECT_EQ(restoring.lines, QStringList{"obnovuji Cleared"});
    EXPECT_EQ(restoring.steps, 1);
    // Archived counts as skipped here although it made no step, unlike a table that an
    // archive-only backup leaves out.
    EXPECT_EQ(controller.SkippedTablesCount, 1);
}

} // namespace
} // namespace zeltor
