// The workers behind parallel deflate: chunks of input deflated (or, for stored entries, only
// checksummed) at a fixed level on a fixed set of threads, in the order they are submitted.
// Private to platform/zip. Thread-safe: submit and wait from one thread, workers run the chunks.
#pragma once

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zeltor::zip::detail {

// Deflate reaches back this far; each chunk is primed with this much of the one before.
constexpr qsizetype kDictionaryBytes = 32 * 1024;

struct Chunk
{
    QByteArray input, dictionary, output;
    qint64 inLength = 0;
    bool last = false;  // ends the stream with the final block, else with a sync flush
    bool store = false; // no deflate: output is the input, only the CRC is computed
    quint32 crc = 0;
    QString failure; // empty: done well
    bool done = false;
    int entry = -1; // for the caller: which entry the chunk belongs to
};

// The next chunk of an input read ahead by one chunk: `following` (read before) becomes its input,
// the chunk after it is read with `read` into `following` (empty at the end, which makes this chunk
// the last), and unless stored it is primed with `tail`, the last 32 KiB of the chunk before,
// which it then replaces.
std::shared_ptr<Chunk> cutChunk(QByteArray& following, QByteArray& tail, bool store,
                                const std::function<QByteArray()>& read);

// Deflates one chunk into its output (raw deflate; a sync flush, or the final block).
void deflateChunk(Chunk& c, int level);

// A fixed set of workers taking chunks in order.
class Pool
{
public:
    Pool(int threads, int level);
    ~Pool();
    void submit(const std::shared_ptr<Chunk>& c);
    // Waits until the chunk is done.
    void wait(const Chunk& c);

private:
    void work();

    int level_;
    std::mutex m_;
    std::condition_variable cv_, doneCv_;
    std::deque<std::shared_ptr<Chunk>> queue_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// Workers for a thread count of 0 (one per core) or more.
int threadsFor(int requested);

} // namespace zeltor::zip::detail
