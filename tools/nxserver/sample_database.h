// The sample database: a small database with Czech data for trying the program out, created
// through the embedded engine in a folder that is empty or does not exist yet. It holds
// "Zakaznici" (customers: an auto-increment key, a unique e-mail index and a case-insensitive
// name index), "Objednavky" (orders with dates and amounts, indexed by customer and date, with
// the nested table "Objednavky:Polozky" of order lines) and "Dokumenty" (small generated
// documents in a BLOB field, one of them about 1 MiB). The content is the same on every
// creation.
//
// A folder that holds anything, or a path that is not a folder, is refused and left alone. When
// the creation fails part way, the tables written so far are removed again.
// Threads: any thread; the call has an engine of its own.
#pragma once

#include <QList>
#include <QString>

namespace zeltor::nxserver {

// One table (or nested table, "Table:Child") of the sample and its number of records.
struct TnxSampleTable
{
    QString Name;
    qint64 Records = 0;
};

enum class TnxSampleOutcome
{
    Created,
    Refused, // the folder is not empty, or the path is no folder
    Failed   // the folder or a table could not be written
};

struct TnxSampleResult
{
    TnxSampleOutcome Outcome = TnxSampleOutcome::Failed;
    QList<TnxSampleTable> Tables; // in creation order, nested tables after their parent
    QString Error;                // why it was refused or failed
};

TnxSampleResult CreateSampleDatabase(const QString& folder);

} // namespace zeltor::nxserver
