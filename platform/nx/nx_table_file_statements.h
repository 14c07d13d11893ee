// The prepared statements a table file keeps per record set (TnxTableFile::Statements), and the
// guard that finalizes a statement when it goes. Shared by the table file's sources only.
// Contract: the statements are prepared for the file's format version as the connection saw it
// when they were made; the connection drops them all (stmts_.clear()) whenever that changes
// (an upgrade, a restructure), and the guards finalize them.
// Threads: owned by one connection, used by one thread at a time.
#pragma once

#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_table_file.h"

#include <QList>
#include <QString>
#include <sqlite3.h>

namespace zeltor::nx::detail {

struct StmtGuard
{
    sqlite3_stmt* s = nullptr;
    ~StmtGuard() { sqlite3_finalize(s); }
};

} // namespace zeltor::nx::detail

namespace zeltor::nx {

struct TnxTableFile::Statements
{
    detail::StmtGuard forward, backward, insert, count;
    // The reads for values in pieces (prepared when first used): a BLOB field's column is null
    // when its value is over the threshold (?2), and after the checksums come the BLOB
    // fields' lengths, so that a large value's bytes are never loaded.
    detail::StmtGuard forwardPieces, backwardPieces;
    QString piecesColumns;
    // Per field: the place of its length among the columns after the checksums; -1 for none.
    QList<int> length;
    int crcCount = 0;
    QList<TnxColumnClass> classes;
    // Per field: the place of its checksum among the columns after the fields (the reads'
    // column and the insert's parameter 1 + fields + place); -1 when it has none.
    QList<int> crc;
    int autoIncField = -1;
    // On the value table (prepared when first used): a value's size and checksum, the value
    // with its checksum, a new value of zeros.
    detail::StmtGuard valueInfo, valueWhole, valueInsert;
};

} // namespace zeltor::nx
