// An INI file held in memory: sections and keys in the order they were read or first written,
// section and key names compared without regard to case, values kept as text. Files are read
// and written in the system code page; they are written with CR LF line ends, and reading takes
// CR LF, LF and a CR alone each as one line end.
//
// A section header is a line that starts with "[" (blanks before it aside) and holds a "]"
// after it. The section's name is whatever lies between the first "[" and the LAST "]" of the
// line, blanks included, so every name without a line break comes back as it was written:
// "[Záloha [test]]" is the section "Záloha [test]", "[ a ]" the section " a ". Anything after
// the last "]" is not kept. A key line is "key=value" inside a section; the blanks around the
// key and around the value are not part of them.
//
// Every other line is kept where it stands and written back: comments (";" or "#"), blank
// lines, lines before the first section and lines the reader cannot make sense of. So a file
// edited by hand keeps its notes through a change of its keys. Comment lines directly above a
// header belong to that section (erasing the section takes them along). Dropped are only lines
// holding a NUL (binary junk) and repeated keys of a section (only the first one can be read);
// blank lines at a section's end become the one empty line that ends every written section.
//
// Reading is forgiving, but not blind: what a careful reader may take for damage is noted with
// its line number (notes()), so that a file the program must not misread (the job file, the
// settings file) can be refused instead of being taken for what it seems to say. Lines are
// decoded one by one (see codepage.h).
//
// Written layout: the kept lines before the first section, then for each section its comment
// lines, "[name]", its lines ("key=value" and kept ones) and one empty line. A file the object
// writes from nothing is therefore: "[name]", "key=value" lines, one empty line, per section.
// Values are written as they stand, without quotes. A new key goes after the last key of its
// section, a new section at the end.
//
// Not thread-safe; one object per use.
#pragma once

#include "platform/os/atomic_file.h"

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

    // What the reader noticed in a line; lines count from 1 (CR LF, LF and CR each end one).
    struct Note
    {
        enum class Kind
        {
            NotText,         // a NUL (the line is dropped), another control character, or a
                             // byte without a character in the code page
            MixedCodePage,   // read as windows-1250 in a file whose other lines are UTF-8
            Unended,         // the last line has no line end, or a CR alone where the others
                             // end in CR LF: the file may have been cut off
            Foreign,         // neither blank, a comment, a header nor a key line in a section
            RepeatedSection, // a header of a section read before (its keys join that section)
            RepeatedKey,     // a key read before in its section (this line is dropped)
        };
        Kind kind;
        int line = 0;
        QString section; // the section the line stands in, as first read; empty before any
    };

    // Reads the file; a missing file gives an empty object and true. False, with the object
    // empty and *error set, when the file exists but cannot be read.
    bool load(const QString& path, QString* error = nullptr);
    void loadFromBytes(const QByteArray& bytes);
    // The notes of the last read, in the order of their lines; empty for a clean file.
    const std::vector<Note>& notes() const { return notes_; }
    // The line a key was read from (or, for an empty key, the section's header); 0 when it was
    // not read from a file.
    int lineOf(const QString& section, const QString& key = QString()) const;

    // The content as written to disk (code page, CR LF).
    QByteArray toBytes() const;
    // Writes toBytes() to path through a temporary file renamed over the target (atomic), with
    // the given access (FileAccess::Private for files that hold secrets). False with *error set
    // (the platform's message) when it cannot be written; the old file is then unchanged.
    bool save(const QString& path, QString* error = nullptr,
              FileAccess access = FileAccess::Default) const;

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
    // A key line, or (key empty) a kept line whose whole text is in value.
    struct Line
    {
        QString key;
        QString value;
        int line = 0; // where it was read; 0 for a line written here
        bool isKey() const { return !key.isEmpty(); }
    };
    struct Section
    {
        QString name;
        std::vector<Line> above; // comment lines directly above the header
        std::vector<Line> lines;
        int line = 0; // the header's line when read
    };
    Section* findSection(const QString& name);
    const Section* findSection(const QString& name) const;

    std::vector<Line> preamble_; // kept lines before the first section
    std::vector<Section> sections_;
    std::vector<Note> notes_;
};

// Parses an integer by the INI rules above; nothing when it is not one.
std::optional<int> parseIniInteger(const QString& text);

} // namespace zeltor::os
