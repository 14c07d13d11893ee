#include "platform/nx/nx_table_file.h"

#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/os/event_log.h"
#include "platform/os/test_override.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtEndian>
#include <limits>
#include <sqlite3.h>
#include <tuple>
#include <zlib.h>

namespace zeltor::nx {

namespace {

os::TestOverride& vfsOverride()
{
    static os::TestOverride o;
    return o;
}

// The VFS name to open table files with: nullptr for SQLite's default.
const char* vfsName(QByteArray& holder)
{
    holder = vfsOverride().value().toUtf8();
    return holder.isEmpty() ? nullptr : holder.constData();
}

const QString RecNo = QStringLiteral("nx_recno");
const QString DictStream = QStringLiteral("DICT");
// Companion columns "nx_crc:<field>" hold the checksums of the BLOB fields' values.
const QString CrcPrefix = QStringLiteral("nx_crc:");
// The first version with checksums, and the first with value tables; files of earlier
// versions get them on their first write.
constexpr int ChecksumVersion = 2;
constexpr int ValueTablesVersion = 3;

QString quoteId(const QString& id)
{
    QString q = id;
    q.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

QString recordSetName(const QString& fullName)
{
    return fullName.isEmpty() ? QStringLiteral("rec") : QStringLiteral("rec:") + fullName;
}

// The value table of a record set: BLOB values written in pieces, each in a row of its own
// that the record's column references by id (docs/nx-table-file.md).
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

// The checksum column comes before the data, so that it is read and written without the
// value's pages, and both are created as zeros by one insert that never holds the value.
QString createValueTableSql(const QString& sqlName)
{
    return QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY, crc BLOB NOT NULL, "
                          "data BLOB NOT NULL)")
        .arg(quoteId(sqlName));
}

// The stored form of a value table's checksum: 4 bytes, most significant first.
QByteArray crcBytes(quint32 crc)
{
    QByteArray b(4, Qt::Uninitialized);
    qToBigEndian(crc, b.data());
    return b;
}

QString crcColumn(const QString& field)
{
    return CrcPrefix + field;
}

// The CRC-32 (zlib's) of a value; a value stored in pieces gets the same from a running
// crc32 over the pieces or from crc32_combine of the pieces' checksums.
qint64 checksumOf(const void* data, qsizetype size)
{
    return qint64(crc32_z(0L, static_cast<const Bytef*>(data), size_t(size)));
}

QString createRecordSetSql(const TnxTableDescriptor& t, const QString& sqlName)
{
    QString sql = QStringLiteral("CREATE TABLE ") + quoteId(sqlName) + QStringLiteral(" (") +
                  quoteId(RecNo) + QStringLiteral(" INTEGER PRIMARY KEY");
    for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
        sql += QStringLiteral(", ") + quoteId(f.Name) + QLatin1Char(' ') +
               QLatin1String(nxColumnDeclType(f.FieldType));
    for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
        if (isBlobField(f))
            sql += QStringLiteral(", ") + quoteId(crcColumn(f.Name)) + QStringLiteral(" INTEGER");
    return sql + QLatin1Char(')');
}

QString createIndexSql(const TnxTableDescriptor& t, const QString& fullName,
                       const TnxIndexDescriptor& x)
{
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

// The table itself ("") and its nested tables at every depth, with their full names.
void forEachRecordSet(const TnxTableDescriptor& root,
                      const std::function<void(const TnxTableDescriptor&, const QString&)>& fn)
{
    fn(root, QString());
    for (const QString& full : root.AllTableFullNames())
        fn(*root.FindTable(full), full);
}

// Field names the table file uses for its own columns are refused (DBIERR_INVALIDPARAMETER).
void checkReservedNames(const TnxDataDictionary& dictionary)
{
    forEachRecordSet(dictionary, [](const TnxTableDescriptor& t, const QString&) {
        for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
            if (f.Name.compare(RecNo, Qt::CaseInsensitive) == 0 ||
                f.Name.startsWith(CrcPrefix, Qt::CaseInsensitive))
                nxRaise(DBIERR_INVALIDPARAMETER,
                        QStringLiteral("the field name \"%1\" is reserved").arg(f.Name));
    });
}

QByteArray passwordHash(const QByteArray& salt, const QString& password)
{
    return QCryptographicHash::hash(QByteArray(salt + password.toUtf8()),
                                    QCryptographicHash::Sha256);
}

struct StmtGuard
{
    sqlite3_stmt* s = nullptr;
    ~StmtGuard() { sqlite3_finalize(s); }
};

// What a failed SQLite call means beyond its code, for people; "" when the code says it all.
QString sqliteDetail(int rc)
{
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

// Whether a failed SQLite call failed for the storage (the disk, a lock, memory) rather than
// for what the file holds.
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

// Raises the error of a failed SQLite call on connection `db` to the file at `path` (see
// TnxTableFile::fail); a detail that SQLite's code gives (a full disk) wins over `detail`.
[[noreturn]] void raiseSqlite(sqlite3* db, int rc, const QString& path, const QString& table,
                              const QString& detail, const QString& context)
{
    QString technical = path;
    if (!context.isEmpty())
        technical += QStringLiteral(": ") + context;
    technical += QStringLiteral(": %1 (SQLite result %2)")
                     .arg(QString::fromUtf8(sqlite3_errmsg(db)))
                     .arg(rc);
    const QString own = sqliteDetail(rc);
    TnxTableFile::Raise(codeOf(rc), table, own.isEmpty() ? detail : own, technical);
}

// The statement of a failed step, for the event log.
QString withStatement(const QString& what, sqlite3_stmt* s)
{
    const char* sql = s ? sqlite3_sql(s) : nullptr;
    return sql ? what + QStringLiteral(": ") + QString::fromUtf8(sql) : what;
}

QString indexDetail(const QString& name)
{
    return QStringLiteral("index \"%1\"").arg(name);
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
    return ext > 0 ? file.left(ext) : file;
}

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

struct TnxTableFile::Statements
{
    StmtGuard forward, backward, insert, count;
    // The reads for values in pieces (prepared when first used): a BLOB field's column is null
    // when its value is over the threshold (?2), and after the checksums come the BLOB
    // fields' lengths, so that a large value's bytes are never loaded.
    StmtGuard forwardPieces, backwardPieces;
    QString piecesColumns;
    // Per field: the place of its length among the columns after the checksums; -1 for none.
    QList<int> length;
    int crcCount = 0;
    QList<TnxColumnClass> classes;
    // Per field: the place of its checksum among the columns after the fields (the reads'
    // column and the insert's parameter 1 + fields + place); -1 when it has none.
    QList<int> crc;
    int autoIncField = -1;
    // On the value table (prepared when first used): a value's size and checksum, the value
    // with its checksum, a new value of zeros.
    StmtGuard valueInfo, valueWhole, valueInsert;
};

void TnxTableFile::Create(const QString& path, const TnxDataDictionary& dictionary,
                          const QString& password)
{
    const QString table = TableName(path);
    if (QFile::exists(path))
        Raise(DBIERR_TABLEEXISTS, table, QString());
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
        forEachRecordSet(dictionary, [&](const TnxTableDescriptor& t, const QString& full) {
            run(createRecordSetSql(t, recordSetName(full)));
            if (hasBlobFields(t))
                run(createValueTableSql(valueTableName(full)));
            for (const TnxIndexDescriptor& x : t.IndicesDescriptor)
                run(createIndexSql(t, full, x));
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
    if (!QFile::exists(path))
        Raise(DBIERR_NOSUCHTABLE, TableName(path), QString());
    const QByteArray p = QFile::encodeName(path);
    QByteArray vfs;
    const int rc = sqlite3_open_v2(
        p.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
        vfsName(vfs));
    if (rc != SQLITE_OK) {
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
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

TnxTableFile::~TnxTableFile()
{
    closePieceReader();
    stmts_.clear();
    if (db_) {
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }
}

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
    if (format != QLatin1String("nx1") || version < 1 || version > FormatVersion)
        corrupt(QStringLiteral("not a table file of version 1 to %1").arg(FormatVersion));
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
        if (e.ErrorCode() == DBIERR_IOERROR || e.ErrorCode() == DBIERR_LOCKTIMEOUT)
            throw;
        corrupt(QStringLiteral("damaged dictionary"), QStringLiteral("dictionary: ") + e.message());
    }
    forEachRecordSet(dict_, [&](const TnxTableDescriptor& t, const QString& full) {
        const QStringList cols = columns(recordSetName(full));
        QStringList want{RecNo};
        for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
            want.append(f.Name);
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
    g.s = prepare(QStringLiteral("SELECT count(*) FROM nx_meta"));
    const int rc = sqlite3_step(g.s);
    if (rc != SQLITE_ROW) {
        try {
            fail(rc, QString(), QStringLiteral("starting a snapshot"),
                 withStatement(QStringLiteral("starting a snapshot"), g.s));
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

void TnxTableFile::BeginWrite()
{
    closePieceReader();
    exec("BEGIN IMMEDIATE");
}

void TnxTableFile::Commit()
{
    closePieceReader();
    exec("COMMIT");
    upgradePending_ = false;
    versionBefore_ = version_;
}

void TnxTableFile::Rollback()
{
    closePieceReader();
    if (!sqlite3_get_autocommit(db_))
        exec("ROLLBACK");
    settleUpgrade();
}

void TnxTableFile::settleUpgrade()
{
    if (upgradePending_ && sqlite3_get_autocommit(db_)) {
        // The transaction that upgraded the file ended without a commit.
        upgradePending_ = false;
        version_ = versionBefore_;
        stmts_.clear();
    }
}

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
    if (name.compare(DictStream, Qt::CaseInsensitive) == 0 || name.isEmpty())
        nxRaise(DBIERR_INVALIDPARAMETER,
                QStringLiteral("the stream \"%1\" cannot be written").arg(name));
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

const TnxTableDescriptor& TnxTableFile::Descriptor(const QString& recordSet) const
{
    return recordSet.isEmpty() ? dict_ : *dict_.FindTable(recordSet);
}

TnxTableFile::Statements& TnxTableFile::statements(const QString& rs)
{
    settleUpgrade();
    auto it = stmts_.find(rs);
    if (it != stmts_.end())
        return **it;
    auto st = std::make_shared<Statements>();
    const TnxTableDescriptor& t = Descriptor(rs);
    const QString table = quoteId(recordSetName(rs));
    QString cols = quoteId(RecNo), params;
    QString insertCols;
    for (qsizetype i = 0; i < t.FieldsDescriptor.size(); ++i) {
        const TnxFieldDescriptor& f = t.FieldsDescriptor[i];
        cols += QLatin1Char(',') + quoteId(f.Name);
        insertCols += (i ? QStringLiteral(",") : QString()) + quoteId(f.Name);
        params += (i ? QStringLiteral(",?") : QStringLiteral("?"));
        st->classes.append(nxColumnClass(f.FieldType));
        if (st->autoIncField < 0 && t.AutoIncDescriptor && f.FieldType == TnxFieldType::nxtAutoInc)
            st->autoIncField = int(i);
    }
    int crcs = 0;
    QString crcCols;
    for (const TnxFieldDescriptor& f : t.FieldsDescriptor) {
        if (version_ < ChecksumVersion || !isBlobField(f)) {
            st->crc.append(-1);
            continue;
        }
        st->crc.append(crcs++);
        crcCols += QLatin1Char(',') + quoteId(crcColumn(f.Name));
        insertCols += QLatin1Char(',') + quoteId(crcColumn(f.Name));
        params += QStringLiteral(",?");
    }
    st->crcCount = crcs;
    // length() and the CASE's test read a BLOB's size from the record header, not its bytes.
    QString pieceCols = quoteId(RecNo), lengths;
    int blobs = 0;
    for (const TnxFieldDescriptor& f : t.FieldsDescriptor) {
        if (!isBlobField(f)) {
            pieceCols += QLatin1Char(',') + quoteId(f.Name);
            st->length.append(-1);
            continue;
        }
        pieceCols +=
            QStringLiteral(",CASE WHEN length(%1) > ?2 THEN NULL ELSE %1 END").arg(quoteId(f.Name));
        lengths += QStringLiteral(",length(%1)").arg(quoteId(f.Name));
        st->length.append(blobs++);
    }
    st->piecesColumns = pieceCols + crcCols + lengths;
    cols += crcCols;
    st->forward.s = prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 > ?1 ORDER BY %3")
                                .arg(cols, table, quoteId(RecNo)));
    st->backward.s = prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 < ?1 ORDER BY %3 DESC")
                                 .arg(cols, table, quoteId(RecNo)));
    st->insert.s = prepare(
        t.FieldsDescriptor.isEmpty()
            ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(table)
            : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, insertCols, params));
    st->count.s = prepare(QStringLiteral("SELECT count(*) FROM %1").arg(table));
    stmts_.insert(rs, st);
    return *st;
}

qint64 TnxTableFile::RecordCount(const QString& rs)
{
    sqlite3_stmt* s = statements(rs).count.s;
    const int rc = sqlite3_step(s);
    const qint64 n = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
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
    if (rc == SQLITE_ROW)
        return quint64(sqlite3_column_int64(g.s, 0));
    if (rc != SQLITE_DONE)
        fail(rc, rs, QStringLiteral("reading the auto-increment value"),
             withStatement(QStringLiteral("auto-increment value"), g.s));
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

void TnxTableFile::ReadBatch(const QString& rs, bool& positioned, qint64& position, bool forward,
                             quint32 cutoffBytes, bool blobs, quint32 maxRecords, QByteArray& out,
                             bool pieces)
{
    Statements& st = statements(rs);
    pieces = pieces && blobs;
    if (pieces && !st.forwardPieces.s) {
        const QString table = quoteId(recordSetName(rs));
        st.forwardPieces.s = prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 > ?1 ORDER BY %3")
                                         .arg(st.piecesColumns, table, quoteId(RecNo)));
        st.backwardPieces.s =
            prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 < ?1 ORDER BY %3 DESC")
                        .arg(st.piecesColumns, table, quoteId(RecNo)));
    }
    sqlite3_stmt* s = pieces ? (forward ? st.forwardPieces.s : st.backwardPieces.s)
                             : (forward ? st.forward.s : st.backward.s);
    const qint64 from = positioned ? position
                        : forward  ? std::numeric_limits<qint64>::min()
                                   : std::numeric_limits<qint64>::max();
    sqlite3_bind_int64(s, 1, from);
    if (pieces)
        sqlite3_bind_int64(s, 2, qint64(nxBlobPiecesThreshold));
    // A BLOB field's column holds an integer when the value is in the value table.
    const bool references = version_ >= ValueTablesVersion;
    // The columns after the fields: the checksums, then (pieces) the BLOB fields' lengths.
    const int lengthColumn = int(st.classes.size()) + 1 + st.crcCount;
    qint64 referenced = 0; // bytes of the values referenced, which count toward the cut-off
    TnxBatchWriter w(out);
    const int n = int(st.classes.size());
    bool more = false;
    int rc;
    int badField = -1; // a BLOB whose checksum does not match stops the read
    qint64 stored = 0, computed = 0;
    std::pair<bool, qint64> before; // the position before the last record read
    bool inRecord = false;
    // A failure inside a record (a value table that cannot be read) leaves the cursor before it.
    const struct Unwind
    {
        sqlite3_stmt* s;
        bool& inRecord;
        std::function<void()> restore;
        ~Unwind()
        {
            if (inRecord) {
                sqlite3_reset(s);
                restore();
            }
        }
    } unwind{s, inRecord, [&] { std::tie(positioned, position) = before; }};
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (w.Count() > 0 && (w.Size() + referenced >= qint64(cutoffBytes) ||
                              (maxRecords && w.Count() >= maxRecords))) {
            more = true;
            break;
        }
        before = {positioned, position};
        position = sqlite3_column_int64(s, 0);
        positioned = true;
        inRecord = true;
        w.BeginRecord(n);
        for (int i = 0; i < n; ++i) {
            const int c = i + 1;
            if (references && st.classes[i] == TnxColumnClass::Blob &&
                sqlite3_column_type(s, c) == SQLITE_INTEGER) {
                // The value is in the value table.
                const qint64 valueId = sqlite3_column_int64(s, c);
                if (!blobs) {
                    w.AddBlobOmitted();
                    continue;
                }
                const auto [size, crc] = valueInfo(rs, st, i, valueId);
                if (pieces && quint64(size) > nxBlobPiecesThreshold) {
                    w.AddBlobPieces(quint64(size), qint64(crc), position);
                    referenced += size;
                    continue;
                }
                sqlite3_stmt* v = st.valueWhole.s;
                if (!v)
                    v = st.valueWhole.s =
                        prepare(QStringLiteral("SELECT data FROM %1 WHERE id = ?1")
                                    .arg(quoteId(valueTableName(rs))));
                sqlite3_bind_int64(v, 1, valueId);
                const int vrc = sqlite3_step(v);
                if (vrc != SQLITE_ROW) {
                    sqlite3_reset(v);
                    fail(vrc == SQLITE_DONE ? SQLITE_CORRUPT : vrc, rs,
                         QStringLiteral("reading records"),
                         QStringLiteral("reading value %1 of %2")
                             .arg(valueId)
                             .arg(valueTableName(rs)));
                }
                const char* b = static_cast<const char*>(sqlite3_column_blob(v, 0));
                const int bytes = sqlite3_column_bytes(v, 0);
                stored = crc;
                computed = checksumOf(b, bytes);
                if (stored != computed)
                    badField = i;
                else
                    w.AddBlob(b, quint32(bytes));
                sqlite3_reset(v);
                if (badField >= 0)
                    break;
                continue;
            }
            const bool inPieces =
                pieces && st.length[i] >= 0 && sqlite3_column_type(s, c) == SQLITE_NULL &&
                sqlite3_column_type(s, lengthColumn + st.length[i]) != SQLITE_NULL;
            if (inPieces) {
                const qint64 size = sqlite3_column_int64(s, lengthColumn + st.length[i]);
                const int crc = st.crc[i] >= 0 ? n + 1 + st.crc[i] : -1;
                w.AddBlobPieces(quint64(size),
                                crc >= 0 && sqlite3_column_type(s, crc) != SQLITE_NULL
                                    ? sqlite3_column_int64(s, crc)
                                    : -1,
                                position);
                referenced += size;
                continue;
            }
            switch (sqlite3_column_type(s, c)) {
            case SQLITE_NULL:
                w.AddNull();
                break;
            case SQLITE_INTEGER:
                w.AddInteger(sqlite3_column_int64(s, c));
                break;
            case SQLITE_FLOAT:
                w.AddReal(sqlite3_column_double(s, c));
                break;
            case SQLITE_TEXT: {
                const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
                w.AddText(t, quint32(sqlite3_column_bytes(s, c)));
                break;
            }
            default:
                if (!blobs && st.classes[i] == TnxColumnClass::Blob) {
                    w.AddBlobOmitted();
                } else {
                    const char* b = static_cast<const char*>(sqlite3_column_blob(s, c));
                    const int size = sqlite3_column_bytes(s, c);
                    if (st.crc[i] >= 0 &&
                        sqlite3_column_type(s, n + 1 + st.crc[i]) != SQLITE_NULL) {
                        stored = sqlite3_column_int64(s, n + 1 + st.crc[i]);
                        computed = checksumOf(b, size);
                        if (stored != computed)
                            badField = i;
                    }
                    w.AddBlob(b, quint32(size));
                }
                break;
            }
            // A null value has no checksum; one beside it means the value was damaged.
            if (blobs && st.crc[i] >= 0 && sqlite3_column_type(s, c) == SQLITE_NULL &&
                sqlite3_column_type(s, n + 1 + st.crc[i]) != SQLITE_NULL) {
                stored = sqlite3_column_int64(s, n + 1 + st.crc[i]);
                computed = -1;
                badField = i;
            }
            if (badField >= 0)
                break;
        }
        if (badField >= 0)
            break;
        w.EndRecord();
        inRecord = false;
    }
    inRecord = false;
    sqlite3_reset(s);
    if (badField >= 0) {
        // The cursor stays before the damaged record: reading on meets it again, it is never
        // skipped.
        const qint64 damagedRecord = position;
        std::tie(positioned, position) = before;
        const QString field = Descriptor(rs).FieldsDescriptor[badField].Name;
        damaged(rs, QStringLiteral("field \"%1\": damaged BLOB (checksum mismatch)").arg(field),
                QStringLiteral("record set \"%1\", record %2, field \"%3\": checksum %4 stored, %5")
                    .arg(recordSetName(rs))
                    .arg(damagedRecord)
                    .arg(field)
                    .arg(stored)
                    .arg(computed < 0 ? QStringLiteral("but the value is null")
                                      : QStringLiteral("%1 computed").arg(computed)));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(rc, rs, QStringLiteral("reading records"),
             withStatement(QStringLiteral("reading records"), s));
    w.Finish(more ? 0 : DBIERR_ENDOFTABLE);
}

void TnxTableFile::InsertBatch(const QString& rs, const QByteArray& batch,
                               const TnxBlobPieceSource* source)
{
    ensureCurrent();
    Statements& st = statements(rs);
    const TnxBatchReader reader(batch, &st.classes);
    const bool autoInc = st.autoIncField >= 0;
    const quint64 before = autoInc ? GetAutoIncValue(rs) : 0;
    quint64 ai = before;
    sqlite3_stmt* s = st.insert.s;
    exec("SAVEPOINT nxbatch");
    try {
        std::vector<TnxBatchValue> values;
        std::vector<std::pair<int, qint64>> inPieces; // field, row in the value table
        for (quint32 r = 0; r < reader.Count(); ++r) {
            reader.Values(r, values);
            inPieces.clear();
            for (int i = 0; i < int(values.size()); ++i) {
                const TnxBatchValue& v = values[i];
                if (i == st.autoIncField) {
                    if (v.Tag == TnxBatchTag::Null) {
                        sqlite3_bind_int64(s, i + 1, qint64(++ai));
                        continue;
                    }
                    if (v.Integer > 0 && quint64(v.Integer) > ai)
                        ai = quint64(v.Integer);
                }
                switch (v.Tag) {
                case TnxBatchTag::Integer:
                    sqlite3_bind_int64(s, i + 1, v.Integer);
                    break;
                case TnxBatchTag::Real:
                    sqlite3_bind_double(s, i + 1, v.Real);
                    break;
                case TnxBatchTag::Text:
                    sqlite3_bind_text(s, i + 1, v.Data, int(v.Size), SQLITE_STATIC);
                    break;
                case TnxBatchTag::Blob:
                    sqlite3_bind_blob(s, i + 1, v.Data, int(v.Size), SQLITE_STATIC);
                    break;
                case TnxBatchTag::BlobPieces:
                    if (!source)
                        nxRaise(DBIERR_INVALIDBATCH,
                                QStringLiteral("record %1 value %2 is in pieces, and no source "
                                               "gives them")
                                    .arg(r)
                                    .arg(i));
                    // The value goes to the value table as zeros now, its bytes and checksum
                    // below; the record references it.
                    inPieces.emplace_back(i, newValue(rs, st, i, v.PiecesSize));
                    sqlite3_bind_int64(s, i + 1, inPieces.back().second);
                    break;
                default:
                    sqlite3_bind_null(s, i + 1);
                    break;
                }
                if (st.crc[i] >= 0) {
                    const int p = int(values.size()) + 1 + st.crc[i];
                    // SQLite stores a blob bound without bytes as null, which has no checksum.
                    if (v.Tag == TnxBatchTag::Blob && v.Data)
                        sqlite3_bind_int64(s, p, checksumOf(v.Data, v.Size));
                    else
                        sqlite3_bind_null(s, p);
                }
            }
            const int rc = sqlite3_step(s);
            sqlite3_reset(s);
            if (rc != SQLITE_DONE)
                fail(rc, rs,
                     codeOf(rc) == DBIERR_KEYVIOLATION ? violatedIndex(rs)
                                                       : QStringLiteral("inserting records"),
                     withStatement(QStringLiteral("inserting record %1 of the batch").arg(r), s));
            for (const auto& [field, valueId] : inPieces)
                writePieces(rs, valueId, field, values[field], *source);
        }
        sqlite3_clear_bindings(s);
        if (ai != before)
            SetAutoIncValue(rs, ai);
        exec("RELEASE nxbatch");
    } catch (...) {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        sqlite3_exec(db_, "ROLLBACK TO nxbatch; RELEASE nxbatch", nullptr, nullptr, nullptr);
        throw;
    }
}

qint64 TnxTableFile::newValue(const QString& rs, Statements& st, int field, quint64 size)
{
    if (!st.valueInsert.s)
        st.valueInsert.s =
            prepare(QStringLiteral("INSERT INTO %1 (crc, data) VALUES (zeroblob(4), zeroblob(?1))")
                        .arg(quoteId(valueTableName(rs))));
    // Trailing zeros are written to the pages without ever being held in memory.
    sqlite3_bind_int64(st.valueInsert.s, 1, qint64(size));
    const int rc = sqlite3_step(st.valueInsert.s);
    sqlite3_reset(st.valueInsert.s);
    if (rc != SQLITE_DONE)
        fail(rc, rs,
             QStringLiteral("field \"%1\"").arg(Descriptor(rs).FieldsDescriptor[field].Name),
             withStatement(QStringLiteral("making room for a value in pieces"), st.valueInsert.s));
    return sqlite3_last_insert_rowid(db_);
}

void TnxTableFile::writePieces(const QString& rs, qint64 valueId, int field, const TnxBatchValue& v,
                               const TnxBlobPieceSource& source)
{
    const QString name = Descriptor(rs).FieldsDescriptor[field].Name;
    const QByteArray table = valueTableName(rs).toUtf8();
    const QString what = QStringLiteral("field \"%1\"").arg(name);
    // Writes in place, so that the row is never rebuilt (which would load the whole value).
    const auto write = [&](const char* column, const auto& body) {
        sqlite3_blob* blob = nullptr;
        int rc = sqlite3_blob_open(db_, "main", table.constData(), column, valueId, 1, &blob);
        const struct Close
        {
            sqlite3_blob*& b;
            ~Close() { sqlite3_blob_close(b); }
        } close{blob};
        if (rc != SQLITE_OK)
            fail(rc, rs, what,
                 QStringLiteral("opening value %1 of %2 for writing")
                     .arg(valueId)
                     .arg(QString::fromUtf8(table)));
        body(blob);
    };
    const auto check = [&](int rc) {
        if (rc != SQLITE_OK)
            fail(rc, rs, what,
                 QStringLiteral("writing value %1 of %2 in pieces")
                     .arg(valueId)
                     .arg(QString::fromUtf8(table)));
    };
    uLong crc = crc32_z(0L, nullptr, 0);
    if (v.PiecesSize > 0) {
        write("data", [&](sqlite3_blob* blob) {
            constexpr quint32 PieceBytes = 1 << 20;
            for (quint64 offset = 0; offset < v.PiecesSize;) {
                const quint32 n = quint32(qMin<quint64>(PieceBytes, v.PiecesSize - offset));
                const QByteArray piece = source(v.RowId, field, offset, n);
                if (quint32(piece.size()) != n)
                    Raise(DBIERR_IOERROR, tableName(rs),
                          QStringLiteral("%1: a piece of %2 bytes came instead of %3")
                              .arg(what)
                              .arg(piece.size())
                              .arg(n));
                crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.constData()), n);
                check(sqlite3_blob_write(blob, piece.constData(), int(n), int(offset)));
                offset += n;
            }
        });
    }
    if (v.CrcPresent && quint32(crc) != v.Crc)
        damaged(rs, QStringLiteral("%1: damaged BLOB (checksum mismatch)").arg(what),
                QStringLiteral("record set \"%1\", value %2 (record %3 of the source), %4: "
                               "checksum %5 given, %6 computed over the pieces")
                    .arg(recordSetName(rs))
                    .arg(valueId)
                    .arg(v.RowId)
                    .arg(what)
                    .arg(v.Crc)
                    .arg(quint32(crc)));
    const QByteArray stored = crcBytes(quint32(crc));
    write("crc", [&](sqlite3_blob* blob) {
        check(sqlite3_blob_write(blob, stored.constData(), int(stored.size()), 0));
    });
}

std::pair<qint64, quint32> TnxTableFile::valueInfo(const QString& rs, Statements& st, int field,
                                                   qint64 valueId)
{
    if (!st.valueInfo.s)
        st.valueInfo.s = prepare(QStringLiteral("SELECT length(data), crc FROM %1 WHERE id = ?1")
                                     .arg(quoteId(valueTableName(rs))));
    sqlite3_stmt* s = st.valueInfo.s;
    sqlite3_bind_int64(s, 1, valueId);
    const int rc = sqlite3_step(s);
    const qint64 size = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    const bool crcOk = rc == SQLITE_ROW && sqlite3_column_type(s, 1) == SQLITE_BLOB &&
                       sqlite3_column_bytes(s, 1) == 4;
    const quint32 crc =
        crcOk ? qFromBigEndian<quint32>(static_cast<const uchar*>(sqlite3_column_blob(s, 1))) : 0;
    sqlite3_reset(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(rc, rs, QStringLiteral("reading records"),
             withStatement(QStringLiteral("reading a value's size"), s));
    if (rc == SQLITE_DONE || !crcOk) {
        const QString name = Descriptor(rs).FieldsDescriptor[field].Name;
        damaged(
            rs,
            QStringLiteral("field \"%1\": damaged BLOB (%2)")
                .arg(name, rc == SQLITE_DONE ? QStringLiteral("its value is missing")
                                             : QStringLiteral("malformed checksum")),
            QStringLiteral("value table \"%1\", value %2").arg(valueTableName(rs)).arg(valueId));
    }
    return {size, crc};
}

void TnxTableFile::closePieceReader()
{
    if (pieceBlob_) {
        sqlite3_blob_close(pieceBlob_);
        pieceBlob_ = nullptr;
    }
}

QByteArray TnxTableFile::ReadBlobPiece(const QString& rs, qint64 rowId, int field, quint64 offset,
                                       quint32 maxBytes)
{
    const TnxTableDescriptor& t = Descriptor(rs);
    if (field < 0 || field >= t.FieldsDescriptor.size() || !isBlobField(t.FieldsDescriptor[field]))
        Raise(DBIERR_INVALIDPARAMETER, tableName(rs),
              QStringLiteral("field %1 is not a BLOB field").arg(field));
    const QString name = t.FieldsDescriptor[field].Name;
    const QString what = QStringLiteral("field \"%1\"").arg(name);
    int rc = SQLITE_OK;
    if (pieceBlob_ && (pieceRecordSet_ != rs || pieceField_ != field))
        closePieceReader();
    if (!pieceBlob_ || pieceRowId_ != rowId) {
        // Where the value is: in the record, or in the value table when the record references
        // it (typeof() reads the column's type without loading a value in the record).
        qint64 valueId = -1;
        if (version_ >= ValueTablesVersion) {
            StmtGuard g;
            g.s = prepare(
                QStringLiteral("SELECT CASE WHEN typeof(%1) = 'integer' THEN %1 END FROM %2 "
                               "WHERE %3 = ?1")
                    .arg(quoteId(name), quoteId(recordSetName(rs)), quoteId(RecNo)));
            sqlite3_bind_int64(g.s, 1, rowId);
            rc = sqlite3_step(g.s);
            if (rc == SQLITE_ROW && sqlite3_column_type(g.s, 0) == SQLITE_INTEGER)
                valueId = sqlite3_column_int64(g.s, 0);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                fail(rc, rs, what, withStatement(QStringLiteral("finding a value"), g.s));
            rc = SQLITE_OK;
        }
        const bool inValues = valueId >= 0;
        const qint64 id = inValues ? valueId : rowId;
        if (pieceBlob_ && pieceInValues_ == inValues) {
            rc = sqlite3_blob_reopen(pieceBlob_, id);
            if (rc != SQLITE_OK)
                closePieceReader(); // a failed reopen leaves the handle unusable
        } else {
            closePieceReader();
            rc = sqlite3_blob_open(
                db_, "main",
                (inValues ? valueTableName(rs) : recordSetName(rs)).toUtf8().constData(),
                inValues ? "data" : name.toUtf8().constData(), id, 0, &pieceBlob_);
            if (rc != SQLITE_OK)
                closePieceReader();
        }
        pieceInValues_ = inValues;
    }
    if (rc != SQLITE_OK) {
        if (rc == SQLITE_ERROR)
            Raise(DBIERR_INVALIDPARAMETER, tableName(rs),
                  QStringLiteral("%1 of record %2 cannot be read in pieces").arg(what).arg(rowId),
                  QStringLiteral("%1: %2").arg(path_, QString::fromUtf8(sqlite3_errmsg(db_))));
        fail(rc, rs, what, QStringLiteral("opening record %1 for reading in pieces").arg(rowId));
    }
    pieceRecordSet_ = rs;
    pieceField_ = field;
    pieceRowId_ = rowId;
    const quint64 size = quint64(sqlite3_blob_bytes(pieceBlob_));
    if (offset > size)
        Raise(DBIERR_INVALIDPARAMETER, tableName(rs),
              QStringLiteral("%1: offset %2 beyond the value's %3 bytes")
                  .arg(what)
                  .arg(offset)
                  .arg(size));
    const quint32 n = quint32(qMin<quint64>(qMin(maxBytes, nxBlobPieceMaxBytes), size - offset));
    QByteArray out(qsizetype(n), Qt::Uninitialized);
    rc = n ? sqlite3_blob_read(pieceBlob_, out.data(), int(n), int(offset)) : SQLITE_OK;
    // The handle stays for the value's next piece, never beyond its last: an open handle keeps
    // a read transaction.
    if (rc != SQLITE_OK || offset + n >= size)
        closePieceReader();
    if (rc != SQLITE_OK)
        fail(rc, rs, what, QStringLiteral("reading record %1 in pieces").arg(rowId));
    return out;
}

void TnxTableFile::Restructure(const TnxDataDictionary& target, TnxDataLossAction action,
                               const std::function<void(int)>& progress,
                               const std::function<void(const std::function<void()>&)>& underLock)
{
    const QStringList losses = nxMappingLosses(dict_, target);
    if (action == TnxDataLossAction::dlaFail && !losses.isEmpty())
        Raise(DBIERR_DATALOSS, tableName(QString()), losses.join(QStringLiteral("; ")));
    checkReservedNames(target);
    stmts_.clear();
    BeginWrite();
    try {
        // The columns of the checksums first, so that they move with their fields below.
        ensureCurrent();
        int steps = 1, done = 0;
        forEachRecordSet(target, [&](const TnxTableDescriptor& t, const QString&) {
            steps += 1 + int(t.IndicesDescriptor.size());
        });
        const auto step = [&] { progress(++done * 100 / steps); };
        {
            QStringList indexes;
            StmtGuard g;
            g.s = prepare(QStringLiteral(
                "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx:%'"));
            while (sqlite3_step(g.s) == SQLITE_ROW)
                indexes.append(
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(g.s, 0))));
            for (const QString& x : indexes)
                exec(QStringLiteral("DROP INDEX ") + quoteId(x));
        }
        QStringList kept;
        forEachRecordSet(target, [&](const TnxTableDescriptor& t, const QString& full) {
            const TnxTableDescriptor* cur = full.isEmpty() ? &dict_ : dict_.FindTable(full);
            const QString name = recordSetName(full);
            const QString values = valueTableName(full);
            if (!cur) {
                exec(createRecordSetSql(t, name));
                if (hasBlobFields(t))
                    exec(createValueTableSql(values));
            } else {
                kept.append(cur->FullName());
                const QString curName = recordSetName(cur->FullName());
                bool same = cur->FieldsDescriptor.size() == t.FieldsDescriptor.size();
                for (qsizetype i = 0; same && i < t.FieldsDescriptor.size(); ++i)
                    same = cur->FieldsDescriptor[i].Name == t.FieldsDescriptor[i].Name &&
                           nxColumnClass(cur->FieldsDescriptor[i].FieldType) ==
                               nxColumnClass(t.FieldsDescriptor[i].FieldType);
                if (same && curName == name) {
                    // The columns stay as they are; only the dictionary changes.
                } else {
                    const QString tmp = name + QStringLiteral("#new");
                    exec(createRecordSetSql(t, tmp));
                    QString to = quoteId(RecNo), from = quoteId(RecNo);
                    for (const TnxFieldDescriptor& f : t.FieldsDescriptor) {
                        const int j = cur->FieldIndex(f.Name);
                        if (j < 0)
                            continue;
                        const TnxFieldDescriptor& was = cur->FieldsDescriptor[j];
                        to += QLatin1Char(',') + quoteId(f.Name);
                        if (isBlobField(f) && isBlobField(was)) {
                            // A BLOB stays byte for byte what it was, and so its checksum
                            // holds; a reference to the value table stays one.
                            from += QLatin1Char(',') + quoteId(was.Name);
                            to += QLatin1Char(',') + quoteId(crcColumn(f.Name));
                            from += QLatin1Char(',') + quoteId(crcColumn(was.Name));
                        } else if (isBlobField(was)) {
                            // The value itself, wherever it is kept.
                            from += QStringLiteral(",CASE WHEN typeof(%1) = 'integer' THEN "
                                                   "(SELECT data FROM %2 WHERE id = %1) ELSE %1 "
                                                   "END")
                                        .arg(quoteId(was.Name),
                                             quoteId(valueTableName(cur->FullName())));
                        } else if (isBlobField(f)) {
                            // A BLOB column holds BLOBs: an integer would read as a reference.
                            from += QStringLiteral(",CAST(%1 AS BLOB)").arg(quoteId(was.Name));
                        } else {
                            from += QLatin1Char(',') + quoteId(was.Name);
                        }
                    }
                    exec(QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4 ORDER BY %5")
                             .arg(quoteId(tmp), to, from, quoteId(curName), quoteId(RecNo)));
                    exec(QStringLiteral("DROP TABLE ") + quoteId(curName));
                    exec(QStringLiteral("ALTER TABLE %1 RENAME TO %2")
                             .arg(quoteId(tmp), quoteId(name)));
                }
                // The value table follows its record set; the one of a record set without
                // BLOB fields goes once its values have been copied out above.
                const QString curValues = valueTableName(cur->FullName());
                if (hasBlobFields(*cur) && !hasBlobFields(t))
                    exec(QStringLiteral("DROP TABLE ") + quoteId(curValues));
                else if (hasBlobFields(*cur) && curValues != values)
                    exec(QStringLiteral("ALTER TABLE %1 RENAME TO %2")
                             .arg(quoteId(curValues), quoteId(values)));
                else if (!hasBlobFields(*cur) && hasBlobFields(t))
                    exec(createValueTableSql(values));
                if (cur->FullName() != full)
                    exec(QStringLiteral("UPDATE nx_autoinc SET recset = '%1' WHERE recset = '%2'")
                             .arg(QString(full).replace(QLatin1Char('\''), QLatin1String("''")),
                                  cur->FullName().replace(QLatin1Char('\''), QLatin1String("''"))));
            }
            if (t.AutoIncDescriptor)
                exec(QStringLiteral("INSERT OR IGNORE INTO nx_autoinc VALUES('%1', %2)")
                         .arg(QString(full).replace(QLatin1Char('\''), QLatin1String("''")))
                         .arg(t.AutoIncDescriptor->Seed));
            step();
        });
        forEachRecordSet(dict_, [&](const TnxTableDescriptor& t, const QString& full) {
            if (kept.contains(full))
                return;
            exec(QStringLiteral("DROP TABLE ") + quoteId(recordSetName(full)));
            if (hasBlobFields(t))
                exec(QStringLiteral("DROP TABLE ") + quoteId(valueTableName(full)));
        });
        // Values no record references any more (their field was dropped or changed class).
        forEachRecordSet(target, [&](const TnxTableDescriptor& t, const QString& full) {
            QStringList refs;
            for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
                if (isBlobField(f))
                    refs.append(QStringLiteral("SELECT %1 FROM %2 WHERE typeof(%1) = 'integer'")
                                    .arg(quoteId(f.Name), quoteId(recordSetName(full))));
            if (!refs.isEmpty())
                exec(QStringLiteral("DELETE FROM %1 WHERE id NOT IN (%2)")
                         .arg(quoteId(valueTableName(full)),
                              refs.join(QStringLiteral(" UNION ALL "))));
        });
        forEachRecordSet(target, [&](const TnxTableDescriptor& t, const QString& full) {
            for (const TnxIndexDescriptor& x : t.IndicesDescriptor) {
                exec(createIndexSql(t, full, x), full, indexDetail(x.Name));
                step();
            }
        });
        StmtGuard d;
        d.s = prepare(
            QStringLiteral("UPDATE nx_streams SET data = ?1, crc = ?2 WHERE name = 'DICT'"));
        const QByteArray bytes = target.WriteToStream();
        sqlite3_bind_blob(d.s, 1, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
        sqlite3_bind_int64(d.s, 2, checksumOf(bytes.constData(), bytes.size()));
        const int rc = sqlite3_step(d.s);
        if (rc != SQLITE_DONE)
            fail(rc, QString(), QStringLiteral("writing the dictionary"),
                 withStatement(QStringLiteral("writing the dictionary"), d.s));
        underLock([&] { Commit(); });
        dict_ = target;
        progress(100);
    } catch (...) {
        stmts_.clear();
        Rollback();
        throw;
    }
}

} // namespace zeltor::nx
