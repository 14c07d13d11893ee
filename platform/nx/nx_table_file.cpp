/*
 * Stores one table, with its nested tables, in one SQLite file: records, named streams,
 * auto-increment values and a small key/value table for the format version and password verifier.
 * Create builds such a file and removes what it made when a step fails; the constructor opens one,
 * and load() compares its columns with the stored dictionary before it can be used. Files of an
 * older version stay readable, and ensureCurrent upgrades them when a write needs the new layout,
 * with version_, versionBefore_ and upgradePending_ tracking whether that upgrade has been
 * committed.
 */
#include "platform/nx/nx_table_file.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_sqlite_errors.h"
#include "platform/nx/nx_table_file_statements.h"
#include "platform/nx/nx_table_format.h"
#include "platform/os/event_log.h"
#include "platform/os/test_override.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <sqlite3.h>

namespace zeltor::nx {

using namespace detail;

namespace {

os::TestOverride& vfsOverride()
{
    static os::TestOverride o;
    return o;
}

// The VFS name to open table files with: nullptr for SQLite's default.
const char* vfsName(QByteArray& holder)
{
    // The returned pointer points into holder, so the caller keeps holder alive until
    // sqlite3_open_v2 has returned.
    holder = vfsOverride().value().toUtf8();
    return holder.isEmpty() ? nullptr : holder.constData();
}

} // namespace

void setVfsNameForTesting(const QString& name)
{
    vfsOverride().set(name);
}

QString TnxTableFile::TableName(const QString& path)
{
    const QString file = QFileInfo(path).fileName();
    const qsizetype ext = file.lastIndexOf(QLatin1String(".nx1"), -1, Qt::CaseInsensitive);
    // "Orders.nx1" and "Orders.NX1" both give "Orders"; a file called just ".nx1" has its match at
    // 0 and keeps its whole name rather than becoming empty.
    return ext > 0 ? file.left(ext) : file;
}

// Splits the error between two readers: the technical text goes to the event log, and the
// exception carries only table and detail, such as "Orders: disk full". Without a technical text
// nothing is logged.
void TnxTableFile::Raise(int errorCode, const QString& table, const QString& detail,
                         const QString& technical)
{
    if (!technical.isEmpty()) {
        const QString app = QCoreApplication::applicationName();
        os::writeEvent(app.isEmpty() ? QStringLiteral("nx") : app, os::EventType::Error, technical,
                       errorCode);
    }
    nxRaise(errorCode, detail.isEmpty() ? table : table + QStringLiteral(": ") + detail);
}

// Builds the tables in one transaction and throws if the file already exists. A failure after the
// file is opened ends in the catch block, which closes the connection and removes what was made.
void TnxTableFile::Create(const QString& path, const TnxDataDictionary& dictionary,
                          const QString& password)
{
    const QString table = TableName(path);
    if (QFile::exists(path))
        Raise(DBIERR_TABLEEXISTS, table, QString());
    // Checked before SQLite creates the file, so a refused dictionary leaves nothing on disk.
    checkReservedNames(dictionary);
    sqlite3* db = nullptr;
    const QByteArray p = QFile::encodeName(path);
    QByteArray vfs;
    int rc = sqlite3_open_v2(p.constData(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             vfsName(vfs));
    const auto fail = [&](const QString& context) {
        raiseSqlite(db, rc, path, table, QStringLiteral("cannot create the table"), context);
    };
    const auto run = [&](const QString& sql) {
        rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            fail(sql);
    };
    try {
        if (rc != SQLITE_OK)
            fail(QStringLiteral("creating the file"));
        // The page size has to come first: SQLite cannot change it once the database is in WAL
        // mode.
        run(QStringLiteral("PRAGMA page_size=%1")
                .arg(dictionary.FilesDescriptor.value(0).BlockSizeBytes()));
        run(QStringLiteral("PRAGMA journal_mode=WAL"));
        run(QStringLiteral("BEGIN IMMEDIATE"));
        run(QStringLiteral("CREATE TABLE nx_meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
                           "CREATE TABLE nx_streams(name TEXT PRIMARY KEY COLLATE NOCASE,"
                           " data BLOB NOT NULL, crc INTEGER);"
                           "CREATE TABLE nx_autoinc(recset TEXT PRIMARY KEY,"
                           " value INTEGER NOT NULL);"
                           "INSERT INTO nx_meta VALUES('format','nx1'),('version',%1);")
                .arg(FormatVersion));
        StmtGuard ins;
        sqlite3_prepare_v2(db, "INSERT INTO nx_meta VALUES(?1, ?2)", -1, &ins.s, nullptr);
        if (!password.isEmpty()) {
            QByteArray salt(16, '\0');
            // fillRange counts 32-bit words: 4 words of 4 bytes fill the 16 bytes that load()
            // later insists on.
            QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), 4);
            const QByteArray hash = passwordHash(salt, password);
            for (const auto& [k, v] : {std::pair{"pwsalt", salt}, std::pair{"pwhash", hash}}) {
                sqlite3_bind_text(ins.s, 1, k, -1, SQLITE_STATIC);
                sqlite3_bind_blob(ins.s, 2, v.constData(), int(v.size()), SQLITE_TRANSIENT);
                if ((rc = sqlite3_step(ins.s)) != SQLITE_DONE)
                    fail(withStatement(QStringLiteral("storing the password verifier"), ins.s));
                sqlite3_reset(ins.s);
            }
        }
        StmtGuard dict;
        sqlite3_prepare_v2(db, "INSERT INTO nx_streams VALUES('DICT', ?1, ?2)", -1, &dict.s,
                           nullptr);
        const QByteArray bytes = dictionary.WriteToStream();
        sqlite3_bind_blob(dict.s, 1, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
        sqlite3_bind_int64(dict.s, 2, checksumOf(bytes.constData(), bytes.size()));
        if ((rc = sqlite3_step(dict.s)) != SQLITE_DONE)
            fail(withStatement(QStringLiteral("storing the dictionary"), dict.s));
        // Each record set gets its own SQLite table, a value table if it has blob fields, its
        // indexes and its starting auto-increment value.
        forEachRecordSet(dictionary, [&](const TnxTableDescriptor& t, const QString& full) {
            run(createRecordSetSql(t, recordSetName(full)));
            if (hasBlobFields(t))
                run(createValueTableSql(valueTableName(full)));
            for (const TnxIndexDescriptor& x : t.IndicesDescriptor)
                run(createIndexSql(t, full, x));
            // The name goes into an SQL literal, so a quote in it is doubled: O'Neil becomes
            // 'O''Neil'.
            if (t.AutoIncDescriptor)
                run(QStringLiteral("INSERT INTO nx_autoinc VALUES('%1', %2)")
                        .arg(QString(full).replace(QLatin1Char('\''), QLatin1String("''")))
                        .arg(t.AutoIncDescriptor->Seed));
        });
        run(QStringLiteral("COMMIT"));
        // The log is folded into the file here, where a failure can still be reported, rather
        // than by the close: the file alone must hold the table, because it is renamed into
        // place without its log. A close that fails leaves only an empty log, which goes.
        if ((rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                            nullptr)) != SQLITE_OK)
            fail(QStringLiteral("folding the log into the file"));
        sqlite3_close_v2(std::exchange(db, nullptr));
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
    } catch (...) {
        sqlite3_close_v2(db);
        Remove(path);
        throw;
    }
}

