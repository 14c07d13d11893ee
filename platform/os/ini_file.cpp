#include "platform/os/ini_file.h"

#include "platform/os/atomic_file.h"
#include "platform/os/codepage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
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

bool isAsciiDigit(QChar c, int base)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return true;
    return base == 16 && ((u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F'));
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
    const QString text = fromCodePage(bytes);
    // Lookups by folded name, so that files with very many sections or keys load in linear time.
    QHash<QString, size_t> sectionIndex;
    std::vector<QHash<QString, bool>> keysSeen;
    Section* current = nullptr;
    QHash<QString, bool>* currentKeys = nullptr;

    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        QStringView line = QStringView(text).mid(start, end - start);
        start = end + 1;
        if (line.contains(QChar(u'\0')))
            continue; // binary junk
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
            line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const qsizetype close = line.indexOf(QLatin1Char(']'));
            if (close < 0)
                continue;
            const QString name = line.mid(1, close - 1).trimmed().toString();
            const QString folded = name.toCaseFolded();
            auto it = sectionIndex.constFind(folded);
            size_t index;
            if (it == sectionIndex.constEnd()) {
                index = sections_.size();
                sections_.push_back(Section{name, {}});
                keysSeen.emplace_back();
                sectionIndex.insert(folded, index);
            } else {
                index = *it;
            }
            current = &sections_[index];
            currentKeys = &keysSeen[index];
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!current || equals <= 0)
            continue; // outside any section, or not a key line
        const QString key = line.left(equals).trimmed().toString();
        if (key.isEmpty())
            continue;
        const QString folded = key.toCaseFolded();
        if (currentKeys->contains(folded))
            continue;
        currentKeys->insert(folded, true);
        current->entries.push_back(Entry{key, line.mid(equals + 1).trimmed().toString()});
    }
}

QByteArray IniFile::toBytes() const
{
    QString text;
    for (const Section& section : sections_) {
        text += QLatin1Char('[') + section.name + QStringLiteral("]\r\n");
        for (const Entry& entry : section.entries)
            text += entry.key + QLatin1Char('=') + entry.value + QStringLiteral("\r\n");
        text += QStringLiteral("\r\n");
    }
    return toCodePage(text);
}

bool IniFile::save(const QString& path, QString* error) const
{
    return writeFileAtomically(path, toBytes(), error);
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
        for (const Entry& entry : s->entries)
            names.append(entry.key);
    }
    return names;
}

bool IniFile::hasKey(const QString& section, const QString& key) const
{
    if (const Section* s = findSection(section)) {
        for (const Entry& entry : s->entries) {
            if (sameName(entry.key, key))
                return true;
        }
    }
    return false;
}

QString IniFile::readString(const QString& section, const QString& key,
                            const QString& defaultValue) const
{
    if (const Section* s = findSection(section)) {
        for (const Entry& entry : s->entries) {
            if (sameName(entry.key, key))
                return entry.value;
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
        sections_.push_back(Section{singleLine(section), {}});
        s = &sections_.back();
    }
    for (Entry& entry : s->entries) {
        if (sameName(entry.key, key)) {
            entry.value = singleLine(value);
            return;
        }
    }
    s->entries.push_back(Entry{singleLine(key), singleLine(value)});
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
        std::erase_if(s->entries, [&](const Entry& e) { return sameName(e.key, key); });
}

void IniFile::clear()
{
    sections_.clear();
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
