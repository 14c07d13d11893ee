// Shared pieces of the nx tests: an embedded engine with a session and a database in a
// temporary folder, a dictionary with every kind of descriptor, and record helpers.
#pragma once

#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "tests/support/errors.h"
#include "tests/support/temp_dir.h"

#include <QMap>
#include <QVariantList>
#include <gtest/gtest.h>
#include <memory>

namespace zeltor::nx::test {

// Orders(Id autoinc, Name string 40, Amount double, Photo blob, Note memo) with a unique index
// on Id, a case-insensitive descending index on Name; nested Lines(LineId autoinc, Text) with
// its own nested Taxes(Rate). Block size 8 KiB.
TnxDataDictionary ordersDictionary();
// A record of the Orders dictionary (Id null = take the next auto-increment value).
QVariantList orderRecord(const QVariant& id, const QString& name, double amount,
                         const QByteArray& photo = QByteArray());

// Docs(Id int32, Content blob, Name string 20): a table of documents, for values in pieces.
TnxDataDictionary docsDictionary();
// `size` bytes that differ from one 4 KiB stretch to the next, so a misplaced piece shows.
QByteArray patternedBytes(qint64 size, char seed);

// Customers(Id autoinc, Name string 30) with a unique index on Name.
TnxDataDictionary customersDictionary();
// A sample database: Orders (300 records, every 50th with a 64 KiB BLOB, the named stream
// "Layout", auto-increment value 1000, two levels of nested tables) and Customers; with
// systemTable also the system table "$SQL$Views".
void fillSampleDatabase(TnxDatabase& db, bool systemTable = false);

// Everything a table holds that a copy must keep, for comparison.
struct TableContent
{
    QList<QList<QVariantList>> recordSets; // the table's, then each nested one's
    QMap<QString, QByteArray> streams;     // without DICT and nxBackupOrgDict
    QList<quint64> autoInc;                // per record set with an auto-increment descriptor
    QList<TnxIndexDescriptor> indexes;     // only when asked for (a backup copy has none)
    bool operator==(const TableContent&) const = default;
};
TableContent contentOf(TnxDatabase& db, const QString& name, bool withIndexes = false);

// Inserts records through one batch.
void insertRecords(TnxTable& table, const QList<QVariantList>& records);
// Creates the table (no password, not overwriting) and inserts the records through one batch.
void createTable(TnxDatabase& db, const QString& name, const TnxDataDictionary& dict,
                 const QList<QVariantList>& records = {});
// Reads all records through batches of the given cut-off.
QList<QVariantList> readAll(TnxTable& table, quint32 cutoff = 1 << 17, bool blobs = true);
// Restructures `table` of `db` to `target`, fields mapped by name with `action`, and waits for
// the task: its final status. Errors raised before the task starts propagate.
TnxTaskStatus restructureTable(TnxDatabase& db, const QString& table,
                               const TnxDataDictionary& target,
                               TnxDataLossAction action = TnxDataLossAction::dlaFail);

// A session and a database on a folder of one engine.
struct Client
{
    Client(TnxServerEngine& engine, const QString& folder);
    TnxSession session;
    TnxDatabase database;
};

class NxTest : public ::testing::Test
{
protected:
    zeltor::test::TempDir dir;
    TnxServerEngine engine;
    std::unique_ptr<Client> client = std::make_unique<Client>(engine, dir.path());
    TnxDatabase& db() { return client->database; }
};

using zeltor::test::errorCodeOf;

} // namespace zeltor::nx::test
