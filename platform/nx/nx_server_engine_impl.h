// What the embedded server engine keeps (TnxServerEngine::Impl, nx_server_engine.h): its
// sessions, databases (one per open of a folder), cursors and tasks by handle, the folders open
// and who has which table file open, and the helpers the engine's sources share: finding a
// table's file, opening a database's connection to it, running a write, ending a transaction,
// claiming a file while it is replaced, deleted or restructured, closing databases and
// sessions. DatabaseScope and CursorScope look up and lock what an engine call works on.
// Contract: a handle that is not open raises DBIERR_INVALIDHANDLE; a file claimed by another
// raises DBIERR_DATABASEINUSE. Shared by the engine's sources only.
// Threads: Impl::m guards the engine's maps and is never held while a database's m is taken;
// a database's m serialises every call on it and on its cursors; a folder's commit lock is
// held by snapshot starts and by every commit.
#pragma once

#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_table_file.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zeltor::nx::detail {

inline const QString AllowSystemTables = QStringLiteral("ALLOWSYSTEMTABLEACCESS");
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

} // namespace zeltor::nx::detail

namespace zeltor::nx {

struct TnxServerEngine::Impl final : TnxPluginServices
{
    using Folder = detail::Folder;
    using OpenFile = detail::OpenFile;
    using Txn = detail::Txn;
    using Database = detail::Database;
    using Cursor = detail::Cursor;
    using Session = detail::Session;
    using Task = detail::Task;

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

    std::shared_ptr<Database> database(TnxHandle h);
    std::shared_ptr<Cursor> cursor(TnxHandle h);

    // A task; with `remove` it is also taken out of the engine's list.
    std::shared_ptr<Task> task(TnxHandle h, bool remove);

    // A 32-bit id no open session has; never 0. Call with m held.
    quint32 newSessionId();
    std::vector<std::shared_ptr<TnxServerPlugin>> pluginList() const;
    QList<quint32> SessionIds() const override;
    bool SendToSession(quint32 sessionId, const TnxDataMessage& message) override;
    QMap<QString, QString> AliasFolders() const override;
    QStringList sessionPasswords(TnxHandle session);

    // The table files of a folder: entries whose name ends in ".nx1" in any letter case and
    // that are regular files or symbolic links (wherever a link points, dangling ones
    // included), hidden ones too. A link is listed so that no table goes missing from a list
    // unnoticed; it is refused when opened.
    static QStringList tableFiles(const QString& folder);
    static bool isTableFile(const QString& path);

    // The files that hold the table `table`: the ones named after it exactly (the extension in
    // any letter case), else those of the first name that matches without regard to letter
    // case. More than one file means the name is ambiguous.
    static QStringList candidates(const Database& db, const QString& table);

    // The file name of an existing table (see candidates); "" when there is none. A name two
    // files share, their extensions differing in letter case only, is refused
    // (DBIERR_INVALIDTABLENAME) rather than one of them being taken silently.
    static QString resolve(const Database& db, const QString& table);

    // The file of an existing table the database may use; DBIERR_NOSUCHTABLE when none.
    static QString existingTable(const Database& db, const QString& table);
    static void checkSystemAccess(const Database& db, const QString& table);
    void checkPassword(TnxHandle session, const TnxTableFile& f, const QString& password);

    // The database's connection to a table file, opened on first use. Call with db.m held.
    OpenFile& file(Database& db, const QString& fileName);
    void closeFile(Database& db, std::map<QString, OpenFile>::iterator it);
    void releaseIfIdle(Database& db, const QString& fileName);
    void releaseIdle(Database& db);

    // Runs a write on one file: inside the database's transaction when it covers the file,
    // else as its own transaction committed under the folder's commit lock.
    void write(Database& db, OpenFile& of, const std::function<void()>& fn);
    void endTransaction(Database& db, bool commit);

    // Marks a file busy while no connection has it open; DBIERR_DATABASEINUSE otherwise.
    void claim(const Database& db, const QString& fileName);
    void unclaim(const Database& db, const QString& fileName);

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
    void closeDatabase(const std::shared_ptr<Database>& db);
    void closeSession(TnxHandle session);
    void joinTasks();

    // Looks up a database and locks it (its m) for as long as the scope lives; a handle that
    // is not an open database, or whose database was closed meanwhile, raises
    // DBIERR_INVALIDHANDLE.
    struct DatabaseScope
    {
        DatabaseScope(Impl& impl, TnxHandle handle);

        const std::shared_ptr<Database> db;
        const std::lock_guard<std::recursive_mutex> lock; // db->m
    };

    // Looks up a cursor, locks its database as DatabaseScope does and finds the cursor's open
    // file, whose time-out it sets to the cursor's.
    struct CursorScope
    {
        CursorScope(Impl& impl, TnxHandle handle);

        const std::shared_ptr<Cursor> cursor;
        const std::lock_guard<std::recursive_mutex> lock; // cursor->db->m
        OpenFile& openFile;                               // the cursor's file in its database
    };
};

} // namespace zeltor::nx
