// GoogleTest printers for the Qt value types the tests compare, so that a failing EXPECT_EQ shows
// the text instead of bytes, and a QString streamed into a failure message (EXPECT_TRUE(ok) <<
// error) reads as text. Every test source gets this header first (the build forces it in): a
// printer must be visible to every translation unit alike, or the instantiations differ.
#pragma once

#include <QByteArray>
#include <QString>
#include <ostream>

inline std::ostream& operator<<(std::ostream& os, const QString& s)
{
    return os << s.toStdString();
}

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

// Printable ASCII as it stands, everything else as \xNN.
inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    static const char digits[] = "0123456789abcdef";
    *os << '"';
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '\\' && c != '"')
            *os << c;
        else
            *os << "\\x" << digits[u >> 4] << digits[u & 15];
    }
    *os << '"';
}
