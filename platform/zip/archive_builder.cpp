/*
 * Packs queued files into an archive on one background thread, which reads each file in chunks,
 * hands them to the deflate pool and writes the results oldest first. The controlling thread
 * appends jobs and reads their progress under the mutex m; queueCv wakes the builder for new work,
 * and progressCv wakes a waiter after each written chunk and when the builder ends. A job's id is
 * its index in jobs, which is separate from the entry index the writer gives it. Finish must come
 * last: it ends the thread before it uses the writer itself.
 */
#include "platform/zip/archive_builder.h"

#include "platform/os/error.h"
#include "platform/zip/deflate_pool.h"
#include "platform/zip/zip_common.h"
#include "platform/zip/zip_writer.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace zeltor::zip::detail {

namespace {

// Ends the builder's thread when it is told to stop.
struct Stopped
{};

// A file to add that cannot be read, or that changed while it was read.
struct SourceError : Error
{
    using Error::Error;
};

// The SHA-256 of a file as it is read.
struct Sha256
{
    Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void add(const QByteArray& bytes)
    {
        EVP_DigestUpdate(ctx, bytes.constData(), size_t(bytes.size()));
    }
    QByteArray result()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, md, &length);
        return QByteArray(reinterpret_cast<const char*>(md), int(length));
    }
    // The member initializer runs before the constructor's body, so the context is allocated by
    // the time the digest is started on it.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

struct FileCloser
{
    int fd = -1;
    ~FileCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

struct TArchiveBuilder::Impl
{
    Impl(int fd, const QString& what, const Options& o)
        : options(o), threads(threadsFor(o.Threads)), writer(fd, what), pool(threads, o.Level)
    {
        // At least 64 KiB, so that each chunk but a file's last is longer than the 32 KiB
        // dictionary it leaves for the next one.
        options.ChunkBytes = std::max<qint64>(options.ChunkBytes, 64 * 1024);
    }

    Options options;
    int threads;
    TZipWriter writer; // the builder's thread only, until it has ended
    Pool pool;

    mutable std::mutex m; // guards what follows
    std::condition_variable queueCv, progressCv;
    std::deque<Job> jobs;
    size_t next = 0;      // the next job to start
    bool closing = false; // no more jobs come
    bool stopping = false;
    bool ended = false; // the builder's thread has returned
    QString failure;
    bool failureOnSource = false;

    // The builder's thread only.
    std::deque<std::shared_ptr<Chunk>> inFlight;
    // A job id, not an entry index; -1 between entries, which matches no job as ids start at 0.
    int writing = -1; // the job whose entry is being written
    quint32 crc = 0;
    qint64 written = 0;

    std::thread thread;

    void run()
    {
        try {
            for (;;) {
                int id = -1;
                {
                    std::unique_lock l(m);
                    if (next >= jobs.size() && !stopping && !closing) {
                        // Nothing else to read now: what is in flight goes out first.
                        l.unlock();
                        // Drained without the lock, because writeOldest takes m itself and would
                        // deadlock. A job may be queued meanwhile, so the wait below tests
                        // everything afresh.
                        drain();
                        l.lock();
                    }
                    queueCv.wait(l, [&] { return stopping || closing || next < jobs.size(); });
                    if (stopping)
                        throw Stopped();
                    // Only closing can lead here with no job left, so jobs queued before Finish
                    // are all read first.
                    if (next >= jobs.size())
                        break;
                    id = int(next++);
                }
                compress(id);
            }
            // The last file's chunks can still be in flight, as closing skips the drain inside the
            // loop.
            drain();
        } catch (const Stopped&) {
        } catch (const std::exception& e) {
            std::lock_guard l(m);
            failure = errorMessage(e);
            failureOnSource = dynamic_cast<const SourceError*>(&e) != nullptr;
        }
        // Reached after success, stop and failure alike, so a waiter is woken even when no chunk
        // will be written any more.
        std::lock_guard l(m);
        ended = true;
        progressCv.notify_all();
    }

