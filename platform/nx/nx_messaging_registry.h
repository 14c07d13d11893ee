// The registries the server's messaging plug-in keeps, as both sides of the wire see them: the
// clients registered for messaging and the software they registered, each item tagged with the
// server session it came from, and how a whole registry is written to and read from the list
// stream (platform/nx/nx_list_stream.h, docs/list-stream.md) in which the server sends it: the
// item count as an integer, then per item its session id as a 64-bit integer and its fields in
// order.
//
// Item texts are the system code page's bytes (QByteArray), as the registration requests carry
// them; they travel as Unicode text in the stream and come back in the code page.
//
// Lists hold their items by value: removing an item (Delete, DeleteSession) destroys it, and
// nothing else needs freeing. A list is a plain value without locking: one thread at a time.
#pragma once

#include "platform/nx/nx_list_stream.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace zeltor::nx {

// Request ids of the messaging plug-in (5359 travels from the server to the client).
enum TpsnxMessagingRequest : quint32
{
    nxnmRegisterClient = 5356,
    nxnmRemoveClient = 5357,
    nxnmBroadcast = 5358,
    nxnmReceivedMessage = 5359,
    nxnmGetMessagingClients = 5360,
    nxnmRegisterSW = 5361,
    nxnmGetRegisteredSW = 5362,
    nxnmGetFileAttributes = 5363,
    nxnmClearArchivAttribute = 5364,
    nxnmGetUniqueNumber = 5365,
    nxnmUploadFile = 5366,
    nxnmDownloadFile = 5367,
    nxnmGetFileAge = 5368,
};

// A client registered for messaging.
struct TpsnxRegisteredClientItem
{
    TpsnxRegisteredClientItem(std::uint32_t aSessionId = 0, QByteArray aDescription = {},
                              bool aPromiscuousMode = false, void* aTransport = nullptr)
        : SessionID(aSessionId), Description(std::move(aDescription)),
          PromiscuousMode(aPromiscuousMode), Transport(aTransport)
    {}

    std::uint32_t SessionID = 0;
    QByteArray Description; // code page
    bool PromiscuousMode = false;
    // The server's connection the client came through: not owned, not streamed, null on the
    // client side.
    void* Transport = nullptr;

    void WriteTo(ListStreamWriter& writer) const;
    static TpsnxRegisteredClientItem ReadFrom(ListStreamReader& reader);
    friend bool operator==(const TpsnxRegisteredClientItem&,
                           const TpsnxRegisteredClientItem&) = default;
};

// A piece of software a client registered.
struct TnxRegisteredSWItem
{
    TnxRegisteredSWItem(std::uint32_t aSessionId = 0, QByteArray aSWName = {},
                        QByteArray aUserName = {}, QByteArray aComputerName = {},
                        QByteArray aIPAddress = {})
        : SessionID(aSessionId), SWName(std::move(aSWName)), UserName(std::move(aUserName)),
          ComputerName(std::move(aComputerName)), IPAddress(std::move(aIPAddress))
    {}

    std::uint32_t SessionID = 0;
    QByteArray SWName; // all four in the code page
    QByteArray UserName;
    QByteArray ComputerName;
    QByteArray IPAddress;

    void WriteTo(ListStreamWriter& writer) const;
    static TnxRegisteredSWItem ReadFrom(ListStreamReader& reader);
    friend bool operator==(const TnxRegisteredSWItem&, const TnxRegisteredSWItem&) = default;
};

// Throws "List index out of bounds (<index>)".
[[noreturn]] void ThrowListIndexError(qsizetype index);

// What both registries share: indexed access and the list stream.
template <typename Item>
class TRegisteredList
{
public:
    qsizetype Count() const { return qsizetype(items_.size()); }
    const Item& GetItem(qsizetype index) const { return items_[checked(index)]; }
    Item& GetItem(qsizetype index) { return items_[checked(index)]; }
    void SetItem(qsizetype index, Item value) { items_[checked(index)] = std::move(value); }
    void Add(Item item) { items_.push_back(std::move(item)); }
    void Delete(qsizetype index) { items_.erase(items_.begin() + checked(index)); }
    void Clear() { items_.clear(); }

    // Reads a list stream from the reader's position and appends one item per record; a count
    // of 0 or below reads no records. On a reader error the items appended so far stay.
    void LoadFromStream(ListStreamReader& aStream)
    {
        const std::int32_t count = aStream.ReadInteger();
        for (std::int32_t i = 0; i < count; ++i)
            items_.push_back(Item::ReadFrom(aStream));
    }
    // The same from the start of a byte range.
    void LoadFromStream(QByteArrayView aStream)
    {
        ListStreamReader reader(aStream);
        LoadFromStream(reader);
    }
    // Appends the list's items, in order, as a list stream.
    void SaveToStream(QByteArray& aStream) const
    {
        ListStreamWriter writer(aStream);
        writer.WriteInteger(std::int32_t(items_.size()));
        for (const Item& item : items_)
            item.WriteTo(writer);
    }

protected:
    std::size_t checked(qsizetype index) const
    {
        if (index < 0 || index >= Count())
            ThrowListIndexError(index);
        return std::size_t(index);
    }

    std::vector<Item> items_;
};

class TpsnxRegisteredClientList : public TRegisteredList<TpsnxRegisteredClientItem>
{
public:
    // The first item of the session, from index 0, or -1.
    qsizetype IndexOfSessionId(std::uint32_t aSessionId) const;
    // Removes the first item of the session; later ones stay.
    void DeleteSession(std::uint32_t aSessionId);
};

class TnxRegisteredSWList : public TRegisteredList<TnxRegisteredSWItem>
{
public:
    // Removes every item of the session.
    void DeleteSession(std::uint32_t aSessionId);
};

} // namespace zeltor::nx
