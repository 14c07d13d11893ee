// A client table: one table (or nested table, named "Table:Child") of a database, opened
// through the engine with its password (or one from the session's list). Gives its
// dictionary, record count, auto-increment value, named streams, its cursor for batches, and
// a copy of all records from another table of the same engine that never leaves the engine.
// Holds only the engine's cursor handle. Threads: one thread at a time.
#pragma once

#include "platform/nx/nx_cursor.h"
#include "platform/nx/nx_data_dictionary.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace zeltor::nx {

class TnxDatabase;

class TnxTable
{
public:
    static constexpr int DefaultTimeout = 10000;

    explicit TnxTable(TnxDatabase* database = nullptr);
    ~TnxTable();
    TnxTable(const TnxTable&) = delete;
    TnxTable& operator=(const TnxTable&) = delete;

    TnxDatabase* Database() const { return database_; }
    void SetDatabase(TnxDatabase* database);
    QString TableName() const { return tableName_; }
    void SetTableName(const QString& name);
    QString Password() const { return password_; }
    void SetPassword(const QString& password);
    // Milliseconds to wait for a table another writer holds.
    int Timeout() const { return timeout_; }
    void SetTimeout(int milliseconds);

    bool Active() const { return cursor_.handle_ != 0; }
    void SetActive(bool active) { active ? Open() : Close(); }
    void Open();
    void Close();
    // Positions at the first record.
    void First();
    // Drops pending changes of the current record; records travel only in batches, so there
    // never are any.
    void Cancel() {}
    // Deletes the table's file; the table must be closed.
    void DeleteTable();
    qint64 RecordCount();

    // The value given out last; the next record gets one more.
    quint64 GetAutoIncValue();
    void SetAutoIncValue(quint64 value);

    // The dictionary of the whole table file and the descriptor of this (nested) table.
    const TnxDataDictionary& Dictionary() const { return dictionary_; }
    const TnxTableDescriptor& TableDescriptor() const;

    QStringList GetStreamList();
    QByteArray ReadStream(const QString& name);
    void WriteStream(const QString& name, const QByteArray& data);

    // Copies all records of `source` (another open table of the same engine) into this one
    // inside the engine, committing every maxTransSizeBlocks blocks of this table's block size
    // when no transaction is running. Validity fields do not exist on this platform.
    void CopyRecordsEx(TnxTable& source, bool copyBlobs, quint32 maxTransSizeBlocks,
                       bool checkValidityFields = false);

    TnxCursor& Cursor() { return cursor_; }

private:
    friend class TnxDatabase;
    friend class TnxCursor;
    TnxAbstractServerEngine& engine() const;
    TnxHandle handle() const;

    TnxDatabase* database_ = nullptr;
    QString tableName_, password_;
    int timeout_ = DefaultTimeout;
    TnxDataDictionary dictionary_;
    QString nested_;
    TnxCursor cursor_{*this};
};

} // namespace zeltor::nx
