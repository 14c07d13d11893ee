/*
 * Encodes integers, booleans and texts as a tag byte followed by a payload, and decodes them
 * again. Each writing method chooses a form, puts its tag and appends the payload to the caller's
 * array. On the reading side, payload bytes pass through take, which checks what is left and moves
 * the position. The stream does not say what a value is for, so values must be read in the order
 * they were written. A reader that has thrown may stand in the middle of a value.
 */
#include "platform/nx/nx_list_stream.h"

#include "platform/os/codepage.h"
#include "platform/os/error.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace zeltor::nx {

namespace {

Error invalidPropertyValue()
{
    return Error(QStringLiteral("Invalid property value"));
}

Error streamReadError()
{
    return Error(QStringLiteral("Stream read error"));
}

bool fits(std::int64_t value, std::int64_t low, std::int64_t high)
{
    return value >= low && value <= high;
}

} // namespace

// --- writer ---

void ListStreamWriter::put(ValueTag tag)
{
    out_ += char(tag);
}

template <typename T>
void ListStreamWriter::putLittleEndian(T value)
{
    using U = std::make_unsigned_t<T>;
    // Going through the unsigned type keeps the bit pattern of negative values: -2 as 16 bits is
    // 0xFFFE and goes out as FE FF.
    const U bits = U(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out_ += char((bits >> (8 * i)) & 0xFF);
}

void ListStreamWriter::WriteInteger(std::int32_t value)
{
    // 127 takes one payload byte, while 128 becomes tag 3 with 80 00 and -129 tag 3 with 7F FF.
    if (fits(value, -128, 127)) {
        put(ValueTag::Int8);
        putLittleEndian(std::int8_t(value));
    } else if (fits(value, -32768, 32767)) {
        put(ValueTag::Int16);
        putLittleEndian(std::int16_t(value));
    } else {
        put(ValueTag::Int32);
        putLittleEndian(value);
    }
}

void ListStreamWriter::WriteInt64(std::int64_t value)
{
    // An unsigned 32-bit id above 2147483647, such as 3000000000, does not fit the signed range
    // and so takes the 8-byte form.
    if (fits(value, std::numeric_limits<std::int32_t>::min(),
             std::numeric_limits<std::int32_t>::max())) {
        WriteInteger(std::int32_t(value));
        return;
    }
    put(ValueTag::Int64);
    putLittleEndian(value);
}

void ListStreamWriter::WriteBoolean(bool value)
{
    put(value ? ValueTag::True : ValueTag::False);
}

void ListStreamWriter::WriteString(const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    // "aé" is 3 bytes against 4 and goes out as UTF-8; "é" alone is 2 against 2, and the tie goes
    // to UTF-16.
    if (utf8.size() < 2 * value.size()) {
        const bool ascii = std::all_of(utf8.cbegin(), utf8.cend(), [](char c) {
            return (static_cast<unsigned char>(c) & 0x80) == 0;
        });
        // Only pure ASCII may use the String and LString tags, because ReadText returns their
        // bytes unconverted. Other UTF-8 bytes under those tags would be taken for code-page text.
        if (!ascii) {
            put(ValueTag::Utf8String);
            putLittleEndian(std::int32_t(utf8.size()));
        } else if (utf8.size() > 255) {
            put(ValueTag::LString);
            putLittleEndian(std::int32_t(utf8.size()));
        } else {
            put(ValueTag::String);
            putLittleEndian(std::uint8_t(utf8.size()));
        }
        out_ += utf8;
        return;
    }
    put(ValueTag::WString);
    // The count is in UTF-16 units, not bytes or characters: a surrogate pair counts as two.
    // ReadText doubles it to get the byte length.
    putLittleEndian(std::int32_t(value.size()));
    for (QChar c : value)
        putLittleEndian(std::uint16_t(c.unicode()));
}

void ListStreamWriter::WriteText(const QByteArray& codePageText)
{
    WriteString(os::fromCodePage(codePageText));
}

// --- reader ---

QByteArrayView ListStreamReader::take(qsizetype count)
{
    // Comparing with the remainder avoids a sum that could overflow. On failure the position has
    // not moved.
    if (count > data_.size() - pos_)
        throw streamReadError();
    // The view points into the caller's buffer, which must outlive the reader; ReadText copies or
    // converts before returning.
    const QByteArrayView bytes = data_.sliced(pos_, count);
    pos_ += count;
    return bytes;
}

template <typename T>
T ListStreamReader::readLittleEndian()
{
    using U = std::make_unsigned_t<T>;
    const QByteArrayView bytes = take(sizeof(T));
    // Each byte is made unsigned before shifting, since a sign-extended 0x80 would set the higher
    // bits as well.
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bits |= U(U(static_cast<unsigned char>(bytes[qsizetype(i)])) << (8 * i));
    return T(bits);
}

ValueTag ListStreamReader::readTag()
{
    // Any byte value is accepted here; unknown tags are turned away by the default branch of the
    // calling switch.
    return ValueTag(readLittleEndian<std::uint8_t>());
}

// A 4-byte length of units of unitSize bytes, checked against the bytes that are left, so a
// damaged length never makes us allocate more than the input holds.
qsizetype ListStreamReader::readLength(qsizetype unitSize)
{
    const std::int32_t length = readLittleEndian<std::int32_t>();
    if (length < 0)
        throw invalidPropertyValue();
    // Ten units of 2 bytes need 20 bytes, so with 19 left this throws before ReadText allocates
    // its string.
    if (qsizetype(length) * unitSize > data_.size() - pos_)
        throw streamReadError();
    return length;
}

std::int32_t ListStreamReader::ReadInteger()
{
    switch (readTag()) {
    case ValueTag::Int8:
        return readLittleEndian<std::int8_t>();
    case ValueTag::Int16:
        return readLittleEndian<std::int16_t>();
    case ValueTag::Int32:
        return readLittleEndian<std::int32_t>();
    default:
        throw invalidPropertyValue();
    }
}

std::int64_t ListStreamReader::ReadInt64()
{
    // The tag is only peeked at, because ReadInteger must still find it for the narrower forms. At
    // the end of the data ReadInteger also raises the read error.
    if (!AtEnd() && ValueTag(data_[pos_]) == ValueTag::Int64) {
        ++pos_;
        return readLittleEndian<std::int64_t>();
    }
    return ReadInteger();
}

bool ListStreamReader::ReadBoolean()
{
    switch (readTag()) {
    case ValueTag::False:
        return false;
    case ValueTag::True:
        return true;
    default:
        throw invalidPropertyValue();
    }
}

QByteArray ListStreamReader::ReadText()
{
    switch (readTag()) {
    case ValueTag::String:
        return take(readLittleEndian<std::uint8_t>()).toByteArray();
    case ValueTag::LString:
        return take(readLength(1)).toByteArray();
    case ValueTag::Utf8String:
        return os::toCodePage(QString::fromUtf8(take(readLength(1))));
    case ValueTag::WString: {
        const qsizetype units = readLength(2);
        const QByteArrayView bytes = take(2 * units);
        QString text(units, Qt::Uninitialized);
        // Building each unit from its two bytes, low byte first, works whatever the host's byte
        // order or the buffer's alignment.
        for (qsizetype i = 0; i < units; ++i)
            text[i] = QChar(char16_t(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8)));
        return os::toCodePage(text);
    }
    default:
        throw invalidPropertyValue();
    }
}

} // namespace zeltor::nx
