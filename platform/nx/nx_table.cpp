/*
 * Represents one open table as an engine cursor handle plus the dictionary read when it was
 * opened. Open brings the database up first, has the engine open the cursor, and publishes the
 * handle only when dictionary, timeout and priority are settled; zero means closed. The other
 * calls reach the engine through engine() and handle(), which throw when there is no database or
 * no open cursor. The table also registers itself in its database's list.
 */
#include "platform/nx/nx_table.h"

#include "platform/nx/nx_database.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table_name.h"

namespace zeltor::nx {

TnxTable::TnxTable(TnxDatabase* database)
{
    SetDatabase(database);
}

TnxTable::~TnxTable()
{
    Close();
    if (database_)
        database_->tables_.removeAll(this);
}

void TnxTable::SetDatabase(TnxDatabase* database)
{
    nxRequireInactive(Active(), "Database");
    // Leave the old database's list before joining the new one, since a database keeps pointers to
    // its tables.
    if (database_)
        database_->tables_.removeAll(this);
    database_ = database;
    if (database_)
        database_->tables_.append(this);
}

void TnxTable::SetTableName(const QString& name)
{
    nxSetInactive(Active(), "TableName", tableName_, name);
}

void TnxTable::SetPassword(const QString& password)
{
    nxSetInactive(Active(), "Password", password_, password);
}

void TnxTable::SetTimeout(int milliseconds)
{
    // Kept even while closed, because Open applies it to the new cursor.
    timeout_ = milliseconds;
    if (Active())
        engine().CursorSetTimeout(cursor_.handle_, milliseconds);
}

TnxAbstractServerEngine& TnxTable::engine() const
{
    if (!database_)
        nxRaise(DBIERR_NOTOPEN, QStringLiteral("the table has no database"));
    return database_->Engine();
}

TnxHandle TnxTable::handle() const
{
    if (!Active())
        nxRaise(DBIERR_NOTOPEN, QStringLiteral("the table %1 is not open").arg(tableName_));
    return cursor_.handle_;
}

void TnxTable::Open()
{
    if (Active())
        return;
    if (!database_)
        nxRaise(DBIERR_NOTOPEN, QStringLiteral("the table has no database"));
    database_->Open();
    QString table;
    nxSplitTablePath(tableName_, table, nested_);
    QByteArray dict;
    const TnxHandle h = engine().CursorOpen(database_->handle(), tableName_, password_, dict);
    try {
        dictionary_.ReadFromStream(dict);
        engine().CursorSetTimeout(h, timeout_);
        if (cursor_.priority_ != NORMAL)
            engine().CursorSetThreadPriority(h, cursor_.priority_);
    } catch (...) {
        // handle_ is not set yet, so Close would do nothing here; the engine's cursor has to be
        // closed by hand.
        engine().CursorClose(h);
        throw;
    }
    cursor_.handle_ = h;
}

void TnxTable::Close()
{
    if (!Active())
        return;
    const TnxHandle h = cursor_.handle_;
    // Cleared before the engine call, so the table counts as closed even if that call throws.
    cursor_.handle_ = 0;
    try {
        engine().CursorClose(h);
    } catch (const EDatabaseError&) {
        // Already closed by the engine (its database, session or the engine closed).
    }
}

void TnxTable::First()
{
    engine().CursorSetToBegin(handle());
}

void TnxTable::DeleteTable()
{
    nxRequireInactive(Active(), "DeleteTable");
    if (!database_)
        nxRaise(DBIERR_NOTOPEN, QStringLiteral("the table has no database"));
    database_->DeleteTable(tableName_, password_);
}

qint64 TnxTable::RecordCount()
{
    return engine().CursorRecordCount(handle());
}

quint64 TnxTable::GetAutoIncValue()
{
    return engine().CursorGetAutoIncValue(handle());
}

void TnxTable::SetAutoIncValue(quint64 value)
{
    engine().CursorSetAutoIncValue(handle(), value);
}

const TnxTableDescriptor& TnxTable::TableDescriptor() const
{
    if (nested_.isEmpty())
        return dictionary_;
    // nested_ is the child part of the table name, set by Open; without a match the whole file's
    // descriptor is returned.
    const TnxTableDescriptor* t = dictionary_.FindTable(nested_);
    return t ? *t : dictionary_;
}

QStringList TnxTable::GetStreamList()
{
    return engine().CursorGetStreamList(handle());
}

QByteArray TnxTable::ReadStream(const QString& name)
{
    return engine().CursorReadStream(handle(), name);
}

void TnxTable::WriteStream(const QString& name, const QByteArray& data)
{
    engine().CursorWriteStream(handle(), name, data);
}

void TnxTable::CopyRecordsEx(TnxTable& source, bool copyBlobs, quint32 maxTransSizeBlocks,
                             bool checkValidityFields)
{
    Q_UNUSED(checkValidityFields);
    if (&source.engine() != &engine())
        nxRaise(DBIERR_INVALIDPARAMETER,
                QStringLiteral("CopyRecordsEx needs both tables on the same engine"));
    // The limit is passed in bytes: 100 blocks of 4096 bytes make 409600. The product is 64-bit,
    // so 1048576 such blocks give 4294967296 instead of wrapping to 0.
    const quint64 blockBytes = dictionary_.FilesDescriptor.value(0).BlockSizeBytes();
    engine().CursorCopyRecords(handle(), source.handle(), copyBlobs,
                               quint64(maxTransSizeBlocks) * blockBytes);
}

} // namespace zeltor::nx
