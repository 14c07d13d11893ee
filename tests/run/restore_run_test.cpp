// The restore run against a running nxserver on loopback: a backup archive made here (the
// controller's backup into a local folder, zipped) goes back into a database, and bad archives,
// missing files and the two questions end with the run's own lines.
#include "platform/os/codepage.h"
#include "platform/os/event_log.h"
#include "platform/zip/zipper.h"
#include "src/core/settings.h"
#include "src/run/backup_verify.h"
#include "src/run/restore_run.h"
#include "src/run/utBkMsg.h"
#include "tests/run/live_tables.h"
#include "tests/run/run_test_host.h"
#include "tests/support/app_environment.h"
#include "tests/support/backup_archive.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/nxserver_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <functional>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

using namespace nx;
using nx::test::createTable;
using nx::test::insertRecords;
using nx::test::orderRecord;
using nx::test::readAll;
using nx::test::TableContent;

// Everything of a table a restore must bring back, its indexes included.
TableContent contentOf(TnxDatabase& db, const QString& name)
{
    return nx::test::contentOf(db, name, true);
}

using TestHost = zeltor::test::RunTestHost;

void fillOriginal(TnxDatabase& db)
{
    nx::test::fillSampleDatabase(db);
}

const QStringList kTables{QStringLiteral("Orders"), QStringLiteral("Customers")};

// Detail lines with the date and time replaced by "<t>".
QStringList withoutTimes(QStringList lines)
{
    static const QRegularExpression stamp(
        QStringLiteral("(Start obnovy  /|Konec obnovy   /|"
                       "Startuji dekompresi / |Startuji obnovu / |Nahrazuji tabulky databáze / )"
                       ".+$"));
    for (QString& line : lines)
        line.replace(stamp, QStringLiteral("\\1<t>"));
    return lines;
}

QStringList logLines()
{
    return os::fromCodePage(zeltor::test::readFile(LogFileName())).split(QStringLiteral("\r\n"));
}

class RestoreRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        settings().TmpDir = env.dir.makeDir(QStringLiteral("tmp"));
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        client.aimAt(server.port());
        live.SetAliasName(QStringLiteral("Data"));
        live.Open();
        fillOriginal(live);
        backupZip = makeBackup();
    }

    // The backup archive as the backup run makes it: the controller's copy zipped.
    QString makeBackup(const std::function<void(TnxDatabase&)>& alter = {})
    {
        return zeltor::test::makeBackupArchive(live, env.dir.filePath(QStringLiteral("copy")),
                                               env.dir.filePath(QStringLiteral("zaloha.ZIP")),
                                               alter);
    }

    // The files of the backup's local copy (made by makeBackup) zipped into `name`, with the
    // note the maker gives (none without one).
    QString zipCopy(const QString& name, const zip::Zipper::TNoteMaker& note = {})
    {
        QStringList files;
        for (const QFileInfo& f :
             QDir(env.dir.filePath(QStringLiteral("copy"))).entryInfoList(QDir::Files))
            files << f.absoluteFilePath();
        const QString path = env.dir.filePath(name);
        zip::Zipper zipper;
        zipper.setFileName(path);
        zipper.setFileSpecs(files);
        zipper.setNoteMaker(note);
        zipper.Add();
        return path;
    }

    // Every table of the live database (system tables included) and its content.
    QMap<QString, TableContent> liveTables() { return zeltor::test::tablesOf(live); }

    // An unattended run into the alias, from the file.
    std::unique_ptr<TRestoreRun> silentRun(const QString& alias, const QString& file)
    {
        auto run = std::make_unique<TRestoreRun>(host);
        run->SilentMode = true;
        run->BServer = QStringLiteral("127.0.0.1");
        run->BDatabase = alias;
        run->BProtocol = ptTCPIP;
        run->BPort = server.port();
        run->BName = file;
        return run;
    }

    zeltor::test::AppEnvironment env;
    zeltor::test::NxServerProcess server{[] {
        zeltor::test::NxServerOptions o;
        o.aliases = {QStringLiteral("Data"), QStringLiteral("Restored")};
        return o;
    }()};
    zeltor::test::NxClientChain client;
    TnxSession& session = client.session;
    TnxDatabase& live = client.database;
    QString backupZip;
    TestHost host;
};

