// Inserting batches with BLOBs in pieces on a server (the restore direction): each value goes to
// the server's stage in pieces and the batch follows; values larger than the server's message
// limit arrive whole and identical, refused pieces leave the session usable, a damaged value
// leaves the table without the batch, and an older server gets the values whole.
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_engine_dispatcher.h"
#include "tests/platform/nx/remote/remote_fixture.h"
#include "tests/support/nx_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace zeltor::nx::test {
namespace {

constexpr qint64 MiB = 1 << 20;

// Documents of two fields, Id and Content.
TnxDataDictionary idAndContent()
{
    TnxDataDictionary d;
    d.AddField(QStringLiteral("Id"), TnxFieldType::nxtInt32);
    d.AddField(QStringLiteral("Content"), TnxFieldType::nxtBlob);
    return d;
}

// A server whose message limit is far below the largest value: a value that travelled whole
// would be refused (11286), so only values in pieces get through.
TnxServerListenerConfig smallMessages()
{
    TnxServerListenerConfig config;
    config.MaxMessageBytes = 16 * MiB;
    return config;
}

// A local table "Docs" (the program's embedded engine, the restore's source) and the same table
// on a server.
class NxRemoteStaging : public NxTest
{
protected:
    void connect(TnxServerListenerConfig config, const QList<QVariantList>& records)
    {
        server = std::make_unique<TestServer>(QStringLiteral("Main"), std::move(config));
        remote =
            std::make_unique<RemoteClient>(Protocol::Tcp, QStringLiteral("Main"), server->port());
        remote->database.Open();
        remote->database.CreateTable(false, QStringLiteral("Docs"), QString(), idAndContent());
        target = std::make_unique<TnxTable>(&remote->database);
        target->SetTableName(QStringLiteral("Docs"));
        target->Open();
        createTable(db(), QStringLiteral("Docs"), idAndContent(), records);
        local.SetTableName(QStringLiteral("Docs"));
        local.Open();
    }

    // The bytes of the local table's values, as the table copy controller reads them.
    QByteArray localPiece(qint64 rowId, int field, quint64 offset, quint32 length)
    {
        return local.Cursor().ReadBlobPiece(rowId, field, offset, length);
    }

    // Copies the local table to the server in batches that reference the large values.
    void restore(const TnxBlobPieceSource& source)
    {
        local.Cursor().SetToBegin();
        QByteArray batch;
        for (bool last = false; !last;) {
            batch.clear();
            local.Cursor().RecordGetBatch(quint32(MiB), gboBlobs | gboBlobPieces, batch);
            last = TnxBatchReader(batch, nullptr).Status() == DBIERR_ENDOFTABLE;
            target->Cursor().RecordInsertBatch(batch, source);
        }
    }

    // Every record of both tables, the large values compared piece by piece.
    void expectSameContent()
    {
        auto read = [](TnxTable& t) {
            t.Cursor().SetToBegin();
            QByteArray batch;
            t.Cursor().RecordGetBatch(quint32(1) << 31, gboBlobs | gboBlobPieces, batch);
            const TnxBatchReader r(batch, nullptr);
            std::vector<std::vector<TnxBatchValue>> out(r.Count());
            for (quint32 i = 0; i < r.Count(); ++i)
                r.Values(i, out[i]);
            return std::pair(batch, out);
        };
        const auto [localBatch, want] = read(local);
        const auto [remoteBatch, got] = read(*target);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i][0].ToVariant(), want[i][0].ToVariant());
            const TnxBatchValue& w = want[i][1];
            const TnxBatchValue& g = got[i][1];
            ASSERT_EQ(g.Tag, w.Tag);
            if (w.Tag != TnxBatchTag::BlobPieces) {
                EXPECT_EQ(g.ToVariant(), w.ToVariant());
                continue;
            }
            ASSERT_EQ(g.PiecesSize, w.PiecesSize);
            EXPECT_EQ(g.Crc, w.Crc);
            int differing = 0;
            for (quint64 at = 0; at < w.PiecesSize; at += nxBlobPieceMaxBytes)
                if (target->Cursor().ReadBlobPiece(g.RowId, 1, at, nxBlobPieceMaxBytes) !=
                    localPiece(w.RowId, 1, at, nxBlobPieceMaxBytes))
                    ++differing;
            EXPECT_EQ(differing, 0);
        }
    }

    std::unique_ptr<TestServer> server;
    std::unique_ptr<RemoteClient> remote;
    std::unique_ptr<TnxTable> target;
    TnxTable local{&db()};
    const TnxBlobPieceSource source = [this](qint64 rowId, int field, quint64 offset,
                                             quint32 length) {
        return localPiece(rowId, field, offset, length);
    };
};

