/*
 * Carries out a remote client's requests on the engine. Execute reads the arguments, checks each
 * handle against the sets of what this connection opened, calls the engine and writes the answer.
 * Opening adds to these sets, closing takes away, and ReleaseAll gives back what is left when the
 * connection ends. BLOB values in pieces come ahead of their batch: stagePiece collects them in
 * temporary files under cursor, record and field, then insertBatch checks that they are complete
 * and lets the engine fetch their bytes through stagedPiece.
 */
#include "platform/nx/remote/nx_engine_dispatcher.h"

#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_wire_connection.h"
#include "platform/os/errno_text.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <limits>
#include <optional>
#include <unistd.h>

namespace zeltor::nx {

// The number travels on the wire, so an entry put before this one in the enumeration must stop the
// build, not shift it.
static_assert(quint16(TnxWireOp::StageBlobPiece) == 55);

// One value being staged: its unnamed temporary file, the bytes in it and the value's size.
struct TnxEngineDispatcher::StagedValue
{
    int fd = -1;
    // Grows with each write, while total is fixed by the first piece; the value is complete when
    // both are equal.
    quint64 size = 0;
    quint64 total = 0;

    // The file has no name, so closing its descriptor also gives back its disk space.
    ~StagedValue() { nxCloseFd(fd); }
};

namespace {

// "record 7, field 2", as the batch names a value in pieces.
QString valueName(qint64 rowId, int field)
{
    return QStringLiteral("record %1 of the source, field %2").arg(rowId).arg(field);
}

// The error number is passed in because building the message could change errno. A used-up quota
// is reported as a full disk.
[[noreturn]] void raiseFileError(int err, const QString& doing)
{
    nxRaise(DBIERR_IOERROR, err == ENOSPC || err == EDQUOT
                                ? QStringLiteral("%1: disk full").arg(doing)
                                : QStringLiteral("%1: %2").arg(doing, os::errnoText(err)));
}

QString canonicalFolder(const QString& path)
{
    // Links are resolved, so two paths to one folder compare equal. canonicalFilePath is empty for
    // a path that does not exist; then the cleaned absolute path stands in, as "/data/x/../db"
    // becomes "/data/db".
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
    // The handle is checked first, so a foreign session raises an error even when no stream
    // handler is set. A missing handler is only a result code.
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
    // The engine serves other connections as well, so a handle can be valid there and still be
    // refused here.
    if (!set.count(h))
        nxRaise(DBIERR_INVALIDHANDLE,
                QStringLiteral("%1 is not a handle of this connection").arg(h));
    return h;
}

void TnxEngineDispatcher::checkFolder(TnxHandle session, const QString& path)
{
    // Both sides go through canonicalFolder and must be equal. A folder below an alias's folder is
    // therefore refused, as is any path when the session has no aliases.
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
        // Each task has its own try, so one that fails does not keep the rest from being freed.
        try {
            engine_.TaskFree(t);
        } catch (const EDatabaseError&) {
        }
    }
    auto* requests = dynamic_cast<InxSessionRequests*>(&engine_);
    for (TnxHandle s : sessions_) {
        try {
            // The sink is taken away before the session closes, so the engine no longer holds a
            // way to send to this connection.
            if (requests)
                requests->SessionSetMessageSink(s, {});
            engine_.SessionClose(s); // rolls back and closes its databases and cursors
        } catch (const EDatabaseError&) {
        }
    }
    // Databases and cursors need no calls of their own, since closing their session closed them;
    // here their handles are only forgotten. Emptying the sets also makes a second ReleaseAll
    // harmless.
    tasks_.clear();
    sessions_.clear();
    databases_.clear();
    cursors_.clear();
    stage_.clear();
    stagedBytes_ = 0;
}

void TnxEngineDispatcher::drop(Stage::iterator it)
{
    // The whole announced size is given back, not the bytes received, because the whole was
    // charged when the value started. It must be read before erase destroys the value.
    stagedBytes_ -= it->second->total;
    stage_.erase(it);
}

void TnxEngineDispatcher::dropStage(TnxHandle cursor)
{
    // Keys sort by cursor first, so the smallest record number leads to the cursor's first value,
    // and its values stand next to each other.
    auto it = stage_.lower_bound(StageKey{cursor, std::numeric_limits<qint64>::min(), 0});
    // The iterator moves on before drop erases the entry it pointed to; erasing leaves the other
    // iterators of a map valid.
    while (it != stage_.end() && std::get<0>(it->first) == cursor)
        drop(it++);
}

void TnxEngineDispatcher::stagePiece(TnxHandle cursor, qint64 rowId, int field, quint64 total,
                                     quint64 offset, QByteArrayView bytes)
{
    const StageKey key{cursor, rowId, field};
    auto it = stage_.find(key);
    // A client may send a value again from the start. The old one is dropped first, so its size
    // does not count twice against the limits.
    if (offset == 0 && it != stage_.end()) { // a value starts anew
        drop(it);
        it = stage_.end();
    }
    // A refused piece drops the cursor's stage: the batch it was for cannot go in as staged,
    // and values left behind must not keep the next batch from the limits.
    auto refuse = [&](const QString& why) {
        dropStage(cursor);
        nxRaise(DBIERR_INVALIDPARAMETER,
                QStringLiteral("%1: %2; the cursor's staged values are dropped")
                    .arg(valueName(rowId, field), why));
    };
    const quint64 n = quint64(bytes.size());
    if (n > nxBlobPieceMaxBytes)
        refuse(QStringLiteral("a piece of %1 bytes, more than %2").arg(n).arg(nxBlobPieceMaxBytes));
    if (total > TnxBatchWriter::MaxValueBytes)
        refuse(QStringLiteral("a value of %1 bytes, more than %2")
                   .arg(total)
                   .arg(TnxBatchWriter::MaxValueBytes));
    if (offset != 0) {
        if (it == stage_.end())
            refuse(
                QStringLiteral("a piece at offset %1 of a value that was not started").arg(offset));
        if (it->second->total != total)
            refuse(QStringLiteral("a size of %1 bytes, but the value was started with %2")
                       .arg(total)
                       .arg(it->second->total));
        // Pieces must follow each other without gap or overlap: with 100 bytes staged, only offset
        // 100 continues the value.
        if (it->second->size != offset)
            refuse(QStringLiteral("a piece at offset %1, but %2 bytes are staged")
                       .arg(offset)
                       .arg(it->second->size));
    }
    // The sum cannot overflow: n and total are bounded above, and an offset other than 0 equals
    // the staged size, which never passes total. With 60 of 100 bytes staged, a piece of 40 fits
    // and one of 41 is refused.
    if (offset + n > total)
        refuse(QStringLiteral("%1 bytes at offset %2 pass the value's size of %3 bytes")
                   .arg(n)
                   .arg(offset)
                   .arg(total));
    // Only a new value meets the connection's limits. It is charged with its full size at once, so
    // a value that was let in cannot run into the byte limit halfway.
    if (it == stage_.end()) {
        if (stage_.size() >= std::size_t(MaxStagedValues))
            refuse(QStringLiteral("the connection already stages %1 values").arg(stage_.size()));
        if (stagedBytes_ + total > MaxStagedBytes)
            refuse(QStringLiteral("the connection's staged values would pass %1 bytes")
                       .arg(MaxStagedBytes));
        auto v = std::make_unique<StagedValue>();
        v->fd = nxOpenUnnamedTemporaryFile();
        if (v->fd < 0)
            raiseFileError(errno, QStringLiteral("staging a BLOB piece"));
        // Charged only after the file is open, so a failed open leaves the count as it was.
        v->total = total;
        stagedBytes_ += total;
        it = stage_.emplace(key, std::move(v)).first;
    }
    StagedValue& v = *it->second;
    for (quint64 done = 0; done < n;) {
        // Writes at v.size, which moves with every write, so a short write goes on where it
        // stopped: 30 of 50 bytes written at 100 leave 20 to write at 130.
        const ssize_t w = ::pwrite(v.fd, bytes.data() + done, size_t(n - done), off_t(v.size));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // errno is saved before drop closes the file, which could change it. A write of 0
            // bytes sets no errno and is treated as a full disk. Only this value is dropped; the
            // cursor's others stay.
            const int err = w < 0 ? errno : ENOSPC;
            drop(it);
            raiseFileError(err, QStringLiteral("staging a BLOB piece"));
        }
        done += quint64(w);
        v.size += quint64(w);
    }
}

