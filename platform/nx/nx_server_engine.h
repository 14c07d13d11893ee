// The embedded server engine: runs the storage engine inside the process, for databases that
// are folders of table files `<name>.nx1`. It implements the engine interface, so sessions,
// databases, tables and cursors work the same on it as on a remote engine, and it is what the
// database server runs for its clients.
// Databases are reached by alias (a name -> folder map given to the engine; names are looked
// up without regard to letter case and listed as configured) or by folder. The engine keeps
// track of who has which folder open: an exclusive open fails while any other open of that
// folder exists and blocks further opens while it lasts (within this engine). Snapshot starts
// and write commits are mutually exclusive per folder, so a snapshot never sees part of a
// commit that spans several tables.
// Plug-ins: the engine hosts server plug-ins (AddPlugin) and answers session requests
// (InxSessionRequests) by handing each to the first plug-in that handles its message id; a
// request no plug-in handles gets DBIERR_NOSUCHPLUGINMESSAGE, an invalid session handle
// DBIERR_INVALIDHANDLE, and a plug-in that throws gets its EnxDatabaseError's code or
// DBIERR_PLUGINFAILURE (it never reaches the caller as an exception). Each session carries a
// unique non-zero 32-bit id (the id plug-ins and clients see) and its login name; plug-ins learn
// of a session's end through SessionClosed. Plug-ins run on the requesting thread, outside the
// engine's locks, and reach other sessions through TnxPluginServices (SendToSession calls the
// sink set with SessionSetMessageSink, on the sending thread).
// Logins: the login check (SetLoginCheck) runs outside the engine's locks, so a slow check (a
// password hash) holds up no other session; a refused login raises DBIERR_INVALIDLOGIN.
// Threads: all calls are thread-safe; calls on one database handle are serialised. Closing
// the engine (or destroying it) closes every session and releases every table file.
#pragma once

#include "platform/nx/nx_engine.h"
#include "platform/nx/nx_plugin.h"

#include <QMap>
#include <functional>
#include <memory>

namespace zeltor::nx {

// For tests: called before each file step of DatabaseReplaceTables ("link" when a replaced
// table is kept under its second name, "rename" for each rename, the undoing ones included)
// with the step's two paths; a non-zero result fails the step with that errno value. Empty:
// no faults. Process-wide and thread-safe.
using TnxReplaceFault =
    std::function<int(const char* step, const QString& from, const QString& to)>;
void setReplaceFaultForTesting(TnxReplaceFault fault);

class TnxServerEngine final : public TnxAbstractServerEngine, public InxSessionRequests
{
public:
    TnxServerEngine();
    ~TnxServerEngine() override;

    static QString TableExtension() { return QStringLiteral("nx1"); }

    // Alias name -> database folder.
    void SetAliases(const QMap<QString, QString>& aliases);
    QMap<QString, QString> Aliases() const;
    // Decides logins (user name, password); without one every login is accepted.
    void SetLoginCheck(std::function<bool(const QString&, const QString&)> check);
    // Adds a plug-in; plug-ins are asked in the order they were added.
    void AddPlugin(std::shared_ptr<TnxServerPlugin> plugin);
    // The 32-bit id of an open session; 0 when the handle is not an open session.
    quint32 SessionId(TnxHandle session) const;

    bool Active() const;
    void Open();
    // Closes every session, database and cursor and waits for running tasks.
    void Close();

    TnxHandle SessionOpen(const QString& userName, const QString& password) override;
    void SessionClose(TnxHandle session) override;
    QStringList SessionGetAliasNames(TnxHandle session) override;
    QString SessionGetAliasPath(TnxHandle session, const QString& alias) override;
    void SessionPasswordAdd(TnxHandle session, const QString& password) override;
    void SessionCloseInactiveTables(TnxHandle session) override;
    void SessionCloseInactiveFolders(TnxHandle session) override;

