// The table file's layout inside SQLite (docs/nx-table-file.md): the names of its record sets,
// value tables and own columns, the format versions that added checksums and value tables, the
// statements that create record sets, value tables and indexes, the checksum of a value and its
// stored form, and the password verifier's hash. Shared by the table file's sources only.
// Contract: pure functions of their arguments; names are quoted for SQL by quoteId. Field names
// the file uses for its own columns are refused by checkReservedNames (DBIERR_INVALIDPARAMETER).
// Threads: no state; safe from any thread.
#pragma once

#include "platform/nx/nx_data_dictionary.h"

#include <QByteArray>
#include <QString>
#include <functional>

namespace zeltor::nx::detail {

// The record number, the first column of every record set.
inline const QString RecNo = QStringLiteral("nx_recno");
// The stream that holds the data dictionary.
inline const QString DictStream = QStringLiteral("DICT");
// Companion columns "nx_crc:<field>" hold the checksums of the BLOB fields' values.
inline const QString CrcPrefix = QStringLiteral("nx_crc:");
// The first version with checksums, and the first with value tables; files of earlier
// versions get them on their first write.
constexpr int ChecksumVersion = 2;
constexpr int ValueTablesVersion = 3;

QString quoteId(const QString& id);
// The SQL table of a record set: "rec" for the table itself, "rec:<full name>" for a nested one.
QString recordSetName(const QString& fullName);
// The value table of a record set: BLOB values written in pieces, each in a row of its own
// that the record's column references by id (docs/nx-table-file.md).
QString valueTableName(const QString& fullName);
bool isBlobField(const TnxFieldDescriptor& f);
bool hasBlobFields(const TnxTableDescriptor& t);
// The checksum column comes before the data, so that it is read and written without the
// value's pages, and both are created as zeros by one insert that never holds the value.
QString createValueTableSql(const QString& sqlName);
// The stored form of a value table's checksum: 4 bytes, most significant first.
QByteArray crcBytes(quint32 crc);
// The checksum column "nx_crc:<field>" of a BLOB field.
QString crcColumn(const QString& field);
// The CRC-32 (zlib's) of a value; a value stored in pieces gets the same from a running
// crc32 over the pieces or from crc32_combine of the pieces' checksums.
qint64 checksumOf(const void* data, qsizetype size);
// CREATE TABLE of a record set: the record number, the fields, the BLOB fields' checksums.
QString createRecordSetSql(const TnxTableDescriptor& t, const QString& sqlName);
// CREATE INDEX of an index of the record set `fullName`.
QString createIndexSql(const TnxTableDescriptor& t, const QString& fullName,
                       const TnxIndexDescriptor& x);
// The table itself ("") and its nested tables at every depth, with their full names.
void forEachRecordSet(const TnxTableDescriptor& root,
                      const std::function<void(const TnxTableDescriptor&, const QString&)>& fn);
// Field names the table file uses for its own columns are refused (DBIERR_INVALIDPARAMETER).
void checkReservedNames(const TnxDataDictionary& dictionary);
// The password verifier: SHA-256 of the salt and the password's UTF-8.
QByteArray passwordHash(const QByteArray& salt, const QString& password);

} // namespace zeltor::nx::detail
