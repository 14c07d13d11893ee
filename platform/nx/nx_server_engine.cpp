#include "platform/nx/nx_server_engine.h"

#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table_file.h"
#include "platform/nx/nx_table_mapper.h"
#include "platform/nx/nx_table_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtEndian>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace zeltor::nx {

namespace {

const QString AllowSystemTables = QStringLiteral("ALLOWSYSTEMTABLEACCESS");
constexpr quint32 CopyBatchBytes = 1 << 20;

struct Folder
{
    QString path;
    int opens = 0;
    bool exclusive = false;
    std::mutex commit; // held by snapshot starts and by every commit
};

struct OpenFile
{
    std::unique_ptr<TnxTableFile> file;
    int cursors = 0;
    bool inTxn = false; // part of the database's transaction (read or write)
};

enum class Txn
{
    None,
    Snapshot,
    Write
};

struct Database
{
    TnxHandle id = 0;
    TnxHandle session = 0;
    std::shared_ptr<Folder> folder;
    std::recursive_mutex m;
    std::map<QString, OpenFile> files; // by file name
    Txn txn = Txn::None;
    bool withOnly = false; // a transaction on named tables only
    QMap<QString, QString> options;
    bool closed = false;
};

struct Cursor
{
    TnxHandle id = 0;
    std::shared_ptr<Database> db;
    QString fileName;
    QString recordSet;
    bool positioned = false;
    qint64 position = 0;
    int timeout = TnxTableFile::DefaultTimeoutMs;
    int priority = 0;
};

struct Session
{
    QStringList passwords;
    QSet<TnxHandle> databases;
    quint32 id = 0; // the id plug-ins and clients see
    QString userName;
    TnxSessionMessageSink sink;
};

struct Task
{
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<int> percent{0};
    std::mutex m;
    int code = 0;
    QString message;
};

} // namespace

struct TnxServerEngine::Impl final : TnxPluginServices
{
    mutable std::mutex m; // guards everything below; never held while taking a database's m
    bool active = false;
    QMap<QString, QString> aliases;
    std::function<bool(const QString&, const QString&)> loginCheck;
    TnxHandle next = 1;
    std::map<TnxHandle, Session> sessions;
    std::map<quint32, TnxHandle> sessionIds; // 32-bit session id -> session handle
    quint32 nextSessionId = 1;
    std::vector<std::shared_ptr<TnxServerPlugin>> plugins;
    std::map<TnxHandle, std::shared_ptr<Database>> databases;
    std::map<TnxHandle, std::shared_ptr<Cursor>> cursors;
    std::map<TnxHandle, std::shared_ptr<Task>> tasks;
    std::map<QString, std::shared_ptr<Folder>> folders;
    std::map<QString, int> fileUse; // "<folder>/<file>" -> open connections in all databases
    QSet<QString> busy;             // files being replaced, deleted or restructured

    static QString key(const Database& db, const QString& fileName)
    {
        return db.folder->path + QLatin1Char('/') + fileName;
    }

    [[noreturn]] static void invalid(TnxHandle h)
    {
        nxRaise(DBIERR_INVALIDHANDLE, QString::number(h));
    }

    std::shared_ptr<Database> database(TnxHandle h)
    {
        std::lock_guard l(m);
        auto it = databases.find(h);
        if (it == databases.end())
            invalid(h);
        return it->second;
    }

    std::shared_ptr<Cursor> cursor(TnxHandle h)
    {
        std::lock_guard l(m);
        auto it = cursors.find(h);
        if (it == cursors.end())
            invalid(h);
        return it->second;
    }

    // A task; with `remove` it is also taken out of the engine's list.
    std::shared_ptr<Task> task(TnxHandle h, bool remove)
    {
        std::lock_guard l(m);
        auto it = tasks.find(h);
        if (it == tasks.end())
            invalid(h);
        std::shared_ptr<Task> t = it->second;
        if (remove)
            tasks.erase(it);
        return t;
    }

    // A 32-bit id no open session has; never 0. Call with m held.
    quint32 newSessionId()
    {
        for (;;) {
            const quint32 id = nextSessionId++;
            if (id != 0 && !sessionIds.count(id))
                return id;
        }
    }

    std::vector<std::shared_ptr<TnxServerPlugin>> pluginList() const
    {
        std::lock_guard l(m);
        return plugins;
    }

    QList<quint32> SessionIds() const override
    {
        std::lock_guard l(m);
        QList<quint32> ids;
        for (const auto& [id, h] : sessionIds)
            ids.append(id);
        return ids;
    }

    bool SendToSession(quint32 sessionId, const TnxDataMessage& message) override
    {
        TnxSessionMessageSink sink;
        {
            std::lock_guard l(m);
            auto id = sessionIds.find(sessionId);
            if (id == sessionIds.end())
                return false;
            sink = sessions.at(id->second).sink;
        }
        // Outside the lock: a sink may write to a connection, which can take its time.
        if (sink) {
            try {
                sink(message);
            } catch (...) {
                return false;
            }
        }
        return true;
    }

    QMap<QString, QString> AliasFolders() const override
    {
        std::lock_guard l(m);
        return aliases;
    }

    QStringList sessionPasswords(TnxHandle session)
    {
        std::lock_guard l(m);
        auto it = sessions.find(session);
        return it == sessions.end() ? QStringList() : it->second.passwords;
    }

    // The table files of a folder: entries whose name ends in ".nx1" in any letter case and
    // that are regular files or symbolic links (wherever a link points, dangling ones
    // included), hidden ones too. A link is listed so that no table goes missing from a list
    // unnoticed; it is refused when opened.
    static QStringList tableFiles(const QString& folder)
    {
        QStringList out;
        const QDir dir(folder);
        // Without QDir::CaseSensitive the name filter ignores letter case.
        for (const QFileInfo& e : dir.entryInfoList({QStringLiteral("*.nx1")},
                                                    QDir::AllEntries | QDir::System | QDir::Hidden |
                                                        QDir::NoDotAndDotDot)) {
            if (e.fileName().size() > 4 && (e.isSymLink() || e.isFile()))
                out.append(e.fileName());
        }
        return out;
    }

    static bool isTableFile(const QString& path)
    {
        const QFileInfo fi(path);
        return fi.isSymLink() || fi.isFile();
    }