// Deletes the table file and then its log and shared-memory files. Missing ones are skipped, so it
// also works on a partly created table; the first one that cannot be deleted ends the loop with an
// error.
void TnxTableFile::Remove(const QString& path)
{
    for (const char* suffix : {"", "-wal", "-shm"}) {
        QFile f(path + QLatin1String(suffix));
        if (f.exists() && !f.remove())
            Raise(DBIERR_IOERROR, TableName(path), QStringLiteral("cannot remove the file"),
                  QStringLiteral("cannot remove %1: %2").arg(f.fileName(), f.errorString()));
    }
}

TnxTableFile::TnxTableFile(const QString& path) : path_(path)
{
    // A symbolic link is never opened, wherever it points (see docs/nx-engine.md); opening
    // with SQLITE_OPEN_NOFOLLOW keeps a link put in place after this check out as well.
    const auto refuseLink = [&] {
        Raise(DBIERR_IOERROR, TableName(path),
              QStringLiteral("the table file is a symbolic link, which is not opened"),
              QStringLiteral("%1: a symbolic link, not opened").arg(path));
    };
    if (QFileInfo(path).isSymLink())
        refuseLink();
    // Tested after the link check because QFile::exists follows links: a dangling link would
    // otherwise be reported as a missing table.
    if (!QFile::exists(path))
        Raise(DBIERR_NOSUCHTABLE, TableName(path), QString());
    const QByteArray p = QFile::encodeName(path);
    QByteArray vfs;
    const int rc = sqlite3_open_v2(
        p.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
        vfsName(vfs));
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails; it carries the error
        // message and must be closed after that has been read.
        sqlite3* db = std::exchange(db_, nullptr);
        if (rc == SQLITE_CANTOPEN_SYMLINK) {
            sqlite3_close_v2(db);
            refuseLink();
        }
        try {
            raiseSqlite(db, rc, path, TableName(path), QStringLiteral("cannot open the table"),
                        QStringLiteral("opening the file"));
        } catch (...) {
            sqlite3_close_v2(db);
            throw;
        }
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, DefaultTimeoutMs);
    try {
        load();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the connection is
        // closed here.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

TnxTableFile::~TnxTableFile()
{
    closePieceReader();
    // Statements go before the connection, because sqlite3_close_v2 keeps a connection alive until
    // its last statement is finalized.
    stmts_.clear();
    if (db_) {
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }
}

// Checks the file from the outside in: format and version, password verifier, stream columns,
// dictionary, then each record set's columns against the dictionary. Later steps rely on earlier
// ones, since the version decides which columns are expected. The journal settings come last, once
// the file is known to be a table.
void TnxTableFile::load()
{
    // A damaged file is reported as such whatever SQLite says; SQLite's words go to the log.
    const auto corrupt = [&](const QString& detail, const QString& technical = QString()) {
        Raise(DBIERR_CORRUPTTABLEFILE, tableName(QString()), detail,
              QStringLiteral("%1: %2").arg(path_, technical.isEmpty() ? detail : technical));
    };
    const QString notATable = QStringLiteral("not a table file");
    const auto sqliteError = [&] { return QString::fromUtf8(sqlite3_errmsg(db_)); };
    // A failing disk or a lock held elsewhere says nothing about the file: such a failure keeps
    // its own code, so that nobody takes (or deletes) a sound table for a damaged one.
    const auto check = [&](int rc, int ok, const char* doing) {
        if (rc == ok)
            return;
        if (storageFailure(rc))
            fail(rc, QString(), QStringLiteral("cannot open the table"),
                 QStringLiteral("opening the table: %1").arg(QLatin1String(doing)));
        corrupt(notATable, sqliteError());
    };
    StmtGuard meta;
    check(sqlite3_prepare_v2(db_, "SELECT key, value FROM nx_meta", -1, &meta.s, nullptr),
          SQLITE_OK, "reading the format");
    QString format;
    int version = 0;
    int rc;
    while ((rc = sqlite3_step(meta.s)) == SQLITE_ROW) {
        const QByteArray key(reinterpret_cast<const char*>(sqlite3_column_text(meta.s, 0)));
        const QByteArray value(static_cast<const char*>(sqlite3_column_blob(meta.s, 1)),
                               sqlite3_column_bytes(meta.s, 1));
        if (key == "format")
            format = QString::fromUtf8(value);
        else if (key == "version")
            version = sqlite3_column_int(meta.s, 1);
        else if (key == "pwsalt")
            pwSalt_ = value;
        else if (key == "pwhash")
            pwHash_ = value;
    }
    check(rc, SQLITE_DONE, "reading the format");
    // A missing version row leaves version at 0, which is refused in the same way as a version
    // newer than FormatVersion.
    if (format != QLatin1String("nx1") || version < 1 || version > FormatVersion)
        corrupt(QStringLiteral("not a table file of version 1 to %1").arg(FormatVersion));
    // Set before the first ReadStream below, which chooses its SELECT by version_. Equal values
    // mean that no upgrade is waiting for a commit.
    version_ = versionBefore_ = version;
    if (!pwHash_.isEmpty() && (pwHash_.size() != 32 || pwSalt_.size() != 16))
        corrupt(QStringLiteral("damaged password verifier"));
    // The columns of an SQLite table of the file, in order.
    const auto columns = [&](const QString& sqlTable) {
        StmtGuard info;
        const QString sql =
            QStringLiteral("SELECT name FROM pragma_table_info(%1)")
                .arg(QLatin1Char('\'') +
                     QString(sqlTable).replace(QLatin1Char('\''), QLatin1String("''")) +
                     QLatin1Char('\''));
        check(sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &info.s, nullptr), SQLITE_OK,
              "reading the record sets");
        QStringList cols;
        while ((rc = sqlite3_step(info.s)) == SQLITE_ROW)
            cols.append(
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info.s, 0))));
        check(rc, SQLITE_DONE, "reading the record sets");
        return cols;
    };
    QStringList streamColumns{QStringLiteral("name"), QStringLiteral("data")};
    if (version_ >= ChecksumVersion)
        streamColumns.append(QStringLiteral("crc"));
    if (columns(QStringLiteral("nx_streams")) != streamColumns)
        corrupt(notATable,
                QStringLiteral("the streams' columns do not match version %1").arg(version));
    QByteArray dictBytes;
    try {
        dictBytes = ReadStream(DictStream);
        dict_.ReadFromStream(dictBytes);
    } catch (const EnxDatabaseError& e) {
        // A missing DICT stream or a failed checksum becomes a damaged dictionary, but a read or
        // lock failure is passed on with its own code.
        if (e.ErrorCode() == DBIERR_IOERROR || e.ErrorCode() == DBIERR_LOCKTIMEOUT)
            throw;
        corrupt(QStringLiteral("damaged dictionary"), QStringLiteral("dictionary: ") + e.message());
    }
    forEachRecordSet(dict_, [&](const TnxTableDescriptor& t, const QString& full) {
        const QStringList cols = columns(recordSetName(full));
        QStringList want{RecNo};
        for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
            want.append(f.Name);
        // Checksum columns follow all the fields, because the upgrade adds them with ALTER TABLE,
        // which appends. With fields A, B and C, where B is a blob, the order is the record
        // number, A, B, C and then B's checksum.
        for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
            if (version_ >= ChecksumVersion && isBlobField(f))
                want.append(crcColumn(f.Name));
        if (cols != want)
            corrupt(QStringLiteral("the records do not match the dictionary"),
                    QStringLiteral("record set \"%1\" does not match the dictionary")
                        .arg(recordSetName(full)));
        if (version_ >= ValueTablesVersion && hasBlobFields(t) &&
            columns(valueTableName(full)) !=
                QStringList{QStringLiteral("id"), QStringLiteral("crc"), QStringLiteral("data")})
            corrupt(QStringLiteral("the records do not match the dictionary"),
                    QStringLiteral("value table \"%1\" missing or not as expected")
                        .arg(valueTableName(full)));
    });
    StmtGuard jm;
    sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &jm.s, nullptr);
    if (sqlite3_step(jm.s) == SQLITE_ROW &&
        qstricmp(reinterpret_cast<const char*>(sqlite3_column_text(jm.s, 0)), "wal") != 0)
        exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // Checkpoint about every 64 MiB of log rather than every 1000 pages: large copies then
    // pay for far fewer synchronous checkpoints, and the log still stays bounded.
    const int pageSize = int(dict_.FilesDescriptor.value(0).BlockSizeBytes());
    exec(QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg((64 << 20) / pageSize));
}

