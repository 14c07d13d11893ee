// The remote server engine: the engine interface and the plug-in request interface put on the
// wire (docs/nx-wire.md) to a server reached through a transport. Sessions, databases, tables
// and cursors work on it as on the embedded engine.
// - One connection per engine, opened by Open (activation) or by the first SessionOpen; a
//   background reader thread hands replies to the waiting calls and server-to-client messages
//   to the sink of their session (on the reader thread: a sink must not block and must not
//   call this engine).
// - Every call waits for its reply at most a time-out counted from the last sign of life of the
//   server (a reply or the heartbeat the server sends while it works): the cursor's Timeout for
//   cursor calls, the engine's Timeout otherwise, the given one for plug-in requests; never
//   less than MinTimeoutMs. A call that times out throws DBIERR_REQUESTTIMEOUT and ends the
//   connection, since its outcome is unknown; a connection that ends fails the waiting and
//   later calls with DBIERR_CONNECTIONLOST. After that every handle of the connection is
//   invalid (DBIERR_INVALIDHANDLE once a new connection exists), and the next Open or
//   SessionOpen connects again.
// - Transport, MaxFrameBytes and MaxMessageBytes change only while the engine is not active.
// - With a server of protocol version 2, requests and replies larger than a piece travel in
//   pieces (docs/nx-wire.md); a large reply is assembled in a temporary file.
// Threads: every call is safe from any thread; calls from several threads travel at once and
// the server executes them in arrival order.
#pragma once

#include "platform/nx/nx_engine.h"
#include "platform/nx/nx_plugin.h"

#include <memory>

namespace zeltor::nx {

class TnxBaseTransport;

class TnxRemoteServerEngine final : public TnxAbstractServerEngine,
                                    public InxSessionRequests,
                                    public InxSessionStreamRequests
{
public:
    static constexpr int DefaultTimeoutMs = 10000;
    static constexpr int MinTimeoutMs = 1000;

    explicit TnxRemoteServerEngine(TnxBaseTransport* transport = nullptr);
    ~TnxRemoteServerEngine() override;
    TnxRemoteServerEngine(const TnxRemoteServerEngine&) = delete;
    TnxRemoteServerEngine& operator=(const TnxRemoteServerEngine&) = delete;

    TnxBaseTransport* Transport() const;
    void SetTransport(TnxBaseTransport* transport);
    // Milliseconds a call without a time-out of its own waits for the server.
    int Timeout() const;
    void SetTimeout(int milliseconds);
    qint64 MaxFrameBytes() const;
    void SetMaxFrameBytes(qint64 bytes);
    // The largest message (request, reply or server message) this end assembles from pieces
    // with a version-2 server; a larger reply fails its call with DBIERR_FRAMETOOLARGE and the
    // connection goes on. Changes only while the engine is not active.
    qint64 MaxMessageBytes() const;
    void SetMaxMessageBytes(qint64 bytes);

    bool Active() const;
    void SetActive(bool active) { active ? Open() : Close(); }
    // Connects (when not connected) and exchanges the hello; throws EnxDatabaseError.
    void Open();
    // Ends the connection; never throws.
    void Close();
    // Ends what the engine waits for, from any thread and without blocking: a connection being
    // opened (its greeting) fails at once, the current connection ends and its waiting calls
    // fail with DBIERR_CONNECTIONLOST, and every Open or SessionOpen fails the same way until
    // ClearInterrupt (a connect still reaching the peer's address fails once that step ends, at
    // most the time-out). For a run that is cancelled while it connects.
    void Interrupt();
    void ClearInterrupt();
    // The server's name as it gave it in the hello; empty while not connected.
    QString ServerName() const;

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
    // One request on a connection of protocol version 4 or later (the server's engine does it
    // all or nothing); with an older server the engine interface's default, one rename after
    // another.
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
    // Each value in pieces of the batch is read from `source` a piece (nxBlobPieceMaxBytes) at
    // a time and staged on the server with StageBlobPiece, then the batch goes as it is; the
    // server inserts the values from its stage. With a server older than protocol version 3
    // the values are fetched whole and sent in the batch (the engine interface's default).
    void CursorRecordInsertBatchPieces(TnxHandle cursor, const QByteArray& batch,
                                       const TnxBlobPieceSource& source) override;
    // Sends the bytes at `offset` of the value (row id, field) of `total` bytes to the server's
    // stage for the next insert on the cursor (docs/nx-wire.md); pieces go in order, offset 0
    // starting a value anew. Throws the server's refusal (DBIERR_INVALIDPARAMETER) or
    // DBIERR_IOERROR; a server older than protocol version 3 ends the connection.
    void StageBlobPiece(TnxHandle cursor, qint64 rowId, int field, quint64 total, quint64 offset,
                        const QByteArray& bytes);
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

    // Returns the server's result, or the code of the failure that kept the request from its
    // answer (DBIERR_NOSERVERCONNECTION, DBIERR_REQUESTTIMEOUT, DBIERR_CONNECTIONLOST,
    // DBIERR_INVALIDHANDLE for a session of a lost connection); never throws.
    int SessionProcessRequest(TnxHandle session, quint32 msgId, const QByteArray& request,
                              QByteArray* reply, int timeoutMs) override;
    void SessionSetMessageSink(TnxHandle session, TnxSessionMessageSink sink) override;
    // Sends the request's bytes from the parts as they go out and copies the reply to `reply`
    // from where it arrived (memory, or the temporary file of a large reply); never throws.
    int SessionProcessStreamRequest(TnxHandle session, quint32 msgId, QByteArrayView head,
                                    QIODevice* body, qint64 bodyBytes, QByteArrayView tail,
                                    QIODevice* reply, int timeoutMs) override;

private:
    struct Impl;
    class Call;
    std::unique_ptr<Impl> d;
};

} // namespace zeltor::nx
