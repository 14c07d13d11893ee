// How a restructure maps a table's current records onto a new dictionary. The only mapping
// the platform offers is by name: every table (nested ones by full name) and every field of
// the current dictionary goes to the one of the same name (letter case ignored) in the new
// one. With dlaFail a mapping that would lose data (a field or nested table missing in the
// new dictionary, or a narrower type or size) is refused with DBIERR_DATALOSS; with dlaIgnore
// what has no target is dropped and values are copied unchanged. Plain value; any thread.
#pragma once

#include "platform/nx/nx_data_dictionary.h"

#include <QByteArray>
#include <QStringList>

namespace zeltor::nx {

enum class TnxDataLossAction : quint8
{
    dlaFail = 0,
    dlaIgnore = 1
};

class TnxTableMapperDescriptor
{
public:
    void MapAllTablesAndFieldsByName(TnxDataLossAction action) { action_ = action; }
    TnxDataLossAction DataLossAction() const { return action_; }

    // One byte on the wire; unknown values are refused with DBIERR_INVALIDPARAMETER.
    QByteArray WriteToStream() const;
    static TnxTableMapperDescriptor ReadFromStream(const QByteArray& bytes);

private:
    TnxDataLossAction action_ = TnxDataLossAction::dlaFail;
};

// What mapping `from` onto `to` by name would lose, one line per loss; empty when nothing.
QStringList nxMappingLosses(const TnxTableDescriptor& from, const TnxTableDescriptor& to);

} // namespace zeltor::nx