    void checkStop()
    {
        std::lock_guard l(m);
        if (stopping)
            throw Stopped();
    }

    void drain()
    {
        while (!inFlight.empty())
            writeOldest();
    }

    QByteArray readChunk(int fd, const QString& path)
    {
        QByteArray bytes(qsizetype(options.ChunkBytes), Qt::Uninitialized);
        qsizetype got = 0;
        // A read may return less than asked for, so it is repeated until the chunk is full or the
        // file ends. An empty result therefore means the end of the file, which cutChunk relies on
        // to find the last chunk.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw SourceError(QStringLiteral("%1: %2").arg(path, systemText(errno)));
            if (n == 0)
                break;
            got += n;
        }
        bytes.truncate(got);
        return bytes;
    }

    void compress(int id)
    {
        QString path;
        bool store = false;
        {
            std::lock_guard l(m);
            path = jobs[size_t(id)].path;
            store = jobs[size_t(id)].store;
        }
        FileCloser file;
        file.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        // Taken from the open descriptor rather than the path, so the size and identity belong to
        // the very file being read, even if the path is replaced meanwhile.
        struct stat st;
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0)
            throw SourceError(QStringLiteral("%1: %2").arg(path, systemText(errno)));
        {
            std::lock_guard l(m);
            Job& job = jobs[size_t(id)];
            job.state = Job::Running;
            job.size = qint64(st.st_size);
            job.dev = st.st_dev;
            job.ino = st.st_ino;
            // Whole nanoseconds: 5 s and 7 ns become 5000000007, and writeOldest divides by
            // 1000000000 to get the 5 s back.
            job.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            if (job.size == 0)
                job.store = store = true; // an empty file is stored, as there is nothing to pack
        }
        // Bounds the memory in use: 4 threads allow 8 chunks in flight, about 8 MiB of input at 1
        // MiB a chunk, besides the chunk just cut and the one read ahead.
        const int maxInFlight = 2 * threads;
        qint64 total = 0;
        QByteArray tail;
        Sha256 digest;
        // One chunk is read ahead, so that the last one is known as last when it is submitted.
        QByteArray following = readChunk(file.fd, path);
        for (;;) {
            checkStop();
            const std::shared_ptr<Chunk> c =
                cutChunk(following, tail, store, [&] { return readChunk(file.fd, path); });
            c->entry = id;
            total += c->inLength;
            // Must come before submit: once a worker has the chunk it empties input.
            digest.add(c->input);
            while (int(inFlight.size()) >= maxInFlight)
                writeOldest();
            inFlight.push_back(c);
            pool.submit(c);
            if (c->last)
                break;
        }
        // The entry was announced with the size from fstat, so a file that grew or shrank fails
        // the whole build. Parts of it may be in the archive already, but Finish then raises
        // before it writes a directory.
        if (total != qint64(st.st_size))
            throw SourceError(
                QStringLiteral("%1: the file changed while it was being compressed").arg(path));
        const QByteArray sha256 = digest.result();
        // The file's last chunk is still in flight here, since only this thread writes chunks. The
        // digest is thus in place before the job becomes Done.
        std::lock_guard l(m);
        jobs[size_t(id)].sha256 = sha256;
    }

    void writeOldest()
    {
        const std::shared_ptr<Chunk> c = std::move(inFlight.front());
        inFlight.pop_front();
        // Waits for this very chunk even when later ones are ready, which keeps the output in
        // reading order.
        pool.wait(*c);
        if (!c->failure.isEmpty())
            throw Error(QStringLiteral("compressing: %1").arg(c->failure));
        // The first chunk of a job opens its entry. The job is copied under the lock, so the
        // writer's file output runs without holding up the controlling thread.
        if (writing != c->entry) {
            Job job;
            {
                std::lock_guard l(m);
                job = jobs[size_t(c->entry)];
            }
            const int entry =
                writer.BeginEntry(job.name, time_t(job.mtimeNs / 1000000000),
                                  job.store ? TZipWriter::Stored : TZipWriter::Deflated, job.size);
            writing = c->entry;
            crc = quint32(crc32_z(0L, nullptr, 0));
            written = 0;
            std::lock_guard l(m);
            jobs[size_t(c->entry)].entry = entry;
        }
        writer.Write(c->output.constData(), c->output.size());
        // Joins the checksum so far with the chunk's own, without reading the bytes again. The
        // length is that of the uncompressed input, kept in inLength because the input itself is
        // gone by now.
        crc = quint32(crc32_combine(uLong(crc), uLong(c->crc), z_off_t(c->inLength)));
        written += c->inLength;
        if (c->last) {
            writer.EndEntry(crc, written);
            writing = -1;
        }
        // The job turns Done only after EndEntry, so a waiter never sees a finished job whose
        // entry is still open.
        std::lock_guard l(m);
        Job& job = jobs[size_t(c->entry)];
        job.done = written;
        if (c->last)
            job.state = Job::Done;
        progressCv.notify_all();
    }
};