TEST_F(RestoreRunTest, RestoresABackupIntoAnEmptyDatabaseAndLogsTheBlock)
{
    auto run = silentRun(QStringLiteral("Restored"), backupZip);
    EXPECT_EQ(host.restoreRuns, 1);
    ASSERT_TRUE(run->RunRestore());

    TnxDatabase restored(&session);
    restored.SetAliasName(QStringLiteral("Restored"));
    restored.Open();
    for (const QString& name : kTables)
        EXPECT_TRUE(contentOf(live, name) == contentOf(restored, name)) << name.toStdString();
    EXPECT_FALSE(contentOf(restored, QStringLiteral("Orders")).indexes.isEmpty());

    // The window shows the job's values; the lines in their order.
    EXPECT_EQ(run->RestoreFields.Restore, backupZip);
    EXPECT_EQ(run->RestoreFields.Port, QString::number(server.port()));
    const QStringList expected{QStringLiteral("Start obnovy  /<t>"),
                               QStringLiteral("Obnova ze souboru  : ") + backupZip,
                               QStringLiteral("Server        : 127.0.0.1"),
                               QStringLiteral("Databáze      : Restored"),
                               QString(),
                               QStringLiteral("Startuji dekompresi / <t>"),
                               QStringLiteral("Zdrojový soubor : ") + backupZip,
                               QStringLiteral("Bylo dekomprimováno 2 souborů"),
                               QStringLiteral("Dekomprese úspěšně ukončena ! "),
                               QString(),
                               QString(),
                               QStringLiteral("Startuji obnovu / <t>"),
                               QStringLiteral("obnovuji Customers"),
                               QStringLiteral("obnovuji Orders"),
                               QStringLiteral("Nahrazuji tabulky databáze / <t>"),
                               QStringLiteral("Obnova úspěšně ukončena ! "),
                               QStringLiteral("Konec obnovy   /<t>"),
                               QString()};
    QStringList lines = withoutTimes(run->Details());
    // The platform gives the table names in its own order.
    if (lines.size() > 13 && lines[12] == QStringLiteral("obnovuji Orders"))
        lines.swapItemsAt(12, 13);
    EXPECT_EQ(lines, expected);

    // The temporary folder is gone; the log ends with the run's block.
    EXPECT_FALSE(QFileInfo::exists(run->BTmpDir));
    EXPECT_TRUE(run->BUnique.startsWith(QStringLiteral("ID")));
    const QStringList log = logLines();
    const QStringList block = QStringList{LogSeparator()} + run->Details();
    ASSERT_GE(log.size(), block.size() + 1);
    EXPECT_EQ(log.mid(log.size() - 1 - block.size(), block.size()), block);

    // The main window saw the run start and, once it is gone, end.
    run.reset();
    EXPECT_EQ(host.restoreRuns, 0);
    EXPECT_EQ(host.events,
              QStringList(
                  {QStringLiteral("status  Probíhá obnova dat ") + backupZip + QStringLiteral(" "),
                   QStringLiteral("state 2 ") + backupZip, QStringLiteral("allow 1"),
                   QStringLiteral("status "), QStringLiteral("state 1 ") + backupZip}));
    EXPECT_EQ(host.runExistedWhenAllowed, QList<bool>{false});
    EXPECT_FALSE(host.server.nxSession.Active());
    EXPECT_FALSE(host.local.nxSessionB.Active());
}

