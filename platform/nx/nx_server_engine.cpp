/*
 * Turns session, database and task handles into engine state and carries out the calls that open,
 * close, list and begin or end transactions on them. Shared maps (sessions, folders, databases,
 * aliases, plug-ins) sit in Impl under the engine mutex, while work on one database runs inside a
 * DatabaseScope made from its handle. A caller opens a session, opens a database in it, and then
 * works with the database handle. Slow or foreign code, such as the login check and plug-ins, is
 * called only after the engine mutex has been let go.
 */
#include "platform/nx/nx_server_engine.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_server_engine_impl.h"
#include "platform/nx/nx_table_name.h"

#include <QFileInfo>

namespace zeltor::nx {

using namespace detail;

TnxServerEngine::TnxServerEngine() : d(std::make_unique<Impl>()) {}

// Sessions have to be closed while Impl still exists, so this happens before the members are
// destroyed.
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

// A null plug-in is ignored, so the request loop can call each entry without testing it.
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
    // Background tasks are waited for first, so none is still working on a database when its
    // session is closed below.
    d->joinTasks();
    // The handles are copied out so that closeSession runs without the engine mutex and without
    // changing the map during a walk over it.
    QList<TnxHandle> sessions;
    {
        std::lock_guard l(d->m);
        for (const auto& [h, s] : d->sessions)
            sessions.append(h);
    }
    for (TnxHandle h : sessions) {
        try {
            // A session that another thread has closed since the copy, or that fails to close,
            // must not keep the remaining ones open or let a database error out of the destructor.
            d->closeSession(h);
        } catch (const EnxDatabaseError&) {
        }
    }
    std::lock_guard l(d->m);
    d->active = false;
}

TnxHandle TnxServerEngine::SessionOpen(const QString& userName, const QString& password)
{
    // The check is copied under the lock and called outside it. A concurrent SetLoginCheck
    // therefore affects later logins, not the one in progress.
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
    // Opening a session also makes the engine active, so a prior Open is not required.
    d->active = true;
    // Sessions, databases and cursors draw their handles from the same counter, so a handle of one
    // kind does not also name an object of another.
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
    // The map's own lookup respects letter case, hence the walk. If two aliases differ only in
    // case, the first in key order wins: with "Data" and "data" configured, asking for "DATA"
    // gives the folder of "Data".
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
    // The databases are collected under the engine mutex and locked one by one after it is
    // released. CursorOpen takes the engine mutex while it works on a database, so waiting for a
    // database here with the engine mutex held could deadlock. The shared pointers keep each
    // database alive meanwhile, and one closed in between is skipped.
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
    // A non-empty alias wins over the path. The lookup takes the engine mutex itself, so it has to
    // come before the lock further down.
    const QString folder =
        aliasName.isEmpty() ? aliasPath : SessionGetAliasPath(session, aliasName);
    const QFileInfo fi(folder);
    if (folder.isEmpty() || !fi.isDir())
        nxRaise(DBIERR_NOSUCHFOLDER, folder);
    // Open counts are kept per canonical path, so a folder reached through a link or another
    // spelling shares one Folder entry and exclusive opens are still noticed.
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
    // With one shared open (opens = 1), an exclusive request is refused and another shared one
    // makes it 2. With an exclusive open in place, both kinds are refused. The counters change
    // only after this test, so a refused open leaves them as they were.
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
    const Impl::DatabaseScope scope(*d, database);
    if (scope.db->txn != Txn::None)
        nxRaise(DBIERR_ACTIVETRAN, QString());
    // A write transaction only sets the state here; table files join it later, as
    // CursorCopyRecords does with its target.
    if (!snapshot) {
        scope.db->txn = Txn::Write;
        return;
    }
    // Holding the folder's commit lock for the whole start keeps multi-table commits from landing
    // between two tables. Files already open begin reading first, then the folder's remaining
    // tables are opened under the same lock rather than at their first use.
    std::lock_guard cl(scope.db->folder->commit);
    scope.db->txn = Txn::Snapshot;
    try {
        for (auto& [name, of] : scope.db->files) {
            of.file->BeginRead();
            of.inTxn = true;
        }
        for (const QString& fileName : Impl::tableFiles(scope.db->folder->path)) {
            // Links are never opened; they are reported when someone opens them.
            if (scope.db->files.count(fileName) ||
                QFileInfo(scope.db->folder->path + QLatin1Char('/') + fileName).isSymLink())
                continue;
            try {
                d->file(*scope.db, fileName);
            } catch (const EnxDatabaseError&) {
                // A damaged or busy table is reported when it is opened.
            }
        }
    } catch (...) {
        // Ends the reads already begun, so a failed start leaves no half-made snapshot behind.
        d->endTransaction(*scope.db, false);
        throw;
    }
}

