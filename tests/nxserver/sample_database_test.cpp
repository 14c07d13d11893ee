// The sample database: what it holds (tables, nested table, indexes, records, a BLOB of about
// 1 MiB), the folders it refuses, and `nxserver --create-sample` serving it to a client over TCP.
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/nxserver_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/nxserver/sample_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <gtest/gtest.h>

using namespace zeltor;
using namespace zeltor::nx;
using namespace zeltor::nxserver;

namespace {

// Finds an index made of exactly this one field; a longer index that merely starts with it does
// not count, and the name must match in letter case. The returned pointer refers into the
// descriptor passed in, so it is usable only while that descriptor lives unchanged. Gives nullptr
// when there is no match.
const TnxIndexDescriptor* indexOn(const TnxTableDescriptor& t, const QString& field)
{
    for (const TnxIndexDescriptor& index : t.IndicesDescriptor)
        if (index.Segments.size() == 1 && index.Segments[0].FieldName == field)
            return &index;
    return nullptr;
}

// Reads every record with its BLOB and also checks on the way that the stored size column equals
// the real byte count, so calling it tests each document and not just the largest. An empty table
// gives 0, which the callers' lower bounds reject.
qint64 largestBlob(TnxTable& documents)
{
    const int content = documents.TableDescriptor().FieldIndex(QStringLiteral("Obsah"));
    const int size = documents.TableDescriptor().FieldIndex(QStringLiteral("Velikost"));
    qint64 largest = 0;
    for (const QVariantList& r : nx::test::readAll(documents)) {
        const QByteArray bytes = r[content].toByteArray();
        EXPECT_EQ(r[size].toLongLong(), bytes.size());
        largest = std::max<qint64>(largest, bytes.size());
    }
    return largest;
}

// Every table the result reports exists with that many records.
void expectReportedTables(TnxDatabase& db, const TnxSampleResult& result)
{
    // Sorted first, so the order of listing does not matter. The nested table is not in this list
    // although the result reports it; the loop below reaches it through its full name, parent and
    // child joined by a colon.
    QStringList names = db.GetTableNames();
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Dokumenty"), QStringLiteral("Objednavky"),
                                  QStringLiteral("Zakaznici")}));
    for (const TnxSampleTable& reported : result.Tables) {
        TnxTable t(&db);
        t.SetTableName(reported.Name);
        // A failed ASSERT leaves only this helper, not the calling test, so the remaining tables
        // go unchecked but the test goes on.
        ASSERT_NO_THROW(t.Open()) << reported.Name;
        EXPECT_EQ(t.RecordCount(), reported.Records) << reported.Name;
    }
}

TEST(SampleDatabase, HoldsTheTablesIndexesAndRecordsItReports)
{
    zeltor::test::TempDir dir;
    const QString folder = dir.filePath(QStringLiteral("new/sample")); // parent missing too
    const TnxSampleResult result = CreateSampleDatabase(folder);
    ASSERT_EQ(result.Outcome, TnxSampleOutcome::Created) << result.Error;

    QStringList reported;
    qint64 total = 0;
    for (const TnxSampleTable& t : result.Tables) {
        reported.append(t.Name);
        EXPECT_GT(t.Records, 0) << t.Name;
        total += t.Records;
    }
    // Compared unsorted: the result must report the tables in this order, the nested one right
    // after its parent.
    EXPECT_EQ(reported,
              (QStringList{QStringLiteral("Zakaznici"), QStringLiteral("Objednavky"),
                           QStringLiteral("Objednavky:Polozky"), QStringLiteral("Dokumenty")}));
    EXPECT_GE(total, 200);
    EXPECT_LE(total, 1500);

    // A separate engine opens the folder here, so the checks below read what was really written to
    // disk and not the creator's own report.
    TnxServerEngine engine;
    nx::test::Client client(engine, folder);
    expectReportedTables(client.database, result);

    TnxTable customers(&client.database);
    customers.SetTableName(QStringLiteral("Zakaznici"));
    customers.Open();
    const TnxTableDescriptor& c = customers.TableDescriptor();
    EXPECT_TRUE(c.AutoIncDescriptor.has_value());
    EXPECT_EQ(c.FieldsDescriptor[0].FieldType, TnxFieldType::nxtAutoInc);
    const TnxIndexDescriptor* byEmail = indexOn(c, QStringLiteral("Email"));
    // ASSERT rather than EXPECT, because the pointer is dereferenced on the next line and would be
    // null if the index were missing.
    ASSERT_TRUE(byEmail);
    EXPECT_TRUE(byEmail->Unique);
    const TnxIndexDescriptor* byName = indexOn(c, QStringLiteral("Jmeno"));
    ASSERT_TRUE(byName);
    EXPECT_TRUE(byName->Segments[0].CaseInsensitive);
    // The counter has to agree with the number of records: for instance, with 40 customers it must
    // stand at 40. A lower value would hand out a key that is already in use.
    EXPECT_EQ(customers.GetAutoIncValue(), quint64(customers.RecordCount()))
        << "a new customer gets the next free key";
    const QVariantList first = nx::test::readAll(customers).value(0);
    // Field 1 is compared with a name holding accented letters, so damage to non-ASCII text on the
    // way to disk and back would show up.
    EXPECT_EQ(first.value(1).toString(), QStringLiteral("Jiří Novák"));

    TnxTable lines(&client.database);
    lines.SetTableName(QStringLiteral("Objednavky:Polozky"));
    lines.Open();
    // The table is opened by its full path, but the dictionary knows the nested table by its short
    // name alone.
    EXPECT_TRUE(lines.Dictionary().FindTable(QStringLiteral("Polozky")));
    EXPECT_FALSE(lines.TableDescriptor().IndicesDescriptor.isEmpty());

    TnxTable documents(&client.database);
    documents.SetTableName(QStringLiteral("Dokumenty"));
    documents.Open();
    const qint64 largest = largestBlob(documents);
    // The bounds are 921600 and 1228800 bytes, with 1 MiB, 1048576 bytes, between them, so the
    // sample may change a little without breaking the test.
    EXPECT_GE(largest, 900 * 1024);
    EXPECT_LE(largest, 1200 * 1024);
}

