/*
 * Stores the choice of what to do about data loss as one byte, and lists what a mapping by name
 * would lose. nxMappingLosses compares the fields of one table, then calls itself for each nested
 * table that has a partner.
 */
#include "platform/nx/nx_table_mapper.h"

#include "platform/nx/nx_errors.h"

namespace zeltor::nx {

QByteArray TnxTableMapperDescriptor::WriteToStream() const
{
    return QByteArray(1, char(action_));
}

TnxTableMapperDescriptor TnxTableMapperDescriptor::ReadFromStream(const QByteArray& bytes)
{
    TnxTableMapperDescriptor m;
    // No bytes at all mean the default, dlaFail.
    if (bytes.isEmpty())
        return m;
    // The byte is compared unsigned, so 0xFF counts as 255 and is refused even where char is
    // signed.
    if (bytes.size() != 1 || quint8(bytes[0]) > quint8(TnxDataLossAction::dlaIgnore))
        nxRaise(DBIERR_INVALIDPARAMETER, QStringLiteral("unknown field mapping"));
    m.action_ = TnxDataLossAction(bytes[0]);
    return m;
}

QStringList nxMappingLosses(const TnxTableDescriptor& from, const TnxTableDescriptor& to)
{
    QStringList losses;
    const QString where =
        from.FullName().isEmpty() ? QString() : from.FullName() + QLatin1Char(':');
    for (const TnxFieldDescriptor& f : from.FieldsDescriptor) {
        const int i = to.FieldIndex(f.Name);
        if (i < 0) {
            losses.append(QStringLiteral("field %1%2 has no target").arg(where, f.Name));
            continue;
        }
        const TnxFieldDescriptor& g = to.FieldsDescriptor[i];
        // Decimals are compared apart because nxFieldFits gets only types and sizes: a BCD field
        // with 4 decimals loses digits in one with 2.
        if (!nxFieldFits(f.FieldType, f.Size, g.FieldType, g.Size) ||
            (f.FieldType == TnxFieldType::nxtBcd && g.Decimals < f.Decimals))
            losses.append(QStringLiteral("field %1%2 does not fit its target").arg(where, f.Name));
    }
    for (const TnxTableDescriptor& c : from.TablesDescriptor()) {
        const TnxTableDescriptor* target = nullptr;
        for (const TnxTableDescriptor& d : to.TablesDescriptor())
            if (d.Name.compare(c.Name, Qt::CaseInsensitive) == 0)
                target = &d;
        // A nested table without a partner gives one line; its own fields and children are not
        // listed.
        if (!target)
            losses.append(QStringLiteral("nested table %1 has no target").arg(c.FullName()));
        else
            losses.append(nxMappingLosses(c, *target));
    }
    return losses;
}

} // namespace zeltor::nx
