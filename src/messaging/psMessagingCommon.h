// The registries the server's messaging plug-in keeps, as both sides of the wire see them: the
// clients registered for messaging and the software they registered, each item tagged with the
// server session it came from, and the list stream in which the server sends a whole registry.
//
// A list stream is a sequence of tagged values (a one-byte tag, then the payload, integers
// little-endian): the item count as an integer, then per item its session id as a 64-bit
// integer and its fields in order. ListStreamWriter picks the smallest integer tag and the text
// form by fixed rules; ListStreamReader accepts every tag of a value's kind and fails with
// "Invalid property value" on any other tag, or with "Stream read error" when the data ends
// inside a value. The reader only ever allocates what the remaining bytes can hold.
//
// Item texts are the system code page's bytes (QByteArray), as the registration requests carry
// them; they travel as Unicode text in the stream and come back in the code page.
//
// Lists hold their items by value: removing an item (Delete, DeleteSession) destroys it, and
// nothing else needs freeing. A list is a plain value without locking: one thread at a time.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace zeltor {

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

// Tags of the list stream's values.
enum class ValueTag : std::uint8_t
{
    Int8 = 2,
    Int16 = 3,
    Int32 = 4,
    String = 6, // 1-byte length, code-page bytes
    False = 8,
    True = 9,
    LString = 12, // 4-byte length, code-page bytes
    WString = 18, // 4-byte count of UTF-16 code units, UTF-16LE
    Int64 = 19,
    Utf8String = 20, // 4-byte length, UTF-8
};

// Appends tagged values to a byte array.
class ListStreamWriter
{
public:
    explicit ListStreamWriter(QByteArray& out) : out_(out) {}

    // Tag 2, 3 or 4: the smallest signed width that holds the value.
    void WriteInteger(std::int32_t value);
    // As WriteInteger when the value fits 32 bits, else tag 19.
    void WriteInt64(std::int64_t value);
    void WriteBoolean(bool value);
    // UTF-8 (tag 20, or tag 6/12 when ASCII) when that is shorter than twice the UTF-16 code unit
    // count; otherwise, and always for the empty text, UTF-16 (tag 18).
    void WriteString(const QString& value);
    // A code-page text, written as the Unicode text it stands for.
    void WriteText(const QByteArray& codePageText);

private:
    void put(ValueTag tag);
    template <typename T>
    void putLittleEndian(T value);

    QByteArray& out_;
};

// Reads tagged values from a byte range, from a position on. Every read either consumes one
// whole value or throws zeltor::Error ("Invalid property value", "Stream read error").
class ListStreamReader
{
public:
    explicit ListStreamReader(QByteArrayView data, qsizetype position = 0)
        : data_(data), pos_(position)
    {}

    // Tags 2, 3, 4.
    std::int32_t ReadInteger();
    // Tags 19, 2, 3, 4.
    std::int64_t ReadInt64();
    // Tags 8, 9.
    bool ReadBoolean();
    // Tags 6, 12 (code page, as they stand), 18 (UTF-16) and 20 (UTF-8), in the code page.
    QByteArray ReadText();

    qsizetype Position() const { return pos_; }
    bool AtEnd() const { return pos_ >= data_.size(); }

private:
    ValueTag readTag();
    QByteArrayView take(qsizetype count);
    qsizetype readLength(qsizetype unitSize);
    template <typename T>
    T readLittleEndian();

    QByteArrayView data_;
    qsizetype pos_ = 0;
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

} // namespace zeltor
