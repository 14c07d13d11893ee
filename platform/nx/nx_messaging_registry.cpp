/*
 * Writes registry items to the list stream field by field, rebuilds them from it, and finds or
 * removes items by session id. The list template calls WriteTo and ReadFrom once per item, after
 * the count. Nothing in the stream marks where an item ends, so both methods must handle the same
 * fields in the same order.
 */
#include "platform/nx/nx_messaging_registry.h"

#include "platform/os/error.h"

#include <algorithm>

namespace zeltor::nx {

// --- items ---

void TpsnxRegisteredClientItem::WriteTo(ListStreamWriter& writer) const
{
    writer.WriteInt64(SessionID);
    writer.WriteText(Description);
    writer.WriteBoolean(PromiscuousMode);
}

TpsnxRegisteredClientItem TpsnxRegisteredClientItem::ReadFrom(ListStreamReader& reader)
{
    // The fields are read into locals first because C++ does not fix the order in which
    // constructor arguments are evaluated, and the stream must be read in sequence.
    const auto sessionId = std::uint32_t(reader.ReadInt64());
    QByteArray description = reader.ReadText();
    const bool promiscuous = reader.ReadBoolean();
    return TpsnxRegisteredClientItem(sessionId, std::move(description), promiscuous);
}

void TnxRegisteredSWItem::WriteTo(ListStreamWriter& writer) const
{
    writer.WriteInt64(SessionID);
    writer.WriteText(SWName);
    writer.WriteText(UserName);
    writer.WriteText(ComputerName);
    writer.WriteText(IPAddress);
}

TnxRegisteredSWItem TnxRegisteredSWItem::ReadFrom(ListStreamReader& reader)
{
    TnxRegisteredSWItem item(std::uint32_t(reader.ReadInt64()));
    item.SWName = reader.ReadText();
    item.UserName = reader.ReadText();
    item.ComputerName = reader.ReadText();
    item.IPAddress = reader.ReadText();
    return item;
}

// --- lists ---

void ThrowListIndexError(qsizetype index)
{
    throw Error(QStringLiteral("List index out of bounds (%1)").arg(index));
}

qsizetype TpsnxRegisteredClientList::IndexOfSessionId(std::uint32_t aSessionId) const
{
    const auto it = std::find_if(items_.cbegin(), items_.cend(),
                                 [&](const auto& item) { return item.SessionID == aSessionId; });
    return it == items_.cend() ? -1 : qsizetype(it - items_.cbegin());
}

void TpsnxRegisteredClientList::DeleteSession(std::uint32_t aSessionId)
{
    // A session without an item leaves the list unchanged; the test keeps -1 away from Delete,
    // which would throw an index error.
    const qsizetype index = IndexOfSessionId(aSessionId);
    if (index >= 0)
        Delete(index);
}

void TnxRegisteredSWList::DeleteSession(std::uint32_t aSessionId)
{
    // The remaining items keep their order, and no match is not an error.
    std::erase_if(items_, [&](const auto& item) { return item.SessionID == aSessionId; });
}

} // namespace zeltor::nx