// Archives that cannot be unpacked: the failure lines, no connection, no table touched, and
// nothing of the extraction left in the temporary folder.
TEST_F(RestoreRunTest, BadArchivesTouchNoTable)
{
    const QByteArray good = zeltor::test::readFile(backupZip);
    QByteArray hostile = good;
    // The entry name "Orders.nx1" becomes one whose last component is "..".
    hostile.replace("Orders.nx1", "Ordersx/..");
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {{"damaged", QByteArray(4096, 'x')},
                 {"truncated", good.left(good.size() / 2)},
                 {"hostile", hostile}};
    const TableContent before = contentOf(live, QStringLiteral("Orders"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = env.dir.filePath(QString::fromLatin1(c.name) + ".zip");
        ASSERT_TRUE(zeltor::test::writeFile(file, c.bytes));
        auto run = silentRun(QStringLiteral("Data"), file);
        EXPECT_FALSE(run->RunRestore());
        const QStringList& lines = run->Details();
        EXPECT_TRUE(
            lines.contains(QStringLiteral("Chyba při dekompresi dat : Fatal DLL Exception ")))
            << lines.join('\n').toStdString();
        EXPECT_FALSE(lines.filter(QStringLiteral("Error Msg from DLL: ")).isEmpty());
        EXPECT_EQ(
            lines
                .filter(QRegularExpression(QStringLiteral("^Byl[o]? dekomprimováno \\d+ souborů$")))
                .size(),
            1);
        EXPECT_FALSE(lines.contains(QStringLiteral("Dekomprese úspěšně ukončena ! ")));
        EXPECT_TRUE(lines.filter(QStringLiteral("Startuji obnovu")).isEmpty());
        EXPECT_FALSE(host.server.nxSession.Active()); // never connected
        EXPECT_TRUE(lines.last().isEmpty());
        EXPECT_TRUE(lines[lines.size() - 2].startsWith(QStringLiteral("Konec obnovy   /")));
        EXPECT_EQ(QDir(settings().TmpDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList());
    }
    EXPECT_TRUE(contentOf(live, QStringLiteral("Orders")) == before);
}

// A restore over a populated database that fails in a table leaves that table as it was and
// says so in the detail lines.
TEST_F(RestoreRunTest, AFailedTableStaysUnchanged)
{
    // The backup's Customers holds a name twice; its unique index cannot be rebuilt.
    const QString file = makeBackup([](TnxDatabase& copy) {
        TnxTable t(&copy);
        t.SetTableName(QStringLiteral("Customers"));
        t.Open();
        insertRecords(t, {{QVariant(), QStringLiteral("Alfa")}});
    });
    {
        TnxTable t(&live);
        t.SetTableName(QStringLiteral("Customers"));
        t.Open();
        insertRecords(t, {{QVariant(), QStringLiteral("po záloze")}});
    }
    const TableContent before = contentOf(live, QStringLiteral("Customers"));
    live.Close();

    os::ScopedEventLogCapture capture([](const os::CapturedEvent&) {});
    auto run = silentRun(QStringLiteral("Data"), file);
    EXPECT_FALSE(run->RunRestore());
    // The failure line, then the reason on a line of its own (as a backup run writes them).
    const QStringList& lines = run->Details();
    EXPECT_EQ(lines.filter(QStringLiteral("Chyba při obnově")).size(), 1)
        << lines.join('\n').toStdString();
    const qsizetype failed = lines.indexOf(QStringLiteral("Chyba při obnově ! "));
    ASSERT_GE(failed, 0) << lines.join('\n').toStdString();
    ASSERT_LT(failed + 1, lines.size());
    EXPECT_EQ(lines[failed + 1],
              QStringLiteral("Tabulka Customers nebyla obnovena a zůstala beze změny: key "
                             "violation: Customers: index \"ByName\""));
    EXPECT_FALSE(QFileInfo::exists(run->BTmpDir));
    run.reset();

    live.Open();
    EXPECT_TRUE(contentOf(live, QStringLiteral("Customers")) == before);
    live.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
    EXPECT_EQ(live.GetTableNames(),
              QStringList({QStringLiteral("Customers"), QStringLiteral("Orders")}));
}

// A restore is all or nothing: an archive with a good table (Customers, restored first) and a
// damaged one (Orders) fails while the tables are built, and every live table stays as it was,
// with no staging table left; the good archive then replaces every table.
TEST_F(RestoreRunTest, ADamagedTableLeavesTheWholeDatabaseAsItWas)
{
    const QMap<QString, TableContent> backedUp = liveTables();
    // The live tables move on after the backup, so that a replaced one would show.
    {
        TnxTable t(&live);
        t.SetTableName(QStringLiteral("Customers"));
        t.Open();
        insertRecords(t, {{QVariant(), QStringLiteral("po záloze")}});
        t.Close();
        t.SetTableName(QStringLiteral("Orders"));
        t.Open();
        insertRecords(t, {orderRecord(QVariant(), QStringLiteral("po záloze"), 1)});
    }
    // The backup's Orders is no table file any more (its header is overwritten); the archive's
    // CRCs are those of the damaged file, so it unpacks.
    {
        QFile orders(env.dir.filePath(QStringLiteral("copy/Orders.nx1")));
        ASSERT_TRUE(orders.open(QIODevice::ReadWrite));
        ASSERT_EQ(orders.write(QByteArray(16, 'x')), 16);
    }
    const QString damaged = zipCopy(QStringLiteral("poskozena.zip"));
    const QMap<QString, TableContent> before = liveTables();
    ASSERT_NE(before, backedUp);
    live.Close();

    os::ScopedEventLogCapture capture([](const os::CapturedEvent&) {});
    auto run = silentRun(QStringLiteral("Data"), damaged);
    EXPECT_FALSE(run->RunRestore());
    const QStringList lines = withoutTimes(run->Details());
    const qsizetype failed = lines.indexOf(QStringLiteral("Chyba při obnově ! "));
    ASSERT_GE(failed, 2) << lines.join('\n').toStdString();
    ASSERT_LT(failed + 2, lines.size());
    // Both tables were built in their order, and nothing was replaced.
    EXPECT_EQ(lines.mid(failed - 2, 2), QStringList({QStringLiteral("obnovuji Customers"),
                                                     QStringLiteral("obnovuji Orders")}));
    EXPECT_TRUE(lines[failed + 1].startsWith(
        QStringLiteral("Tabulka Orders nebyla obnovena a zůstala beze změny: ")))
        << lines[failed + 1].toStdString();
    EXPECT_EQ(lines[failed + 2], QStringLiteral("Žádná tabulka databáze nebyla změněna."));
    EXPECT_TRUE(lines.filter(QStringLiteral("Nahrazuji")).isEmpty());
    run.reset();

    live.Open();
    // Every table as it was, no staging table beside them.
    zeltor::test::expectSameTables(liveTables(), before);
    live.Close();

    // The good archive replaces every table, after a line that says so.
    run = silentRun(QStringLiteral("Data"), backupZip);
    ASSERT_TRUE(run->RunRestore()) << run->Details().join('\n').toStdString();
    const QStringList good = withoutTimes(run->Details());
    const qsizetype replacing = good.indexOf(QStringLiteral("Nahrazuji tabulky databáze / <t>"));
    ASSERT_GE(replacing, 2);
    EXPECT_EQ(good.mid(replacing - 2, 4),
              QStringList({QStringLiteral("obnovuji Customers"), QStringLiteral("obnovuji Orders"),
                           QStringLiteral("Nahrazuji tabulky databáze / <t>"),
                           QStringLiteral("Obnova úspěšně ukončena ! ")}));
    run.reset();
    live.Open();
    zeltor::test::expectSameTables(liveTables(), backedUp);
}

// A cancel while the tables are built beside the live ones: the run stops, deletes what it
// built, and every live table stays as it was; the detail lines, the verdict and the log say so.
TEST_F(RestoreRunTest, ACancelledRestoreLeavesEveryTableAsItWas)
{
    {
        TnxTable t(&live);
        t.SetTableName(QStringLiteral("Customers"));
        t.Open();
        insertRecords(t, {{QVariant(), QStringLiteral("po záloze")}});
    }
    const QMap<QString, TableContent> before = liveTables();
    live.Close();

    auto run = silentRun(QStringLiteral("Data"), backupZip);
    int tables = 0;
    host.beforeTable = [&](const QString&) {
        if (++tables == 2)
            run->RequestCancel();
    };
    EXPECT_FALSE(run->RunRestore());
    const QStringList lines = withoutTimes(run->Details());
    const qsizetype cancelled = lines.indexOf(TRunBase::CancelledLine());
    ASSERT_GE(cancelled, 0) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.value(cancelled + 1), QStringLiteral("Žádná tabulka databáze nebyla změněna."));
    EXPECT_TRUE(lines.filter(QStringLiteral("Nahrazuji")).isEmpty());
    EXPECT_TRUE(lines.filter(QStringLiteral("Chyba")).isEmpty()) << lines.join('\n').toStdString();
    EXPECT_EQ(run->Verdict(), QStringLiteral("Obnova přerušena uživatelem"));
    EXPECT_TRUE(logLines().contains(TRunBase::CancelledLine()));
    run.reset();

    live.Open();
    // Every table as it was, no staging table beside them.
    zeltor::test::expectSameTables(liveTables(), before);
}

// The archive's manifest bounds what it may unpack to: an archive whose entries declare more
// than its manifest lists is refused before anything is written, and no table is touched.
TEST_F(RestoreRunTest, TheManifestBoundsTheExtraction)
{
    const QMap<QString, TableContent> before = liveTables();
    live.Close();
    const struct
    {
        const char* what;
        qint64 bytesLess; // taken from the first file's size in the manifest
        bool restores;
    } cases[] = {{"an honest manifest", 0, true}, {"a manifest listing less", 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString file =
            zipCopy(QStringLiteral("manifest.zip"), [&](const QList<zip::Zipper::TEntryDigest>& e) {
                TBackupManifest manifest = ManifestOf(e, {});
                manifest.Files[0].Bytes -= c.bytesLess;
                return WriteBackupManifest(manifest);
            });
        auto run = silentRun(QStringLiteral("Data"), file);
        EXPECT_EQ(run->RunRestore(), c.restores) << run->Details().join('\n').toStdString();
        const QStringList& lines = run->Details();
        EXPECT_EQ(lines.contains(QStringLiteral("Dekomprese úspěšně ukončena ! ")), c.restores);
        if (!c.restores) {
            EXPECT_EQ(lines
                          .filter(QRegularExpression(QStringLiteral("^Error Msg from DLL: .*"
                                                                    "more than \\d+ bytes")))
                          .size(),
                      1)
                << lines.join('\n').toStdString();
            EXPECT_TRUE(lines.filter(QStringLiteral("Startuji obnovu")).isEmpty());
            EXPECT_TRUE(lines.contains(QStringLiteral("Bylo dekomprimováno 0 souborů")));
        }
        run.reset();
        live.Open();
        zeltor::test::expectSameTables(liveTables(), before);
        live.Close();
    }
}

TEST_F(RestoreRunTest, MissingAndQuotedFileNames)
{
    // A missing file: the header, the line naming it, the end; no connection.
    const QString missing = env.dir.filePath(QStringLiteral("chybi.zip"));
    auto run = silentRun(QStringLiteral("Restored"), missing);
    EXPECT_FALSE(run->RunRestore());
    EXPECT_EQ(withoutTimes(run->Details()),
              QStringList({QStringLiteral("Start obnovy  /<t>"),
                           QStringLiteral("Obnova ze souboru  : ") + missing,
                           QStringLiteral("Server        : 127.0.0.1"),
                           QStringLiteral("Databáze      : Restored"),
                           QStringLiteral("Nebyl nalezen soubor: ") + missing,
                           QStringLiteral("Konec obnovy   /<t>"), QString()}));
    EXPECT_FALSE(host.server.nxSession.Active());

    // Interactive: a file that is not there is said at once, before either question.
    run->SilentMode = false;
    run->RestoreFields = TRestoreFields{missing, QStringLiteral("127.0.0.1"),
                                        QStringLiteral("Restored"), QStringLiteral("x"), 0};
    env.boxes.nextAnswer(ui::Answer::Yes);
    env.boxes.nextAnswer(ui::Answer::Yes);
    EXPECT_FALSE(run->RunRestore());
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList{QStringLiteral("Nebyl nalezen soubor: ") + missing});
    env.boxes.clear();
    run.reset();

    // Interactive: the boxes' values, a quoted name, a port typed as text, and both questions
    // answered Yes.
    run = std::make_unique<TRestoreRun>(host);
    run->RestoreFields =
        TRestoreFields{QLatin1Char('"') + backupZip + QLatin1Char('"'), QStringLiteral("127.0.0.1"),
                       QStringLiteral("Restored"), QString::number(server.port()), 0};
    env.boxes.nextAnswer(ui::Answer::Yes);
    env.boxes.nextAnswer(ui::Answer::Yes);
    EXPECT_TRUE(run->RunRestore()) << run->Details().join('\n').toStdString();
    EXPECT_EQ(run->BDatabase, QStringLiteral("Restored"));
    EXPECT_EQ(run->BPort, server.port());
    EXPECT_EQ(
        env.boxes.shownTexts(),
        QStringList({QStringLiteral("Opravdu chcete obnovit data  ze souboru \"") + backupZip +
                         QStringLiteral("\" do databáze Restored na serveru 127.0.0.1 "
                                        "?\n\rPozor, nevratná akce ! Existující soubory budou "
                                        "přepsány !"),
                     QStringLiteral("Pozor, nevratná akce ! Existující soubory budou "
                                    "přepsány !\n\rOpravdu chcete provést obnovu dat ?")}));
    TnxDatabase restored(&session);
    restored.SetAliasName(QStringLiteral("Restored"));
    restored.Open();
    EXPECT_TRUE(contentOf(live, QStringLiteral("Customers")) ==
                contentOf(restored, QStringLiteral("Customers")));
}

// A restore of chosen tables: of three tables, the two chosen (named in any letter case) are
// put back as the archive has them, the third keeps what it holds now; the questions and the
// header lines name the chosen tables.
TEST_F(RestoreRunTest, OnlyTheChosenTablesAreRestored)
{
    createTable(live, QStringLiteral("Extra"), nx::test::ordersDictionary(),
                {orderRecord(QVariant(), QStringLiteral("v záloze"), 1)});
    const QString file = makeBackup();
    const QMap<QString, TableContent> backedUp = liveTables();
    for (const QString& name : {QStringLiteral("Orders"), QStringLiteral("Extra")}) {
        TnxTable t(&live);
        t.SetTableName(name);
        t.Open();
        insertRecords(t, {orderRecord(QVariant(), QStringLiteral("po záloze"), 2)});
    }
    {
        TnxTable t(&live);
        t.SetTableName(QStringLiteral("Customers"));
        t.Open();
        insertRecords(t, {{QVariant(), QStringLiteral("po záloze")}});
    }
    const QMap<QString, TableContent> changed = liveTables();
    live.Close();

    auto run = std::make_unique<TRestoreRun>(host);
    run->BTables = {QStringLiteral("Orders"), QStringLiteral("extra")};
    run->RestoreFields = TRestoreFields{file, QStringLiteral("127.0.0.1"), QStringLiteral("Data"),
                                        QString::number(server.port()), 0};
    env.boxes.nextAnswer(ui::Answer::Yes);
    env.boxes.nextAnswer(ui::Answer::Yes);
    ASSERT_TRUE(run->RunRestore()) << run->Details().join('\n').toStdString();
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList({QStringLiteral("Opravdu chcete obnovit data  ze souboru ") + file +
                               QStringLiteral(" do databáze Data na serveru 127.0.0.1 (tabulky: "
                                              "Orders, extra) ?\n\rPozor, nevratná akce ! "
                                              "Existující soubory budou přepsány !"),
                           QStringLiteral("Pozor, nevratná akce ! Existující soubory budou "
                                          "přepsány !\n\rOpravdu chcete provést obnovu dat "
                                          "(tabulky: Orders, extra) ?")}));
    const QStringList& lines = run->Details();
    EXPECT_EQ(lines[4], QStringLiteral("Obnovované tabulky : Orders, extra"));
    QStringList restoring = lines.filter(QRegularExpression(QStringLiteral("^obnovuji ")));
    restoring.sort();
    EXPECT_EQ(restoring,
              QStringList({QStringLiteral("obnovuji Extra"), QStringLiteral("obnovuji Orders")}));
    run.reset();

    live.Open();
    const QMap<QString, TableContent> after = liveTables();
    for (const char* name : {"Orders", "Extra"})
        EXPECT_TRUE(after[name] == backedUp[name]) << name;
    EXPECT_TRUE(after["Customers"] == changed["Customers"]);
    EXPECT_FALSE(after["Customers"] == backedUp["Customers"]);
}

