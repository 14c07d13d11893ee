// Large values through a running nxserver over TCP loopback: a record with a BLOB of 64 MiB + 1
// and of 300 MiB written and read back (one record per batch), the same record backed up into an
// embedded database as the table copy controller does (batches read with BLOBs in pieces, the
// values' bytes going piece by piece from the server's cursor into the local insert, in the
// server's snapshot), that copy restored to the server (the values staged on the server in pieces,
// then the batches that reference them inserted from the stage), and a 1 GiB file uploaded and
// downloaded through the messaging plug-in. For each it prints the times, and the peak resident
// memory (VmHWM, reset before each step) of this client and of the server process. A size for which
// the work folder's disk has too little free space is skipped, and the program says so.
// A reset peak starts from what the process holds at that moment, earlier steps' leftovers
// included; to see one size on its own, name it alone.
//   bench_nx_large [work folder] [file MiB (default 1024)] [BLOB sizes in bytes, comma-separated]
#include "bench/bench_support.h"
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "src/messaging/psMessagingClient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtEndian>
#include <cstdio>
#include <cstring>

using namespace zeltor;
using namespace zeltor::nx;
using namespace zeltor::bench;

namespace {

// The type is 64-bit so that products such as 1024 * MiB stay in range. Besides scaling sizes, the
// value is the batch size of the backup and restore loops and the length of most piece reads.
constexpr qint64 MiB = 1024 * 1024;

// Does for another process what peakKiB() does for this one. A line such as "VmHWM:   20480 kB"
// gives 20480. The result is -1 when the process is gone or has no such line, and report() then
// prints 0, since -1 / 1024 is 0 in integer division.
long serverPeakKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Writing 5 to clear_refs makes the kernel set VmHWM back to the current resident size. When the
// file cannot be opened nothing is reset, and the next report still shows the peak of the earlier
// steps.
void resetServerPeak(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// An xorshift generator writes 8 bytes a step, and the remaining n % 8 bytes take the low byte of
// their index. The caller keeps x, so consecutive chunks continue one sequence instead of
// repeating it. x must not be 0, because shifts and XORs of 0 stay 0.
void fill(char* data, qint64 n, quint64& x)
{
    qint64 i = 0;
    for (; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(data + i, &x, 8);
    }
    for (; i < n; ++i)
        data[i] = char(i);
}

// Reads 1 MiB at a time, so that checking a large file does not need memory for all of it. A file
// that cannot be opened gives an empty array, which never equals a 32-byte SHA-256 digest, so the
// comparison in main reports a difference.
QByteArray hashFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    while (!file.atEnd())
        hash.addData(file.read(MiB));
    return hash.result();
}

// Returns false after printing the reason, and the caller then leaves the step out. Both figures
// are rounded down to whole MiB in the message, while the comparison uses exact bytes.
bool enoughSpace(const QString& folder, qint64 needed, const char* what)
{
    const qint64 free = QStorageInfo(folder).bytesAvailable();
    if (free >= needed)
        return true;
    std::printf("%-24s skipped: %lld MiB free in %s, %lld MiB needed\n", what, free / MiB,
                qPrintable(folder), needed / MiB);
    return false;
}

// Reads both peaks at the moment of the call, so it has to come straight after the timed step,
// before any hashing or reading back raises them. The caller has already worked out the seconds,
// which keeps the /proc reads out of the time. 300 MiB in 2 s prints as 150.0 MiB/s.
void report(const char* what, const char* step, double seconds, qint64 bytes, qint64 serverPid)
{
    std::printf("%-24s %-10s %7.2f s %8.1f MiB/s   client peak %6ld MiB   server peak %6ld MiB\n",
                what, step, seconds, seconds > 0 ? double(bytes) / MiB / seconds : 0.0,
                peakKiB() / 1024, serverPeakKiB(serverPid) / 1024);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    // The argument counts MiB, unlike the BLOB sizes after it, which are bytes. Text that is not a
    // number converts to 0.
    const qint64 fileBytes = (argc > 2 ? QByteArray(argv[2]).toLongLong() : 1024) * MiB;
    QList<qint64> blobSizes{64 * MiB + 1, 300 * MiB};
    if (argc > 3) {
        blobSizes.clear();
        for (const QByteArray& size : QByteArray(argv[3]).split(','))
            blobSizes.append(size.toLongLong());
    }
    // Declared before the server process, the sessions and the databases, so it is destroyed after
    // them and deletes the folder once they are gone. This also holds for the early returns.
    QTemporaryDir tmp(base + QStringLiteral("/nxlargebench-XXXXXX"));
    const QString data = tmp.filePath(QStringLiteral("Data"));
    const QString local = tmp.filePath(QStringLiteral("local"));
    QDir().mkpath(data);
    QDir().mkpath(local);
    QFile ini(tmp.filePath(QStringLiteral("nxserver.ini")));
    if (!ini.open(QIODevice::WriteOnly))
        return 1;
    // Port 0 lets the system choose a free port, which is read from the server's output below. The
    // alias Data points at the data folder and is the name under which the remote database is
    // opened.
    ini.write(QStringLiteral("[Server]\nName=bench\nTcpAddress=127.0.0.1\nPort=0\nNamedPipe=0\n"
                             "RegisteredCOM=0\nDiscovery=0\n\n[Aliases]\nData=%1\n")
                  .arg(data)
                  .toUtf8());
    ini.close();

    QProcess server;
    server.setProgram(QStringLiteral(ZELTOR_NXSERVER_EXECUTABLE));
    server.setArguments({QStringLiteral("--config"), ini.fileName()});
    // Standard error goes to a file, so the pipe read below carries only standard output. The log
    // disappears with the temporary folder.
    server.setStandardErrorFile(tmp.filePath(QStringLiteral("nxserver.log")));
    server.start();
    quint16 port = 0;
    QElapsedTimer wait;
    wait.start();
    while (port == 0 && wait.elapsed() < 30000 && server.waitForReadyRead(30000)) {
        while (server.canReadLine()) {
            const QByteArray line = server.readLine().trimmed();
            if (line.startsWith("listening on 127.0.0.1:"))
                port = line.mid(line.lastIndexOf(':') + 1).toUShort();
        }
    }
    if (port == 0) {
        std::fprintf(stderr, "nxserver did not start\n");
        return 1;
    }
    const qint64 pid = server.processId();

    TnxWinsockTransport transport;
    transport.SetServerName(QStringLiteral("127.0.0.1"));
    transport.SetPort(port);
    TnxRemoteServerEngine engine(&transport);
    engine.SetTimeout(600000);
    TnxSession session(&engine);
    session.Open();
    TnxDatabase db(&session);
    db.SetAliasName(QStringLiteral("Data"));
    db.Open();
    TnxServerEngine localEngine; // the program's embedded engine, the backup's target
    TnxSession localSession(&localEngine);
    localSession.Open();
    // This database runs inside the benchmark process, so the memory its engine takes during
    // backup and restore counts in the client peak, not in the server's.
    TnxDatabase localDb(&localSession);
    localDb.SetAliasPath(local);
    localDb.Open();
    // The source table, the local copy and the restored table share this dictionary. Id is field 0
    // and Content field 1, hence values[1] and the field number 1 in the piece reads below.
    TnxDataDictionary dict;
    dict.AddField(QStringLiteral("Id"), TnxFieldType::nxtInt32);
    dict.AddField(QStringLiteral("Content"), TnxFieldType::nxtBlob);
    std::printf("nxserver pid %lld on 127.0.0.1:%u, work folder %s\n", pid, port,
                qPrintable(tmp.path()));

    for (const qint64 size : blobSizes) {
        const QByteArray what = QByteArray::number(size) + " byte BLOB";
        // The server's temporary assembly, the table, its journal, the local copy and its journal,
        // the restored table, its journal and the server's stage.
        if (!enoughSpace(tmp.path(), 9 * size, what.constData()))
            continue;
        db.CreateTable(true, QStringLiteral("Documents"), QString(), dict);
        TnxTable table(&db);
        table.SetTableName(QStringLiteral("Documents"));
        table.Open();
        // Outlives the blocks below, because the read-back, the backup and the restore are each
        // compared with this digest instead of with a second copy of the value.
        QByteArray sent;
        {
            QByteArray blob(size, Qt::Uninitialized);
            // Adding the size to the seed gives values of different sizes different contents.
            quint64 x = 88172645463325252ull + quint64(size);
            fill(blob.data(), size, x);
            sent = QCryptographicHash::hash(blob, QCryptographicHash::Sha256);
            QByteArray batch;
            TnxBatchWriter w(batch);
            w.BeginRecord(2);
            w.AddInteger(1);
            w.AddBlob(blob);
            w.EndRecord();
            w.Finish(0);
            // Lets go of the source buffer before the peaks are reset, so that it is not counted
            // beside the batch in the insert's client peak.
            blob = QByteArray();
            resetPeak();
            resetServerPeak(pid);
            const auto start = std::chrono::steady_clock::now();
            db.StartTransaction();
            table.Cursor().RecordInsertBatch(batch);
            db.Commit();
            report(what.constData(), "insert", secondsSince(start), size, pid);
        }
        {
            resetPeak();
            resetServerPeak(pid);
            const auto start = std::chrono::steady_clock::now();
            QByteArray batch;
            table.Cursor().SetToBegin();
            // Without gboBlobPieces the batch carries the whole value, so the client peak of this
            // step includes it. The backup below avoids that by asking for pieces.
            table.Cursor().RecordGetBatch(1, gboBlobs, batch, 1, true);
            report(what.constData(), "get batch", secondsSince(start), size, pid);
            const TnxBatchReader reader(batch, nullptr);
            std::vector<TnxBatchValue> values;
            reader.Values(0, values);
            const bool same =
                QCryptographicHash::hash(QByteArrayView(values[1].Data, values[1].Size),
                                         QCryptographicHash::Sha256) == sent;
            std::printf("%-24s content %s\n", what.constData(), same ? "identical" : "DIFFERS");
        }
        {
            localDb.CreateTable(true, QStringLiteral("Documents"), QString(), dict);
            TnxTable copy(&localDb);
            copy.SetTableName(QStringLiteral("Documents"));
            copy.Open();
            // The batches of the loop below only refer to the BLOB. The local insert calls this
            // function for the bytes, naming row, field, offset and length, and each call reads
            // that piece through the server's cursor.
            const TnxBlobPieceSource source = [&](qint64 rowId, int field, quint64 offset,
                                                  quint32 length) {
                return table.Cursor().ReadBlobPiece(rowId, field, offset, length);
            };
            resetPeak();
            resetServerPeak(pid);
            const auto start = std::chrono::steady_clock::now();
            // The pieces are fetched after the batch that refers to them, so one snapshot has to
            // cover both. It ends with db.Commit() only after the local insert has taken its last
            // piece and been committed.
            db.StartTransaction(true);
            localDb.StartTransactionWith({&copy});
            table.Cursor().SetToBegin();
            QByteArray batch;
            for (bool last = false; !last;) {
                batch.clear();
                table.Cursor().RecordGetBatch(MiB, gboBlobs | gboBlobPieces, batch, 0, true);
                // The first four bytes of a batch hold its status, little-endian. The batch that
                // reports the end of the table can still carry records, so it is inserted too
                // before the loop stops. A table with one small batch passes through once.
                last = qFromLittleEndian<quint32>(batch.constData()) == DBIERR_ENDOFTABLE;
                copy.Cursor().RecordInsertBatch(batch, source);
            }
            localDb.Commit();
            db.Commit();
            report(what.constData(), "backup", secondsSince(start), size, pid);
            // The copy read back in pieces, so that checking it holds no more than the backup.
            copy.Cursor().SetToBegin();
            batch.clear();
            // Fetches the record with a reference in place of the value: RowId and PiecesSize then
            // drive the piece reads below.
            copy.Cursor().RecordGetBatch(MiB, gboBlobs | gboBlobPieces, batch, 1, true);
            const TnxBatchReader reader(batch, nullptr);
            std::vector<TnxBatchValue> values;
            reader.Values(0, values);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            // The offset advances by the size received, not the size asked for, so short pieces
            // leave no gaps. An empty piece ends the loop, which would otherwise never advance,
            // and the incomplete digest then shows as a difference. With full pieces, 64 MiB + 1
            // takes 65 reads, the last of one byte.
            for (quint64 at = 0; at < values[1].PiecesSize;) {
                const QByteArray piece = copy.Cursor().ReadBlobPiece(values[1].RowId, 1, at, MiB);
                if (piece.isEmpty())
                    break;
                hash.addData(piece);
                at += quint64(piece.size());
            }
            // The tag is checked along with the digest, so a value that did not come back as a
            // piece reference counts as a difference as well.
            std::printf("%-24s backup %s\n", what.constData(),
                        values[1].Tag == TnxBatchTag::BlobPieces && hash.result() == sent
                            ? "identical, in pieces"
                            : "DIFFERS");

            // The local copy restored to the server as the controller does: batches that
            // reference the value, whose bytes go to the server's stage piece by piece.
            db.CreateTable(true, QStringLiteral("Restored"), QString(), dict);
            TnxTable restored(&db);
            restored.SetTableName(QStringLiteral("Restored"));
            restored.Open();
            // The counterpart of source for the opposite direction: the remote insert asks for
            // bytes and the local copy's cursor supplies them.
            const TnxBlobPieceSource fromCopy = [&](qint64 rowId, int field, quint64 offset,
                                                    quint32 length) {
                return copy.Cursor().ReadBlobPiece(rowId, field, offset, length);
            };
            resetPeak();
            resetServerPeak(pid);
            const auto restoreStart = std::chrono::steady_clock::now();
            // The roles are now swapped: the local database is held in the read snapshot and the
            // server has the writing transaction. The server commits first, so the snapshot lasts
            // until everything has been read.
            localDb.StartTransaction(true);
            db.StartTransactionWith({&restored});
            copy.Cursor().SetToBegin();
            for (bool last = false; !last;) {
                batch.clear();
                copy.Cursor().RecordGetBatch(MiB, gboBlobs | gboBlobPieces, batch, 0, true);
                last = qFromLittleEndian<quint32>(batch.constData()) == DBIERR_ENDOFTABLE;
                restored.Cursor().RecordInsertBatch(batch, fromCopy);
            }
            db.Commit();
            localDb.Commit();
            report(what.constData(), "restore", secondsSince(restoreStart), size, pid);
            restored.Cursor().SetToBegin();
            batch.clear();
            restored.Cursor().RecordGetBatch(MiB, gboBlobs | gboBlobPieces, batch, 1, true);
            const TnxBatchReader back(batch, nullptr);
            back.Values(0, values);
            QCryptographicHash restoredHash(QCryptographicHash::Sha256);
            for (quint64 at = 0; at < values[1].PiecesSize;) {
                const QByteArray piece =
                    restored.Cursor().ReadBlobPiece(values[1].RowId, 1, at, nxBlobPieceMaxBytes);
                if (piece.isEmpty())
                    break;
                restoredHash.addData(piece);
                at += quint64(piece.size());
            }
            std::printf("%-24s restore %s\n", what.constData(),
                        values[1].Tag == TnxBatchTag::BlobPieces && restoredHash.result() == sent
                            ? "identical, in pieces"
                            : "DIFFERS");
            // The tables are closed and deleted so that the next size can create them again under
            // the same names, and so that their space does not add to what that size needs.
            restored.Close();
            db.DeleteTable(QStringLiteral("Restored"), QString());
            copy.Close();
            localDb.DeleteTable(QStringLiteral("Documents"), QString());
        }
        table.Close();
        db.DeleteTable(QStringLiteral("Documents"), QString());
    }

    // With the default 1024 MiB the check below asks for 5 * 1024 + 256 = 5376 MiB.
    const QByteArray what = QByteArray::number(fileBytes / MiB) + " MiB file";
    // The local file, the server's assembly and file, the client's assembly and download.
    if (enoughSpace(tmp.path(), 5 * fileBytes + 256 * MiB, what.constData())) {
        const QString upload = local + QStringLiteral("/up.bin");
        QByteArray sent;
        {
            QFile file(upload);
            file.open(QIODevice::WriteOnly);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            QByteArray chunk(MiB, Qt::Uninitialized);
            quint64 x = 88172645463325252ull;
            // chunk.size() is read after the resize, so done counts the bytes really produced. x
            // carries over from one chunk to the next, which keeps the file from repeating itself
            // every MiB. The file is closed at the end of this block, before the upload opens it.
            for (qint64 done = 0; done < fileBytes; done += chunk.size()) {
                chunk.resize(qMin(MiB, fileBytes - done));
                fill(chunk.data(), chunk.size(), x);
                hash.addData(chunk);
                file.write(chunk);
            }
            sent = hash.result();
        }
        TpsnxRemoteMessagingPlugin plugin;
        plugin.SetSession(&session);
        plugin.SetTimeout(600000);
        resetPeak();
        resetServerPeak(pid);
        auto start = std::chrono::steady_clock::now();
        const int up = plugin.UploadFile(QStringLiteral("Data/big.bin"), upload);
        report(what.constData(), "upload", secondsSince(start), fileBytes, pid);
        // The digest in sent is enough for the later check, so the source file can go and free its
        // space before the download needs it.
        QFile::remove(upload);
        resetPeak();
        resetServerPeak(pid);
        start = std::chrono::steady_clock::now();
        const QString down = local + QStringLiteral("/down.bin");
        const int result = plugin.DownloadFile(QStringLiteral("Data/big.bin"), down);
        report(what.constData(), "download", secondsSince(start), fileBytes, pid);
        // Prints both return codes as the plug-in gave them. The downloaded file is hashed only
        // here, after its time and peaks have been reported.
        std::printf("%-24s results %d, %d; content %s\n", what.constData(), up, result,
                    hashFile(down) == sent ? "identical" : "DIFFERS");
    }
    localDb.Close();
    db.Close();
    session.Close();
    // The databases and the session are closed while the server still runs. It then gets the end
    // of its standard input and a termination request, and has 10 s to exit before the QProcess
    // destructor kills it.
    server.closeWriteChannel();
    server.terminate();
    server.waitForFinished(10000);
    return 0;
}
