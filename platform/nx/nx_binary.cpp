/*
 * Implements the length-prefixed strings and the bounds check behind the byte reader's calls.
 */
#include "platform/nx/nx_binary.h"

#include "platform/nx/nx_errors.h"

#include <QStringDecoder>

namespace zeltor::nx {

void TnxByteWriter::str(const QString& s)
{
    blob(s.toUtf8());
}

void TnxByteWriter::blob(const QByteArray& b)
{
    u32(quint32(b.size()));
    out_.append(b);
}

QString TnxByteReader::str(quint32 maxBytes)
{
    const quint32 n = u32();
    if (n > maxBytes)
        fail(QStringLiteral("string of %1 bytes over the limit of %2").arg(n).arg(maxBytes));
    const char* s = skip(n);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion runs on assignment to QString, so hasError has an answer only after this
    // line.
    QString out = utf8(QByteArrayView(s, n));
    if (utf8.hasError())
        fail(QStringLiteral("a string is not valid UTF-8"));
    return out;
}

const char* TnxByteReader::skip(quint64 n)
{
    // Compares with the bytes left instead of adding n to the pointer, so a huge n cannot
    // overflow.
    if (n > quint64(end_ - p_))
        fail(QStringLiteral("input ends early"));
    const char* at = p_;
    p_ += n;
    return at;
}

void TnxByteReader::fail(const QString& what) const
{
    nxRaise(errorCode_, what);
}

} // namespace zeltor::nx