    // The files that hold the table `table`: the ones named after it exactly (the extension in
    // any letter case), else those of the first name that matches without regard to letter
    // case. More than one file means the name is ambiguous.
    static QStringList candidates(const Database& db, const QString& table)
    {
        nxCheckTableName(table);
        QStringList exact;
        // ".nx1", ".nX1", ".Nx1", ".NX1": four looks instead of reading the folder.
        for (int variant = 0; variant < 4; ++variant) {
            const QString fileName = table + QLatin1Char('.') +
                                     QLatin1Char(variant & 2 ? 'N' : 'n') +
                                     QLatin1Char(variant & 1 ? 'X' : 'x') + QLatin1Char('1');
            if (isTableFile(db.folder->path + QLatin1Char('/') + fileName))
                exact.append(fileName);
        }
        if (exact.size() == 1)
            return exact;
        const QStringList files = tableFiles(db.folder->path);
        // On a file system that ignores letter case all four looks find the one file; the
        // folder's list has the names that really exist.
        exact.removeIf([&](const QString& f) { return !files.contains(f); });
        if (!exact.isEmpty())
            return exact;
        QStringList loose;
        for (const QString& fileName : files) {
            const QString name = fileName.chopped(4);
            if (name.compare(table, Qt::CaseInsensitive) == 0 &&
                (loose.isEmpty() || loose.first().chopped(4) == name))
                loose.append(fileName);
        }
        return loose;
    }

    // The file name of an existing table (see candidates); "" when there is none. A name two
    // files share, their extensions differing in letter case only, is refused
    // (DBIERR_INVALIDTABLENAME) rather than one of them being taken silently.
    static QString resolve(const Database& db, const QString& table)
    {
        QStringList files = candidates(db, table);
        if (files.size() > 1) {
            files.sort();
            nxRaise(DBIERR_INVALIDTABLENAME,
                    QStringLiteral("%1: two table files differ only in the letter case of their "
                                   "extension (%2)")
                        .arg(table, files.join(QStringLiteral(", "))));
        }
        return files.value(0);
    }

    // The file of an existing table the database may use; DBIERR_NOSUCHTABLE when none.
    static QString existingTable(const Database& db, const QString& table)
    {
        const QString fn = resolve(db, table);
        if (fn.isEmpty())
            nxRaise(DBIERR_NOSUCHTABLE, table);
        checkSystemAccess(db, table);
        return fn;
    }

    static void checkSystemAccess(const Database& db, const QString& table)
    {
        if (nxIsSystemTable(table) && db.options.value(AllowSystemTables) != QLatin1String("1"))
            nxRaise(DBIERR_NOSYSTEMTABLEACCESS, table);
    }

    void checkPassword(TnxHandle session, const TnxTableFile& f, const QString& password)
    {
        if (!f.HasPassword() || f.CheckPassword(password))
            return;
        for (const QString& p : sessionPasswords(session))
            if (f.CheckPassword(p))
                return;
        nxRaise(DBIERR_INVALIDPASSWORD, QFileInfo(f.Path()).completeBaseName());
    }

    // The database's connection to a table file, opened on first use. Call with db.m held.
    OpenFile& file(Database& db, const QString& fileName)
    {
        auto it = db.files.find(fileName);
        if (it != db.files.end())
            return it->second;
        {
            std::lock_guard l(m);
            if (busy.contains(key(db, fileName)))
                TnxTableFile::Raise(DBIERR_DATABASEINUSE, TnxTableFile::TableName(fileName),
                                    QStringLiteral("the table is being changed"));
        }
        OpenFile of;
        of.file = std::make_unique<TnxTableFile>(db.folder->path + QLatin1Char('/') + fileName);
        if (db.txn == Txn::Snapshot) {
            of.file->BeginRead();
            of.inTxn = true;
        }
        {
            std::lock_guard l(m);
            ++fileUse[key(db, fileName)];
        }
        return db.files.emplace(fileName, std::move(of)).first->second;
    }

    void closeFile(Database& db, std::map<QString, OpenFile>::iterator it)
    {
        const QString k = key(db, it->first);
        db.files.erase(it);
        std::lock_guard l(m);
        if (--fileUse[k] <= 0)
            fileUse.erase(k);
    }

    void releaseIfIdle(Database& db, const QString& fileName)
    {
        auto it = db.files.find(fileName);
        if (it != db.files.end() && it->second.cursors == 0 && !it->second.inTxn &&
            !it->second.file->InTransaction())
            closeFile(db, it);
    }

    void releaseIdle(Database& db)
    {
        for (auto it = db.files.begin(); it != db.files.end();) {
            auto cur = it++;
            if (cur->second.cursors == 0 && !cur->second.inTxn)
                closeFile(db, cur);
        }
    }

    // Runs a write on one file: inside the database's transaction when it covers the file,
    // else as its own transaction committed under the folder's commit lock.
    void write(Database& db, OpenFile& of, const std::function<void()>& fn)
    {
        if (db.txn == Txn::Snapshot)
            nxRaise(DBIERR_READONLYTRAN, QString());
        if (!of.inTxn && db.txn == Txn::Write && !db.withOnly) {
            of.file->BeginWrite();
            of.inTxn = true;
        }
        if (of.inTxn) {
            fn();
            return;
        }
        of.file->BeginWrite();
        try {
            fn();
            std::lock_guard l(db.folder->commit);
            of.file->Commit();
        } catch (...) {
            of.file->Rollback();
            throw;
        }
    }

    void endTransaction(Database& db, bool commit)
    {
        if (db.txn == Txn::None)
            nxRaise(DBIERR_NOACTIVETRAN, QString());
        std::exception_ptr error;
        {
            std::unique_lock l(db.folder->commit, std::defer_lock);
            if (commit && db.txn == Txn::Write)
                l.lock();
            for (auto& [name, of] : db.files) {
                if (!of.inTxn)
                    continue;
                try {
                    if (commit && !error && db.txn == Txn::Write)
                        of.file->Commit();
                    else
                        of.file->Rollback();
                } catch (...) {
                    if (!error)
                        error = std::current_exception();
                    try {
                        of.file->Rollback();
                    } catch (...) {
                    }
                }
                of.inTxn = false;
            }
        }
        db.txn = Txn::None;
        db.withOnly = false;
        releaseIdle(db);
        if (error)
            std::rethrow_exception(error);
    }

