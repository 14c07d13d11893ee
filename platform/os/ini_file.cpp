#include "platform/os/ini_file.h"

#include "platform/os/atomic_file.h"
#include "platform/os/codepage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <iterator>
#include <limits>

namespace zeltor::os {

namespace {

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Line breaks (and NUL, which ends a line for many readers) inside a name or value would split
// the line on disk and let a value forge sections and keys; they are written as blanks.
QString singleLine(QString text)
{
    for (QChar& c : text) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(u'\0'))
            c = QLatin1Char(' ');
    }
    return text;
}

bool isComment(QStringView line)
{
    line = line.trimmed();
    return line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'));
}

template <typename Lines>
void dropTrailingBlanks(Lines& lines)
{
    while (!lines.empty() && !lines.back().isKey() &&
           QStringView(lines.back().value).trimmed().isEmpty())
        lines.pop_back();
}

bool isAsciiDigit(QChar c, int base)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return true;
    return base == 16 && ((u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F'));
}

// Whether a decoded line is text: no control characters but the tab (the line ends are not
// part of it), and none of the C1 controls that only binary junk decodes to.
bool isText(QStringView line)
{
    for (const QChar c : line) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t') || (u >= 0x7F && u <= 0x9F))
            return false;
    }
    return true;
}

} // namespace

bool IniFile::load(const QString& path, QString* error)
{
    clear();
    QFile file(path);
    if (!file.exists())
        return true;
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
        if (error) {
            const QString reason =
                QFileInfo(path).isDir() ? QStringLiteral("Is a directory") : file.errorString();
            *error = QDir::toNativeSeparators(path) + QStringLiteral(": ") + reason;
        }
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = QDir::toNativeSeparators(path) + QStringLiteral(": ") + file.errorString();
        return false;
    }
    loadFromBytes(bytes);
    return true;
}