QByteArray TnxEngineDispatcher::stagedPiece(TnxHandle cursor, qint64 rowId, int field,
                                            quint64 offset, quint32 length) const
{
    const auto it = stage_.find(StageKey{cursor, rowId, field});
    // Compares with the bytes really written, not the announced total, so bytes that never came
    // raise an error instead of giving a short answer.
    if (it == stage_.end() || offset + length > it->second->size)
        nxRaise(DBIERR_INVALIDBATCH, QStringLiteral("%1: %2 bytes at offset %3 were not staged")
                                         .arg(valueName(rowId, field))
                                         .arg(length)
                                         .arg(offset));
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    for (quint32 got = 0; got < length;) {
        // pread takes its own offset and moves no file position, so the engine may ask for pieces
        // in any order and more than once.
        const ssize_t r =
            ::pread(it->second->fd, out.data() + got, size_t(length - got), off_t(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        // A result of 0 means the file ended too early; it sets no errno, so EIO is reported.
        if (r <= 0)
            raiseFileError(r < 0 ? errno : EIO, QStringLiteral("reading a staged BLOB piece"));
        got += quint32(r);
    }
    return out;
}

void TnxEngineDispatcher::insertBatch(TnxHandle cursor, const QByteArray& batch)
{
    // Whatever happens, the cursor's stage served this insert only.
    const struct DropStage
    {
        TnxEngineDispatcher& d;
        TnxHandle cursor;
        ~DropStage() { d.dropStage(cursor); }
    } dropAfter{*this, cursor};
    bool pieces = false;
    {
        // Every value in pieces must be staged whole, with the size the batch says, before the
        // engine writes anything. (A malformed batch is left to the engine to refuse.)
        std::optional<TnxBatchReader> reader;
        try {
            // When this throws, the reader stays empty, the loop below does not run and the batch
            // goes to the plain insert.
            reader.emplace(batch, nullptr);
        } catch (const EnxDatabaseError&) {
        }
        std::vector<TnxBatchValue> values;
        for (quint32 r = 0; reader && r < reader->Count(); ++r) {
            reader->Values(r, values);
            for (int i = 0; i < int(values.size()); ++i) {
                const TnxBatchValue& v = values[std::size_t(i)];
                if (v.Tag != TnxBatchTag::BlobPieces)
                    continue;
                pieces = true;
                // The field's part of the key is the value's position in the record, so a client
                // must stage under the same number and under the record number the batch carries.
                const auto it = stage_.find(StageKey{cursor, v.RowId, i});
                if (it == stage_.end())
                    nxRaise(DBIERR_INVALIDBATCH,
                            QStringLiteral("%1: the value in pieces was not staged")
                                .arg(valueName(v.RowId, i)));
                // Both are needed: total shows a value started with another size, size shows one
                // whose last pieces are missing. For a batch that says 100, a value with 60 of 100
                // bytes staged is refused.
                if (it->second->total != v.PiecesSize || it->second->size != v.PiecesSize)
                    nxRaise(DBIERR_INVALIDBATCH,
                            QStringLiteral("%1: a value of %2 bytes, but %3 of %4 bytes are staged")
                                .arg(valueName(v.RowId, i))
                                .arg(v.PiecesSize)
                                .arg(it->second->size)
                                .arg(it->second->total));
            }
        }
    }
    // A batch without pieces takes the ordinary call; values staged for the cursor but not named
    // in the batch are dropped all the same.
    if (!pieces) {
        engine_.CursorRecordInsertBatch(cursor, batch);
        return;
    }
    // The engine calls back during this call to fetch the bytes, so the staged values must live
    // until it returns; dropAfter removes them only then.
    engine_.CursorRecordInsertBatchPieces(
        cursor, batch, [this, cursor](qint64 rowId, int field, quint64 offset, quint32 length) {
            return stagedPiece(cursor, rowId, field, offset, length);
        });
}

// Arguments must be read in the order the client wrote them. C++ does not fix the order in which a
// call's arguments are evaluated, so each goes into a variable first and at most the last one is
// read inside the call.
void TnxEngineDispatcher::Execute(quint16 op, TnxWireReader& a, TnxByteWriter& out,
                                  QByteArray* tail)
{
    // The last value: its bytes to the tail when there is one.
    auto putLast = [&](QByteArray bytes) {
        if (!tail) {
            nxPut(out, bytes);
            return;
        }
        // With a tail, the reply gets only the length and the bytes are moved out uncopied; the
        // caller must send the tail right after the reply.
        out.u32(quint32(bytes.size()));
        *tail = std::move(bytes);
    };
    // The last argument's bytes where they are in the request.
    auto lastBytes = [&a] {
        const quint32 n = a.u32();
        // The array points into the request without copying, so the request's buffer must outlive
        // the engine call that uses it.
        return QByteArray::fromRawData(a.skip(n), n);
    };
    using Op = TnxWireOp;
    auto str = [&a] { return nxGet<QString>(a); };
    auto h = [&a] { return nxGet<quint64>(a); };
    // Each kind of handle has its own set, so a cursor's handle sent where a database is expected
    // is normally refused before the engine sees it.
    auto session = [&] { return own(sessions_, h()); };
    auto database = [&] { return own(databases_, h()); };
    auto cursor = [&] { return own(cursors_, h()); };
    auto task = [&] { return own(tasks_, h()); };

    switch (Op(op)) {
    case Op::SessionOpen: {
        const QString user = str();
        const QString password = str();
        const auto open = [&] { return engine_.SessionOpen(user, password); };
        // A login gate, when set, receives the login as a callable and returns the session's
        // handle; without one the session is opened directly.
        const TnxHandle s = loginGate_ ? loginGate_(user, open) : open();
        // Recorded before the sink is set, so that ReleaseAll still closes the session if setting
        // the sink fails.
        sessions_.insert(s);
        loggedIn_ = true;
        if (auto* requests = dynamic_cast<InxSessionRequests*>(&engine_)) {
            // The sink keeps its own copy of the sender and the session's handle, not a pointer to
            // this dispatcher.
            MessageSender send = sendMessage_;
            requests->SessionSetMessageSink(
                s, [send, s](const TnxDataMessage& message) { send(s, message); });
        }
        nxPut(out, s);
        break;
    }
    case Op::SessionClose: {
        const TnxHandle s = session();
        // Forgotten before the engine closes it, so a close that throws is not tried again by
        // ReleaseAll. The other close operations follow the same order.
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
        // An engine without this interface answers as if no plugin knew the message.
        const int result =
            requests ? requests->SessionProcessRequest(s, msgId, request, &reply, timeoutMs)
                     : int(DBIERR_NOSUCHPLUGINMESSAGE);
        nxPut(out, result);
        // The client gets a reply in every case, but an empty one on failure, so a partly filled
        // answer is not sent.
        nxPut(out, result == 0 ? reply : QByteArray());
        break;
    }
    case Op::DatabaseOpen: {
        const TnxHandle s = session();
        const QString alias = str();
        const QString path = str();
        const bool exclusive = nxGet<bool>(a);
        // Without an alias the client names a folder itself, which must then be one of the
        // aliases' folders.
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
    case Op::DatabaseReplaceTables: {
        // For a connection on an earlier protocol version the operation does not exist, so the
        // answer is the one an unknown number gets.
        if (version_ < nxWireReplaceTablesVersion)
            nxRaise(DBIERR_PROTOCOLERROR, QStringLiteral("unknown operation %1").arg(op));
        const TnxHandle db = database();
        const QStringList tables = nxGet<QStringList>(a);
        const QStringList newNames = nxGet<QStringList>(a);
        engine_.DatabaseReplaceTables(db, tables, newNames, nxGet<QStringList>(a));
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
        // A handle of 0 means there is no task to follow or free; the client still receives the 0.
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
        // No insert can use the values once the cursor is closed, and they would go on counting
        // against the connection's limits.
        dropStage(c);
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
        // The records are the last value of the reply, so a large batch can go to the tail.
        putLast(engine_.CursorRecordGetBatch(c, cutoff, options, maxRecords, forward));
        break;
    }
    case Op::CursorRecordInsertBatch: {
        const TnxHandle c = cursor();
        insertBatch(c, lastBytes());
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
        // The target comes first on the wire, then the source; both must belong to this
        // connection.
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
    case Op::StageBlobPiece: {
        // Refused like an unknown number on earlier protocol versions, before any argument is
        // read.
        if (version_ < nxWireStagingVersion)
            nxRaise(DBIERR_PROTOCOLERROR, QStringLiteral("unknown operation %1").arg(op));
        const TnxHandle c = cursor();
        const qint64 rowId = nxGet<qint64>(a);
        const int field = nxGet<int>(a);
        const quint64 total = nxGet<quint64>(a);
        const quint64 offset = nxGet<quint64>(a);
        stagePiece(c, rowId, field, total, offset, lastBytes());
        break;
    }
    case Op::TaskGetStatus:
        nxPut(out, engine_.TaskGetStatus(task()));
        break;
    case Op::TaskFree: {
        const TnxHandle t = task();
        // Forgotten first, so ReleaseAll does not free the task a second time if this call throws.
        tasks_.erase(t);
        engine_.TaskFree(t);
        break;
    }
    default:
        nxRaise(DBIERR_PROTOCOLERROR, QStringLiteral("unknown operation %1").arg(op));
    }
}

} // namespace zeltor::nx
