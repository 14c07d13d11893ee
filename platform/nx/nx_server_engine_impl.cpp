/*
 * Turns handles into open databases, cursors and tasks, maps table names to files, and runs
 * writes, transactions and shutdown on them. An engine call enters through DatabaseScope or
 * CursorScope, which look the handle up, let go of m and then lock the database; existingTable()
 * gives the file name, file() the connection, and write() and endTransaction() change and settle
 * it. fileUse and busy exclude each other: file() refuses a busy file, claim() refuses a counted
 * one. The std::mutex m is not recursive, so a helper that locks it must be called without it.
 */
#include "platform/nx/nx_server_engine_impl.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_table_name.h"

#include <QDir>
#include <QFileInfo>

namespace zeltor::nx {

using namespace detail;

// Hands out a shared owner, so the database stays alive after another thread has erased it from
// the map. It may be closed by the time the caller locks it, which is why DatabaseScope tests
// closed again.
std::shared_ptr<Database> TnxServerEngine::Impl::database(TnxHandle h)
{
    std::lock_guard l(m);
    auto it = databases.find(h);
    if (it == databases.end())
        invalid(h);
    return it->second;
}

std::shared_ptr<Cursor> TnxServerEngine::Impl::cursor(TnxHandle h)
{
    std::lock_guard l(m);
    auto it = cursors.find(h);
    if (it == cursors.end())
        invalid(h);
    return it->second;
}

std::shared_ptr<Task> TnxServerEngine::Impl::task(TnxHandle h, bool remove)
{
    std::lock_guard l(m);
    auto it = tasks.find(h);
    if (it == tasks.end())
        invalid(h);
    // Copied before the erase, which destroys the map's own pointer and invalidates the iterator.
    std::shared_ptr<Task> t = it->second;
    if (remove)
        tasks.erase(it);
    return t;
}

quint32 TnxServerEngine::Impl::newSessionId()
{
    for (;;) {
        const quint32 id = nextSessionId++;
        // The counter wraps: after 4294967295 comes 0, which is skipped, then 1, which is taken
        // only if no open session still has it.
        if (id != 0 && !sessionIds.count(id))
            return id;
    }
}

// Returns a copy so that plug-ins are called without m; one that calls back into SessionIds() or
// SendToSession() would otherwise deadlock.
std::vector<std::shared_ptr<TnxServerPlugin>> TnxServerEngine::Impl::pluginList() const
{
    std::lock_guard l(m);
    return plugins;
}

QList<quint32> TnxServerEngine::Impl::SessionIds() const
{
    std::lock_guard l(m);
    QList<quint32> ids;
    for (const auto& [id, h] : sessionIds)
        ids.append(id);
    return ids;
}

// False means an unknown session or a sink that threw. A session without a sink counts as reached,
// so true does not prove delivery.
bool TnxServerEngine::Impl::SendToSession(quint32 sessionId, const TnxDataMessage& message)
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

QMap<QString, QString> TnxServerEngine::Impl::AliasFolders() const
{
    std::lock_guard l(m);
    return aliases;
}

QStringList TnxServerEngine::Impl::sessionPasswords(TnxHandle session)
{
    std::lock_guard l(m);
    auto it = sessions.find(session);
    return it == sessions.end() ? QStringList() : it->second.passwords;
}

QStringList TnxServerEngine::Impl::tableFiles(const QString& folder)
{
    QStringList out;
    const QDir dir(folder);
    // Without QDir::CaseSensitive the name filter ignores letter case.
    for (const QFileInfo& e :
         dir.entryInfoList({QStringLiteral("*.nx1")},
                           QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
        // A name of just ".nx1" has four characters and would leave an empty table name. isFile()
        // follows links, so a dangling link passes only through isSymLink().
        if (e.fileName().size() > 4 && (e.isSymLink() || e.isFile()))
            out.append(e.fileName());
    }
    return out;
}

bool TnxServerEngine::Impl::isTableFile(const QString& path)
{
    const QFileInfo fi(path);
    return fi.isSymLink() || fi.isFile();
}

QStringList TnxServerEngine::Impl::candidates(const Database& db, const QString& table)
{
    nxCheckTableName(table);
    QStringList exact;
    // ".nx1", ".nX1", ".Nx1", ".NX1": four looks instead of reading the folder.
    for (int variant = 0; variant < 4; ++variant) {
        const QString fileName = table + QLatin1Char('.') + QLatin1Char(variant & 2 ? 'N' : 'n') +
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
    // Takes the spelling of the first match and then only files of that spelling. Asked for
    // "orders" with "Orders.nx1" listed first, "ORDERS.nx1" is dropped, but "Orders.NX1" is added
    // and makes the name ambiguous for resolve().
    for (const QString& fileName : files) {
        const QString name = fileName.chopped(4);
        if (name.compare(table, Qt::CaseInsensitive) == 0 &&
            (loose.isEmpty() || loose.first().chopped(4) == name))
            loose.append(fileName);
    }
    return loose;
}

QString TnxServerEngine::Impl::resolve(const Database& db, const QString& table)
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

// Existence is tested before access, so a system table that is missing raises DBIERR_NOSUCHTABLE
// even where system tables are barred.
QString TnxServerEngine::Impl::existingTable(const Database& db, const QString& table)
{
    const QString fn = resolve(db, table);
    if (fn.isEmpty())
        nxRaise(DBIERR_NOSUCHTABLE, table);
    checkSystemAccess(db, table);
    return fn;
}

void TnxServerEngine::Impl::checkSystemAccess(const Database& db, const QString& table)
{
    if (nxIsSystemTable(table) && db.options.value(AllowSystemTables) != QLatin1String("1"))
        nxRaise(DBIERR_NOSYSTEMTABLEACCESS, table);
}

// The password given is tried first, then each one the session holds. A table without a password
// accepts whatever is passed.
void TnxServerEngine::Impl::checkPassword(TnxHandle session, const TnxTableFile& f,
                                          const QString& password)
{
    if (!f.HasPassword() || f.CheckPassword(password))
        return;
    for (const QString& p : sessionPasswords(session))
        if (f.CheckPassword(p))
            return;
    nxRaise(DBIERR_INVALIDPASSWORD, QFileInfo(f.Path()).completeBaseName());
}

OpenFile& TnxServerEngine::Impl::file(Database& db, const QString& fileName)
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
    // A file first used during a snapshot joins it here, so endTransaction() ends its read with
    // the others. For a write transaction, write() does the joining at the first change.
    if (db.txn == Txn::Snapshot) {
        of.file->BeginRead();
        of.inTxn = true;
    }
    {
        // Counted only after opening succeeded, so an exception above leaves no count behind to
        // block claim().
        std::lock_guard l(m);
        ++fileUse[key(db, fileName)];
    }
    return db.files.emplace(fileName, std::move(of)).first->second;
}

void TnxServerEngine::Impl::closeFile(Database& db, std::map<QString, OpenFile>::iterator it)
{
    // The key is built first because the erase destroys the name it comes from. The connection
    // closes before the count drops, so claim() never finds the count gone with this connection
    // still open.
    const QString k = key(db, it->first);
    db.files.erase(it);
    std::lock_guard l(m);
    // claim() tests whether the entry exists, not its value, so it must go at zero. With two
    // databases on one file the count goes 2, 1, and the second close removes it.
    if (--fileUse[k] <= 0)
        fileUse.erase(k);
}

void TnxServerEngine::Impl::releaseIfIdle(Database& db, const QString& fileName)
{
    auto it = db.files.find(fileName);
    if (it != db.files.end() && it->second.cursors == 0 && !it->second.inTxn &&
        !it->second.file->InTransaction())
        closeFile(db, it);
}

void TnxServerEngine::Impl::releaseIdle(Database& db)
{
    for (auto it = db.files.begin(); it != db.files.end();) {
        // Steps on before closing, as closeFile() erases the entry and invalidates its iterator.
        auto cur = it++;
        if (cur->second.cursors == 0 && !cur->second.inTxn)
            closeFile(db, cur);
    }
}

void TnxServerEngine::Impl::write(Database& db, OpenFile& of, const std::function<void()>& fn)
{
    if (db.txn == Txn::Snapshot)
        nxRaise(DBIERR_READONLYTRAN, QString());
    // The file joins the transaction at its first write. With withOnly set, a file not already in
    // the transaction stays outside it and commits on its own below.
    if (!of.inTxn && db.txn == Txn::Write && !db.withOnly) {
        of.file->BeginWrite();
        of.inTxn = true;
    }
    if (of.inTxn) {
        // An exception from fn leaves the transaction open; the rollback is up to
        // endTransaction().
        fn();
        return;
    }
    of.file->BeginWrite();
    try {
        fn();
        // Locked only after fn has run, so a long write does not hold up other commits in the
        // folder.
        std::lock_guard l(db.folder->commit);
        of.file->Commit();
    } catch (...) {
        of.file->Rollback();
        throw;
    }
}

void TnxServerEngine::Impl::endTransaction(Database& db, bool commit)
{
    if (db.txn == Txn::None)
        nxRaise(DBIERR_NOACTIVETRAN, QString());
    std::exception_ptr error;
    {
        // One lock spans all the commits, so a snapshot start holding the same lock cannot fall
        // between two files. Rollbacks do not need it.
        std::unique_lock l(db.folder->commit, std::defer_lock);
        if (commit && db.txn == Txn::Write)
            l.lock();
        for (auto& [name, of] : db.files) {
            if (!of.inTxn)
                continue;
            try {
                // After the first failure the remaining files are rolled back, while those already
                // committed stay so. If the second of three files fails, the first keeps its
                // changes and the other two lose theirs. A snapshot is rolled back even when
                // commit is true.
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
    // The state is reset before the error is rethrown, so the database is out of its transaction
    // either way.
    db.txn = Txn::None;
    db.withOnly = false;
    releaseIdle(db);
    if (error)
        std::rethrow_exception(error);
}

void TnxServerEngine::Impl::claim(const Database& db, const QString& fileName)
{
    std::lock_guard l(m);
    const QString k = key(db, fileName);
    // The caller's own connection counts too, so table operations call releaseIfIdle() before
    // claiming. Test and insert share one lock, so two claims cannot both succeed.
    if (fileUse.count(k) || busy.contains(k))
        TnxTableFile::Raise(DBIERR_DATABASEINUSE, TnxTableFile::TableName(fileName),
                            QStringLiteral("the table is open"));
    busy.insert(k);
}

void TnxServerEngine::Impl::unclaim(const Database& db, const QString& fileName)
{
    std::lock_guard l(m);
    busy.remove(key(db, fileName));
}

// The caller must pass a shared_ptr of its own, not the one in the map: the entry is erased here
// while db->m is still locked. A second call does nothing.
void TnxServerEngine::Impl::closeDatabase(const std::shared_ptr<Database>& db)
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
    // Must come before m is locked below, because closeFile() locks m itself.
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

void TnxServerEngine::Impl::closeSession(TnxHandle session)
{
    QList<TnxHandle> dbs;
    {
        std::lock_guard l(m);
        auto it = sessions.find(session);
        if (it == sessions.end())
            invalid(session);
        // Copies the handles, since closeDatabase() locks the database first and then m, and also
        // changes this set.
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
    // Plug-ins hear of it once the session is out of both maps, so SessionIds() no longer lists
    // the id.
    for (const auto& plugin : pluginList()) {
        try {
            plugin->SessionClosed(id);
        } catch (...) {
            // A plug-in's failure to forget a session must not keep the session open.
        }
    }
}

void TnxServerEngine::Impl::joinTasks()
{
    std::map<TnxHandle, std::shared_ptr<Task>> all;
    {
        std::lock_guard l(m);
        // The tasks are moved out so that the joins run without m. A restructuring thread locks m
        // to clear its busy entry before it ends, and joining it with m held would never return.
        all.swap(tasks);
    }
    for (auto& [h, t] : all)
        if (t->thread.joinable())
            t->thread.join();
}

// Relies on db being declared before lock: the lookup is done and m released before db->m is
// taken, and on destruction the mutex is unlocked before the database can go.
TnxServerEngine::Impl::DatabaseScope::DatabaseScope(Impl& impl, TnxHandle handle)
    : db(impl.database(handle)), lock(db->m)
{
    // A handle closed meanwhile is invalid.
    if (db->closed)
        invalid(handle);
}

TnxServerEngine::Impl::CursorScope::CursorScope(Impl& impl, TnxHandle handle)
    : cursor(impl.cursor(handle)), lock(cursor->db->m), openFile([&]() -> OpenFile& {
          // Tested before the file lookup, because closing empties files and at() would throw
          // std::out_of_range instead of the invalid handle error.
          if (cursor->db->closed)
              invalid(handle);
          return cursor->db->files.at(cursor->fileName);
      }())
{
    // Cursors of one database on the same file share its connection, so the time-out is set again
    // on each call.
    openFile.file->SetTimeout(cursor->timeout);
}

} // namespace zeltor::nx
