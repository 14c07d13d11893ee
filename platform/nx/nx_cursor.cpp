#include "platform/nx/nx_cursor.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table.h"

namespace zeltor::nx {

TnxHandle TnxCursor::Handle() const
{
    return handle_;
}

void TnxCursor::SetRemoteThreadPriority(TnxThreadPriority priority)
{
    if (handle_)
        table_.engine().CursorSetThreadPriority(handle_, priority);
    priority_ = priority;
}

void TnxCursor::SetToBegin()
{
    table_.engine().CursorSetToBegin(table_.handle());
}

void TnxCursor::RecordGetBatch(quint32 cutoffBytes, quint32 options, QByteArray& stream,
                               quint32 maxRecords, bool forward)
{
    const QByteArray batch = table_.engine().CursorRecordGetBatch(table_.handle(), cutoffBytes,
                                                                  options, maxRecords, forward);
    if (stream.isEmpty())
        stream = batch;
    else
        stream.append(batch);
}

void TnxCursor::RecordInsertBatch(const QByteArray& stream)
{
    table_.engine().CursorRecordInsertBatch(table_.handle(), stream);
}

} // namespace zeltor::nx
