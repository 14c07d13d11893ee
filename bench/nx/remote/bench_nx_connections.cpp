// Many idle clients beside one that works: copies a table of R records (default 200,000, as
// bench_nx_remote_copy makes them) from a server over TCP loopback into a local embedded
// database, first with no other connection, then with N idle logged-in connections open (N from
// the command line, default 1,000 and 10,000, as far as the descriptor limit allows), and prints
// the server's resident memory and threads and each copy's time beside the unloaded one.
// The server is this program started again with --serve (the engine and listener nxserver
// runs), in its own process, with the per-peer limit raised (every client here is 127.0.0.1).
//   bench_nx_connections [records] [idle count ...] [--folder DIR]
#include "bench/bench_support.h"
#include "bench/nx/remote/bench_server.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_server_listener.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "platform/nx/remote/nx_wire_frame.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace zeltor::nx;
using namespace zeltor::bench;

namespace {

constexpr quint32 BatchSize = 128 * 1024;

// The soft descriptor limit goes up to the hard one; returns the limit then.
rlim_t raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

int serve(const QString& folder)
{
    raiseDescriptorLimit();
    return serveBenchAlias(folder, [](TnxServerListenerConfig& config) {
        config.MaxConnections = 1000000;
        config.MaxConnectionsPerPeer = 1000000;
    });
}

// A field of /proc/<pid>/status ("VmRSS", "Threads") as a number.
long statusField(qint64 pid, const char* name)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Opens n connections that say hello and log in (an empty user: the bench server checks no
// logins), then stay silent. Returns their descriptors (fewer when connecting fails).
std::vector<int> openIdle(int port, int n)
{
    std::vector<int> fds;
    QByteArray request;
    TnxByteWriter w(request);
    w.u32(1);
    w.u16(quint16(TnxWireOp::SessionOpen));
    w.str(QString());
    w.str(QString());
    const QByteArray opening = nxEncodeFrame(TnxFrameType::Hello, nxEncodeHello(TnxHello{})) +
                               nxEncodeFrame(TnxFrameType::Request, request);
    for (int i = 0; i < n; ++i) {
        QString error;
        const int fd = nxConnectTcp(QStringLiteral("127.0.0.1"), quint16(port), 10000, &error);
        if (fd < 0) {
            std::fprintf(stderr, "connection %d: %s\n", i, qPrintable(error));
            break;
        }
        ::send(fd, opening.constData(), size_t(opening.size()), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Each waits for its hello reply and its login's reply.
    for (int fd : fds) {
        QByteArray in;
        int frames = 0;
        char buf[4096];
        while (frames < 2) {
            const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                    ::usleep(1000);
                    continue;
                }
                std::fprintf(stderr, "an idle connection was closed by the server\n");
                break;
            }
            in.append(buf, got);
            for (;;) {
                const TnxFrameParse p = nxParseFrame(in, nxDefaultMaxFrameBytes);
                if (p.status != TnxFrameParse::Complete)
                    break;
                if (p.type != TnxFrameType::Heartbeat)
                    ++frames;
                in.remove(0, qsizetype(p.frameSize));
            }
        }
    }
    return fds;
}

double copyOnce(int port, const QString& folder, qint64 records)
{
    const auto start = std::chrono::steady_clock::now();
    const qint64 copied = copyFromBenchServer(quint16(port), folder, records, BatchSize);
    if (copied != records)
        std::fprintf(stderr, "copied %lld of %lld records\n", copied, records);
    return secondsSince(start);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 2 && QByteArray(argv[1]) == "--serve")
        return serve(QString::fromLocal8Bit(argv[2]));

    qint64 records = 200000;
    QList<int> counts;
    QString base = QDir::tempPath();
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--folder" && i + 1 < argc)
            base = QString::fromLocal8Bit(argv[++i]);
        else if (i == 1)
            records = QByteArray(argv[i]).toLongLong();
        else
            counts.append(QByteArray(argv[i]).toInt());
    }
    if (counts.isEmpty())
        counts = {1000, 10000};
    const rlim_t limit = raiseDescriptorLimit();

    QTemporaryDir tmp(base + QStringLiteral("/nxconnbench-XXXXXX"));
    const QString srcDir = tmp.filePath(QStringLiteral("source"));
    const QString ourDir = tmp.filePath(QStringLiteral("ours"));
    QDir().mkpath(srcDir);
    auto start = std::chrono::steady_clock::now();
    {
        TnxServerEngine engine;
        TnxSession session(&engine);
        TnxDatabase db(&session);
        db.SetAliasPath(srcDir);
        db.Open();
        fillCopyTable(db, records);
    }
    std::printf("generated %lld records in %.1f s\n", records, secondsSince(start));

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), srcDir});
    if (!server.waitForReadyRead(30000)) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const int port = server.readLine().trimmed().toInt();
    const qint64 pid = server.processId();

    copyOnce(port, ourDir, records); // warms the page cache and the server
    const double unloaded = copyOnce(port, ourDir, records);
    std::printf("idle %6d  server RSS %7ld KiB  threads %3ld  copy %.2f s\n", 0,
                statusField(pid, "VmRSS"), statusField(pid, "Threads"), unloaded);
    for (int n : counts) {
        if (rlim_t(n) + 64 > limit) {
            std::printf("idle %6d  skipped: the descriptor limit is %llu\n", n,
                        static_cast<unsigned long long>(limit));
            continue;
        }
        std::vector<int> idle = openIdle(port, n);
        const long rss = statusField(pid, "VmRSS");
        const long threads = statusField(pid, "Threads");
        const double loaded = copyOnce(port, ourDir, records);
        std::printf("idle %6d  server RSS %7ld KiB  threads %3ld  copy %.2f s  (%.2f of the "
                    "unloaded time)\n",
                    int(idle.size()), rss, threads, loaded, loaded / unloaded);
        std::fflush(stdout);
        for (int& fd : idle)
            nxCloseFd(fd);
    }
    server.closeWriteChannel();
    server.waitForFinished(30000);
    return 0;
}