bool TnxTableFile::CheckPassword(const QString& password) const
{
    return pwHash_.isEmpty() || passwordHash(pwSalt_, password) == pwHash_;
}

void TnxTableFile::SetTimeout(int ms)
{
    sqlite3_busy_timeout(db_, ms < 0 ? 0 : ms);
}

void TnxTableFile::fail(int rc, const QString& recordSet, const QString& detail,
                        const QString& context) const
{
    raiseSqlite(db_, rc, path_, tableName(recordSet), detail, context);
}

QString TnxTableFile::tableName(const QString& recordSet) const
{
    const QString table = TableName(path_);
    return recordSet.isEmpty() ? table : table + QLatin1Char(':') + recordSet;
}

// Finds which unique index a failed write ran into by matching the columns in SQLite's message
// against the index segments. Call it before anything else runs on the connection, as that
// replaces the message. An empty result means that the message was of another kind or matched no
// index.
QString TnxTableFile::violatedIndex(const QString& recordSet) const
{
    // SQLite names the columns: "UNIQUE constraint failed: <record set>.<column>, ...".
    const QString message = QString::fromUtf8(sqlite3_errmsg(db_));
    const QString lead = QStringLiteral("UNIQUE constraint failed: ");
    if (!message.startsWith(lead))
        return QString();
    const QString prefix = recordSetName(recordSet) + QLatin1Char('.');
    QStringList columns;
    for (const QString& item : message.mid(lead.size()).split(QStringLiteral(", "))) {
        if (!item.startsWith(prefix))
            return QString();
        columns.append(item.mid(prefix.size()));
    }
    const TnxTableDescriptor& t = Descriptor(recordSet);
    for (const TnxIndexDescriptor& x : t.IndicesDescriptor) {
        if (!x.Unique || x.Segments.size() != columns.size())
            continue;
        bool same = true;
        // Segments are compared in order through their field index, so an index on A, B does not
        // match the columns B, A.
        for (qsizetype i = 0; same && i < columns.size(); ++i)
            same = t.FieldIndex(x.Segments[i].FieldName) == t.FieldIndex(columns[i]);
        if (same)
            return indexDetail(x.Name);
    }
    return QString();
}

