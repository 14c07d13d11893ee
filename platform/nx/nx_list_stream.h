// The list stream: the format in which the database server sends a whole list (a registry of
// its messaging plug-in) and the client reads it back (docs/list-stream.md).
//
// A list stream is a sequence of tagged values (a one-byte tag, then the payload, integers
// little-endian): the item count as an integer, then per item its session id as a 64-bit
// integer and its fields in order. ListStreamWriter picks the smallest integer tag and the text
// form by fixed rules; ListStreamReader accepts every tag of a value's kind and fails with
// "Invalid property value" on any other tag, or with "Stream read error" when the data ends
// inside a value. The reader only ever allocates what the remaining bytes can hold.
//
// Texts are the system code page's bytes (QByteArray) on both sides; they travel as Unicode
// text in the stream and come back in the code page.
//
// Threads: a writer appends to one byte array and a reader reads one byte range, each used by
// one thread at a time; they share nothing else.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>

namespace zeltor::nx {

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

} // namespace zeltor::nx
