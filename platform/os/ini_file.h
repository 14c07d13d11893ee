// An INI file held in memory: sections and keys in the order they were read or first written,
// section and key names compared without regard to case, values kept as text. Files are read
// and written in the system code page with CR LF line ends; reading accepts LF and CR LF,
// ignores blank lines and lines starting with ";" or "#", and ignores lines outside a section
// and lines it cannot make sense of (binary junk included) rather than failing.
//
// Written layout: for each section "[name]", then "key=value" lines, then one empty line.
// Values are written as they stand, without quotes.
//
// Not thread-safe; one object per use.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace zeltor::os {

class IniFile
{
public:
    IniFile() = default;

    // Reads the file; a missing file gives an empty object and true. False, with the object
    // empty and *error set, when the file exists but cannot be read.
    bool load(const QString& path, QString* error = nullptr);
    void loadFromBytes(const QByteArray& bytes);

    // The content as written to disk (code page, CR LF).
    QByteArray toBytes() const;
    // Writes toBytes() to path through a temporary file renamed over the target (atomic).
    // False with *error set (the platform's message) when it cannot be written; the old file is
    // then unchanged.
    bool save(const QString& path, QString* error = nullptr) const;

    QStringList sectionNames() const;
    bool hasSection(const QString& section) const;
    QStringList keyNames(const QString& section) const;
    bool hasKey(const QString& section, const QString& key) const;

    QString readString(const QString& section, const QString& key,
                       const QString& defaultValue = {}) const;
    // Decimal, or hexadecimal after "0x"/"0X"/"$", with an optional leading "-"; surrounding
    // blanks allowed. A value that is not a 32-bit integer gives the default.
    int readInteger(const QString& section, const QString& key, int defaultValue) const;
    // readInteger(...) != 0; a value that is not an integer gives the default.
    bool readBool(const QString& section, const QString& key, bool defaultValue) const;

    // Sets a value, creating the section (at the end) and the key (at the section's end) as
    // needed; an existing key keeps its place and the spelling it has.
    void writeString(const QString& section, const QString& key, const QString& value);
    void writeInteger(const QString& section, const QString& key, int value);
    void writeBool(const QString& section, const QString& key, bool value); // "1" / "0"

    void eraseSection(const QString& section);
    void deleteKey(const QString& section, const QString& key);
    void clear();

private:
    struct Entry
    {
        QString key;
        QString value;
    };
    struct Section
    {
        QString name;
        std::vector<Entry> entries;
    };
    Section* findSection(const QString& name);
    const Section* findSection(const QString& name) const;

    std::vector<Section> sections_;
};

// Parses an integer by the INI rules above; nothing when it is not one.
std::optional<int> parseIniInteger(const QString& text);

} // namespace zeltor::os