    TnxHandle DatabaseOpen(TnxHandle session, const QString& aliasName, const QString& aliasPath,
                           bool exclusive) override;
    void DatabaseClose(TnxHandle database) override;
    void DatabaseStartTransaction(TnxHandle database, bool snapshot) override;
    void DatabaseStartTransactionWith(TnxHandle database, const QStringList& tables) override;
    void DatabaseCommit(TnxHandle database) override;
    void DatabaseRollback(TnxHandle database) override;
    bool DatabaseInTransaction(TnxHandle database) override;
    QStringList DatabaseGetTableNames(TnxHandle database) override;
    bool DatabaseTableExists(TnxHandle database, const QString& table) override;
    void DatabaseCreateTable(TnxHandle database, bool overwrite, const QString& table,
                             const QString& password, const QByteArray& dictionary) override;
    void DatabaseDeleteTable(TnxHandle database, const QString& table,
                             const QString& password) override;
    void DatabaseRenameTable(TnxHandle database, const QString& table, const QString& newName,
                             bool overwrite, const QString& password) override;
    // All or nothing (docs/nx-engine.md): every table is checked, its log folded into its
    // file and every replaced table kept under a second name (a hard link "<file>-old") before
    // the first rename; the renames then run one after another under the folder's commit lock
    // (a snapshot starts before or after all of them), and a failed one puts the kept tables
    // back. The kept names go once all renames are done.
    void DatabaseReplaceTables(TnxHandle database, const QStringList& tables,
                               const QStringList& newNames, const QStringList& passwords) override;
    TnxHandle DatabaseRestructureTable(TnxHandle database, const QString& table,
                                       const QString& password, const QByteArray& dictionary,
                                       const QByteArray& mapper) override;
    void DatabaseOptionSet(TnxHandle database, const QString& option,
                           const QString& value) override;

    TnxHandle CursorOpen(TnxHandle database, const QString& table, const QString& password,
                         QByteArray& dictionary) override;
    void CursorClose(TnxHandle cursor) override;
    void CursorSetTimeout(TnxHandle cursor, int milliseconds) override;
    void CursorSetThreadPriority(TnxHandle cursor, int priority) override;
    void CursorSetToBegin(TnxHandle cursor) override;
    qint64 CursorRecordCount(TnxHandle cursor) override;
    QByteArray CursorRecordGetBatch(TnxHandle cursor, quint32 cutoffBytes, quint32 options,
                                    quint32 maxRecords, bool forward) override;
    void CursorRecordInsertBatch(TnxHandle cursor, const QByteArray& batch) override;
    // Writes values in pieces as the source gives them (zeros first, then the pieces, then the
    // checksum), inside the batch's savepoint.
    void CursorRecordInsertBatchPieces(TnxHandle cursor, const QByteArray& batch,
                                       const TnxBlobPieceSource& source) override;
    QByteArray CursorReadBlobPiece(TnxHandle cursor, qint64 rowId, int field, quint64 offset,
                                   quint32 maxBytes) override;
    quint64 CursorGetAutoIncValue(TnxHandle cursor) override;
    void CursorSetAutoIncValue(TnxHandle cursor, quint64 value) override;
    QStringList CursorGetStreamList(TnxHandle cursor) override;
    QByteArray CursorReadStream(TnxHandle cursor, const QString& name) override;
    void CursorWriteStream(TnxHandle cursor, const QString& name, const QByteArray& data) override;
    void CursorCopyRecords(TnxHandle target, TnxHandle source, bool copyBlobs,
                           quint64 maxTransBytes) override;

    TnxTaskStatus TaskGetStatus(TnxHandle task) override;
    void TaskFree(TnxHandle task) override;

    // The request timeout is not used: plug-ins answer synchronously on the caller's thread.
    int SessionProcessRequest(TnxHandle session, quint32 msgId, const QByteArray& request,
                              QByteArray* reply, int timeoutMs) override;
    // DBIERR_INVALIDHANDLE for a session that is not open.
    void SessionSetMessageSink(TnxHandle session, TnxSessionMessageSink sink) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace zeltor::nx
