// Values larger than a frame through a running nxserver: BLOBs of a record both ways, and a
// request over the server's message limit that is refused while the session goes on.
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nxserver_fixture.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

using namespace zeltor;
using namespace zeltor::nx;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Bytes that differ at every position of a 64 MiB boundary, so a lost or doubled piece shows.
QByteArray pattern(qint64 size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

QByteArray sha256(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

struct Client : zeltor::test::NxClientChain
{
    explicit Client(quint16 port) : NxClientChain(port)
    {
        engine.SetTimeout(60000);
        session.Open();
        database.SetAliasName(QStringLiteral("Data"));
        database.Open();
    }
};

void createDocuments(TnxDatabase& db)
{
    TnxDataDictionary dict;
    dict.AddField(QStringLiteral("Id"), TnxFieldType::nxtInt32);
    dict.AddField(QStringLiteral("Content"), TnxFieldType::nxtBlob);
    db.CreateTable(true, QStringLiteral("Documents"), QString(), dict);
}

TEST(NxServerLargeValues, BlobsAroundTheFrameLimitRoundTripBothWays)
{
    test::NxServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorText().toStdString();
    Client client(server.port());
    createDocuments(client.database);
    TnxTable table(&client.database);
    table.SetTableName(QStringLiteral("Documents"));
    table.Open();

    const qint64 sizes[] = {0, 1, 64 * MiB - 1, 64 * MiB + 1};
    QList<QByteArray> hashes;
    for (int id = 0; id < 4; ++id) {
        // Insert: the batch holds the one record with its BLOB.
        QByteArray batch;
        {
            const QByteArray blob = pattern(sizes[id], quint32(id));
            hashes.append(sha256(blob));
            TnxBatchWriter w(batch);
            w.BeginRecord(2);
            w.AddInteger(id);
            w.AddBlob(blob);
            w.EndRecord();
            w.Finish(0);
        }
        SCOPED_TRACE(sizes[id]);
        client.database.StartTransaction();
        ASSERT_NO_THROW(table.Cursor().RecordInsertBatch(batch));
        client.database.Commit();
    }
    EXPECT_EQ(table.RecordCount(), 4);

    // Read back one record per batch (a small cut-off still gives one record).
    table.Cursor().SetToBegin();
    for (int i = 0; i < 4; ++i) {
        QByteArray batch;
        ASSERT_NO_THROW(table.Cursor().RecordGetBatch(1, gboBlobs, batch, 1, true)) << i;
        const TnxBatchReader reader(batch, nullptr);
        ASSERT_EQ(reader.Count(), 1u);
        std::vector<TnxBatchValue> values;
        reader.Values(0, values);
        const int id = int(values[0].Integer);
        ASSERT_TRUE(id >= 0 && id < 4);
        SCOPED_TRACE(sizes[id]);
        EXPECT_EQ(values[1].Size, quint32(sizes[id]));
        EXPECT_EQ(sha256(QByteArrayView(values[1].Data, values[1].Size)), hashes[id]);
    }
}

TEST(NxServerLargeValues, RequestOverTheMessageLimitIsRefusedAndTheSessionGoesOn)
{
    test::NxServerOptions options;
    options.extraConfigLines << QStringLiteral("MaxMessageBytes=%1").arg(8 * MiB);
    test::NxServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.errorText().toStdString();
    Client client(server.port());
    createDocuments(client.database);
    TnxTable table(&client.database);
    table.SetTableName(QStringLiteral("Documents"));
    table.Open();

    // Values of the piece threshold each (a larger one would be staged in pieces), 9 MiB in all.
    QByteArray batch;
    TnxBatchWriter w(batch);
    for (int i = 1; i <= 9; ++i) {
        w.BeginRecord(2);
        w.AddInteger(i);
        w.AddBlob(QByteArray(qsizetype(nxBlobPiecesThreshold), 'x'));
        w.EndRecord();
    }
    w.Finish(0);
    try {
        table.Cursor().RecordInsertBatch(batch);
        ADD_FAILURE() << "a request over the message limit was taken";
    } catch (const EnxDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), DBIERR_FRAMETOOLARGE);
        EXPECT_TRUE(e.message().contains(QStringLiteral("message limit")))
            << e.message().toStdString();
    }
    // The same session and table go on: a smaller record is stored.
    QByteArray small;
    TnxBatchWriter s(small);
    s.BeginRecord(2);
    s.AddInteger(20);
    s.AddBlob(QByteArray(2 * MiB, 'y'));
    s.EndRecord();
    s.Finish(0);
    ASSERT_NO_THROW(table.Cursor().RecordInsertBatch(small));
    EXPECT_EQ(table.RecordCount(), 1);
}

} // namespace
