/*
 * Cuts an input into chunks and deflates them independently on worker threads, such that the
 * outputs joined in order form one raw deflate stream. cutChunk gives each chunk the end of its
 * predecessor's input as dictionary, so no worker depends on another's result. A chunk passes
 * through the pool's queue to a worker, which sets done under the mutex; after that the waiting
 * thread may read the output.
 */
#include "platform/zip/deflate_pool.h"

#include <algorithm>
#include <zlib.h>

namespace zeltor::zip::detail {

void deflateChunk(Chunk& c, int level)
{
    // Computed over the uncompressed bytes, and first, because storing moves the input away.
    c.crc = quint32(
        crc32_z(0L, reinterpret_cast<const Bytef*>(c.input.constData()), size_t(c.input.size())));
    if (c.store) {
        c.output = std::move(c.input);
        c.input = QByteArray();
        c.dictionary = QByteArray();
        return;
    }
    z_stream z{};
    // Negative window bits give raw deflate, without a header or trailer that would break up the
    // joined stream.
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
    // A sync flush ends on a byte boundary without a final block, so the next chunk's output can
    // follow directly.
    const int rc = deflate(&z, c.last ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc != (c.last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) {
        c.failure = QStringLiteral("deflate failed (%1)").arg(rc);
        return;
    }
    c.output.resize(qsizetype(z.total_out));
    c.input = QByteArray(); // the next chunk's dictionary was taken when it was read
    c.dictionary = QByteArray();
}

std::shared_ptr<Chunk> cutChunk(QByteArray& following, QByteArray& tail, bool store,
                                const std::function<QByteArray()>& read)
{
    auto c = std::make_shared<Chunk>();
    c->input = std::move(following);
    c->inLength = c->input.size();
    c->store = store;
    // With 1 MiB chunks, 2 MiB of input gives two chunks: cutting the second reads nothing more,
    // which marks it as last. An empty input is not read again and yields a single, last chunk.
    following = c->input.isEmpty() ? QByteArray() : read();
    c->last = following.isEmpty();
    if (!store) {
        // The old tail is taken before it is replaced; it is empty for the first chunk.
        c->dictionary = tail;
        tail = c->input.right(kDictionaryBytes);
    }
    return c;
}

Pool::Pool(int threads, int level) : level_(level)
{
    for (int i = 0; i < threads; ++i)
        workers_.emplace_back([this] { work(); });
}

Pool::~Pool()
{
    {
        std::lock_guard l(m_);
        stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void Pool::submit(const std::shared_ptr<Chunk>& c)
{
    {
        std::lock_guard l(m_);
        queue_.push_back(c);
    }
    cv_.notify_one();
}

void Pool::wait(const Chunk& c)
{
    std::unique_lock l(m_);
    doneCv_.wait(l, [&] { return c.done; });
}

void Pool::work()
{
    for (;;) {
        std::shared_ptr<Chunk> c;
        {
            std::unique_lock l(m_);
            cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
            // Stopping alone does not end a worker: chunks still queued are finished first.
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

int threadsFor(int requested)
{
    // hardware_concurrency may return 0 when the count is unknown, hence at least one.
    return requested > 0 ? requested : std::max(1, int(std::thread::hardware_concurrency()));
}

} // namespace zeltor::zip::detail