// A repeated section continues the first one of that name; of repeated keys in a section the
// first one counts and the later ones are dropped (they could never be read).
void IniFile::loadFromBytes(const QByteArray& bytes)
{
    clear();
    // Lookups by folded name, so that files with very many sections or keys load in linear time.
    QHash<QString, size_t> sectionIndex;
    std::vector<QSet<QString>> keysSeen;
    constexpr size_t kNone = size_t(-1);
    size_t current = kNone; // the section being read; kNone before the first header
    // Where kept lines go: the preamble or the current section. Indexes, not pointers, since
    // sections_ grows while it is read.
    const auto block = [&]() -> std::vector<Line>& {
        return current == kNone ? preamble_ : sections_[current].lines;
    };
    const auto sectionName = [&] { return current == kNone ? QString() : sections_[current].name; };
    const auto note = [&](Note::Kind kind, int line) {
        notes_.push_back(Note{kind, line, sectionName()});
    };
    // Lines read as windows-1250 in a file that may turn out to be UTF-8.
    std::vector<Note> windows1250Lines;
    bool utf8Seen = false;

    const char* data = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype start = 0;
    int number = 0;
    bool crLfSeen = false;
    while (start < size) {
        qsizetype end = start;
        while (end < size && data[end] != '\n' && data[end] != '\r')
            ++end;
        // A file written with CR LF that ends in a CR alone was cut between the two.
        const bool cutInLineEnd = end + 1 == size && data[end] == '\r' && crLfSeen;
        const bool ended = end < size && !cutInLineEnd;
        const QByteArray lineBytes = bytes.mid(start, end - start);
        start = end + 1;
        if (end + 1 < size && data[end] == '\r' && data[end + 1] == '\n') {
            ++start; // CR LF is one line end
            crLfSeen = true;
        }
        ++number;

        if (lineBytes.contains('\0')) {
            note(Note::Kind::NotText, number);
            continue; // binary junk
        }
        CodePageReading reading;
        const QString text = fromCodePage(lineBytes, &reading);
        const QStringView raw(text);
        if (reading.lossy || !isText(raw))
            note(Note::Kind::NotText, number);
        utf8Seen = utf8Seen || reading.utf8BeyondAscii;
        if (reading.windows1250)
            windows1250Lines.push_back(Note{Note::Kind::MixedCodePage, number, sectionName()});
        const QStringView line = raw.trimmed();
        if (!ended && !line.isEmpty())
            note(Note::Kind::Unended, number);
        const auto keep = [&] {
            if (!line.isEmpty() && !isComment(line))
                note(Note::Kind::Foreign, number);
            block().push_back(Line{QString(), raw.toString(), number});
        };

        if (line.startsWith(QLatin1Char('['))) {
            const qsizetype close = line.lastIndexOf(QLatin1Char(']'));
            if (close <= 0) {
                keep();
                continue;
            }
            const QString name = line.mid(1, close - 1).toString();
            // The comment lines directly above the header belong to the section.
            std::vector<Line>& before = block();
            auto firstComment = before.end();
            while (firstComment != before.begin() && !std::prev(firstComment)->isKey() &&
                   isComment(std::prev(firstComment)->value))
                --firstComment;
            std::vector<Line> above(std::make_move_iterator(firstComment),
                                    std::make_move_iterator(before.end()));
            before.erase(firstComment, before.end());
            if (current != kNone)
                dropTrailingBlanks(sections_[current].lines);

            const QString folded = name.toCaseFolded();
            auto it = sectionIndex.constFind(folded);
            size_t index;
            if (it == sectionIndex.constEnd()) {
                index = sections_.size();
                sections_.push_back(Section{name, std::move(above), {}, number});
                keysSeen.emplace_back();
                sectionIndex.insert(folded, index);
            } else {
                index = *it;
                Section& continued = sections_[index];
                continued.lines.insert(continued.lines.end(),
                                       std::make_move_iterator(above.begin()),
                                       std::make_move_iterator(above.end()));
            }
            current = index;
            if (it != sectionIndex.constEnd())
                note(Note::Kind::RepeatedSection, number);
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        const QString key = equals > 0 ? line.left(equals).trimmed().toString() : QString();
        if (current == kNone || key.isEmpty() || isComment(line)) {
            keep(); // outside any section, or not a key line
            continue;
        }
        const QString folded = key.toCaseFolded();
        if (keysSeen[current].contains(folded)) {
            note(Note::Kind::RepeatedKey, number);
            continue;
        }
        keysSeen[current].insert(folded);
        sections_[current].lines.push_back(
            Line{key, line.mid(equals + 1).trimmed().toString(), number});
    }
    if (current != kNone)
        dropTrailingBlanks(sections_[current].lines);
    // A writer uses one code page for the whole file: beside lines that are UTF-8 (and say so
    // by their characters beyond ASCII), a line that is not is a damaged one.
    if (utf8Seen) {
        notes_.insert(notes_.end(), windows1250Lines.begin(), windows1250Lines.end());
        std::stable_sort(notes_.begin(), notes_.end(),
                         [](const Note& a, const Note& b) { return a.line < b.line; });
    }
}

QByteArray IniFile::toBytes() const
{
    QString text;
    const auto append = [&](const Line& line) {
        if (line.isKey())
            text += line.key + QLatin1Char('=');
        text += line.value + QStringLiteral("\r\n");
    };
    for (const Line& line : preamble_)
        append(line);
    for (const Section& section : sections_) {
        for (const Line& line : section.above)
            append(line);
        text += QLatin1Char('[') + section.name + QStringLiteral("]\r\n");
        for (const Line& line : section.lines)
            append(line);
        text += QStringLiteral("\r\n");
    }
    return toCodePage(text);
}

bool IniFile::save(const QString& path, QString* error, FileAccess access) const
{
    return writeFileAtomically(path, toBytes(), access, error);
}

QStringList IniFile::sectionNames() const
{
    QStringList names;
    names.reserve(qsizetype(sections_.size()));
    for (const Section& section : sections_)
        names.append(section.name);
    return names;
}

bool IniFile::hasSection(const QString& section) const
{
    return findSection(section) != nullptr;
}

QStringList IniFile::keyNames(const QString& section) const
{
    QStringList names;
    if (const Section* s = findSection(section)) {
        for (const Line& line : s->lines) {
            if (line.isKey())
                names.append(line.key);
        }
    }
    return names;
}

bool IniFile::hasKey(const QString& section, const QString& key) const
{
    if (const Section* s = findSection(section)) {
        for (const Line& line : s->lines) {
            if (line.isKey() && sameName(line.key, key))
                return true;
        }
    }
    return false;
}

QString IniFile::readString(const QString& section, const QString& key,
                            const QString& defaultValue) const
{
    if (const Section* s = findSection(section)) {
        for (const Line& line : s->lines) {
            if (line.isKey() && sameName(line.key, key))
                return line.value;
        }
    }
    return defaultValue;
}

int IniFile::readInteger(const QString& section, const QString& key, int defaultValue) const
{
    return parseIniInteger(readString(section, key)).value_or(defaultValue);
}

bool IniFile::readBool(const QString& section, const QString& key, bool defaultValue) const
{
    const std::optional<int> value = parseIniInteger(readString(section, key));
    return value ? *value != 0 : defaultValue;
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value)
{
    Section* s = findSection(section);
    if (!s) {
        sections_.push_back(Section{singleLine(section), {}, {}});
        s = &sections_.back();
    }
    auto afterLastKey = s->lines.begin();
    for (auto it = s->lines.begin(); it != s->lines.end(); ++it) {
        if (!it->isKey())
            continue;
        if (sameName(it->key, key)) {
            it->value = singleLine(value);
            return;
        }
        afterLastKey = std::next(it);
    }
    if (afterLastKey == s->lines.begin())
        afterLastKey = s->lines.end(); // no keys yet: after the section's kept lines
    s->lines.insert(afterLastKey, Line{singleLine(key), singleLine(value)});
}

void IniFile::writeInteger(const QString& section, const QString& key, int value)
{
    writeString(section, key, QString::number(value));
}

void IniFile::writeBool(const QString& section, const QString& key, bool value)
{
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void IniFile::eraseSection(const QString& section)
{
    std::erase_if(sections_, [&](const Section& s) { return sameName(s.name, section); });
}

void IniFile::deleteKey(const QString& section, const QString& key)
{
    if (Section* s = findSection(section))
        std::erase_if(s->lines, [&](const Line& l) { return l.isKey() && sameName(l.key, key); });
}

void IniFile::clear()
{
    preamble_.clear();
    sections_.clear();
    notes_.clear();
}

int IniFile::lineOf(const QString& section, const QString& key) const
{
    const Section* s = findSection(section);
    if (!s || key.isEmpty())
        return s ? s->line : 0;
    for (const Line& line : s->lines) {
        if (line.isKey() && sameName(line.key, key))
            return line.line;
    }
    return 0;
}

IniFile::Section* IniFile::findSection(const QString& name)
{
    for (Section& section : sections_) {
        if (sameName(section.name, name))
            return &section;
    }
    return nullptr;
}

const IniFile::Section* IniFile::findSection(const QString& name) const
{
    return const_cast<IniFile*>(this)->findSection(name);
}

// Decimal numbers must lie in the int range. Hexadecimal numbers are bit patterns of up to 32
// bits ("$FFFFFFFF" is -1, as the classic readers of this format have it); with a "-" their
// magnitude must fit the int range.
std::optional<int> parseIniInteger(const QString& text)
{
    QStringView s = QStringView(text).trimmed();
    bool negative = false;
    if (s.startsWith(QLatin1Char('-'))) {
        negative = true;
        s = s.mid(1);
    }
    int base = 10;
    if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        s = s.mid(2);
    } else if (s.startsWith(QLatin1Char('$'))) {
        base = 16;
        s = s.mid(1);
    }
    if (s.isEmpty())
        return std::nullopt;
    constexpr quint64 kLimit = 0xFFFFFFFFull;
    quint64 magnitude = 0;
    for (const QChar c : s) {
        if (!isAsciiDigit(c, base))
            return std::nullopt;
        const int digit =
            c.unicode() <= u'9' ? c.unicode() - u'0' : (c.unicode() | 0x20) - u'a' + 10;
        magnitude = magnitude * quint64(base) + quint64(digit);
        if (magnitude > kLimit)
            return std::nullopt;
    }
    constexpr quint64 kMaxPositive = quint64(std::numeric_limits<int>::max());
    if (negative) {
        if (magnitude > kMaxPositive + 1)
            return std::nullopt;
        return int(-qint64(magnitude));
    }
    if (base == 16)
        return int(quint32(magnitude));
    if (magnitude > kMaxPositive)
        return std::nullopt;
    return int(magnitude);
}

} // namespace zeltor::os
