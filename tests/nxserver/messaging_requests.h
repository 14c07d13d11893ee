// Builders of the messaging plug-in's request bytes as a client lays them out, and small
// helpers shared by the server tests.
#pragma once

#include "platform/nx/nx_errors.h"
#include "tests/support/errors.h"

#include <QByteArray>
#include <QString>
#include <QtEndian>

namespace zeltor::nxserver::requests {

// Little-endian whatever the host's byte order is.
inline QByteArray u32(quint32 value)
{
    QByteArray out(4, '\0');
    qToLittleEndian(value, out.data());
    return out;
}

// A reply too short for the offset gives the marker instead of reading past the end.
inline quint32 u32Of(const QByteArray& bytes, qsizetype offset = 0)
{
    return bytes.size() >= offset + 4 ? qFromLittleEndian<quint32>(bytes.constData() + offset)
                                      : 0xDEADBEEFu;
}

// A short string field of the capacity (capacity + 1 bytes), UTF-8 text.
inline QByteArray shortString(const QString& text, int capacity)
{
    // One length byte, the text, then zeros: "pc" with capacity 32 is 2, 'p', 'c' and 30 zeros.
    // The capacity may not exceed 255, the most a length byte holds.
    QByteArray field(capacity + 1, '\0');
    const QByteArray bytes = text.toUtf8().left(capacity);
    field[0] = char(bytes.size());
    field.replace(1, bytes.size(), bytes);
    return field;
}

inline QByteArray fileNameRequest(const QString& name)
{
    return shortString(name, 255);
}

inline QByteArray registerClientRequest(const QString& description, bool promiscuous)
{
    return shortString(description, 255) + QByteArray(1, promiscuous ? '\1' : '\0');
}

// Always 33 + 33 + 33 + 16 = 115 bytes.
inline QByteArray registerSWRequest(const QString& sw, const QString& user, const QString& computer,
                                    const QString& address)
{
    return shortString(sw, 32) + shortString(user, 32) + shortString(computer, 32) +
           shortString(address, 15);
}

// The closing zero byte is not counted in the length, so an empty message still takes 13 bytes.
inline QByteArray broadcastRequest(quint32 msgId, quint32 recipient, const QByteArray& data)
{
    return u32(msgId) + u32(recipient) + u32(quint32(data.size())) + data + QByteArray(1, '\0');
}

// The data starts at offset 260, after the 256-byte name field and the length.
inline QByteArray uploadRequest(const QString& name, const QByteArray& data)
{
    return fileNameRequest(name) + u32(quint32(data.size())) + data + QByteArray(1, '\0');
}

using zeltor::test::errorCodeOf;

} // namespace zeltor::nxserver::requests