    // Marks a file busy while no connection has it open; DBIERR_DATABASEINUSE otherwise.
    void claim(const Database& db, const QString& fileName)
    {
        std::lock_guard l(m);
        const QString k = key(db, fileName);
        if (fileUse.count(k) || busy.contains(k))
            TnxTableFile::Raise(DBIERR_DATABASEINUSE, TnxTableFile::TableName(fileName),
                                QStringLiteral("the table is open"));
        busy.insert(k);
    }

    void unclaim(const Database& db, const QString& fileName)
    {
        std::lock_guard l(m);
        busy.remove(key(db, fileName));
    }

    // Holds a file claimed for as long as it lives (or until Release hands the claim on).
    class Claim
    {
    public:
        Claim(Impl& impl, const Database& db, const QString& fileName)
            : impl_(impl), db_(db), fileName_(fileName)
        {
            impl_.claim(db_, fileName_);
        }
        ~Claim()
        {
            if (held_)
                impl_.unclaim(db_, fileName_);
        }
        void Release() { held_ = false; }

    private:
        Impl& impl_;
        const Database& db_;
        QString fileName_;
        bool held_ = true;
    };

    void closeDatabase(const std::shared_ptr<Database>& db)
    {
        std::lock_guard dl(db->m);
        if (db->closed)
            return;
        if (db->txn != Txn::None) {
            try {
                endTransaction(*db, false);
            } catch (...) {
            }
        }
        while (!db->files.empty())
            closeFile(*db, db->files.begin());
        db->closed = true;
        std::lock_guard l(m);
        for (auto it = cursors.begin(); it != cursors.end();)
            it = it->second->db == db ? cursors.erase(it) : std::next(it);
        if (--db->folder->opens <= 0) {
            db->folder->opens = 0;
            db->folder->exclusive = false;
        }
        databases.erase(db->id);
        auto s = sessions.find(db->session);
        if (s != sessions.end())
            s->second.databases.remove(db->id);
    }

    void closeSession(TnxHandle session)
    {
        QList<TnxHandle> dbs;
        {
            std::lock_guard l(m);
            auto it = sessions.find(session);
            if (it == sessions.end())
                invalid(session);
            dbs = it->second.databases.values();
        }
        for (TnxHandle h : dbs) {
            std::shared_ptr<Database> db;
            {
                std::lock_guard l(m);
                auto it = databases.find(h);
                if (it != databases.end())
                    db = it->second;
            }
            if (db)
                closeDatabase(db);
        }
        quint32 id = 0;
        TnxSessionMessageSink sink; // released outside the lock: it may own a connection
        {
            std::lock_guard l(m);
            auto it = sessions.find(session);
            if (it == sessions.end())
                return; // closed by another thread meanwhile
            id = it->second.id;
            sink = std::move(it->second.sink);
            sessionIds.erase(id);
            sessions.erase(it);
        }
        for (const auto& plugin : pluginList()) {
            try {
                plugin->SessionClosed(id);
            } catch (...) {
                // A plug-in's failure to forget a session must not keep the session open.
            }
        }
    }

    void joinTasks()
    {
        std::map<TnxHandle, std::shared_ptr<Task>> all;
        {
            std::lock_guard l(m);
            all.swap(tasks);
        }
        for (auto& [h, t] : all)
            if (t->thread.joinable())
                t->thread.join();
    }
};

// Locks a database; a handle closed meanwhile is invalid.
#define NX_DATABASE_SCOPE(handle)                                                                  \
    const std::shared_ptr<Database> db = d->database(handle);                                      \
    std::lock_guard dbLock(db->m);                                                                 \
    if (db->closed)                                                                                \
    Impl::invalid(handle)

// Locks a cursor's database and finds the cursor's open file.
#define NX_CURSOR_SCOPE(handle)                                                                    \
    const std::shared_ptr<Cursor> c = d->cursor(handle);                                           \
    std::lock_guard dbLock(c->db->m);                                                              \
    if (c->db->closed)                                                                             \
        Impl::invalid(handle);                                                                     \
    OpenFile& of = c->db->files.at(c->fileName);                                                   \
    of.file->SetTimeout(c->timeout)

TnxServerEngine::TnxServerEngine() : d(std::make_unique<Impl>()) {}

TnxServerEngine::~TnxServerEngine()
{
    Close();
}

void TnxServerEngine::SetAliases(const QMap<QString, QString>& aliases)
{
    std::lock_guard l(d->m);
    d->aliases = aliases;
}

QMap<QString, QString> TnxServerEngine::Aliases() const
{
    std::lock_guard l(d->m);
    return d->aliases;
}

void TnxServerEngine::SetLoginCheck(std::function<bool(const QString&, const QString&)> check)
{
    std::lock_guard l(d->m);
    d->loginCheck = std::move(check);
}

void TnxServerEngine::AddPlugin(std::shared_ptr<TnxServerPlugin> plugin)
{
    if (!plugin)
        return;
    std::lock_guard l(d->m);
    d->plugins.push_back(std::move(plugin));
}

quint32 TnxServerEngine::SessionId(TnxHandle session) const
{
    std::lock_guard l(d->m);
    auto it = d->sessions.find(session);
    return it == d->sessions.end() ? 0 : it->second.id;
}

bool TnxServerEngine::Active() const
{
    std::lock_guard l(d->m);
    return d->active;
}

void TnxServerEngine::Open()
{
    std::lock_guard l(d->m);
    d->active = true;
}

void TnxServerEngine::Close()
{
    d->joinTasks();
    QList<TnxHandle> sessions;
    {
        std::lock_guard l(d->m);
        for (const auto& [h, s] : d->sessions)
            sessions.append(h);
    }
    for (TnxHandle h : sessions) {
        try {
            d->closeSession(h);
        } catch (const EnxDatabaseError&) {
        }
    }
    std::lock_guard l(d->m);
    d->active = false;
}

