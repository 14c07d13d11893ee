#include "platform/zip/parallel_deflate.h"

#include "platform/os/error.h"

#include <QByteArray>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <zlib.h>

namespace zeltor::zip {

namespace {

constexpr qsizetype DictionaryBytes = 32 * 1024;

struct Chunk
{
    QByteArray input, dictionary, output;
    qint64 inLength = 0;
    bool last = false;
    quint32 crc = 0;
    QString failure; // empty: deflated
    bool done = false;
};

// Deflates one chunk into its output (raw deflate; a sync flush, or the final block).
void deflateChunk(Chunk& c, int level)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        c.failure = QStringLiteral("deflate cannot start");
        return;
    }
    const struct End
    {
        z_stream& z;
        ~End() { deflateEnd(&z); }
    } end{z};
    if (!c.dictionary.isEmpty() &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(c.dictionary.constData()),
                             uInt(c.dictionary.size())) != Z_OK) {
        c.failure = QStringLiteral("deflate refused its dictionary");
        return;
    }
    // Room for the worst case, plus the flush's empty stored block.
    c.output.resize(qsizetype(deflateBound(&z, uLong(c.input.size()))) + 16);
    z.next_in = reinterpret_cast<Bytef*>(c.input.data());
    z.avail_in = uInt(c.input.size());
    z.next_out = reinterpret_cast<Bytef*>(c.output.data());
    z.avail_out = uInt(c.output.size());
    const int rc = deflate(&z, c.last ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc != (c.last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) {
        c.failure = QStringLiteral("deflate failed (%1)").arg(rc);
        return;
    }
    c.output.resize(qsizetype(z.total_out));
    c.crc = quint32(
        crc32_z(0L, reinterpret_cast<const Bytef*>(c.input.constData()), size_t(c.input.size())));
    c.input = QByteArray(); // the next chunk's dictionary was taken when it was read
    c.dictionary = QByteArray();
}

// A fixed set of workers taking chunks in order.
class Pool
{
public:
    Pool(int threads, int level) : level_(level)
    {
        for (int i = 0; i < threads; ++i)
            workers_.emplace_back([this] { work(); });
    }
    ~Pool()
    {
        {
            std::lock_guard l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }
    void submit(const std::shared_ptr<Chunk>& c)
    {
        {
            std::lock_guard l(m_);
            queue_.push_back(c);
        }
        cv_.notify_one();
    }
    void wait(const Chunk& c)
    {
        std::unique_lock l(m_);
        doneCv_.wait(l, [&] { return c.done; });
    }

private:
    void work()
    {
        for (;;) {
            std::shared_ptr<Chunk> c;
            {
                std::unique_lock l(m_);
                cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                c = std::move(queue_.front());
                queue_.pop_front();
            }
            deflateChunk(*c, level_);
            {
                std::lock_guard l(m_);
                c->done = true;
            }
            doneCv_.notify_all();
        }
    }

    int level_;
    std::mutex m_;
    std::condition_variable cv_, doneCv_;
    std::deque<std::shared_ptr<Chunk>> queue_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

} // namespace

TDeflateResult ParallelDeflate(QIODevice& in, QIODevice& out, const TDeflateOptions& options)
{
    const qint64 chunkBytes = std::max<qint64>(options.ChunkBytes, 64 * 1024);
    const int threads = options.Threads > 0 ? options.Threads
                                            : std::max(1, int(std::thread::hardware_concurrency()));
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
        if (bytes.isEmpty() && !in.atEnd())
            throw Error(QStringLiteral("reading the data to compress: %1").arg(in.errorString()));
        return bytes;
    };
    QByteArray previousTail;
    // One chunk is read ahead, so that the last one is known as last when it is submitted.
    QByteArray next = readChunk();
    for (;;) {
        auto c = std::make_shared<Chunk>();
        c->input = std::move(next);
        c->inLength = c->input.size();
        next = c->input.isEmpty() ? QByteArray() : readChunk();
        c->last = next.isEmpty();
        c->dictionary = previousTail;
        previousTail = c->input.right(DictionaryBytes);
        result.InBytes += c->input.size();
        while (int(inFlight.size()) >= maxInFlight)
            writeOldest();
        inFlight.push_back(c);
        pool.submit(c);
        if (c->last)
            break;
    }
    while (!inFlight.empty())
        writeOldest();
    return result;
}

} // namespace zeltor::zip