TArchiveBuilder::TArchiveBuilder(int fd, const QString& what, const Options& options)
    : d(std::make_unique<Impl>(fd, what, options))
{
    // Started only once d is set, because the thread reaches everything through it.
    d->thread = std::thread([this] { d->run(); });
}

TArchiveBuilder::~TArchiveBuilder()
{
    {
        std::lock_guard l(d->m);
        d->stopping = true;
    }
    d->queueCv.notify_all();
    // Not joinable any more after Finish, which has joined the thread already. Otherwise the
    // builder notices stopping between two chunks or while it waits for jobs.
    if (d->thread.joinable())
        d->thread.join();
}

int TArchiveBuilder::Enqueue(const QString& path, const QString& name, bool store)
{
    std::lock_guard l(d->m);
    Job job;
    job.path = path;
    job.name = name;
    job.store = store;
    d->jobs.push_back(job);
    d->queueCv.notify_all();
    return int(d->jobs.size()) - 1;
}

TArchiveBuilder::Job TArchiveBuilder::Wait(int id, qint64 seenBytes)
{
    std::unique_lock l(d->m);
    // An unknown id raises std::out_of_range. The reference stays valid while waiting, as a
    // deque's push_back moves no elements and jobs are never removed.
    const Job& job = d->jobs.at(size_t(id));
    // Passing the done value of the previous call waits for further progress. An empty file never
    // gets past 0 bytes, so only its Done state ends the wait.
    d->progressCv.wait(l, [&] {
        return !d->failure.isEmpty() || d->ended || job.state == Job::Done || job.done > seenBytes;
    });
    // A failure is raised even for a job that was done before it happened.
    if (!d->failure.isEmpty())
        throw Error(d->failure);
    if (d->ended && job.state != Job::Done)
        throw Error(QStringLiteral("%1: not compressed").arg(job.path));
    return job;
}

TArchiveBuilder::Job TArchiveBuilder::Peek(int id) const
{
    std::lock_guard l(d->m);
    return d->jobs.at(size_t(id));
}

bool TArchiveBuilder::Failed() const
{
    std::lock_guard l(d->m);
    return !d->failure.isEmpty();
}

bool TArchiveBuilder::FailedOnSource() const
{
    std::lock_guard l(d->m);
    return d->failureOnSource;
}

void TArchiveBuilder::Finish(const std::vector<int>& jobOrder, const QByteArray& comment)
{
    {
        std::lock_guard l(d->m);
        d->closing = true;
    }
    d->queueCv.notify_all();
    // After the join no other thread touches the jobs or the writer, so the rest needs no lock. A
    // second call would raise here, as the thread can be joined only once.
    d->thread.join();
    if (!d->failure.isEmpty())
        throw Error(d->failure);
    // Translates job ids into entry indexes: an order of 2, 0 lists the entry of the third queued
    // file first. Every job has its index by now, since the builder ended without a failure.
    std::vector<int> entries;
    for (const int id : jobOrder)
        entries.push_back(d->jobs.at(size_t(id)).entry);
    d->writer.Finish(entries, comment);
}

} // namespace zeltor::zip::detail
