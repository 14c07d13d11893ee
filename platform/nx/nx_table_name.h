// Rules for table names and the file names they become inside a database folder. A valid
// name can never reach outside its folder: no "/", no NUL, no ":" (which separates nested
// tables), not "." or "..", at most 200 bytes of UTF-8. Pure functions; any thread.
#pragma once

#include <QString>
#include <QStringList>

namespace zeltor::nx {

inline constexpr int MaxTableNameBytes = 200;
inline constexpr char TableFileExtension[] = ".nx1";

// Throws EnxDatabaseError (DBIERR_INVALIDTABLENAME) when `name` is not a valid table name.
void nxCheckTableName(const QString& name);
// A system table's name begins with "$"; such tables are listed and opened only while the
// database's option "ALLOWSYSTEMTABLEACCESS" is "1".
bool nxIsSystemTable(const QString& name);
// Splits "Table:Child:Grandchild" into the table name and the nested full name ("" for the
// table itself); checks the table part.
void nxSplitTablePath(const QString& path, QString& table, QString& nested);

} // namespace zeltor::nx
