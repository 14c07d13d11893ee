/*
 * Turns a table descriptor into SQL text and computes the small values stored beside the data. A
 * record set's full name first becomes a SQL name (recordSetName, valueTableName), then quoteId
 * wraps it when a statement is built. forEachRecordSet is the walk over a table and its nested
 * tables, and checkReservedNames uses it to look at every field before names can clash with the
 * file's own columns. Nothing here touches the database.
 */
#include "platform/nx/nx_table_format.h"

#include "platform/nx/nx_errors.h"

#include <QCryptographicHash>
#include <QtEndian>
#include <zlib.h>

namespace zeltor::nx::detail {

QString quoteId(const QString& id)
{
    QString q = id;
    // An inner quote is doubled, as SQL asks, so a"b becomes "a""b" and cannot end the identifier
    // early.
    q.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

QString recordSetName(const QString& fullName)
{
    return fullName.isEmpty() ? QStringLiteral("rec") : QStringLiteral("rec:") + fullName;
}

QString valueTableName(const QString& fullName)
{
    return fullName.isEmpty() ? QStringLiteral("blob") : QStringLiteral("blob:") + fullName;
}

bool isBlobField(const TnxFieldDescriptor& f)
{
    return nxColumnClass(f.FieldType) == TnxColumnClass::Blob;
}

bool hasBlobFields(const TnxTableDescriptor& t)
{
    for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
        if (isBlobField(f))
            return true;
    return false;
}

QString createValueTableSql(const QString& sqlName)
{
    return QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY, crc BLOB NOT NULL, "
                          "data BLOB NOT NULL)")
        .arg(quoteId(sqlName));
}

QByteArray crcBytes(quint32 crc)
{
    QByteArray b(4, Qt::Uninitialized);
    // Fixed byte order makes the stored form the same on every machine: 0x01020304 is stored as 01
    // 02 03 04.
    qToBigEndian(crc, b.data());
    return b;
}

QString crcColumn(const QString& field)
{
    return CrcPrefix + field;
}

qint64 checksumOf(const void* data, qsizetype size)
{
    // The result is widened from an unsigned 32-bit value, so it lies between 0 and 4294967295 and
    // is never negative. An empty value gives 0.
    return qint64(crc32_z(0L, static_cast<const Bytef*>(data), size_t(size)));
}

QString createRecordSetSql(const TnxTableDescriptor& t, const QString& sqlName)
{
    QString sql = QStringLiteral("CREATE TABLE ") + quoteId(sqlName) + QStringLiteral(" (") +
                  quoteId(RecNo) + QStringLiteral(" INTEGER PRIMARY KEY");
    for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
        sql += QStringLiteral(", ") + quoteId(f.Name) + QLatin1Char(' ') +
               QLatin1String(nxColumnDeclType(f.FieldType));
    // A second pass keeps the checksums behind all fields, so field i stays column 1 + i. Fields
    // A, B (BLOB) and C give nx_recno, A, B, C, nx_crc:B.
    for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
        if (isBlobField(f))
            sql += QStringLiteral(", ") + quoteId(crcColumn(f.Name)) + QStringLiteral(" INTEGER");
    return sql + QLatin1Char(')');
}

QString createIndexSql(const TnxTableDescriptor& t, const QString& fullName,
                       const TnxIndexDescriptor& x)
{
    // SQLite keeps index names in one namespace per database, so the record set's name is part of
    // it: index ByName of Items becomes "idx:rec:Items:ByName".
    QString sql =
        QStringLiteral("CREATE ") + (x.Unique ? QStringLiteral("UNIQUE ") : QString()) +
        QStringLiteral("INDEX ") +
        quoteId(QStringLiteral("idx:") + recordSetName(fullName) + QLatin1Char(':') + x.Name) +
        QStringLiteral(" ON ") + quoteId(recordSetName(fullName)) + QStringLiteral(" (");
    for (qsizetype i = 0; i < x.Segments.size(); ++i) {
        const TnxIndexSegment& s = x.Segments[i];
        const int f = t.FieldIndex(s.FieldName);
        sql += (i ? QStringLiteral(", ") : QString()) + quoteId(t.FieldsDescriptor[f].Name) +
               (s.CaseInsensitive ? QStringLiteral(" COLLATE NOCASE") : QString()) +
               (s.Descending ? QStringLiteral(" DESC") : QString());
    }
    return sql + QLatin1Char(')');
}

void forEachRecordSet(const TnxTableDescriptor& root,
                      const std::function<void(const TnxTableDescriptor&, const QString&)>& fn)
{
    fn(root, QString());
    for (const QString& full : root.AllTableFullNames())
        fn(*root.FindTable(full), full);
}

void checkReservedNames(const TnxDataDictionary& dictionary)
{
    forEachRecordSet(dictionary, [](const TnxTableDescriptor& t, const QString&) {
        // Letter case is ignored because SQLite ignores it in column names: "NX_RECNO" would clash
        // with "nx_recno".
        for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
            if (f.Name.compare(RecNo, Qt::CaseInsensitive) == 0 ||
                f.Name.startsWith(CrcPrefix, Qt::CaseInsensitive))
                nxRaise(DBIERR_INVALIDPARAMETER,
                        QStringLiteral("the field name \"%1\" is reserved").arg(f.Name));
    });
}

QByteArray passwordHash(const QByteArray& salt, const QString& password)
{
    // The salt comes first; another order would give another hash and no longer match stored ones.
    return QCryptographicHash::hash(QByteArray(salt + password.toUtf8()),
                                    QCryptographicHash::Sha256);
}

} // namespace zeltor::nx::detail
