// Builds a zip archive from files on a background thread: each queued file becomes one entry,
// cut into chunks that a pool of workers deflates at once (several small files, or the chunks of
// a large one, in flight together), written in queue order into the archive file as they come
// back. At most a fixed number of chunks are read and not yet written, so memory does not grow
// with the files. The caller queues files whenever it likes (while other work goes on), follows
// each file's progress, and finally has the central directory written in an order of its choice.
// Private to platform/zip (the Zipper uses it).
//
// Threads: every public method is for one controlling thread; the builder runs its own reading
// and writing thread plus the deflate workers. The first failure (a file that cannot be read or
// changed while it was read, a write error) stops the builder; it is reported to every waiter.
#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace zeltor::zip::detail {

class TArchiveBuilder
{
public:
    struct Options
    {
        int Threads = 0; // deflate workers; 0 = one per core
        qint64 ChunkBytes = qint64(1) << 20;
        int Level = 9;
    };

    // What is known of one queued file.
    struct Job
    {
        QString path, name;
        bool store = false;
        enum State
        {
            Queued,
            Running,
            Done,
        } state = Queued;
        qint64 size = -1; // the file's size when it was opened
        qint64 done = 0;  // uncompressed bytes written into the archive so far
        int entry = -1;   // the writer's entry index, once begun
        dev_t dev = 0;    // the file as it was opened, to see later whether it changed
        ino_t ino = 0;
        qint64 mtimeNs = 0;
        QByteArray sha256; // of the file's bytes as read, once done (raw, 32 bytes)
    };

    // Writes into fd (a new, empty file opened for writing; left open); `what` names the
    // archive in error messages.
    TArchiveBuilder(int fd, const QString& what, const Options& options);
    // Stops at once (the chunks in flight finish) without completing the archive.
    ~TArchiveBuilder();
    TArchiveBuilder(const TArchiveBuilder&) = delete;
    TArchiveBuilder& operator=(const TArchiveBuilder&) = delete;

    // Queues a file as the next entry; returns its job id.
    int Enqueue(const QString& path, const QString& name, bool store);
    // Waits until job `id` has written more than `seenBytes`, or is done, or the builder failed;
    // returns a copy of the job. Raises zeltor::Error with the builder's failure.
    Job Wait(int id, qint64 seenBytes);
    // The job as it stands now.
    Job Peek(int id) const;
    // True when the builder failed (Wait raises then).
    bool Failed() const;
    // Whose fault the failure was: a file to add (true) or the archive (false).
    bool FailedOnSource() const;
    // Waits for every queued file and writes the central directory listing the given jobs'
    // entries in that order, and the archive comment. Raises zeltor::Error on failure.
    void Finish(const std::vector<int>& jobOrder, const QByteArray& comment = QByteArray());

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace zeltor::zip::detail