TEST(SampleDatabase, RefusesAFolderThatIsNotEmptyOrNotAFolder)
{
    struct Case
    {
        const char* what;
        const char* file;   // written inside the temporary folder (or nullptr)
        const char* subdir; // made inside the temporary folder (or nullptr)
    };
    // In the first three cases "data" is a folder with something in it, even if hidden or itself
    // empty; in the last "data" is the file itself, so the target is no folder at all.
    const Case cases[] = {
        {"a file in it", "data/Orders.nx1", nullptr},
        {"a hidden file in it", "data/.keep", nullptr},
        {"an empty subfolder in it", nullptr, "data/sub"},
        {"a plain file", "data", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new temporary folder for each case keeps the leftovers of one from causing the refusal
        // expected in the next.
        zeltor::test::TempDir dir;
        const QString file =
            k.file ? dir.writeFile(QString::fromLatin1(k.file), "keep me") : QString();
        if (k.subdir)
            dir.makeDir(QString::fromLatin1(k.subdir));
        const QString target = dir.filePath(QStringLiteral("data"));
        const TnxSampleResult result = CreateSampleDatabase(target);
        EXPECT_EQ(result.Outcome, TnxSampleOutcome::Refused);
        EXPECT_FALSE(result.Error.isEmpty());
        EXPECT_TRUE(result.Tables.isEmpty());
        // A refusal must leave what was there byte for byte; the check after it makes sure that no
        // table was written before the refusal.
        if (k.file) {
            EXPECT_EQ(zeltor::test::readFile(file), QByteArray("keep me"));
        }
        EXPECT_FALSE(QFile::exists(target + QStringLiteral("/Zakaznici.nx1")));
    }
}

// The command creates the sample in the alias folder of a running server, whose clients then
// read it over TCP, BLOBs included; asked again for the same folder it refuses with code 2.
TEST(SampleDatabase, TheCommandCreatesItAndTheServerServesIt)
{
    zeltor::test::NxServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorText();

    QProcess command;
    // The command runs as a second process, separate from the server that is already running on
    // the same alias folder.
    command.start(zeltor::test::NxServerProcess::executable(),
                  {QStringLiteral("--create-sample"), server.aliasPath(QStringLiteral("Data"))});
    ASSERT_TRUE(command.waitForFinished(60000));
    EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();
    // Reading the output consumes it, so it is kept in a variable for the comparison with the
    // served record count further down.
    const QString out = QString::fromLocal8Bit(command.readAllStandardOutput());
    EXPECT_TRUE(out.startsWith(QStringLiteral("created the sample database in "))) << out;
    EXPECT_TRUE(out.contains(QStringLiteral("  Objednavky:Polozky: "))) << out;

    {
        // The inner scope ends the client's connection before the file permissions are checked and
        // the command runs again.
        zeltor::test::NxClientChain client(server.port());
        TnxDatabase& db = client.database;
        db.SetAliasName(QStringLiteral("Data"));
        ASSERT_NO_THROW(db.Open());
        TnxTable lines(&db);
        lines.SetTableName(QStringLiteral("Objednavky:Polozky"));
        lines.Open();
        // The printed count must equal what the server reports over TCP. The leading spaces and
        // the line end are part of the match, so a count with extra digits cannot pass.
        EXPECT_TRUE(out.contains(
            QStringLiteral("  Objednavky:Polozky: %1 records\n").arg(lines.RecordCount())))
            << out;
        TnxTable documents(&db);
        documents.SetTableName(QStringLiteral("Dokumenty"));
        documents.Open();
        EXPECT_GE(largestBlob(documents), 900 * 1024);
    }

    // The table files are the server's account's alone, whatever the umask it ran under.
    for (const QFileInfo& file :
         QDir(server.aliasPath(QStringLiteral("Data"))).entryInfoList(QDir::Files)) {
        // Masks out all but the group and other read and write bits, which must then be zero; a
        // file with mode 0600 passes and one with 0640 fails on ReadGroup.
        EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                        QFileDevice::WriteGroup | QFileDevice::WriteOther),
                  QFileDevice::Permissions())
            << file.fileName().toStdString();
    }

    // The same QProcess can be started again because waitForFinished has seen the first run end.
    // The folder now holds the tables of that run, which is why this one is refused.
    command.start(zeltor::test::NxServerProcess::executable(),
                  {QStringLiteral("--create-sample"), server.aliasPath(QStringLiteral("Data"))});
    ASSERT_TRUE(command.waitForFinished(60000));
    EXPECT_EQ(command.exitCode(), 2);
    EXPECT_TRUE(command.readAllStandardError().contains("not empty"));
}

} // namespace