// A chosen table the archive does not hold ends the run before anything is unpacked or
// connected; the tables of an archive come from its manifest or, without one, its entries.
TEST_F(RestoreRunTest, AChosenTableMissingFromTheArchiveTouchesNothing)
{
    const QString bare = zipCopy(QStringLiteral("bez_manifestu.zip"));
    for (const QString& file : {backupZip, bare})
        EXPECT_EQ(ArchiveTables(file), kTables.mid(1) + kTables.mid(0, 1)) << file.toStdString();
    const QMap<QString, TableContent> before = liveTables();
    live.Close();

    auto run = silentRun(QStringLiteral("Data"), backupZip);
    run->BTables = {QStringLiteral("Orders"), QStringLiteral("Chybi")};
    EXPECT_FALSE(run->RunRestore());
    const QStringList& lines = run->Details();
    EXPECT_TRUE(lines.contains(QStringLiteral("Tabulka Chybi není v záloze, obnova neproběhla.")))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("obnovuji")).isEmpty());
    EXPECT_TRUE(lines.filter(QStringLiteral("dekompres")).isEmpty());
    EXPECT_FALSE(host.server.nxSession.Active());
    run.reset();
    live.Open();
    EXPECT_EQ(liveTables(), before);
}

TEST_F(RestoreRunTest, AnswersNoEndTheRun)
{
    auto run = std::make_unique<TRestoreRun>(host);
    run->RestoreFields = TRestoreFields{backupZip, QStringLiteral("127.0.0.1"),
                                        QStringLiteral("Data"), QStringLiteral("x"), 0};
    // No to the first question: nothing added, nothing logged.
    env.boxes.nextAnswer(ui::Answer::No);
    EXPECT_FALSE(run->RunRestore());
    EXPECT_TRUE(run->Details().isEmpty());
    EXPECT_FALSE(QFile::exists(LogFileName()));

    // No to the second: only the end line, which is logged; nothing connected.
    env.boxes.nextAnswer(ui::Answer::Yes);
    env.boxes.nextAnswer(ui::Answer::No);
    EXPECT_FALSE(run->RunRestore());
    EXPECT_EQ(withoutTimes(run->Details()),
              QStringList({QStringLiteral("Konec obnovy   /<t>"), QString()}));
    EXPECT_FALSE(host.server.nxSession.Active());
    EXPECT_EQ(logLines().mid(logLines().size() - 4, 3),
              QStringList({LogSeparator(), run->Details()[0], QString()}));
}

} // namespace
} // namespace zeltor
