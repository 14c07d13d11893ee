/*
 * Compresses one device into another as a single raw deflate stream, using several threads. The
 * calling thread does all reading and writing, while the pool only deflates; inFlight holds the
 * chunks in reading order and limits how many exist at once. Sizes and the checksum are gathered
 * in the result along the way.
 */
#include "platform/zip/parallel_deflate.h"

#include "platform/os/error.h"
#include "platform/zip/deflate_pool.h"

#include <QByteArray>
#include <algorithm>
#include <deque>
#include <memory>
#include <zlib.h>

namespace zeltor::zip {

using namespace detail;

TDeflateResult ParallelDeflate(QIODevice& in, QIODevice& out, const TDeflateOptions& options)
{
    const qint64 chunkBytes = std::max<qint64>(options.ChunkBytes, 64 * 1024);
    const int threads = threadsFor(options.Threads);
    const int maxInFlight = options.MaxInFlight > 0 ? options.MaxInFlight : 2 * threads;
    TDeflateResult result;
    result.Crc = quint32(crc32_z(0L, nullptr, 0));
    Pool pool(threads, options.Level);
    std::deque<std::shared_ptr<Chunk>> inFlight;
    // Writes the oldest chunk once it is deflated.
    const auto writeOldest = [&] {
        const std::shared_ptr<Chunk> c = std::move(inFlight.front());
        inFlight.pop_front();
        pool.wait(*c);
        if (!c->failure.isEmpty())
            throw Error(QStringLiteral("compressing: %1").arg(c->failure));
        if (out.write(c->output) != c->output.size())
            throw Error(QStringLiteral("writing the compressed data: %1").arg(out.errorString()));
        result.OutBytes += c->output.size();
        result.Crc = quint32(crc32_combine(uLong(result.Crc), uLong(c->crc), z_off_t(c->inLength)));
    };
    const auto readChunk = [&] {
        QByteArray bytes = in.read(chunkBytes);
        // An empty read counts as the end only if the device agrees; otherwise it is an error, not
        // a silently shortened stream.
        if (bytes.isEmpty() && !in.atEnd())
            throw Error(QStringLiteral("reading the data to compress: %1").arg(in.errorString()));
        return bytes;
    };
    QByteArray previousTail;
    // One chunk is read ahead, so that the last one is known as last when it is submitted.
    QByteArray next = readChunk();
    for (;;) {
        const std::shared_ptr<Chunk> c = cutChunk(next, previousTail, false, readChunk);
        // Counted before submit, since the worker empties input.
        result.InBytes += c->input.size();
        while (int(inFlight.size()) >= maxInFlight)
            writeOldest();
        inFlight.push_back(c);
        pool.submit(c);
        // Empty input also passes through here once, so out still receives a complete, if empty,
        // deflate stream.
        if (c->last)
            break;
    }
    while (!inFlight.empty())
        writeOldest();
    return result;
}

} // namespace zeltor::zip
