// A backup archive made the way the backup run makes one, for tests of restores: the table copy
// controller copies a live database into a fresh local database, whose files are zipped.
#pragma once

#include "platform/nx/nx_database.h"

#include <QString>
#include <functional>

namespace zeltor::test {

// Copies `live` into the local database in `folder` (created when missing; `alter` may change
// the copy before it is closed) and zips its files into `zipPath`, replacing that file. Returns
// zipPath. Errors are thrown.
QString makeBackupArchive(nx::TnxDatabase& live, const QString& folder, const QString& zipPath,
                          const std::function<void(nx::TnxDatabase&)>& alter = {});

} // namespace zeltor::test