void TnxTableFile::exec(const char* sql, const QString& recordSet, const QString& detail)
{
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(rc, recordSet, detail, QString::fromUtf8(sql));
}

void TnxTableFile::exec(const QString& sql, const QString& recordSet, const QString& detail)
{
    exec(sql.toUtf8().constData(), recordSet, detail);
}

sqlite3_stmt* TnxTableFile::prepare(const QString& sql, const QString& key)
{
    sqlite3_stmt* s = prepare(sql);
    const QByteArray k = key.toUtf8();
    // k ends with this function while the statement lives on, so SQLite must take its own copy.
    sqlite3_bind_text(s, 1, k.constData(), int(k.size()), SQLITE_TRANSIENT);
    return s;
}

sqlite3_stmt* TnxTableFile::prepare(const QString& sql)
{
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &s, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        fail(rc, QString(), QString(), sql);
    }
    return s;
}

// Moves the log's contents into the table file and cuts the log to zero length, so that the file
// alone holds the table. It cannot succeed during a write transaction on this connection, and it
// fails when other connections still need the log after the timeout.
void TnxTableFile::FoldLog()
{
    const int rc =
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(rc, QString(), QStringLiteral("cannot fold the log into the file"),
             QStringLiteral("checkpoint"));
}

void TnxTableFile::BeginRead()
{
    closePieceReader();
    exec("BEGIN");
    StmtGuard g;
    // A plain BEGIN takes no snapshot until the first read, so this small query fixes the moment
    // the reader sees.
    g.s = prepare(QStringLiteral("SELECT count(*) FROM nx_meta"));
    const int rc = sqlite3_step(g.s);
    if (rc != SQLITE_ROW) {
        try {
            fail(rc, QString(), QStringLiteral("starting a snapshot"),
                 withStatement(QStringLiteral("starting a snapshot"), g.s));
        } catch (...) {
            // fail reads SQLite's message, so the rollback has to wait until it has thrown.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

void TnxTableFile::BeginWrite()
{
    closePieceReader();
    // Takes the write lock now, so a conflict with another writer appears here, after the timeout,
    // and not halfway through the changes.
    exec("BEGIN IMMEDIATE");
}

void TnxTableFile::Commit()
{
    closePieceReader();
    exec("COMMIT");
    // Reached only when COMMIT succeeded; if it throws, the upgrade stays pending and a later
    // rollback restores the old version.
    upgradePending_ = false;
    versionBefore_ = version_;
}

void TnxTableFile::Rollback()
{
    closePieceReader();
    // SQLite ends the transaction by itself on some errors, such as a full disk, and an extra
    // ROLLBACK would then fail.
    if (!sqlite3_get_autocommit(db_))
        exec("ROLLBACK");
    settleUpgrade();
}

// Puts version_ back when the transaction that held an upgrade is gone without a commit.
// ReadStream and ensureCurrent call it too, because SQLite may have ended that transaction on its
// own.
void TnxTableFile::settleUpgrade()
{
    if (upgradePending_ && sqlite3_get_autocommit(db_)) {
        // The transaction that upgraded the file ended without a commit.
        upgradePending_ = false;
        version_ = versionBefore_;
        stmts_.clear();
    }
}

// Brings an older file to FormatVersion before a write that needs the new layout. Outside a
// transaction it runs in one of its own; inside one it joins the caller's, and the new version
// then counts only provisionally until Commit. If it throws there, the caller must roll back,
// since the steps already done are still part of the transaction.
void TnxTableFile::ensureCurrent()
{
    settleUpgrade();
    if (version_ >= FormatVersion)
        return;
    const bool own = !InTransaction();
    if (own)
        BeginWrite();
    try {
        StmtGuard v;
        v.s = prepare(QStringLiteral("SELECT value FROM nx_meta WHERE key = 'version'"));
        const int rc = sqlite3_step(v.s);
        if (rc != SQLITE_ROW)
            fail(rc, QString(), QStringLiteral("reading the file version"),
                 withStatement(QStringLiteral("file version"), v.s));
        // Another connection may have upgraded the file since this one opened it.
        const int stored = sqlite3_column_int(v.s, 0);
        // Each stage looks at the version stored in the file, not at version_: adding a column
        // that another connection has already added would fail.
        if (stored < ChecksumVersion) {
            const QString detail = QStringLiteral("adding checksums");
            exec("ALTER TABLE nx_streams ADD COLUMN crc INTEGER", QString(), detail);
            forEachRecordSet(dict_, [&](const TnxTableDescriptor& t, const QString& full) {
                for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
                    if (isBlobField(f))
                        exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 INTEGER")
                                 .arg(quoteId(recordSetName(full)), quoteId(crcColumn(f.Name))),
                             full, detail);
            });
        }
        if (stored < ValueTablesVersion) {
            forEachRecordSet(dict_, [&](const TnxTableDescriptor& t, const QString& full) {
                if (hasBlobFields(t))
                    exec(createValueTableSql(valueTableName(full)), full,
                         QStringLiteral("adding value tables"));
            });
        }
        if (stored < FormatVersion)
            exec(QStringLiteral("UPDATE nx_meta SET value = %1 WHERE key = 'version'")
                     .arg(FormatVersion),
                 QString(), QStringLiteral("upgrading the file"));
        if (own)
            Commit();
    } catch (...) {
        if (own)
            Rollback();
        throw;
    }
    // Commit has just copied the old version_ into versionBefore_, so an upgrade in its own
    // transaction sets it again. In the caller's transaction it keeps the old number: a file of
    // version 1 goes back to 1 on Rollback.
    versionBefore_ = own ? FormatVersion : version_;
    version_ = FormatVersion;
    upgradePending_ = !own;
    stmts_.clear();
}

void TnxTableFile::damaged(const QString& recordSet, const QString& detail,
                           const QString& technical) const
{
    Raise(DBIERR_CORRUPTTABLEFILE, tableName(recordSet), detail,
          QStringLiteral("%1: %2").arg(path_, technical));
}

bool TnxTableFile::InTransaction() const
{
    return !sqlite3_get_autocommit(db_);
}

QStringList TnxTableFile::StreamNames()
{
    StmtGuard g;
    // The list includes DICT, and the order ignores ASCII case because the name column is declared
    // COLLATE NOCASE.
    g.s = prepare(QStringLiteral("SELECT name FROM nx_streams ORDER BY name"));
    QStringList names;
    int rc;
    while ((rc = sqlite3_step(g.s)) == SQLITE_ROW)
        names.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(g.s, 0))));
    if (rc != SQLITE_DONE)
        fail(rc, QString(), QStringLiteral("reading the stream list"),
             withStatement(QStringLiteral("stream list"), g.s));
    return names;
}

