// The messages inside the frames (docs/nx-wire.md): the hello exchange, the engine operations
// and their values, server-to-client messages and the UDP discovery datagrams. Encoders build
// payloads; decoders read them bounds-checked and throw EnxDatabaseError
// (DBIERR_PROTOCOLERROR) on malformed input. Plain functions and values; any thread.
#pragma once

#include "platform/nx/nx_binary.h"
#include "platform/nx/nx_engine.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_plugin.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace zeltor::nx {

// The protocol versions this program speaks: 1, 2 (messages in pieces), 3 (BLOB values
// staged in pieces for an insert) and 4 (several tables replaced in one request).
constexpr quint16 nxWireMinVersion = 1;
constexpr quint16 nxWireVersion = 4;
// The first version with pieces.
constexpr quint16 nxWirePiecesVersion = 2;
// The first version with StageBlobPiece.
constexpr quint16 nxWireStagingVersion = 3;
// The first version with DatabaseReplaceTables.
constexpr quint16 nxWireReplaceTablesVersion = 4;

// One operation per engine call (plus the plug-in request). Numbers never change meaning.
enum class TnxWireOp : quint16
{
    SessionOpen = 1,
    SessionClose,
    SessionGetAliasNames,
    SessionGetAliasPath,
    SessionPasswordAdd,
    SessionCloseInactiveTables,
    SessionCloseInactiveFolders,
    SessionProcessRequest,
    DatabaseOpen = 20,
    DatabaseClose,
    DatabaseStartTransaction,
    DatabaseStartTransactionWith,
    DatabaseCommit,
    DatabaseRollback,
    DatabaseInTransaction,
    DatabaseGetTableNames,
    DatabaseTableExists,
    DatabaseCreateTable,
    DatabaseDeleteTable,
    DatabaseRestructureTable,
    DatabaseOptionSet,
    DatabaseRenameTable,
    DatabaseReplaceTables, // from version 4 on
    CursorOpen = 40,
    CursorClose,
    CursorSetTimeout,
    CursorSetThreadPriority,
    CursorSetToBegin,
    CursorRecordCount,
    CursorRecordGetBatch,
    CursorRecordInsertBatch,
    CursorGetAutoIncValue,
    CursorSetAutoIncValue,
    CursorGetStreamList,
    CursorReadStream,
    CursorWriteStream,
    CursorCopyRecords,
    CursorReadBlobPiece, // a server without it answers an unknown operation
    StageBlobPiece,      // from version 3 on
    TaskGetStatus = 60,
    TaskFree,
};

struct TnxHello
{
    quint16 MinVersion = nxWireMinVersion;
    quint16 MaxVersion = nxWireVersion;
    QString ExpectedServerName; // empty: any server
    quint32 MaxFrameBytes = 0;  // the largest frame the client accepts
};

struct TnxHelloReply
{
    int Code = 0; // 0: accepted; otherwise the connection closes after this reply
    QString Message;
    quint16 Version = nxWireVersion;
    QString ServerName;
    quint32 MaxFrameBytes = 0; // the largest frame the server accepts
};

QByteArray nxEncodeHello(const TnxHello& hello);
TnxHello nxDecodeHello(QByteArrayView payload);
QByteArray nxEncodeHelloReply(const TnxHelloReply& reply);
TnxHelloReply nxDecodeHelloReply(QByteArrayView payload);

// The reply payload that fails call `id` because its request ("request") or answer ("answer")
// of at least `bytes` passed the message limit `limit` (DBIERR_FRAMETOOLARGE); the one place
// both ends make it, so that its wording stays the same.
QByteArray nxMessageLimitReply(quint32 id, const char* what, qint64 bytes, qint64 limit);

// A message frame's payload: the server's session handle and the message.
QByteArray nxEncodeMessage(TnxHandle session, const TnxDataMessage& message);
TnxDataMessage nxDecodeMessage(QByteArrayView payload, TnxHandle& session);

// UDP discovery (docs/nx-wire.md, "Discovery"): the query a client sends to the server port and
// the server's answer. The discovery has its own version: from nxDiscoveryPortVersion on, a query
// asks for the answer that carries the server's TCP port; an older query gets the answer without.
constexpr quint16 nxDiscoveryPortVersion = 5;
QByteArray nxDiscoveryQuery(quint16 version = nxDiscoveryPortVersion);
// True for a query (magic and length); its version, when wanted, goes to *version.
bool nxIsDiscoveryQuery(QByteArrayView datagram, quint16* version = nullptr);
// The answer to a query of queryVersion: with tcpPort from nxDiscoveryPortVersion on.
QByteArray nxDiscoveryAnswer(const QString& serverName, quint16 tcpPort,
                             quint16 queryVersion = nxDiscoveryPortVersion);
// False when the datagram is not an answer. tcpPort: the port the answer names, nothing for an
// answer without one.
bool nxReadDiscoveryAnswer(QByteArrayView datagram, QString& serverName,
                           std::optional<quint16>& tcpPort);

// Values of requests and replies. Every type the engine interface uses has a writer and a
// reader; readers throw DBIERR_PROTOCOLERROR on malformed input.
class TnxWireReader : public TnxByteReader
{
public:
    explicit TnxWireReader(QByteArrayView data)
        : TnxByteReader(data.data(), data.size(), DBIERR_PROTOCOLERROR)
    {}
};

inline void nxPut(TnxByteWriter& w, bool v)
{
    w.u8(v ? 1 : 0);
}
inline void nxPut(TnxByteWriter& w, int v)
{
    w.u32(quint32(v));
}
inline void nxPut(TnxByteWriter& w, quint32 v)
{
    w.u32(v);
}
inline void nxPut(TnxByteWriter& w, quint64 v)
{
    w.u64(v);
}
inline void nxPut(TnxByteWriter& w, qint64 v)
{
    w.i64(v);
}
inline void nxPut(TnxByteWriter& w, const QString& v)
{
    w.str(v);
}
inline void nxPut(TnxByteWriter& w, const QByteArray& v)
{
    w.blob(v);
}
void nxPut(TnxByteWriter& w, const QStringList& v);
void nxPut(TnxByteWriter& w, const TnxTaskStatus& v);

template <typename T>
T nxGet(TnxWireReader& r);
template <>
bool nxGet<bool>(TnxWireReader& r);
template <>
int nxGet<int>(TnxWireReader& r);
template <>
quint32 nxGet<quint32>(TnxWireReader& r);
template <>
quint64 nxGet<quint64>(TnxWireReader& r);
template <>
qint64 nxGet<qint64>(TnxWireReader& r);
template <>
QString nxGet<QString>(TnxWireReader& r);
template <>
QByteArray nxGet<QByteArray>(TnxWireReader& r);
template <>
QStringList nxGet<QStringList>(TnxWireReader& r);
template <>
TnxTaskStatus nxGet<TnxTaskStatus>(TnxWireReader& r);

} // namespace zeltor::nx
