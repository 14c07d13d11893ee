/*
 * Checks table names before they are used as file names, and cuts a path into its table and nested
 * parts.
 */
#include "platform/nx/nx_table_name.h"

#include "platform/nx/nx_errors.h"

namespace zeltor::nx {

void nxCheckTableName(const QString& name)
{
    const auto refuse = [&](const char* why) {
        nxRaise(DBIERR_INVALIDTABLENAME, QStringLiteral("\"%1\" %2").arg(name, QLatin1String(why)));
    };
    if (name.isEmpty())
        refuse("is empty");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        refuse("is not a table name");
    if (name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        refuse("contains \"/\" or NUL");
    if (name.contains(QLatin1Char(':')))
        refuse("contains \":\"");
    // The limit counts UTF-8 bytes, not characters: 100 two-byte letters just fit, 101 do not.
    if (name.toUtf8().size() > MaxTableNameBytes)
        refuse("is too long");
}

bool nxIsSystemTable(const QString& name)
{
    return name.startsWith(QLatin1Char('$'));
}

void nxSplitTablePath(const QString& path, QString& table, QString& nested)
{
    // Only the first colon splits: "Orders:Items:Parts" gives "Orders" and "Items:Parts".
    const qsizetype colon = path.indexOf(QLatin1Char(':'));
    table = colon < 0 ? path : path.left(colon);
    nested = colon < 0 ? QString() : path.mid(colon + 1);
    // Both outputs are already set when this throws.
    nxCheckTableName(table);
}

} // namespace zeltor::nx
