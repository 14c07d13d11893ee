// What the tests of the list stream (platform/nx/nx_list_stream.h) and of the registries written
// into it share: byte strings given as numbers, code-page texts from UTF-16 literals, and the
// texts of the reader's two errors.
// Threads: no state.
#pragma once

#include "platform/os/codepage.h"

#include <QByteArray>
#include <QString>
#include <initializer_list>

// Brought in whole by those tests: using namespace zeltor::test::list_stream.
namespace zeltor::test::list_stream {

// The bytes of `values`, each taken modulo 256 (bytes({2, 0xFF}) is "\x02\xFF").
inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out += char(v);
    return out;
}

// A text in the system code page, as the program holds item texts.
inline QByteArray cp(const char16_t* text)
{
    return os::toCodePage(QString::fromUtf16(text));
}

inline const QString kInvalidValue = QStringLiteral("Invalid property value");
inline const QString kReadError = QStringLiteral("Stream read error");

} // namespace zeltor::test::list_stream