void TnxServerEngine::DatabaseStartTransactionWith(TnxHandle database, const QStringList& tables)
{
    const Impl::DatabaseScope scope(*d, database);
    if (scope.db->txn != Txn::None)
        nxRaise(DBIERR_ACTIVETRAN, QString());
    scope.db->txn = Txn::Write;
    // Limits the transaction to the listed tables: a table outside the list is not drawn in by a
    // later write.
    scope.db->withOnly = true;
    try {
        for (const QString& t : tables) {
            QString table, nested;
            nxSplitTablePath(t, table, nested);
            OpenFile& of = d->file(*scope.db, Impl::existingTable(*scope.db, table));
            // The same table may be listed twice, or several nested tables may share one file; the
            // file begins its write once.
            if (!of.inTxn) {
                of.file->BeginWrite();
                of.inTxn = true;
            }
        }
    } catch (...) {
        // If one table cannot be opened or locked, those already begun are rolled back, so the
        // caller gets all the tables or no transaction.
        d->endTransaction(*scope.db, false);
        throw;
    }
}

void TnxServerEngine::DatabaseCommit(TnxHandle database)
{
    const Impl::DatabaseScope scope(*d, database);
    d->endTransaction(*scope.db, true);
}

void TnxServerEngine::DatabaseRollback(TnxHandle database)
{
    const Impl::DatabaseScope scope(*d, database);
    d->endTransaction(*scope.db, false);
}

bool TnxServerEngine::DatabaseInTransaction(TnxHandle database)
{
    const Impl::DatabaseScope scope(*d, database);
    return scope.db->txn != Txn::None;
}

QStringList TnxServerEngine::DatabaseGetTableNames(TnxHandle database)
{
    const Impl::DatabaseScope scope(*d, database);
    const bool system = scope.db->options.value(AllowSystemTables) == QLatin1String("1");
    QStringList names;
    QSet<QString> seen; // a name two files share (extensions differing in case) counts once
    for (const QString& fileName : Impl::tableFiles(scope.db->folder->path)) {
        // Drops the dot and the three-letter extension: "Orders.nx1" becomes "Orders". Names with
        // a colon are left out, and system tables too unless the option is set to "1".
        const QString name = fileName.chopped(4);
        if (name.contains(QLatin1Char(':')) || (!system && nxIsSystemTable(name)) ||
            seen.contains(name))
            continue;
        seen.insert(name);
        names.append(name);
    }
    // Sorts without regard to case, then by exact spelling so that the order is definite:
    // "orders", "items", "Orders" come out as "items", "Orders", "orders".
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return names;
}

bool TnxServerEngine::DatabaseTableExists(TnxHandle database, const QString& table)
{
    const Impl::DatabaseScope scope(*d, database);
    // True as soon as one file matches, even if several do; the table file is not opened for the
    // answer.
    return !Impl::candidates(*scope.db, table).isEmpty();
}

void TnxServerEngine::DatabaseOptionSet(TnxHandle database, const QString& option,
                                        const QString& value)
{
    const Impl::DatabaseScope scope(*d, database);
    // Names are stored in upper case, so a later call with other letter case replaces the value
    // instead of adding a second entry.
    scope.db->options[option.toUpper()] = value;
}

TnxTaskStatus TnxServerEngine::TaskGetStatus(TnxHandle task)
{
    const std::shared_ptr<Task> t = d->task(task, false);
    TnxTaskStatus st;
    st.Completed = t->done;
    st.tsPercentDone = t->percent;
    // The outcome is copied only once the task is done; before that the error fields keep their
    // default values.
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
    // Freeing a running task blocks until its thread ends. The test is needed because joining a
    // thread that is not joinable throws.
    if (t->thread.joinable())
        t->thread.join();
}

int TnxServerEngine::SessionProcessRequest(TnxHandle session, quint32 msgId,
                                           const QByteArray& request, QByteArray* reply,
                                           int timeoutMs)
{
    Q_UNUSED(timeoutMs);
    // Everything the plug-in needs from the session is copied under the lock, so the plug-in can
    // run without it and call back into the services.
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
    // Exceptions become result codes. An EnxDatabaseError carrying code 0 is turned into
    // DBIERR_PLUGINFAILURE, since 0 would tell the caller that the request succeeded.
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
