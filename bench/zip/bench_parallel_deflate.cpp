// Deflate at level 9 of one file: one stream with zlib, then ParallelDeflate with 1 thread and
// with one per core (or the counts given), each time the seconds, the compressed size, its ratio
// to the single stream's and the peak resident memory.
//   bench_parallel_deflate FILE [threads ...]
#include "bench/bench_support.h"
#include "platform/zip/parallel_deflate.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <thread>
#include <zlib.h>

using namespace zeltor::bench;
using namespace zeltor::zip;

namespace {

// Counts what is written, keeps nothing.
class Sink : public QIODevice
{
public:
    Sink() { open(QIODevice::WriteOnly); }
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64 n) override { return n; }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_parallel_deflate FILE [threads ...]\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    QList<int> counts{1, int(std::thread::hardware_concurrency())};
    if (argc > 2) {
        counts.clear();
        for (int i = 2; i < argc; ++i)
            counts.append(QByteArray(argv[i]).toInt());
    }

    // One stream, as a single-threaded zip writer makes it.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(file.errorString()));
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    QByteArray out(1 << 20, Qt::Uninitialized);
    qint64 single = 0, size = 0;
    for (bool last = false; !last;) {
        QByteArray in = file.read(1 << 20);
        last = in.isEmpty();
        size += in.size();
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = uInt(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = uInt(out.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            single += out.size() - qint64(z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    const double singleSeconds = secondsSince(start);
    std::printf("%lld bytes  one stream   %7.2f s  %lld bytes\n", size, singleSeconds, single);

    for (const int threads : counts) {
        file.seek(0);
        Sink sink;
        resetPeak();
        start = std::chrono::steady_clock::now();
        TDeflateOptions options;
        options.Threads = threads;
        const TDeflateResult r = ParallelDeflate(file, sink, options);
        const double seconds = secondsSince(start);
        std::printf("%lld bytes  %2d thread(s) %7.2f s  %lld bytes (%.4f of one stream)  "
                    "%.2f of its time  peak %ld KiB\n",
                    r.InBytes, threads, seconds, r.OutBytes, double(r.OutBytes) / double(single),
                    seconds / singleSeconds, peakKiB());
    }
    return 0;
}