TEST_F(NxRemoteStaging, LargeValuesArriveWholeAndIdentical)
{
    connect(smallMessages(), {{1, patternedBytes(MiB + 1, 1)},
                              {2, QVariant()},
                              {3, patternedBytes(64 * MiB + 1, 3)},
                              {4, patternedBytes(100, 4)}});
    restore(source);
    expectSameContent();

    // An empty value in pieces (no local table reads it so; a batch made by hand).
    QByteArray batch;
    TnxBatchWriter w(batch);
    w.BeginRecord(2);
    w.AddInteger(5);
    w.AddBlobPieces(0, 0, 77);
    w.EndRecord();
    w.Finish(DBIERR_ENDOFTABLE);
    target->Cursor().RecordInsertBatch(batch, [](qint64, int, quint64, quint32) -> QByteArray {
        nxRaise(DBIERR_IOERROR, QStringLiteral("an empty value has no pieces"));
    });
    const QList<QVariantList> records = readAll(*target, quint32(MiB), false);
    ASSERT_EQ(records.size(), 5);
    EXPECT_EQ(records[4][0], 5);
}

// Whole values in a batch (the plain insert and read) go to and come from the server in pieces
// when they are large, so a value over the server's message limit still gets through both ways.
TEST_F(NxRemoteStaging, WholeValuesTravelInPiecesWhenLarge)
{
    connect(smallMessages(), {});
    const QList<QVariantList> records{{1, patternedBytes(20 * MiB + 7, 1)},
                                      {2, QVariant()},
                                      {3, patternedBytes(MiB, 3)},
                                      {4, patternedBytes(9, 4)}};
    insertRecords(*target, records);
    EXPECT_TRUE(readAll(*target, quint32(MiB), true) == records);
}

// An older server has no stage: the values travel whole in the batch. (A request to stage ends
// its connection, as any unknown operation does.)
TEST_F(NxRemoteStaging, AnOlderServerGetsTheValuesWhole)
{
    TnxServerListenerConfig config;
    config.MaxVersion = 2;
    connect(config, {{1, patternedBytes(3 * MiB + 5, 1)}, {2, patternedBytes(10, 2)}});
    restore(source);
    expectSameContent();
    EXPECT_EQ(errorCodeOf([&] {
                  remote->engine.StageBlobPiece(target->Cursor().Handle(), 1, 1, 10, 0, "abc");
              }),
              DBIERR_PROTOCOLERROR);
}

