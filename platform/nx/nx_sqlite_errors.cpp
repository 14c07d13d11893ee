/*
 * Turns SQLite result codes into platform error codes and texts. raiseSqlite ties the helpers
 * together: it builds the technical text, picks a readable detail and throws through
 * TnxTableFile::Raise. The switches look at the low byte only, so primary and extended codes are
 * treated alike.
 */
#include "platform/nx/nx_sqlite_errors.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table_file.h"

#include <sqlite3.h>

namespace zeltor::nx::detail {

namespace {

// What a failed SQLite call means beyond its code, for people; "" when the code says it all.
QString sqliteDetail(int rc)
{
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff gives 10, SQLITE_IOERR.
    switch (rc & 0xff) {
    case SQLITE_FULL:
        return QStringLiteral("disk full");
    case SQLITE_READONLY:
        return QStringLiteral("the file is read-only");
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return QStringLiteral("permission denied");
    case SQLITE_CANTOPEN:
        return QStringLiteral("cannot open the file");
    default:
        return QString();
    }
}

} // namespace

// SQLITE_CORRUPT and SQLITE_NOTADB give false, which is how the loading of a table tells a damaged
// file from a disk or lock problem.
bool storageFailure(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
        return true;
    default:
        return false;
    }
}

int codeOf(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return DBIERR_LOCKTIMEOUT;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return DBIERR_CORRUPTTABLEFILE;
    case SQLITE_CONSTRAINT:
        return DBIERR_KEYVIOLATION;
    default:
        return DBIERR_IOERROR;
    }
}

[[noreturn]] void raiseSqlite(sqlite3* db, int rc, const QString& path, const QString& table,
                              const QString& detail, const QString& context)
{
    QString technical = path;
    if (!context.isEmpty())
        technical += QStringLiteral(": ") + context;
    // The message belongs to the connection's latest call, so nothing may run on db between the
    // failure and this line, and db must not be closed yet.
    technical += QStringLiteral(": %1 (SQLite result %2)")
                     .arg(QString::fromUtf8(sqlite3_errmsg(db)))
                     .arg(rc);
    const QString own = sqliteDetail(rc);
    TnxTableFile::Raise(codeOf(rc), table, own.isEmpty() ? detail : own, technical);
}

QString withStatement(const QString& what, sqlite3_stmt* s)
{
    const char* sql = s ? sqlite3_sql(s) : nullptr;
    return sql ? what + QStringLiteral(": ") + QString::fromUtf8(sql) : what;
}

QString indexDetail(const QString& name)
{
    return QStringLiteral("index \"%1\"").arg(name);
}

} // namespace zeltor::nx::detail
