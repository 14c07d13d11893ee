#include "platform/os/codepage.h"

#include <QStringDecoder>
#include <algorithm>
#include <array>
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
// replacement (its length found by skip), so the conversion never fails as a whole. *replaced
// (when given) is set when anything was replaced.
QByteArray convert(const QByteArray& input, const char* from, const char* to,
                   const QByteArray& replacement, int (*skip)(unsigned char),
                   bool* replaced = nullptr)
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
        if (replaced)
            *replaced = true;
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

QString decodeWith(const QString& codePage, const QByteArray& bytes, bool* lossy)
{
    const QByteArray name = codePage.toLatin1();
    return QString::fromUtf8(convert(bytes, name.constData(), "UTF-8",
                                     QByteArrayLiteral("\xEF\xBF\xBD"), skipOneByte, lossy));
}

// The characters of windows-1250's bytes 0x80..0xFF (U+FFFD for the five it leaves undefined),
// taken from iconv once: lines are decoded one by one, too many for an iconv handle each.
const std::array<char16_t, 128>& windows1250High()
{
    static const std::array<char16_t, 128> table = [] {
        std::array<char16_t, 128> t;
        for (int b = 0x80; b <= 0xFF; ++b) {
            bool lossy = false;
            const QString c = decodeWith(kWindows1250, QByteArray(1, char(b)), &lossy);
            t[size_t(b - 0x80)] = !lossy && c.size() == 1 ? c.at(0).unicode() : u'\uFFFD';
        }
        return t;
    }();
    return table;
}

// Appends one line (its line end included) read under UTF-8: as UTF-8 when it is valid UTF-8,
// else as windows-1250. Only the first line of a text may drop a byte-order mark.
void appendLine(QByteArrayView line, bool first, QString& text, CodePageReading& reading)
{
    if (std::all_of(line.begin(), line.end(), [](char c) { return uchar(c) < 0x80; })) {
        text += QLatin1StringView(line);
        return;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, first ? QStringDecoder::Flag::Default
                                                       : QStringDecoder::Flag::ConvertInitialBom);
    const QString utf8 = decoder.decode(line);
    if (!decoder.hasError()) {
        if (std::any_of(utf8.begin(), utf8.end(), [](QChar c) { return c.unicode() >= 0x80; }))
            reading.utf8BeyondAscii = true;
        text += utf8;
        return;
    }
    reading.windows1250 = true;
    const auto& high = windows1250High();
    for (const char c : line) {
        const char16_t u = uchar(c) < 0x80 ? char16_t(uchar(c)) : high[uchar(c) - 0x80];
        if (u == u'\uFFFD')
            reading.lossy = true;
        text += QChar(u);
    }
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

QString fromCodePage(const QByteArray& bytes, CodePageReading* reading)
{
    CodePageReading local;
    CodePageReading& how = reading ? *reading : local;
    const QString name = currentName();
    if (!isUtf8Name(name)) {
        bool lossy = false;
        QString text = decodeWith(name, bytes, &lossy);
        how.lossy = how.lossy || lossy;
        return text;
    }
    // Line by line: a file carried over in windows-1250 and later edited in UTF-8 keeps every
    // line readable, and a stray byte costs one line. A leading byte-order mark is dropped, as
    // editors on the other platform write one.
    QString text;
    text.reserve(bytes.size());
    const qsizetype size = bytes.size();
    const char* data = bytes.constData();
    qsizetype start = 0;
    while (start < size) {
        qsizetype end = start;
        while (end < size && data[end] != '\n' && data[end] != '\r')
            ++end;
        if (end < size)
            end += data[end] == '\r' && end + 1 < size && data[end + 1] == '\n' ? 2 : 1;
        appendLine(QByteArrayView(data + start, end - start), start == 0, text, how);
        start = end;
    }
    return text;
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
