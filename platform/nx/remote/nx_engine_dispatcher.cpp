#include "platform/nx/remote/nx_engine_dispatcher.h"

#include "platform/nx/nx_errors.h"

#include <QDir>
#include <QFileInfo>

namespace zeltor::nx {

namespace {

QString canonicalFolder(const QString& path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(QDir(path).absolutePath()) : c;
}

} // namespace

TnxEngineDispatcher::TnxEngineDispatcher(TnxAbstractServerEngine& engine, MessageSender sendMessage,
                                         TnxStreamRequestHandler* streams)
    : engine_(engine), sendMessage_(std::move(sendMessage)), streams_(streams)
{}

bool TnxEngineDispatcher::StreamsRequest(quint32 msgId) const
{
    return streams_ && streams_->HandlesStream(msgId);
}

int TnxEngineDispatcher::ExecuteStreamRequest(TnxHandle session, quint32 msgId, QIODevice& request,
                                              std::unique_ptr<QIODevice>& reply)
{
    own(sessions_, session);
    if (!streams_)
        return DBIERR_NOSUCHPLUGINMESSAGE;
    return streams_->ProcessStreamRequest(session, msgId, request, reply);
}

TnxEngineDispatcher::~TnxEngineDispatcher()
{
    ReleaseAll();
}

TnxHandle TnxEngineDispatcher::own(const std::set<TnxHandle>& set, TnxHandle h) const
{
    if (!set.count(h))
        nxRaise(DBIERR_INVALIDHANDLE,
                QStringLiteral("%1 is not a handle of this connection").arg(h));
    return h;
}

void TnxEngineDispatcher::checkFolder(TnxHandle session, const QString& path)
{
    const QString wanted = canonicalFolder(path);
    for (const QString& alias : engine_.SessionGetAliasNames(session))
        if (canonicalFolder(engine_.SessionGetAliasPath(session, alias)) == wanted)
            return;
    nxRaise(DBIERR_PATHNOTALLOWED,
            QStringLiteral("a remote client may open only the folders of the server's aliases"));
}

void TnxEngineDispatcher::ReleaseAll()
{
    // Tasks first: freeing one waits for it, and it may hold a table of a session below.
    for (TnxHandle t : tasks_) {
        try {
            engine_.TaskFree(t);
        } catch (const EDatabaseError&) {
        }
    }
    auto* requests = dynamic_cast<InxSessionRequests*>(&engine_);
    for (TnxHandle s : sessions_) {
        try {
            if (requests)
                requests->SessionSetMessageSink(s, {});
            engine_.SessionClose(s); // rolls back and closes its databases and cursors
        } catch (const EDatabaseError&) {
        }
    }
    tasks_.clear();
    sessions_.clear();
    databases_.clear();
    cursors_.clear();
}

void TnxEngineDispatcher::Execute(quint16 op, TnxWireReader& a, TnxByteWriter& out,
                                  QByteArray* tail)
{
    // The last value: its bytes to the tail when there is one.
    auto putLast = [&](QByteArray bytes) {
        if (!tail) {
            nxPut(out, bytes);
            return;
        }
        out.u32(quint32(bytes.size()));
        *tail = std::move(bytes);
    };
    // The last argument's bytes where they are in the request.
    auto lastBytes = [&a] {
        const quint32 n = a.u32();
        return QByteArray::fromRawData(a.skip(n), n);
    };
    using Op = TnxWireOp;
    auto str = [&a] { return nxGet<QString>(a); };
    auto h = [&a] { return nxGet<quint64>(a); };
    auto session = [&] { return own(sessions_, h()); };
    auto database = [&] { return own(databases_, h()); };
    auto cursor = [&] { return own(cursors_, h()); };
    auto task = [&] { return own(tasks_, h()); };

    switch (Op(op)) {
    case Op::SessionOpen: {
        const QString user = str();
        const QString password = str();
        const TnxHandle s = engine_.SessionOpen(user, password);
        sessions_.insert(s);
        if (auto* requests = dynamic_cast<InxSessionRequests*>(&engine_)) {
            MessageSender send = sendMessage_;
            requests->SessionSetMessageSink(
                s, [send, s](const TnxDataMessage& message) { send(s, message); });
        }
        nxPut(out, s);
        break;
    }
    case Op::SessionClose: {
        const TnxHandle s = session();
        sessions_.erase(s);
        engine_.SessionClose(s);
        break;
    }
    case Op::SessionGetAliasNames:
        nxPut(out, engine_.SessionGetAliasNames(session()));
        break;
    case Op::SessionGetAliasPath: {
        const TnxHandle s = session();
        nxPut(out, engine_.SessionGetAliasPath(s, str()));
        break;
    }
    case Op::SessionPasswordAdd: {
        const TnxHandle s = session();
        engine_.SessionPasswordAdd(s, str());
        break;
    }
    case Op::SessionCloseInactiveTables:
        engine_.SessionCloseInactiveTables(session());
        break;
    case Op::SessionCloseInactiveFolders:
        engine_.SessionCloseInactiveFolders(session());
        break;
    case Op::SessionProcessRequest: {
        const TnxHandle s = session();
        const quint32 msgId = nxGet<quint32>(a);
        const QByteArray request = nxGet<QByteArray>(a);
        const int timeoutMs = nxGet<int>(a);
        QByteArray reply;
        auto* requests = dynamic_cast<InxSessionRequests*>(&engine_);
        const int result =
            requests ? requests->SessionProcessRequest(s, msgId, request, &reply, timeoutMs)
                     : int(DBIERR_NOSUCHPLUGINMESSAGE);
        nxPut(out, result);
        nxPut(out, result == 0 ? reply : QByteArray());
        break;
    }
    case Op::DatabaseOpen: {
        const TnxHandle s = session();
        const QString alias = str();
        const QString path = str();
        const bool exclusive = nxGet<bool>(a);
        if (alias.isEmpty())
            checkFolder(s, path);
        const TnxHandle db = engine_.DatabaseOpen(s, alias, path, exclusive);
        databases_.insert(db);
        nxPut(out, db);
        break;
    }
    case Op::DatabaseClose: {
        const TnxHandle db = database();
        databases_.erase(db);
        engine_.DatabaseClose(db);
        break;
    }
    case Op::DatabaseStartTransaction: {
        const TnxHandle db = database();
        engine_.DatabaseStartTransaction(db, nxGet<bool>(a));
        break;
    }
    case Op::DatabaseStartTransactionWith: {
        const TnxHandle db = database();
        engine_.DatabaseStartTransactionWith(db, nxGet<QStringList>(a));
        break;
    }
    case Op::DatabaseCommit:
        engine_.DatabaseCommit(database());
        break;
    case Op::DatabaseRollback:
        engine_.DatabaseRollback(database());
        break;
    case Op::DatabaseInTransaction:
        nxPut(out, engine_.DatabaseInTransaction(database()));
        break;
    case Op::DatabaseGetTableNames:
        nxPut(out, engine_.DatabaseGetTableNames(database()));
        break;
    case Op::DatabaseTableExists: {
        const TnxHandle db = database();
        nxPut(out, engine_.DatabaseTableExists(db, str()));
        break;
    }
    case Op::DatabaseCreateTable: {
        const TnxHandle db = database();
        const bool overwrite = nxGet<bool>(a);
        const QString table = str();
        const QString password = str();
        engine_.DatabaseCreateTable(db, overwrite, table, password, nxGet<QByteArray>(a));
        break;
    }
    case Op::DatabaseDeleteTable: {
        const TnxHandle db = database();
        const QString table = str();
        engine_.DatabaseDeleteTable(db, table, str());
        break;
    }
    case Op::DatabaseRenameTable: {
        const TnxHandle db = database();
        const QString table = str();
        const QString newName = str();
        const bool overwrite = nxGet<bool>(a);
        engine_.DatabaseRenameTable(db, table, newName, overwrite, str());
        break;
    }
    case Op::DatabaseRestructureTable: {
        const TnxHandle db = database();
        const QString table = str();
        const QString password = str();
        const QByteArray dictionary = nxGet<QByteArray>(a);
        const QByteArray mapper = nxGet<QByteArray>(a);
        const TnxHandle t =
            engine_.DatabaseRestructureTable(db, table, password, dictionary, mapper);
        if (t)
            tasks_.insert(t);
        nxPut(out, t);
        break;
    }
    case Op::DatabaseOptionSet: {
        const TnxHandle db = database();
        const QString option = str();
        engine_.DatabaseOptionSet(db, option, str());
        break;
    }
    case Op::CursorOpen: {
        const TnxHandle db = database();
        const QString table = str();
        const QString password = str();
        QByteArray dictionary;
        const TnxHandle c = engine_.CursorOpen(db, table, password, dictionary);
        cursors_.insert(c);
        nxPut(out, c);
        nxPut(out, dictionary);
        break;
    }
    case Op::CursorClose: {
        const TnxHandle c = cursor();
        cursors_.erase(c);
        engine_.CursorClose(c);
        break;
    }
    case Op::CursorSetTimeout: {
        const TnxHandle c = cursor();
        engine_.CursorSetTimeout(c, nxGet<int>(a));
        break;
    }
    case Op::CursorSetThreadPriority: {
        const TnxHandle c = cursor();
        engine_.CursorSetThreadPriority(c, nxGet<int>(a));
        break;
    }
    case Op::CursorSetToBegin:
        engine_.CursorSetToBegin(cursor());
        break;
    case Op::CursorRecordCount:
        nxPut(out, engine_.CursorRecordCount(cursor()));
        break;
    case Op::CursorRecordGetBatch: {
        const TnxHandle c = cursor();
        const quint32 cutoff = nxGet<quint32>(a);
        const quint32 options = nxGet<quint32>(a);
        const quint32 maxRecords = nxGet<quint32>(a);
        const bool forward = nxGet<bool>(a);
        putLast(engine_.CursorRecordGetBatch(c, cutoff, options, maxRecords, forward));
        break;
    }
    case Op::CursorRecordInsertBatch: {
        const TnxHandle c = cursor();
        engine_.CursorRecordInsertBatch(c, lastBytes());
        break;
    }
    case Op::CursorGetAutoIncValue:
        nxPut(out, engine_.CursorGetAutoIncValue(cursor()));
        break;
    case Op::CursorSetAutoIncValue: {
        const TnxHandle c = cursor();
        engine_.CursorSetAutoIncValue(c, nxGet<quint64>(a));
        break;
    }
    case Op::CursorGetStreamList:
        nxPut(out, engine_.CursorGetStreamList(cursor()));
        break;
    case Op::CursorReadStream: {
        const TnxHandle c = cursor();
        putLast(engine_.CursorReadStream(c, str()));
        break;
    }
    case Op::CursorWriteStream: {
        const TnxHandle c = cursor();
        const QString name = str();
        engine_.CursorWriteStream(c, name, lastBytes());
        break;
    }
    case Op::CursorCopyRecords: {
        const TnxHandle target = cursor();
        const TnxHandle source = cursor();
        const bool blobs = nxGet<bool>(a);
        engine_.CursorCopyRecords(target, source, blobs, nxGet<quint64>(a));
        break;
    }
    case Op::CursorReadBlobPiece: {
        const TnxHandle c = cursor();
        const qint64 rowId = nxGet<qint64>(a);
        const int field = nxGet<int>(a);
        const quint64 offset = nxGet<quint64>(a);
        // The engine answers at most nxBlobPieceMaxBytes, whatever a client asks for.
        const quint32 maxBytes = qMin(nxGet<quint32>(a), nxBlobPieceMaxBytes);
        putLast(engine_.CursorReadBlobPiece(c, rowId, field, offset, maxBytes));
        break;
    }
    case Op::TaskGetStatus:
        nxPut(out, engine_.TaskGetStatus(task()));
        break;
    case Op::TaskFree: {
        const TnxHandle t = task();
        tasks_.erase(t);
        engine_.TaskFree(t);
        break;
    }
    default:
        nxRaise(DBIERR_PROTOCOLERROR, QStringLiteral("unknown operation %1").arg(op));
    }
}

} // namespace zeltor::nx
