// How the table file maps SQLite's failures to the platform's errors: the code a failed call
// gets (a lock becomes DBIERR_LOCKTIMEOUT, a damaged file DBIERR_CORRUPTTABLEFILE, a violated
// constraint DBIERR_KEYVIOLATION, everything else DBIERR_IOERROR), the short text people read
// beside it and the technical text (file, statement, SQLite's own message) for the event log.
// Contract: raiseSqlite always throws EnxDatabaseError through TnxTableFile::Raise; the others
// are pure. Shared by the table file's sources only.
// Threads: no state of its own; a connection is used by one thread at a time.
#pragma once

#include <QString>

struct sqlite3;
struct sqlite3_stmt;

namespace zeltor::nx::detail {

// Whether a failed SQLite call failed for the storage (the disk, a lock, memory) rather than
// for what the file holds.
bool storageFailure(int rc);
// The platform's error code of a failed SQLite call.
int codeOf(int rc);
// Raises the error of a failed SQLite call on connection `db` to the file at `path` (see
// TnxTableFile::fail); a detail that SQLite's code gives (a full disk) wins over `detail`.
[[noreturn]] void raiseSqlite(sqlite3* db, int rc, const QString& path, const QString& table,
                              const QString& detail, const QString& context);
// The statement of a failed step, for the event log.
QString withStatement(const QString& what, sqlite3_stmt* s);
// The detail that names an index: index "<name>".
QString indexDetail(const QString& name);

} // namespace zeltor::nx::detail