TnxHandle TnxServerEngine::SessionOpen(const QString& userName, const QString& password)
{
    std::function<bool(const QString&, const QString&)> check;
    {
        std::lock_guard l(d->m);
        check = d->loginCheck;
    }
    // Unknown user and wrong password get the same answer, so a caller learns nothing of the
    // user list.
    if (check && !check(userName, password))
        nxRaise(DBIERR_INVALIDLOGIN, QStringLiteral("unknown user or wrong password"));
    std::lock_guard l(d->m);
    d->active = true;
    const TnxHandle h = d->next++;
    Session& s = d->sessions[h];
    s.id = d->newSessionId();
    s.userName = userName;
    d->sessionIds[s.id] = h;
    return h;
}

void TnxServerEngine::SessionClose(TnxHandle session)
{
    d->closeSession(session);
}

QStringList TnxServerEngine::SessionGetAliasNames(TnxHandle session)
{
    std::lock_guard l(d->m);
    if (!d->sessions.count(session))
        Impl::invalid(session);
    return d->aliases.keys();
}

QString TnxServerEngine::SessionGetAliasPath(TnxHandle session, const QString& alias)
{
    std::lock_guard l(d->m);
    if (!d->sessions.count(session))
        Impl::invalid(session);
    for (auto it = d->aliases.cbegin(); it != d->aliases.cend(); ++it)
        if (it.key().compare(alias, Qt::CaseInsensitive) == 0)
            return it.value();
    nxRaise(DBIERR_UNKNOWNALIAS, alias);
}

void TnxServerEngine::SessionPasswordAdd(TnxHandle session, const QString& password)
{
    std::lock_guard l(d->m);
    auto it = d->sessions.find(session);
    if (it == d->sessions.end())
        Impl::invalid(session);
    if (it->second.passwords.contains(password))
        nxRaise(DBIERR_PASSWORDINLIST, QString());
    it->second.passwords.append(password);
}

void TnxServerEngine::SessionCloseInactiveTables(TnxHandle session)
{
    QList<std::shared_ptr<Database>> dbs;
    {
        std::lock_guard l(d->m);
        auto it = d->sessions.find(session);
        if (it == d->sessions.end())
            Impl::invalid(session);
        for (TnxHandle h : it->second.databases)
            dbs.append(d->databases.at(h));
    }
    for (const auto& db : dbs) {
        std::lock_guard dl(db->m);
        if (!db->closed)
            d->releaseIdle(*db);
    }
}

void TnxServerEngine::SessionCloseInactiveFolders(TnxHandle session)
{
    // Folders hold nothing open beyond their tables' connections.
    SessionCloseInactiveTables(session);
}

TnxHandle TnxServerEngine::DatabaseOpen(TnxHandle session, const QString& aliasName,
                                        const QString& aliasPath, bool exclusive)
{
    const QString folder =
        aliasName.isEmpty() ? aliasPath : SessionGetAliasPath(session, aliasName);
    const QFileInfo fi(folder);
    if (folder.isEmpty() || !fi.isDir())
        nxRaise(DBIERR_NOSUCHFOLDER, folder);
    const QString path = fi.canonicalFilePath();
    std::lock_guard l(d->m);
    auto s = d->sessions.find(session);
    if (s == d->sessions.end())
        Impl::invalid(session);
    std::shared_ptr<Folder>& f = d->folders[path];
    if (!f) {
        f = std::make_shared<Folder>();
        f->path = path;
    }
    if (f->exclusive || (exclusive && f->opens > 0))
        nxRaise(DBIERR_DATABASEINUSE, path);
    ++f->opens;
    f->exclusive = exclusive;
    auto db = std::make_shared<Database>();
    db->id = d->next++;
    db->session = session;
    db->folder = f;
    d->databases[db->id] = db;
    s->second.databases.insert(db->id);
    return db->id;
}

void TnxServerEngine::DatabaseClose(TnxHandle database)
{
    d->closeDatabase(d->database(database));
}

void TnxServerEngine::DatabaseStartTransaction(TnxHandle database, bool snapshot)
{
    NX_DATABASE_SCOPE(database);
    if (db->txn != Txn::None)
        nxRaise(DBIERR_ACTIVETRAN, QString());
    if (!snapshot) {
        db->txn = Txn::Write;
        return;
    }
    std::lock_guard cl(db->folder->commit);
    db->txn = Txn::Snapshot;
    try {
        for (auto& [name, of] : db->files) {
            of.file->BeginRead();
            of.inTxn = true;
        }
        for (const QString& fileName : Impl::tableFiles(db->folder->path)) {
            // Links are never opened; they are reported when someone opens them.
            if (db->files.count(fileName) ||
                QFileInfo(db->folder->path + QLatin1Char('/') + fileName).isSymLink())
                continue;
            try {
                d->file(*db, fileName);
            } catch (const EnxDatabaseError&) {
                // A damaged or busy table is reported when it is opened.
            }
        }
    } catch (...) {
        d->endTransaction(*db, false);
        throw;
    }
}

void TnxServerEngine::DatabaseStartTransactionWith(TnxHandle database, const QStringList& tables)
{
    NX_DATABASE_SCOPE(database);
    if (db->txn != Txn::None)
        nxRaise(DBIERR_ACTIVETRAN, QString());
    db->txn = Txn::Write;
    db->withOnly = true;
    try {
        for (const QString& t : tables) {
            QString table, nested;
            nxSplitTablePath(t, table, nested);
            OpenFile& of = d->file(*db, Impl::existingTable(*db, table));
            if (!of.inTxn) {
                of.file->BeginWrite();
                of.inTxn = true;
            }
        }
    } catch (...) {
        d->endTransaction(*db, false);
        throw;
    }
}

void TnxServerEngine::DatabaseCommit(TnxHandle database)
{
    NX_DATABASE_SCOPE(database);
    d->endTransaction(*db, true);
}

void TnxServerEngine::DatabaseRollback(TnxHandle database)
{
    NX_DATABASE_SCOPE(database);
    d->endTransaction(*db, false);
}

bool TnxServerEngine::DatabaseInTransaction(TnxHandle database)
{
    NX_DATABASE_SCOPE(database);
    return db->txn != Txn::None;
}

