// The server's request handler for one connection: decodes an engine operation's arguments,
// calls the engine and encodes the result values (docs/nx-wire.md). It owns what the
// connection opened: a handle that this connection did not get from the engine is refused
// (DBIERR_INVALIDHANDLE), and ReleaseAll frees the connection's tasks and closes its sessions
// (with their databases, cursors and transactions). Sessions get a message sink that hands
// server-to-client messages to `sendMessage`. Opening a folder by path is allowed only for
// the folder of one of the engine's aliases (DBIERR_PATHNOTALLOWED otherwise).
// It also keeps the connection's stage of BLOB values sent in pieces (StageBlobPiece) for the
// inserts that reference them (docs/nx-wire.md, "Values in pieces to the server"): each value in
// an unnamed temporary file, by (cursor, row id, field), within the limits below.
// Threads: one thread at a time (the connection's); the message sender is called on whatever
// thread the engine delivers on.
#pragma once

#include "platform/nx/nx_engine.h"
#include "platform/nx/nx_plugin.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

namespace zeltor::nx {

class TnxEngineDispatcher
{
public:
    using MessageSender = std::function<void(TnxHandle session, const TnxDataMessage& message)>;

    // The most values, and bytes of their sizes added up, one connection stages at once.
    static constexpr int MaxStagedValues = 256; // each holds a file descriptor
    static constexpr quint64 MaxStagedBytes = quint64(16) << 30;

    // `streams` (may be null) answers the plug-in requests it takes as streams.
    TnxEngineDispatcher(TnxAbstractServerEngine& engine, MessageSender sendMessage,
                        TnxStreamRequestHandler* streams = nullptr);
    ~TnxEngineDispatcher();
    TnxEngineDispatcher(const TnxEngineDispatcher&) = delete;
    TnxEngineDispatcher& operator=(const TnxEngineDispatcher&) = delete;

    // Runs one operation; throws EnxDatabaseError (the engine's, or DBIERR_PROTOCOLERROR for
    // malformed arguments and unknown operations). Byte arrays that are the last argument (a
    // batch to insert, a stream to write) are handed to the engine without a copy, so `args`
    // must stay unchanged during the call. With `tail`, a byte array that is the last value (a
    // batch read, a stream) is not copied into `result`: only its length is, and the bytes go
    // to *tail, to be sent after `result`.
    void Execute(quint16 op, TnxWireReader& args, TnxByteWriter& result,
                 QByteArray* tail = nullptr);
    // Whether a plug-in request with this id goes to the stream handler.
    bool StreamsRequest(quint32 msgId) const;
    // A plug-in request of the stream handler; the session must be one of this connection's
    // (throws DBIERR_INVALIDHANDLE otherwise). Returns the plug-in's result.
    int ExecuteStreamRequest(TnxHandle session, quint32 msgId, QIODevice& request,
                             std::unique_ptr<QIODevice>& reply);
    // The protocol version of the connection (default the newest): an operation of a later
    // version is unknown to it.
    void SetVersion(quint16 version) { version_ = version; }
    // Wraps every login of the connection: gets the user name and the call that checks the
    // password and opens the session; returns that call's handle or throws. Empty: none.
    using LoginGate =
        std::function<TnxHandle(const QString& userName, const std::function<TnxHandle()>& open)>;
    void SetLoginGate(LoginGate gate) { loginGate_ = std::move(gate); }
    // Frees what the connection opened and drops its stage.
    void ReleaseAll();
    // Whether a SessionOpen of this connection has succeeded (a login passed), ever.
    bool LoggedIn() const { return loggedIn_; }

private:
    struct StagedValue;
    using StageKey = std::tuple<TnxHandle, qint64, int>; // cursor, row id, field
    using Stage = std::map<StageKey, std::unique_ptr<StagedValue>>;

    TnxHandle own(const std::set<TnxHandle>& set, TnxHandle h) const;
    void checkFolder(TnxHandle session, const QString& path);
    void stagePiece(TnxHandle cursor, qint64 rowId, int field, quint64 total, quint64 offset,
                    QByteArrayView bytes);
    void insertBatch(TnxHandle cursor, const QByteArray& batch);
    QByteArray stagedPiece(TnxHandle cursor, qint64 rowId, int field, quint64 offset,
                           quint32 length) const;
    void drop(Stage::iterator it);
    void dropStage(TnxHandle cursor);

    TnxAbstractServerEngine& engine_;
    MessageSender sendMessage_;
    LoginGate loginGate_;
    TnxStreamRequestHandler* streams_;
    std::set<TnxHandle> sessions_, databases_, cursors_, tasks_;
    quint16 version_ = nxWireVersion;
    Stage stage_;
    quint64 stagedBytes_ = 0; // the sizes of the staged values, added up
    bool loggedIn_ = false;
};

} // namespace zeltor::nx