QByteArray TnxTableFile::ReadStream(const QString& name)
{
    settleUpgrade();
    StmtGuard g;
    g.s = prepare(version_ >= ChecksumVersion
                      ? QStringLiteral("SELECT data, crc FROM nx_streams WHERE name = ?1")
                      : QStringLiteral("SELECT data FROM nx_streams WHERE name = ?1"),
                  name);
    const int rc = sqlite3_step(g.s);
    if (rc == SQLITE_DONE)
        Raise(DBIERR_NOSUCHSTREAM, tableName(QString()), QStringLiteral("\"%1\"").arg(name));
    if (rc != SQLITE_ROW)
        fail(rc, QString(), QStringLiteral("stream \"%1\"").arg(name),
             withStatement(QStringLiteral("reading a stream"), g.s));
    QByteArray data(static_cast<const char*>(sqlite3_column_blob(g.s, 0)),
                    sqlite3_column_bytes(g.s, 0));
    // Rows written before the file had checksums have a NULL crc after the upgrade and are
    // returned unchecked.
    if (version_ >= ChecksumVersion && sqlite3_column_type(g.s, 1) != SQLITE_NULL) {
        const qint64 stored = sqlite3_column_int64(g.s, 1);
        const qint64 computed = checksumOf(data.constData(), data.size());
        if (stored != computed)
            damaged(QString(),
                    QStringLiteral("stream \"%1\": damaged (checksum mismatch)").arg(name),
                    QStringLiteral("stream \"%1\": checksum %2 stored, %3 computed")
                        .arg(name)
                        .arg(stored)
                        .arg(computed));
    }
    return data;
}