QStringList TnxServerEngine::DatabaseGetTableNames(TnxHandle database)
{
    NX_DATABASE_SCOPE(database);
    const bool system = db->options.value(AllowSystemTables) == QLatin1String("1");
    QStringList names;
    QSet<QString> seen; // a name two files share (extensions differing in case) counts once
    for (const QString& fileName : Impl::tableFiles(db->folder->path)) {
        const QString name = fileName.chopped(4);
        if (name.contains(QLatin1Char(':')) || (!system && nxIsSystemTable(name)) ||
            seen.contains(name))
            continue;
        seen.insert(name);
        names.append(name);
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return names;
}

bool TnxServerEngine::DatabaseTableExists(TnxHandle database, const QString& table)
{
    NX_DATABASE_SCOPE(database);
    return !Impl::candidates(*db, table).isEmpty();
}

void TnxServerEngine::DatabaseCreateTable(TnxHandle database, bool overwrite, const QString& table,
                                          const QString& password, const QByteArray& dictionary)
{
    NX_DATABASE_SCOPE(database);
    nxCheckTableName(table);
    Impl::checkSystemAccess(*db, table);
    TnxDataDictionary dict;
    dict.ReadFromStream(dictionary);
    const QString existing = Impl::resolve(*db, table);
    if (!existing.isEmpty() && !overwrite)
        nxRaise(DBIERR_TABLEEXISTS, table);
    const QString fileName = table + QLatin1String(TableFileExtension);
    if (!existing.isEmpty())
        d->releaseIfIdle(*db, existing);
    // The new table is built beside the old one and replaces it only once it is complete, so
    // a failed creation leaves the old table as it was.
    const QString claimed = existing.isEmpty() ? fileName : existing;
    const QString folder = db->folder->path + QLatin1Char('/');
    const QString building = folder + fileName + QStringLiteral("-new");
    const Impl::Claim claim(*d, *db, claimed);
    try {
        TnxTableFile::Remove(building);
        TnxTableFile::Create(building, dict, password);
        if (!existing.isEmpty())
            TnxTableFile::Remove(folder + existing);
        QFile built(building);
        if (!built.rename(folder + fileName))
            TnxTableFile::Raise(
                DBIERR_IOERROR, table, QStringLiteral("cannot replace the table"),
                QStringLiteral("cannot rename %1: %2").arg(building, built.errorString()));
    } catch (...) {
        try {
            TnxTableFile::Remove(building);
        } catch (const EnxDatabaseError&) {
        }
        throw;
    }
}

void TnxServerEngine::DatabaseDeleteTable(TnxHandle database, const QString& table,
                                          const QString& password)
{
    NX_DATABASE_SCOPE(database);
    const QString fn = Impl::existingTable(*db, table);
    d->releaseIfIdle(*db, fn);
    const Impl::Claim claim(*d, *db, fn);
    const QString path = db->folder->path + QLatin1Char('/') + fn;
    try {
        TnxTableFile f(path);
        d->checkPassword(db->session, f, password);
    } catch (const EnxDatabaseError& e) {
        // A damaged table has no password that could be checked; it may still go.
        if (e.ErrorCode() != DBIERR_CORRUPTTABLEFILE)
            throw;
    }
    TnxTableFile::Remove(path);
}

void TnxServerEngine::DatabaseRenameTable(TnxHandle database, const QString& table,
                                          const QString& newName, bool overwrite,
                                          const QString& password)
{
    NX_DATABASE_SCOPE(database);
    nxCheckTableName(newName);
    Impl::checkSystemAccess(*db, newName);
    const QString fn = Impl::existingTable(*db, table);
    const QString existing = Impl::resolve(*db, newName);
    const bool replacing = !existing.isEmpty() && existing != fn;
    if (replacing && !overwrite)
        nxRaise(DBIERR_TABLEEXISTS, newName);
    d->releaseIfIdle(*db, fn);
    const Impl::Claim claim(*d, *db, fn);
    std::optional<Impl::Claim> claimReplaced;
    if (replacing) {
        d->releaseIfIdle(*db, existing);
        claimReplaced.emplace(*d, *db, existing);
    }
    const QString folder = db->folder->path + QLatin1Char('/');
    {
        // Checks the password and folds the file's write-ahead log into it, so that the file
        // alone holds the whole table when it is renamed. Closing the last connection would do
        // that too, but a close cannot report a failure, and the log would stay behind.
        TnxTableFile f(folder + fn);
        d->checkPassword(db->session, f, password);
        f.FoldLog();
    }
    // The log is empty now; whatever the close left of it must not become another file's log.
    for (const char* suffix : {"-wal", "-shm"})
        QFile::remove(folder + fn + QLatin1String(suffix));
    // The replaced table keeps its file name; a new name is taken as given.
    const QString target = replacing ? existing : newName + QLatin1String(TableFileExtension);
    if (target == fn)
        return;
    if (replacing) {
        // Left-overs of the replaced file must not be taken for the new file's log.
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(folder + target + QLatin1String(suffix));
    } else if (QFileInfo::exists(folder + target)) {
        nxRaise(DBIERR_TABLEEXISTS, newName);
    }
    // rename(2) replaces the old file in one step.
    if (std::rename(QFile::encodeName(folder + fn).constData(),
                    QFile::encodeName(folder + target).constData()) != 0)
        nxRaise(DBIERR_IOERROR, QStringLiteral("cannot rename %1").arg(fn));
}

namespace {

std::mutex replaceFaultMutex;
TnxReplaceFault& replaceFault()
{
    static TnxReplaceFault fault;
    return fault;
}

// One file step of a table replacement: link(2) or rename(2), or the fault a test set for it.
// 0 on success, else the errno value.
int replaceStep(const char* step, const QString& from, const QString& to)
{
    {
        std::lock_guard l(replaceFaultMutex);
        if (const TnxReplaceFault& fault = replaceFault())
            if (const int err = fault(step, from, to))
                return err;
    }
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    const int result = std::strcmp(step, "link") == 0 ? ::link(f.constData(), t.constData())
                                                      : std::rename(f.constData(), t.constData());
    return result == 0 ? 0 : errno;
}

// Makes the folder's entries (the renames) durable; a failure changes nothing already done.
void syncFolder(const QString& folder)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

void setReplaceFaultForTesting(TnxReplaceFault fault)
{
    std::lock_guard l(replaceFaultMutex);
    replaceFault() = std::move(fault);
}

void TnxServerEngine::DatabaseReplaceTables(TnxHandle database, const QStringList& tables,
                                            const QStringList& newNames,
                                            const QStringList& passwords)
{
    NX_DATABASE_SCOPE(database);
    if (tables.size() != newNames.size() || passwords.size() != tables.size())
        nxRaise(DBIERR_INVALIDPARAMETER,
                QStringLiteral("replacing tables: the lists differ in length"));
    const QString folder = db->folder->path + QLatin1Char('/');

    // What each rename does, found and checked before anything changes.
    struct Step
    {
        qsizetype index = 0;
        QString from; // the file of the table renamed
        QString to;   // the file it becomes: the replaced table's, else a new one
        bool replacing = false;
        QString kept; // the replaced table's second name (a path), once it is linked
    };
    std::vector<Step> steps;
    QSet<QString> named; // every file a step touches, so that none is touched twice
    for (qsizetype i = 0; i < tables.size(); ++i) {
        nxCheckTableName(newNames[i]);
        Impl::checkSystemAccess(*db, newNames[i]);
        Step step;
        step.index = i;
        step.from = Impl::existingTable(*db, tables[i]);
        const QString existing = Impl::resolve(*db, newNames[i]);
        step.replacing = !existing.isEmpty() && existing != step.from;
        step.to = step.replacing ? existing : newNames[i] + QLatin1String(TableFileExtension);
        if (!step.replacing && step.to != step.from && QFileInfo::exists(folder + step.to))
            nxRaise(DBIERR_TABLEEXISTS, newNames[i]);
        const QStringList files =
            step.to == step.from ? QStringList{step.from} : QStringList{step.from, step.to};
        for (const QString& file : files) {
            const QString key = file.toCaseFolded();
            if (named.contains(key))
                nxRaise(DBIERR_INVALIDPARAMETER,
                        QStringLiteral("replacing tables: %1 is named twice")
                            .arg(TnxTableFile::TableName(file)));
            named.insert(key);
        }
        if (step.to != step.from)
            steps.push_back(step);
    }

    // Nobody may have any of the files open while they are replaced.
    std::deque<Impl::Claim> claims;
    for (const Step& step : steps) {
        d->releaseIfIdle(*db, step.from);
        claims.emplace_back(*d, *db, step.from);
        if (step.replacing) {
            d->releaseIfIdle(*db, step.to);
            claims.emplace_back(*d, *db, step.to);
        }
    }

    // The second names of the replaced tables go again however this ends, unless a table
    // could not be given back and its second name is all that is left of it.
    struct KeptLinks
    {
        std::vector<Step>& steps;
        ~KeptLinks()
        {
            for (const Step& step : steps)
                if (!step.kept.isEmpty())
                    QFile::remove(step.kept);
        }
    } keptLinks{steps};

    // Everything that can fail before the first rename: passwords, logs, the kept tables.
    for (Step& step : steps) {
        const qsizetype i = step.index;
        {
            // As for a rename: the file alone must hold the whole table.
            TnxTableFile f(folder + step.from);
            d->checkPassword(db->session, f, passwords[i]);
            f.FoldLog();
        }
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(folder + step.from + QLatin1String(suffix));
        if (!step.replacing)
            continue;
        if (QFileInfo::exists(folder + step.to + QStringLiteral("-wal"))) {
            // A log its last close could not fold: into the file, so that the kept table is
            // whole. A table that cannot be read (a damaged one) is replaced all the same.
            try {
                TnxTableFile(folder + step.to).FoldLog();
            } catch (const EnxDatabaseError&) {
            }
        }
        // Left-overs of the replaced file must not be taken for the new file's log.
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(folder + step.to + QLatin1String(suffix));
        const QString kept = folder + step.to + QStringLiteral("-old");
        QFile::remove(kept); // a left-over of a run that ended before it could remove it
        if (const int err = replaceStep("link", folder + step.to, kept))
            TnxTableFile::Raise(
                DBIERR_IOERROR, newNames[i], QStringLiteral("cannot keep the replaced table"),
                QStringLiteral("cannot link %1 to %2: %3")
                    .arg(folder + step.to, kept, QString::fromLocal8Bit(std::strerror(err))));
        step.kept = kept;
    }

    // The renames: only rename(2) is left to fail, and each one can be undone.
    std::lock_guard commit(db->folder->commit);
    size_t done = 0;
    int err = 0;
    for (; done < steps.size(); ++done) {
        const Step& step = steps[done];
        err = replaceStep("rename", folder + step.from, folder + step.to);
        if (err != 0)
            break;
    }
    if (done == steps.size()) {
        syncFolder(db->folder->path);
        return; // keptLinks removes the replaced tables
    }

    const Step& failed = steps[done];
    const QString technical = QStringLiteral("cannot rename %1 to %2: %3")
                                  .arg(folder + failed.from, folder + failed.to,
                                       QString::fromLocal8Bit(std::strerror(err)));
    // Undo, last renamed first: a replaced table's kept name goes back over the new table, a
    // table that replaced none gets its old name back.
    QStringList replaced, notReplaced, keptOld;
    for (size_t j = done; j-- > 0;) {
        Step& step = steps[j];
        const bool undone = step.replacing
                                ? replaceStep("rename", step.kept, folder + step.to) == 0
                                : replaceStep("rename", folder + step.to, folder + step.from) == 0;
        if (!undone) {
            replaced.prepend(newNames[step.index]);
            if (step.replacing)
                keptOld.prepend(step.kept); // all that is left of the old table: it stays
        }
        step.kept.clear(); // renamed back into place, or staying
    }
    syncFolder(db->folder->path);
    if (replaced.isEmpty())
        TnxTableFile::Raise(DBIERR_IOERROR, newNames[failed.index],
                            QStringLiteral("cannot replace the table"), technical);
    for (const Step& step : steps)
        if (!replaced.contains(newNames[step.index]))
            notReplaced.append(newNames[step.index]);
    const QString cause = nxErrorText(DBIERR_IOERROR) + QStringLiteral(": ") +
                          newNames[failed.index] + QStringLiteral(": cannot replace the table");
    TnxTableFile::Raise(
        DBIERR_REPLACEDINPART, nxReplacedInPartDetail(replaced, notReplaced, cause), QString(),
        technical + QStringLiteral("; undoing failed as well, the replaced tables are kept as ") +
            (keptOld.isEmpty() ? QStringLiteral("(none)") : keptOld.join(QStringLiteral(", "))));
}

TnxHandle TnxServerEngine::DatabaseRestructureTable(TnxHandle database, const QString& table,
                                                    const QString& password,
                                                    const QByteArray& dictionary,
                                                    const QByteArray& mapperBytes)
{
    NX_DATABASE_SCOPE(database);
    const QString fn = Impl::existingTable(*db, table);
    TnxDataDictionary target;
    target.ReadFromStream(dictionary);
    const TnxTableMapperDescriptor mapper = TnxTableMapperDescriptor::ReadFromStream(mapperBytes);
    d->releaseIfIdle(*db, fn);
    Impl::Claim claim(*d, *db, fn);
    auto file = std::make_unique<TnxTableFile>(db->folder->path + QLatin1Char('/') + fn);
    d->checkPassword(db->session, *file, password);
    if (file->Dictionary() == target)
        return 0;
    const QStringList losses = nxMappingLosses(file->Dictionary(), target);
    if (mapper.DataLossAction() == TnxDataLossAction::dlaFail && !losses.isEmpty())
        TnxTableFile::Raise(DBIERR_DATALOSS, table, losses.join(QStringLiteral("; ")));
    auto task = std::make_shared<Task>();
    TnxHandle h;
    {
        std::lock_guard l(d->m);
        h = d->next++;
        d->tasks[h] = task;
    }
    const std::shared_ptr<Folder> folder = db->folder;
    const QString busyKey = Impl::key(*db, fn);
    Impl* impl = d.get();
    claim.Release(); // the task gives the table free when it ends
    task->thread = std::thread([impl, task, folder, busyKey, target, mapper,
                                file = std::shared_ptr<TnxTableFile>(std::move(file))]() mutable {
        try {
            file->Restructure(
                target, mapper.DataLossAction(), [&](int p) { task->percent = p; },
                [&](const std::function<void()>& fn) {
                    std::lock_guard l(folder->commit);
                    fn();
                });
        } catch (const EnxDatabaseError& e) {
            std::lock_guard l(task->m);
            task->code = e.ErrorCode();
            task->message = e.message();
        } catch (const std::exception& e) {
            std::lock_guard l(task->m);
            task->code = DBIERR_IOERROR;
            task->message = QString::fromUtf8(e.what());
        }
        file.reset();
        {
            std::lock_guard l(impl->m);
            impl->busy.remove(busyKey);
        }
        task->done = true;
    });
    return h;
}

void TnxServerEngine::DatabaseOptionSet(TnxHandle database, const QString& option,
                                        const QString& value)
{
    NX_DATABASE_SCOPE(database);
    db->options[option.toUpper()] = value;
}

TnxHandle TnxServerEngine::CursorOpen(TnxHandle database, const QString& path,
                                      const QString& password, QByteArray& dictionary)
{
    NX_DATABASE_SCOPE(database);
    QString table, nested;
    nxSplitTablePath(path, table, nested);
    const QString fn = Impl::existingTable(*db, table);
    OpenFile& of = d->file(*db, fn);
    auto c = std::make_shared<Cursor>();
    try {
        d->checkPassword(db->session, *of.file, password);
        c->recordSet = of.file->RecordSet(nested);
        dictionary = of.file->Dictionary().WriteToStream();
    } catch (...) {
        d->releaseIfIdle(*db, fn);
        throw;
    }
    c->db = db;
    c->fileName = fn;
    ++of.cursors;
    std::lock_guard l(d->m);
    c->id = d->next++;
    d->cursors[c->id] = c;
    return c->id;
}

void TnxServerEngine::CursorClose(TnxHandle cursor)
{
    const std::shared_ptr<Cursor> c = d->cursor(cursor);
    {
        std::lock_guard l(d->m);
        d->cursors.erase(cursor);
    }
    std::lock_guard dl(c->db->m);
    if (c->db->closed)
        return;
    auto it = c->db->files.find(c->fileName);
    if (it != c->db->files.end()) {
        --it->second.cursors;
        d->releaseIfIdle(*c->db, c->fileName);
    }
}

void TnxServerEngine::CursorSetTimeout(TnxHandle cursor, int milliseconds)
{
    NX_CURSOR_SCOPE(cursor);
    c->timeout = milliseconds;
    of.file->SetTimeout(milliseconds);
}

void TnxServerEngine::CursorSetThreadPriority(TnxHandle cursor, int priority)
{
    if (priority < -15 || priority > 15)
        nxRaise(DBIERR_INVALIDPARAMETER, QStringLiteral("thread priority %1").arg(priority));
    NX_CURSOR_SCOPE(cursor);
    c->priority = priority;
}

void TnxServerEngine::CursorSetToBegin(TnxHandle cursor)
{
    NX_CURSOR_SCOPE(cursor);
    c->positioned = false;
}

qint64 TnxServerEngine::CursorRecordCount(TnxHandle cursor)
{
    NX_CURSOR_SCOPE(cursor);
    return of.file->RecordCount(c->recordSet);
}

QByteArray TnxServerEngine::CursorRecordGetBatch(TnxHandle cursor, quint32 cutoffBytes,
                                                 quint32 options, quint32 maxRecords, bool forward)
{
    NX_CURSOR_SCOPE(cursor);
    QByteArray out;
    of.file->ReadBatch(c->recordSet, c->positioned, c->position, forward, cutoffBytes,
                       options & gboBlobs, maxRecords, out, options & gboBlobPieces);
    return out;
}

void TnxServerEngine::CursorRecordInsertBatch(TnxHandle cursor, const QByteArray& batch)
{
    NX_CURSOR_SCOPE(cursor);
    d->write(*c->db, of, [&] { of.file->InsertBatch(c->recordSet, batch); });
}

void TnxServerEngine::CursorRecordInsertBatchPieces(TnxHandle cursor, const QByteArray& batch,
                                                    const TnxBlobPieceSource& source)
{
    NX_CURSOR_SCOPE(cursor);
    d->write(*c->db, of, [&] { of.file->InsertBatch(c->recordSet, batch, &source); });
}

QByteArray TnxServerEngine::CursorReadBlobPiece(TnxHandle cursor, qint64 rowId, int field,
                                                quint64 offset, quint32 maxBytes)
{
    NX_CURSOR_SCOPE(cursor);
    return of.file->ReadBlobPiece(c->recordSet, rowId, field, offset, maxBytes);
}

quint64 TnxServerEngine::CursorGetAutoIncValue(TnxHandle cursor)
{
    NX_CURSOR_SCOPE(cursor);
    return of.file->GetAutoIncValue(c->recordSet);
}

void TnxServerEngine::CursorSetAutoIncValue(TnxHandle cursor, quint64 value)
{
    NX_CURSOR_SCOPE(cursor);
    d->write(*c->db, of, [&] { of.file->SetAutoIncValue(c->recordSet, value); });
}

QStringList TnxServerEngine::CursorGetStreamList(TnxHandle cursor)
{
    NX_CURSOR_SCOPE(cursor);
    return of.file->StreamNames();
}

QByteArray TnxServerEngine::CursorReadStream(TnxHandle cursor, const QString& name)
{
    NX_CURSOR_SCOPE(cursor);
    return of.file->ReadStream(name);
}

void TnxServerEngine::CursorWriteStream(TnxHandle cursor, const QString& name,
                                        const QByteArray& data)
{
    NX_CURSOR_SCOPE(cursor);
    d->write(*c->db, of, [&] { of.file->WriteStream(name, data); });
}

void TnxServerEngine::CursorCopyRecords(TnxHandle target, TnxHandle source, bool copyBlobs,
                                        quint64 maxTransBytes)
{
    const std::shared_ptr<Cursor> t = d->cursor(target);
    const std::shared_ptr<Cursor> s = d->cursor(source);
    std::unique_lock tl(t->db->m, std::defer_lock);
    std::unique_lock sl(s->db->m, std::defer_lock);
    if (t->db == s->db)
        tl.lock();
    else
        std::lock(tl, sl);
    if (t->db->closed || s->db->closed)
        Impl::invalid(t->db->closed ? target : source);
    Database& tdb = *t->db;
    OpenFile& tof = tdb.files.at(t->fileName);
    OpenFile& sof = s->db->files.at(s->fileName);
    if (Impl::key(tdb, t->fileName) == Impl::key(*s->db, s->fileName) &&
        t->recordSet == s->recordSet)
        nxRaise(DBIERR_INVALIDPARAMETER, QStringLiteral("a table cannot be copied into itself"));
    if (tdb.txn == Txn::Snapshot)
        nxRaise(DBIERR_READONLYTRAN, QString());
    tof.file->SetTimeout(t->timeout);
    sof.file->SetTimeout(s->timeout);
    if (!tof.inTxn && tdb.txn == Txn::Write && !tdb.withOnly) {
        tof.file->BeginWrite();
        tof.inTxn = true;
    }
    const bool own = !tof.inTxn;
    const auto commit = [&] {
        std::lock_guard l(tdb.folder->commit);
        tof.file->Commit();
    };
    bool positioned = false;
    qint64 position = 0;
    QByteArray batch;
    quint64 bytes = 0;
    if (own)
        tof.file->BeginWrite();
    try {
        for (;;) {
            sof.file->ReadBatch(s->recordSet, positioned, position, true, CopyBatchBytes, copyBlobs,
                                0, batch);
            tof.file->InsertBatch(t->recordSet, batch);
            bytes += quint64(batch.size());
            const bool last = qFromLittleEndian<quint32>(batch.constData()) == DBIERR_ENDOFTABLE;
            if (last)
                break;
            if (own && maxTransBytes && bytes >= maxTransBytes) {
                commit();
                tof.file->BeginWrite();
                bytes = 0;
            }
        }
        if (own)
            commit();
    } catch (...) {
        if (own)
            tof.file->Rollback();
        throw;
    }
}

TnxTaskStatus TnxServerEngine::TaskGetStatus(TnxHandle task)
{
    const std::shared_ptr<Task> t = d->task(task, false);
    TnxTaskStatus st;
    st.Completed = t->done;
    st.tsPercentDone = t->percent;
    if (st.Completed) {
        std::lock_guard l(t->m);
        st.tsErrorCode = t->code;
        st.tsErrorMessage = t->message;
    }
    return st;
}

void TnxServerEngine::TaskFree(TnxHandle task)
{
    const std::shared_ptr<Task> t = d->task(task, true);
    if (t->thread.joinable())
        t->thread.join();
}

int TnxServerEngine::SessionProcessRequest(TnxHandle session, quint32 msgId,
                                           const QByteArray& request, QByteArray* reply,
                                           int timeoutMs)
{
    Q_UNUSED(timeoutMs);
    TnxPluginContext context;
    {
        std::lock_guard l(d->m);
        auto it = d->sessions.find(session);
        if (it == d->sessions.end())
            return DBIERR_INVALIDHANDLE;
        context.sessionId = it->second.id;
        context.userName = it->second.userName;
        context.services = d.get();
    }
    std::shared_ptr<TnxServerPlugin> plugin;
    for (const auto& p : d->pluginList()) {
        if (p->HandlesMessage(msgId)) {
            plugin = p;
            break;
        }
    }
    if (!plugin)
        return DBIERR_NOSUCHPLUGINMESSAGE;
    QByteArray answer;
    int result = DBIERR_PLUGINFAILURE;
    try {
        result = plugin->ProcessRequest(context, msgId, request, answer);
    } catch (const EnxDatabaseError& e) {
        result = e.ErrorCode() != DBIERR_NONE ? e.ErrorCode() : int(DBIERR_PLUGINFAILURE);
    } catch (...) {
        result = DBIERR_PLUGINFAILURE;
    }
    if (result == DBIERR_NONE && reply)
        *reply = std::move(answer);
    return result;
}

void TnxServerEngine::SessionSetMessageSink(TnxHandle session, TnxSessionMessageSink sink)
{
    std::lock_guard l(d->m);
    auto it = d->sessions.find(session);
    if (it == d->sessions.end())
        Impl::invalid(session);
    it->second.sink = std::move(sink);
}

} // namespace zeltor::nx