// Pieces the server refuses drop their value and leave the session usable: the next insert of
// values in pieces on the same cursor works. Inserts whose values were not staged whole fail
// before anything is written.
TEST_F(NxRemoteStaging, RefusedPiecesLeaveTheSessionUsable)
{
    connect(smallMessages(), {{1, patternedBytes(2 * MiB, 1)}});
    const TnxHandle cursor = target->Cursor().Handle();
    auto stage = [&](qint64 rowId, quint64 total, quint64 offset, const QByteArray& bytes) {
        remote->engine.StageBlobPiece(cursor, rowId, 1, total, offset, bytes);
    };
    // A batch of one record referencing a value of `size` bytes of row id 9.
    auto insertReferencing = [&](quint64 size) {
        QByteArray batch;
        TnxBatchWriter w(batch);
        w.BeginRecord(2);
        w.AddInteger(9);
        w.AddBlobPieces(size, -1, 9);
        w.EndRecord();
        w.Finish(0);
        remote->engine.CursorRecordInsertBatch(cursor, batch);
    };
    const quint64 maxValue = TnxBatchWriter::MaxValueBytes;
    struct Case
    {
        const char* what;
        std::function<void()> fn;
        int code;
    };
    const Case cases[] = {
        {"an offset after a gap, then the right one (the value was dropped)",
         [&] {
             stage(9, 20, 0, QByteArray(10, 'a'));
             EXPECT_EQ(errorCodeOf([&] { stage(9, 20, 15, QByteArray(5, 'b')); }),
                       DBIERR_INVALIDPARAMETER);
             stage(9, 20, 10, QByteArray(10, 'c'));
         },
         DBIERR_INVALIDPARAMETER},
        {"a value that was not started", [&] { stage(9, 20, 10, QByteArray(10, 'a')); },
         DBIERR_INVALIDPARAMETER},
        {"another size in the middle",
         [&] {
             stage(9, 20, 0, QByteArray(10, 'a'));
             stage(9, 21, 10, QByteArray(10, 'b'));
         },
         DBIERR_INVALIDPARAMETER},
        {"a piece over the largest",
         [&] { stage(9, 8 * MiB, 0, QByteArray(nxBlobPieceMaxBytes + 1, 'a')); },
         DBIERR_INVALIDPARAMETER},
        {"bytes past the size", [&] { stage(9, 10, 0, QByteArray(11, 'a')); },
         DBIERR_INVALIDPARAMETER},
        {"a value over the largest a batch holds", [&] { stage(9, maxValue + 1, 0, {}); },
         DBIERR_INVALIDPARAMETER},
        {"more values than the connection stages",
         [&] {
             for (int i = 0; i <= TnxEngineDispatcher::MaxStagedValues; ++i)
                 stage(100 + i, 1, 0, "x");
         },
         DBIERR_INVALIDPARAMETER},
        {"more bytes than the connection stages",
         [&] {
             for (quint64 staged = 0; staged <= TnxEngineDispatcher::MaxStagedBytes;
                  staged += maxValue)
                 stage(qint64(100 + staged / maxValue), maxValue, 0, {});
         },
         DBIERR_INVALIDPARAMETER},
        {"an insert of a value not staged", [&] { insertReferencing(20); }, DBIERR_INVALIDBATCH},
        {"an insert of a value staged in part",
         [&] {
             stage(9, 20, 0, QByteArray(10, 'a'));
             insertReferencing(20);
         },
         DBIERR_INVALIDBATCH},
        {"an insert of a value of another size",
         [&] {
             stage(9, 20, 0, QByteArray(20, 'a'));
             insertReferencing(21);
         },
         DBIERR_INVALIDBATCH},
    };
    qsizetype expected = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(errorCodeOf(k.fn), k.code);
        // The same session goes on: a value in pieces goes in (and clears the cursor's stage).
        restore(source);
        ++expected;
        EXPECT_EQ(readAll(*target, quint32(MiB), false).size(), expected);
    }
}

// A piece that differs from what the value's checksum says fails the insert with 8449 on the
// server and leaves the table without any of the batch.
TEST_F(NxRemoteStaging, ADamagedValueLeavesTheTableWithoutTheBatch)
{
    connect(smallMessages(), {{1, patternedBytes(100, 1)}, {2, patternedBytes(6 * MiB + 3, 2)}});
    const TnxBlobPieceSource damaged = [this](qint64 rowId, int field, quint64 offset,
                                              quint32 length) {
        QByteArray b = localPiece(rowId, field, offset, length);
        if (offset > 0)
            b[b.size() / 2] = char(b[b.size() / 2] ^ 0x10);
        return b;
    };
    EXPECT_EQ(errorCodeOf([&] { restore(damaged); }), DBIERR_CORRUPTTABLEFILE);
    EXPECT_TRUE(readAll(*target, quint32(MiB), false).isEmpty());
    restore(source);
    expectSameContent();
}

} // namespace
} // namespace zeltor::nx::test
