// The data dictionary of a table: its fields, indexes, auto-increment descriptor, nested
// tables (at any depth), file block size, locale and encryption engine name. Stored in the
// table's "DICT" stream and sent between engines in a versioned binary form of our own
// (docs/nx-dictionary.md). ReadFromStream validates everything and throws EnxDatabaseError
// (DBIERR_CORRUPTDICTIONARY) on any malformed input. Plain values: copyable, no shared state,
// one object per thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace zeltor::nx {

enum class TnxFieldType : quint8
{
    nxtBoolean = 1,
    nxtInt8,
    nxtInt16,
    nxtInt32,
    nxtInt64,
    nxtAutoInc,
    nxtSingle,
    nxtDouble,
    nxtCurrency,
    nxtBcd,
    nxtDate,
    nxtTime,
    nxtDateTime,
    nxtChar,
    nxtString,
    nxtWideString,
    nxtGuid,
    nxtBlob,
    nxtBlobMemo,
    nxtBlobWideMemo,
};

// How a field's values are stored in its record-set column and carried in batches.
enum class TnxColumnClass
{
    Integer,
    Real,
    Text,
    Blob
};
TnxColumnClass nxColumnClass(TnxFieldType type);
// The SQLite declared type of the column class: "INTEGER", "REAL", "TEXT" or "BLOB".
const char* nxColumnDeclType(TnxFieldType type);
// True when every value of `from` fits `to` unchanged (same type, or a wider one).
bool nxFieldFits(TnxFieldType from, quint32 fromSize, TnxFieldType to, quint32 toSize);

struct TnxFieldDescriptor
{
    QString Name;
    TnxFieldType FieldType = TnxFieldType::nxtInt32;
    quint32 Size = 0;    // characters of string types, digits of BCD, else 0
    quint8 Decimals = 0; // scale of BCD
    bool Required = false;
    bool operator==(const TnxFieldDescriptor&) const = default;
};

struct TnxIndexSegment
{
    QString FieldName;
    bool Descending = false;
    bool CaseInsensitive = false;
    bool operator==(const TnxIndexSegment&) const = default;
};

struct TnxIndexDescriptor
{
    QString Name;
    bool Unique = false;
    QList<TnxIndexSegment> Segments;
    bool operator==(const TnxIndexDescriptor&) const = default;
};

enum class TnxAutoIncKind : quint8
{
    nxaiStandard = 0
};

struct TnxAutoIncDescriptor
{
    TnxAutoIncKind Kind = TnxAutoIncKind::nxaiStandard;
    quint64 Seed = 0; // the auto-increment value of a new table (the value given out last)
    bool operator==(const TnxAutoIncDescriptor&) const = default;
};

enum class TnxBlockSize : quint8
{
    nxbs4k,
    nxbs8k,
    nxbs16k,
    nxbs32k,
    nxbs64k
};

struct TnxFileDescriptor
{
    TnxBlockSize BlockSize = TnxBlockSize::nxbs4k;
    quint32 BlockSizeBytes() const { return 4096u << int(BlockSize); }
    bool operator==(const TnxFileDescriptor&) const = default;
};

// One table or nested table: fields, indexes, auto-increment and its own nested tables.
class TnxTableDescriptor
{
public:
    QString Name; // "" for a dictionary's root
    QList<TnxFieldDescriptor> FieldsDescriptor;
    QList<TnxIndexDescriptor> IndicesDescriptor;
    std::optional<TnxAutoIncDescriptor> AutoIncDescriptor;
    bool VariableLengthStorage = false;

    // Parent's full name, ":" and the own name; a root child's full name is its own name.
    QString FullName() const;
    const std::vector<TnxTableDescriptor>& TablesDescriptor() const { return tables_; }
    std::vector<TnxTableDescriptor>& TablesDescriptor() { return tables_; }
    // Adds a nested table and returns it (valid until the next AddTable on this descriptor).
    TnxTableDescriptor& AddTable(const QString& name);
    TnxFieldDescriptor& AddField(const QString& name, TnxFieldType type, quint32 size = 0);
    TnxIndexDescriptor& AddIndex(const QString& name, const QStringList& fields,
                                 bool unique = false);
    void AddAutoIncDescriptor(TnxAutoIncKind kind = TnxAutoIncKind::nxaiStandard, quint64 seed = 0);
    int FieldIndex(const QString& name) const; // case-insensitive; -1 when missing
    // The nested table of the given full name ("Lines:Taxes"), searched below this one.
    const TnxTableDescriptor* FindTable(const QString& fullName) const;
    // Full names of all nested tables at every depth, parents before children.
    QStringList AllTableFullNames() const;

    bool operator==(const TnxTableDescriptor& o) const;

protected:
    friend class TnxDataDictionary;
    void fixParentPaths(const QString& parentFullName);
    QString parentPath_;
    std::vector<TnxTableDescriptor> tables_;
};

class TnxDataDictionary : public TnxTableDescriptor
{
public:
    static constexpr quint16 FormatVersion = 1;

    TnxDataDictionary();
    TnxDataDictionary(const TnxDataDictionary& o);
    TnxDataDictionary& operator=(const TnxDataDictionary& o);

    QList<TnxFileDescriptor> FilesDescriptor; // at least one; the first sets the page size
    QString Locale;
    QString EncryptionEngine;

    // Replaces the content with the dictionary in `bytes`; throws on malformed input (then
    // the dictionary is unchanged).
    void ReadFromStream(const QByteArray& bytes);
    QByteArray WriteToStream() const;
    // Fields, locale, file block sizes and nested tables of `source`; no indexes, no
    // auto-increment descriptors, no encryption engine; variable-length storage throughout.
    void AssignOnlyFields(const TnxDataDictionary& source);

    bool operator==(const TnxDataDictionary& o) const;
};

} // namespace zeltor::nx
