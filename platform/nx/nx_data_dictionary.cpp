/*
 * Holds a schema as a tree of table descriptors and converts it to and from a checked binary form.
 * ReadFromStream reads the header, the strings and the file block sizes, then readTable descends
 * through the nested tables; WriteToStream and writeTable emit the same items in the same order,
 * so a change to one side needs its counterpart on the other. Tables keep their parent's path,
 * which fixParentPaths rebuilds from the root after a read, a copy or an assignment. Separate
 * functions map field types to column classes and decide which types can take over another's
 * values.
 */
#include "platform/nx/nx_data_dictionary.h"

#include "platform/nx/nx_binary.h"
#include "platform/nx/nx_errors.h"

#include <set>

namespace zeltor::nx {

namespace {

constexpr char Magic[4] = {'N', 'X', 'D', 'D'};
// Limits on what a stream may contain; a count is compared with its limit before the loop that
// uses it. MaxString counts UTF-8 bytes, MaxNameChars the UTF-16 units of the decoded name.
constexpr quint32 MaxString = 65536;
constexpr quint32 MaxNameChars = 128;
constexpr quint32 MaxFiles = 16;
constexpr quint32 MaxFields = 1000;
constexpr quint32 MaxIndexes = 64;
constexpr quint32 MaxSegments = 16;
constexpr quint32 MaxNested = 64;
constexpr int MaxDepth = 16;
// Caps the whole tree, since 64 tables per parent multiply with depth: two levels alone could hold
// 64 + 4096.
constexpr int MaxTablesInAll = 256;
constexpr quint32 MaxStringSize = 8192;

bool isStringType(TnxFieldType t)
{
    return t == TnxFieldType::nxtChar || t == TnxFieldType::nxtString ||
           t == TnxFieldType::nxtWideString;
}

// Integer types ordered by the range they hold; -1 for non-integers.
int integerRank(TnxFieldType t)
{
    switch (t) {
    case TnxFieldType::nxtBoolean:
        return 0;
    case TnxFieldType::nxtInt8:
        return 1;
    case TnxFieldType::nxtInt16:
        return 2;
    case TnxFieldType::nxtInt32:
        return 3;
    // Rank 4 is left free for nxtAutoInc, which nxFieldFits places between nxtInt32 and nxtInt64.
    case TnxFieldType::nxtInt64:
        return 5;
    default:
        return -1;
    }
}

// Shared by the whole recursion of readTable, so tables counts the root and the nested tables
// together.
struct ReadContext
{
    TnxByteReader& in;
    int tables = 0;
};

QString readName(TnxByteReader& in, bool allowEmpty, const char* what)
{
    const QString name = in.str(MaxString);
    if ((name.isEmpty() && !allowEmpty) || name.size() > int(MaxNameChars) ||
        name.contains(QChar(0)))
        in.fail(QStringLiteral("invalid %1 name \"%2\"").arg(QLatin1String(what), name));
    return name;
}

// Reads one table and, by recursion, the tables nested in it. t is filled as the reading goes, so
// after an exception it holds part of a table; ReadFromStream therefore passes in a local object.
void readTable(ReadContext& ctx, TnxTableDescriptor& t, int depth, bool root)
{
    TnxByteReader& in = ctx.in;
    if (depth > MaxDepth || ++ctx.tables > MaxTablesInAll)
        in.fail(QStringLiteral("nested tables too deep or too many"));
    t.Name = readName(in, root, "table");
    // The root must have an empty name and a nested table a non-empty one. The colon is refused
    // because FullName and FindTable use it to separate the parts of a path.
    if (root != t.Name.isEmpty() || t.Name.contains(QLatin1Char(':')))
        in.fail(QStringLiteral("invalid table name \"%1\"").arg(t.Name));
    const quint8 flags = in.u8();
    // Unknown bits are refused instead of ignored, since writeTable could not put them back. Bit 0
    // announces an auto-increment descriptor, bit 1 is VariableLengthStorage.
    if (flags & ~0x03)
        in.fail(QStringLiteral("unknown table flags"));
    t.VariableLengthStorage = flags & 0x02;
    if (flags & 0x01) {
        TnxAutoIncDescriptor ai;
        const quint8 kind = in.u8();
        if (kind != 0)
            in.fail(QStringLiteral("unknown auto-increment kind %1").arg(kind));
        ai.Seed = in.u64();
        t.AutoIncDescriptor = ai;
    }
    const quint32 fieldCount = in.u32();
    if (fieldCount > MaxFields)
        in.fail(QStringLiteral("too many fields"));
    // Keys are lower case because FieldIndex ignores case: Id and ID would name the same field.
    std::set<QString> names;
    for (quint32 i = 0; i < fieldCount; ++i) {
        TnxFieldDescriptor f;
        f.Name = readName(in, false, "field");
        const quint8 type = in.u8();
        if (type < quint8(TnxFieldType::nxtBoolean) || type > quint8(TnxFieldType::nxtBlobWideMemo))
            in.fail(QStringLiteral("unknown field type %1").arg(type));
        f.FieldType = TnxFieldType(type);
        f.Size = in.u32();
        f.Decimals = in.u8();
        const quint8 fflags = in.u8();
        if (fflags & ~0x01)
            in.fail(QStringLiteral("unknown field flags"));
        f.Required = fflags & 0x01;
        const bool sized = isStringType(f.FieldType);
        const bool bcd = f.FieldType == TnxFieldType::nxtBcd;
        // String types need a size of 1 to 8192 and no decimals, nxtBcd a size of 1 to 64 with
        // decimals up to that size; other types must carry zeros. An nxtBcd of size 10 passes with
        // 2 decimals and fails with 12.
        if ((sized && (f.Size < 1 || f.Size > MaxStringSize)) ||
            (bcd && (f.Size < 1 || f.Size > 64 || f.Decimals > f.Size)) ||
            (!sized && !bcd && (f.Size != 0 || f.Decimals != 0)) || (sized && f.Decimals != 0))
            in.fail(QStringLiteral("invalid size of field \"%1\"").arg(f.Name));
        if (!names.insert(f.Name.toLower()).second)
            in.fail(QStringLiteral("duplicate field \"%1\"").arg(f.Name));
        t.FieldsDescriptor.append(f);
    }
    const quint32 indexCount = in.u32();
    if (indexCount > MaxIndexes)
        in.fail(QStringLiteral("too many indexes"));
    std::set<QString> indexNames;
    for (quint32 i = 0; i < indexCount; ++i) {
        TnxIndexDescriptor x;
        x.Name = readName(in, false, "index");
        if (!indexNames.insert(x.Name.toLower()).second)
            in.fail(QStringLiteral("duplicate index \"%1\"").arg(x.Name));
        const quint8 iflags = in.u8();
        if (iflags & ~0x01)
            in.fail(QStringLiteral("unknown index flags"));
        x.Unique = iflags & 0x01;
        const quint32 segs = in.u32();
        if (segs < 1 || segs > MaxSegments)
            in.fail(QStringLiteral("invalid segment count of index \"%1\"").arg(x.Name));
        for (quint32 s = 0; s < segs; ++s) {
            TnxIndexSegment seg;
            seg.FieldName = readName(in, false, "segment field");
            // Works because the fields precede the indexes in the stream and are already in t.
            if (t.FieldIndex(seg.FieldName) < 0)
                in.fail(QStringLiteral("index \"%1\" names a missing field \"%2\"")
                            .arg(x.Name, seg.FieldName));
            const quint8 sflags = in.u8();
            if (sflags & ~0x03)
                in.fail(QStringLiteral("unknown segment flags"));
            seg.Descending = sflags & 0x01;
            seg.CaseInsensitive = sflags & 0x02;
            x.Segments.append(seg);
        }
        t.IndicesDescriptor.append(x);
    }
    const quint32 nested = in.u32();
    if (nested > MaxNested)
        in.fail(QStringLiteral("too many nested tables"));
    std::set<QString> tableNames;
    for (quint32 i = 0; i < nested; ++i) {
        TnxTableDescriptor child;
        readTable(ctx, child, depth + 1, false);
        if (!tableNames.insert(child.Name.toLower()).second)
            in.fail(QStringLiteral("duplicate nested table \"%1\"").arg(child.Name));
        t.TablesDescriptor().push_back(std::move(child));
    }
}

void writeTable(TnxByteWriter& out, const TnxTableDescriptor& t)
{
    out.str(t.Name);
    out.u8(quint8((t.AutoIncDescriptor ? 0x01 : 0) | (t.VariableLengthStorage ? 0x02 : 0)));
    if (t.AutoIncDescriptor) {
        out.u8(quint8(t.AutoIncDescriptor->Kind));
        out.u64(t.AutoIncDescriptor->Seed);
    }
    out.u32(quint32(t.FieldsDescriptor.size()));
    for (const TnxFieldDescriptor& f : t.FieldsDescriptor) {
        out.str(f.Name);
        out.u8(quint8(f.FieldType));
        out.u32(f.Size);
        out.u8(f.Decimals);
        out.u8(f.Required ? 1 : 0);
    }
    out.u32(quint32(t.IndicesDescriptor.size()));
    for (const TnxIndexDescriptor& x : t.IndicesDescriptor) {
        out.str(x.Name);
        out.u8(x.Unique ? 1 : 0);
        out.u32(quint32(x.Segments.size()));
        for (const TnxIndexSegment& s : x.Segments) {
            out.str(s.FieldName);
            out.u8(quint8((s.Descending ? 0x01 : 0) | (s.CaseInsensitive ? 0x02 : 0)));
        }
    }
    out.u32(quint32(t.TablesDescriptor().size()));
    for (const TnxTableDescriptor& c : t.TablesDescriptor())
        writeTable(out, c);
}

// Copies names and fields down the tree, leaves out indexes and auto-increment, and sets
// VariableLengthStorage whatever the source has. The two must be different objects, as the nested
// tables of to are cleared before those of from are read. Parent paths are left to the caller.
void assignFields(TnxTableDescriptor& to, const TnxTableDescriptor& from)
{
    to.Name = from.Name;
    to.FieldsDescriptor = from.FieldsDescriptor;
    to.IndicesDescriptor.clear();
    to.AutoIncDescriptor.reset();
    to.VariableLengthStorage = true;
    to.TablesDescriptor().clear();
    for (const TnxTableDescriptor& c : from.TablesDescriptor()) {
        TnxTableDescriptor child;
        assignFields(child, c);
        to.TablesDescriptor().push_back(std::move(child));
    }
}

} // namespace

TnxColumnClass nxColumnClass(TnxFieldType type)
{
    switch (type) {
    case TnxFieldType::nxtSingle:
    case TnxFieldType::nxtDouble:
        return TnxColumnClass::Real;
    case TnxFieldType::nxtBcd:
    case TnxFieldType::nxtChar:
    case TnxFieldType::nxtString:
    case TnxFieldType::nxtWideString:
    case TnxFieldType::nxtGuid:
    case TnxFieldType::nxtBlobMemo:
    case TnxFieldType::nxtBlobWideMemo:
        return TnxColumnClass::Text;
    case TnxFieldType::nxtBlob:
        return TnxColumnClass::Blob;
    // Types not named above fall here, so a new type that is not stored as an integer needs a case
    // of its own.
    default:
        return TnxColumnClass::Integer;
    }
}

const char* nxColumnDeclType(TnxFieldType type)
{
    switch (nxColumnClass(type)) {
    case TnxColumnClass::Integer:
        return "INTEGER";
    case TnxColumnClass::Real:
        return "REAL";
    case TnxColumnClass::Text:
        return "TEXT";
    case TnxColumnClass::Blob:
        return "BLOB";
    }
    return "BLOB";
}

// Tells whether values of one field type and size fit another. The rules are tried in order, and a
// pair that none of them accepts does not fit.
bool nxFieldFits(TnxFieldType from, quint32 fromSize, TnxFieldType to, quint32 toSize)
{
    using T = TnxFieldType;
    if (from == to)
        return toSize >= fromSize;
    // As a source nxtAutoInc gets rank 4, so it fits nxtInt64 (5) but not nxtInt32 (3). As a
    // target it has rank -1, so no other type fits it.
    const int rf = from == T::nxtAutoInc ? 4 : integerRank(from);
    const int rt = integerRank(to);
    if (rf >= 0 && rt >= 0)
        return rt >= rf;
    if (from == T::nxtSingle && to == T::nxtDouble)
        return true;
    // Going from wide to narrow strings is refused: nxtString of 20 fits nxtWideString of 30, but
    // the reverse fails even with room to spare.
    if (isStringType(from) && isStringType(to))
        return toSize >= fromSize && (to == T::nxtWideString || from != T::nxtWideString);
    if ((isStringType(from) || from == T::nxtBlobMemo) && to == T::nxtBlobWideMemo)
        return true;
    if (from == T::nxtString || from == T::nxtChar)
        return to == T::nxtBlobMemo;
    return false;
}

QString TnxTableDescriptor::FullName() const
{
    if (parentPath_.isEmpty())
        return Name;
    return parentPath_ + QLatin1Char(':') + Name;
}

// The child stores this table's full name as it is now; a later change of Name does not reach it
// until fixParentPaths runs.
TnxTableDescriptor& TnxTableDescriptor::AddTable(const QString& name)
{
    TnxTableDescriptor child;
    child.Name = name;
    child.parentPath_ = FullName();
    tables_.push_back(std::move(child));
    return tables_.back();
}

TnxFieldDescriptor& TnxTableDescriptor::AddField(const QString& name, TnxFieldType type,
                                                 quint32 size)
{
    TnxFieldDescriptor f;
    f.Name = name;
    f.FieldType = type;
    f.Size = size;
    FieldsDescriptor.append(f);
    return FieldsDescriptor.last();
}

// The field names are taken as given, though readTable would refuse an index that names a field
// the table lacks.
TnxIndexDescriptor& TnxTableDescriptor::AddIndex(const QString& name, const QStringList& fields,
                                                 bool unique)
{
    TnxIndexDescriptor x;
    x.Name = name;
    x.Unique = unique;
    for (const QString& f : fields)
        x.Segments.append(TnxIndexSegment{f});
    IndicesDescriptor.append(x);
    return IndicesDescriptor.last();
}

void TnxTableDescriptor::AddAutoIncDescriptor(TnxAutoIncKind kind, quint64 seed)
{
    AutoIncDescriptor = TnxAutoIncDescriptor{kind, seed};
}

int TnxTableDescriptor::FieldIndex(const QString& name) const
{
    for (int i = 0; i < FieldsDescriptor.size(); ++i)
        if (FieldsDescriptor[i].Name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// Follows the path one part at a time, downward from this table: orders:lines looks for orders
// among its children, then for lines among those of orders. A part without a match gives null. The
// result points into this tree.
const TnxTableDescriptor* TnxTableDescriptor::FindTable(const QString& fullName) const
{
    const TnxTableDescriptor* t = this;
    for (const QString& part : fullName.split(QLatin1Char(':'))) {
        const TnxTableDescriptor* next = nullptr;
        for (const TnxTableDescriptor& c : t->tables_)
            if (c.Name.compare(part, Qt::CaseInsensitive) == 0)
                next = &c;
        if (!next)
            return nullptr;
        t = next;
    }
    return t;
}

// Lists the nested tables depth first, a parent before its children and without this table itself:
// under an unnamed root, a table A holding B, followed by C, gives A, A:B, C.
QStringList TnxTableDescriptor::AllTableFullNames() const
{
    QStringList out;
    for (const TnxTableDescriptor& c : tables_) {
        out.append(c.FullName());
        out.append(c.AllTableFullNames());
    }
    return out;
}

// parentPath_ is left out, so tables can compare equal wherever they hang in a tree.
bool TnxTableDescriptor::operator==(const TnxTableDescriptor& o) const
{
    return Name == o.Name && FieldsDescriptor == o.FieldsDescriptor &&
           IndicesDescriptor == o.IndicesDescriptor && AutoIncDescriptor == o.AutoIncDescriptor &&
           VariableLengthStorage == o.VariableLengthStorage && tables_ == o.tables_;
}

void TnxTableDescriptor::fixParentPaths(const QString& parentFullName)
{
    // The own path must be set before FullName is called, because the children's path is built
    // from it.
    parentPath_ = parentFullName;
    const QString mine = FullName();
    for (TnxTableDescriptor& c : tables_)
        c.fixParentPaths(mine);
}

TnxDataDictionary::TnxDataDictionary()
{
    FilesDescriptor.append(TnxFileDescriptor{});
}

TnxDataDictionary::TnxDataDictionary(const TnxDataDictionary& o)
    : TnxTableDescriptor(o), FilesDescriptor(o.FilesDescriptor), Locale(o.Locale),
      EncryptionEngine(o.EncryptionEngine)
{
    // Paths are rebuilt from the names as they stand, so a rename since AddTable shows in the
    // copy's paths.
    fixParentPaths(QString());
}

TnxDataDictionary& TnxDataDictionary::operator=(const TnxDataDictionary& o)
{
    TnxTableDescriptor::operator=(o);
    FilesDescriptor = o.FilesDescriptor;
    Locale = o.Locale;
    EncryptionEngine = o.EncryptionEngine;
    fixParentPaths(QString());
    return *this;
}

void TnxDataDictionary::ReadFromStream(const QByteArray& bytes)
{
    TnxByteReader in(bytes.constData(), bytes.size(), DBIERR_CORRUPTDICTIONARY);
    if (std::memcmp(in.skip(4), Magic, 4) != 0)
        in.fail(QStringLiteral("not a dictionary"));
    const quint16 version = in.u16();
    if (version != FormatVersion)
        in.fail(QStringLiteral("unsupported dictionary version %1").arg(version));
    // Everything is read into a local dictionary and assigned at the end, so a malformed stream
    // leaves this object as it was. The default file descriptor is cleared, or the files read
    // would follow it.
    TnxDataDictionary d;
    d.FilesDescriptor.clear();
    d.Locale = in.str(MaxString);
    d.EncryptionEngine = in.str(MaxString);
    const quint32 files = in.u32();
    if (files < 1 || files > MaxFiles)
        in.fail(QStringLiteral("invalid file count"));
    for (quint32 i = 0; i < files; ++i) {
        const quint32 bs = in.u32();
        // The stream holds the block size in bytes, the descriptor the shift that yields it from
        // 4096: 16384 equals 4096 shifted by 2 and becomes TnxBlockSize(2). Accepted are 4096,
        // 8192, 16384, 32768 and 65536.
        int shift = -1;
        for (int s = 0; s <= 4; ++s)
            if (bs == (4096u << s))
                shift = s;
        if (shift < 0)
            in.fail(QStringLiteral("invalid block size %1").arg(bs));
        d.FilesDescriptor.append(TnxFileDescriptor{TnxBlockSize(shift)});
    }
    ReadContext ctx{in};
    readTable(ctx, d, 0, true);
    if (!in.atEnd())
        in.fail(QStringLiteral("bytes after the dictionary"));
    d.fixParentPaths(QString());
    *this = d;
}

QByteArray TnxDataDictionary::WriteToStream() const
{
    QByteArray bytes;
    TnxByteWriter out(bytes);
    out.bytes(Magic, 4);
    out.u16(FormatVersion);
    out.str(Locale);
    out.str(EncryptionEngine);
    out.u32(quint32(FilesDescriptor.size()));
    for (const TnxFileDescriptor& f : FilesDescriptor)
        out.u32(f.BlockSizeBytes());
    writeTable(out, *this);
    return bytes;
}

// Files and locale come from the source, but the encryption engine's name is dropped along with
// what assignFields leaves out.
void TnxDataDictionary::AssignOnlyFields(const TnxDataDictionary& source)
{
    assignFields(*this, source);
    FilesDescriptor = source.FilesDescriptor;
    Locale = source.Locale;
    EncryptionEngine.clear();
    fixParentPaths(QString());
}

bool TnxDataDictionary::operator==(const TnxDataDictionary& o) const
{
    return TnxTableDescriptor::operator==(o) && FilesDescriptor == o.FilesDescriptor &&
           Locale == o.Locale && EncryptionEngine == o.EncryptionEngine;
}

} // namespace zeltor::nx