void TnxTableFile::WriteStream(const QString& name, const QByteArray& data)
{
    // The dictionary is written only by Create, and the columns of the record sets must go on
    // matching it, or load() refuses the file.
    if (name.compare(DictStream, Qt::CaseInsensitive) == 0 || name.isEmpty())
        nxRaise(DBIERR_INVALIDPARAMETER,
                QStringLiteral("the stream \"%1\" cannot be written").arg(name));
    // Must come before prepare, because the statement names the crc column, which an old file
    // lacks.
    ensureCurrent();
    StmtGuard g;
    g.s = prepare(QStringLiteral("INSERT INTO nx_streams(name, data, crc) VALUES(?1, ?2, ?3) "
                                 "ON CONFLICT(name) DO UPDATE SET data = excluded.data, "
                                 "crc = excluded.crc"),
                  name);
    sqlite3_bind_blob(g.s, 2, data.constData(), int(data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(g.s, 3, checksumOf(data.constData(), data.size()));
    const int rc = sqlite3_step(g.s);
    if (rc != SQLITE_DONE)
        fail(rc, QString(), QStringLiteral("stream \"%1\"").arg(name),
             withStatement(QStringLiteral("writing a stream"), g.s));
}

// Turns a nested table's name into the full name that the other methods take as record set; an
// empty name stands for the main table and stays empty.
QString TnxTableFile::RecordSet(const QString& nested) const
{
    if (nested.isEmpty())
        return QString();
    const TnxTableDescriptor* t = dict_.FindTable(nested);
    if (!t)
        Raise(DBIERR_NOSUCHTABLE, tableName(QString()),
              QStringLiteral("no nested table \"%1\"").arg(nested));
    return t->FullName();
}

// recordSet must be empty or a name that RecordSet returned, since the result of FindTable is
// dereferenced directly.
const TnxTableDescriptor& TnxTableFile::Descriptor(const QString& recordSet) const
{
    return recordSet.isEmpty() ? dict_ : *dict_.FindTable(recordSet);
}

qint64 TnxTableFile::RecordCount(const QString& rs)
{
    sqlite3_stmt* s = statements(rs).count.s;
    const int rc = sqlite3_step(s);
    const qint64 n = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    // This statement is shared and used again, so it is reset before any error is raised; the
    // count is taken first, since a reset ends the row.
    sqlite3_reset(s);
    if (rc != SQLITE_ROW)
        fail(rc, rs, QStringLiteral("counting records"),
             withStatement(QStringLiteral("record count"), s));
    return n;
}

quint64 TnxTableFile::GetAutoIncValue(const QString& rs)
{
    StmtGuard g;
    g.s = prepare(QStringLiteral("SELECT value FROM nx_autoinc WHERE recset = ?1"), rs);
    const int rc = sqlite3_step(g.s);
    // Values are stored as signed 64-bit numbers and cast back, so 18446744073709551615 is kept as
    // -1 and comes back unchanged.
    if (rc == SQLITE_ROW)
        return quint64(sqlite3_column_int64(g.s, 0));
    if (rc != SQLITE_DONE)
        fail(rc, rs, QStringLiteral("reading the auto-increment value"),
             withStatement(QStringLiteral("auto-increment value"), g.s));
    // No row means that no value was ever stored, as for a table without an auto-increment
    // descriptor.
    return 0;
}

void TnxTableFile::SetAutoIncValue(const QString& rs, quint64 value)
{
    if (!Descriptor(rs).AutoIncDescriptor)
        Raise(DBIERR_INVALIDPARAMETER, tableName(rs),
              QStringLiteral("the table has no auto-increment descriptor"));
    StmtGuard g;
    g.s = prepare(QStringLiteral("INSERT OR REPLACE INTO nx_autoinc VALUES(?1, ?2)"), rs);
    sqlite3_bind_int64(g.s, 2, qint64(value));
    const int rc = sqlite3_step(g.s);
    if (rc != SQLITE_DONE)
        fail(rc, rs, QStringLiteral("writing the auto-increment value"),
             withStatement(QStringLiteral("auto-increment value"), g.s));
}

} // namespace zeltor::nx
