#include "platform/os/codepage.h"

#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <mutex>

namespace zeltor::os {

namespace {

const QString kUtf8 = QStringLiteral("UTF-8");
const QString kWindows1250 = QStringLiteral("WINDOWS-1250");

struct CodePageState
{
    std::mutex mutex;
    bool chosen = false;
    QString name;
};

CodePageState& state()
{
    static CodePageState s;
    return s;
}

bool isUtf8Name(const QString& name)
{
    return name.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("UTF8"), Qt::CaseInsensitive) == 0;
}

// The character set of the user's locale (LC_CTYPE from the environment). Read through a
// private locale object so the process's global locale is left alone.
QString localeCodeSet()
{
    locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
    if (loc == locale_t(nullptr))
        return kUtf8;
    const QString name = QString::fromLatin1(nl_langinfo_l(CODESET, loc)).toUpper();
    freelocale(loc);
    // A plain C/POSIX locale reports ASCII ("ANSI_X3.4-1968"). Taken literally it would turn
    // every Czech letter into "?" in the files we write; such systems (containers, CI) expect
    // UTF-8 in practice, so ASCII counts as UTF-8. An unknown name does too.
    if (name.isEmpty() || name == QLatin1String("ANSI_X3.4-1968") ||
        name == QLatin1String("ASCII") || name == QLatin1String("US-ASCII") || isUtf8Name(name))
        return kUtf8;
    const QByteArray latin = name.toLatin1();
    iconv_t probe = iconv_open("UTF-8", latin.constData());
    if (probe == iconv_t(-1))
        return kUtf8;
    iconv_close(probe);
    return name;
}

QString currentName()
{
    CodePageState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.chosen) {
        s.name = localeCodeSet();
        s.chosen = true;
    }
    return s.name;
}

// Length of the UTF-8 sequence that starts with lead (1 for a stray byte).
int utf8SequenceLength(unsigned char lead)
{
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

// Converts with iconv, replacing what cannot be converted: an unconvertible input character by
// replacement (its length found by skip), so the conversion never fails as a whole.
QByteArray convert(const QByteArray& input, const char* from, const char* to,
                   const QByteArray& replacement, int (*skip)(unsigned char))
{
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1))
        return {};
    QByteArray out;
    out.reserve(input.size() * 2 + 16);
    char* in = const_cast<char*>(input.constData());
    size_t inLeft = size_t(input.size());
    char buffer[4096];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        const int error = errno;
        out.append(buffer, qsizetype(outPtr - buffer));
        if (rc != size_t(-1) || error == E2BIG)
            continue;
        // EILSEQ (not representable / not valid input) or EINVAL (incomplete at the end).
        out.append(replacement);
        const size_t n = std::min<size_t>(size_t(skip(static_cast<unsigned char>(*in))), inLeft);
        in += n;
        inLeft -= n;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, qsizetype(outPtr - buffer));
    iconv_close(cd);
    return out;
}

int skipOneByte(unsigned char)
{
    return 1;
}

QString decodeWith(const QString& codePage, const QByteArray& bytes)
{
    const QByteArray name = codePage.toLatin1();
    return QString::fromUtf8(
        convert(bytes, name.constData(), "UTF-8", QByteArrayLiteral("\xEF\xBF\xBD"), skipOneByte));
}

} // namespace

QString codePageName()
{
    return currentName();
}

QByteArray toCodePage(const QString& text)
{
    const QString name = currentName();
    // Lone surrogates become U+FFFD here, and "?" below for 8-bit code pages.
    const QByteArray utf8 = text.toUtf8();
    if (isUtf8Name(name))
        return utf8;
    const QByteArray latin = name.toLatin1();
    return convert(utf8, "UTF-8", latin.constData(), QByteArrayLiteral("?"), utf8SequenceLength);
}

QString fromCodePage(const QByteArray& bytes)
{
    const QString name = currentName();
    if (!isUtf8Name(name))
        return decodeWith(name, bytes);
    // A leading byte-order mark is dropped, as editors on the other platform write one.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (!decoder.hasError())
        return text;
    return decodeWith(kWindows1250, bytes);
}

bool setCodePageForTesting(const QString& name)
{
    const QString upper = name.trimmed().toUpper();
    const QByteArray latin = upper.toLatin1();
    if (latin.isEmpty())
        return false;
    iconv_t probe = iconv_open("UTF-8", latin.constData());
    if (probe == iconv_t(-1))
        return false;
    iconv_close(probe);
    CodePageState& s = state();
    std::lock_guard lock(s.mutex);
    s.name = isUtf8Name(upper) ? kUtf8 : upper;
    s.chosen = true;
    return true;
}

} // namespace zeltor::os
