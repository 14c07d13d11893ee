// Extraction of an archive into one folder, safe against hostile archives (see docs/zip.md).
//
// One pass on the calling thread checks the declared sizes and sorts the entries (folders,
// refused names, symbolic links, files). The files are then written either one after another on
// the calling thread, or by workers that each hold their own read-only handle on the archive (a
// zip_t is not thread-safe) and one buffer. Workers only write `<name>.part` files; the calling
// thread delivers every event and message in entry order and renames each part file into place
// at its entry's turn, so the events and the files left behind are those of one entry after
// another, however far the workers ran ahead.
#include "platform/zip/zip_common.h"
#include "platform/zip/zipper.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zeltor::zip {

using namespace detail;

namespace {

constexpr qint64 kRatioCheckMinBytes = qint64(1) << 20;
// While writing, the free space is asked again each time this many more bytes are written.
constexpr qint64 kSpaceCheckStep = qint64(4) << 20;
constexpr qint64 kMinSpaceMargin = qint64(16) << 20;
constexpr qint64 kMaxSpaceMargin = qint64(64) << 20;
constexpr size_t kBufferSize = size_t(1) << 20;
constexpr QLatin1String kPartSuffix(".part");

struct EntryDeleter
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryPtr = std::unique_ptr<zip_file_t, EntryDeleter>;

// A file written while extracting: closed and removed unless it was completed.
struct PartFile
{
    ~PartFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (!path.isEmpty())
            ::unlink(path.constData());
    }
    int fd = -1;
    QByteArray path; // empty once renamed into place or handed on
};

// One entry of the archive as the first pass sorted it.
struct Task
{
    enum Kind
    {
        Folder,  // skipped silently
        BadName, // refused: no usable file name
        Symlink, // refused: a symbolic link
        File,    // written to finalPath
    };
    Kind kind = Folder;
    QString name;      // as the archive names it
    QString bare;      // its last component
    QString finalPath; // in the base folder
    qint64 declared = 0;
    zip_uint64_t compSize = 0;
    // The earlier file entry whose files this one writes too (the same bare name, or one that is
    // the other's name plus ".part"), -1 when none: such entries are written one after another.
    qint64 previousSame = -1;
};

// A failed entry: the message the calling thread reports at that entry's turn.
struct Failure
{
    int code = 0;
    QString message; // empty when the entry was only cancelled
};

// What all entries of one extraction share: the limits and the bytes inflated so far.
struct Job
{
    QString source;
    QString base;
    qint64 maxTotal = 0; // the caller's limit; lowered to the declared sizes' sum once known
    double maxRatio = 0;
    std::atomic<qint64> total{0};  // over all workers
    Zipper::TDiskSpaceProbe probe; // empty when the free space is not known
    qint64 margin = 0;             // bytes the extraction leaves free

    // Counts n more bytes inflated by any worker and checks the limits that hold for all
    // entries together: the total, and the free space each time kSpaceCheckStep more bytes
    // are about to be written. False with the failure when one is crossed.
    bool count(qint64 n, const QString& entry, Failure& failure)
    {
        const qint64 before = total.fetch_add(n);
        if (before + n > maxTotal) {
            failure = {kZipErrLimit, totalText(entry)};
            return false;
        }
        if (probe && before / kSpaceCheckStep != (before + n) / kSpaceCheckStep) {
            const std::optional<Zipper::TDiskSpace> space = probe(base);
            if (space && space->available - n < margin) {
                failure = {kZipErrSpace,
                           QStringLiteral("%1: entry %2 stopped, the file system of %3 has only "
                                          "%4 bytes free and %5 bytes are kept free")
                               .arg(source, entry, base)
                               .arg(space->available)
                               .arg(margin)};
                return false;
            }
        }
        return true;
    }

    bool ratioExceeded(qint64 size, quint64 compressed) const
    {
        return size > kRatioCheckMinBytes &&
               (compressed == 0 || double(size) / double(compressed) > maxRatio);
    }
    QString totalText(const QString& entry) const
    {
        return QStringLiteral("%1: entry %2 refused, the archive unpacks to more than %3 bytes")
            .arg(source, entry)
            .arg(maxTotal);
    }
    QString ratioText(const QString& entry) const
    {
        return QStringLiteral("%1: entry %2 refused, its compression ratio is above %3")
            .arg(source, entry)
            .arg(maxRatio);
    }
    QString declaredText(const QString& entry, qint64 declared) const
    {
        return QStringLiteral("%1: entry %2 refused, it unpacks to more than the %3 bytes it "
                              "declares")
            .arg(source, entry)
            .arg(declared);
    }
};

// Where writing one entry reports its progress, and whether it is to go on.
struct EntryEvents
{
    std::function<void()> newFile;
    std::function<void(qint64 done)> fileBytes;
    std::function<bool()> cancelled;
};

// Writes the data of one file entry into `<finalPath>.part`, checking the bomb limits on the
// bytes inflated. True when complete: the part file is closed and part.path names it. Otherwise
// failure says why (empty when cancelled) and part's destructor removes the part file.
bool writePart(zip_t* archive, zip_uint64_t index, const Task& task, Job& job,
               std::vector<char>& buffer, const EntryEvents& events, PartFile& part, qint64& done,
               Failure& failure)
{
    const auto failed = [&failure](int code, const QString& message) {
        failure = {code, message};
        return false;
    };
    const auto libzipFailed = [&](zip_error_t* err) {
        return failed(zip_error_code_zip(err),
                      QStringLiteral("%1: %2: %3").arg(job.source, task.name, libzipText(err)));
    };
    EntryPtr entry(zip_fopen_index(archive, index, 0));
    if (!entry)
        return libzipFailed(zip_get_error(archive));
    part.path = QFile::encodeName(task.finalPath + kPartSuffix);
    ::unlink(part.path.constData());
    part.fd =
        ::open(part.path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (part.fd < 0) {
        const int err = errno;
        const QByteArray path = part.path;
        part.path.clear(); // not ours to remove
        return failed(kZipErrWrite,
                      QStringLiteral("%1: %2").arg(QFile::decodeName(path), systemText(err)));
    }

    done = 0;
    qint64 nextReport = kProgressStep;
    events.newFile();
    for (;;) {
        if (events.cancelled())
            return false;
        // At most one byte more than the entry declares is inflated: that byte refuses it.
        const qint64 room = task.declared - done;
        const zip_int64_t n =
            zip_fread(entry.get(), buffer.data(),
                      zip_uint64_t(std::min<qint64>(qint64(buffer.size()), room + 1)));
        if (n < 0)
            return libzipFailed(zip_file_get_error(entry.get()));
        if (n == 0)
            break;
        if (n > room)
            return failed(kZipErrLimit, job.declaredText(task.name, task.declared));
        done += n;
        if (!job.count(n, task.name, failure))
            return false;
        if (job.ratioExceeded(done, task.compSize))
            return failed(kZipErrLimit, job.ratioText(task.name));
        for (zip_int64_t written = 0; written < n;) {
            const ssize_t w = ::write(part.fd, buffer.data() + written, size_t(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return failed(kZipErrWrite, QStringLiteral("%1: %2").arg(
                                                task.finalPath + kPartSuffix, systemText(errno)));
            written += w;
        }
        if (done >= nextReport) {
            nextReport = done + kProgressStep;
            events.fileBytes(done);
        }
    }
    // The CRC is checked by libzip when the entry's end is read; closing reports it too.
    const int closeCode = zip_fclose(entry.release());
    if (closeCode != 0)
        return failed(
            closeCode,
            QStringLiteral("%1: %2: %3").arg(job.source, task.name, libzipText(closeCode)));
    const int fd = part.fd;
    part.fd = -1;
    if (::close(fd) != 0)
        return failed(kZipErrWrite,
                      QStringLiteral("%1: %2").arg(task.finalPath, systemText(errno)));
    return true;
}

// The state of one file entry between its worker and the calling thread.
struct EntryState
{
    enum Phase
    {
        Pending,   // not written yet, or being written
        Written,   // the part file is complete and waits for its rename
        Failed,    // failure says why
        Committed, // renamed into place by the calling thread
    };
    Phase phase = Pending;
    bool newFile = false;  // the entry's NewFile happened
    qint64 fileBytes = -1; // the latest FileBytes not yet delivered, -1 when none
    qint64 done = 0;       // the bytes written, once Written
    QByteArray part;       // the complete part file until it is renamed
    Failure failure;
};

// Workers that write the file entries, in entry order, ahead of the calling thread. Memory stays
// bounded: one buffer per worker, and per entry only its latest undelivered FileBytes.
class Workers
{
public:
    // What the calling thread has to deliver for one entry.
    struct News
    {
        bool newFile = false;
        qint64 fileBytes = -1;
        EntryState::Phase phase = EntryState::Pending;
        qint64 done = 0;
        Failure failure;
    };

    Workers(const QString& archivePath, const std::vector<Task>& tasks, Job& job, int count)
        : archivePath_(QFile::encodeName(archivePath)), tasks_(tasks), job_(job),
          states_(tasks.size())
    {
        for (size_t i = 0; i < tasks.size(); ++i)
            if (tasks[i].kind == Task::File)
                order_.push_back(i);
        try {
            for (int i = 0; i < count; ++i)
                threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            stopAndJoin();
            throw;
        }
    }

    ~Workers() { stopAndJoin(); }

    // Waits (without spinning) until entry i has something new; newFileDelivered says whether
    // its NewFile was delivered already.
    News wait(size_t i, bool newFileDelivered)
    {
        std::unique_lock lock(mutex_);
        EntryState& state = states_[i];
        news_.wait(lock, [&] {
            return (state.newFile && !newFileDelivered) || state.fileBytes >= 0 ||
                   state.phase == EntryState::Written || state.phase == EntryState::Failed;
        });
        News news;
        news.newFile = state.newFile && !newFileDelivered;
        news.fileBytes = state.fileBytes;
        state.fileBytes = -1;
        news.phase = state.phase;
        news.done = state.done;
        news.failure = state.failure;
        return news;
    }

    // The complete part file of a Written entry (stays the calling thread's until committed()).
    const QByteArray& part(size_t i) const { return states_[i].part; }

    // Entry i was renamed into place.
    void committed(size_t i)
    {
        {
            std::lock_guard lock(mutex_);
            states_[i].phase = EntryState::Committed;
            states_[i].part.clear();
        }
        committed_.notify_all();
    }

private:
    // An entry after a failed one is not needed any more.
    bool cancelled(size_t i) const { return stop_ || qint64(i) > failedAt_; }

    void run()
    {
        ArchivePtr archive;
        std::vector<char> buffer;
        for (;;) {
            const size_t k = next_.fetch_add(1);
            if (k >= order_.size())
                return;
            const size_t i = order_[k];
            const Task& task = tasks_[i];
            if (task.previousSame >= 0) {
                // The earlier entry of that name is renamed into place first: it may still own
                // the part file this one is about to create.
                std::unique_lock lock(mutex_);
                committed_.wait(lock, [&] {
                    return cancelled(i) ||
                           states_[size_t(task.previousSame)].phase == EntryState::Committed;
                });
            }
            if (cancelled(i))
                return;
            if (!archive) {
                int code = 0;
                archive.reset(zip_open(archivePath_.constData(), ZIP_RDONLY, &code));
                if (!archive) {
                    finish(i, false, 0,
                           {code, QStringLiteral("%1: %2").arg(job_.source, libzipText(code))});
                    return;
                }
                buffer.resize(kBufferSize);
            }
            EntryState& state = states_[i];
            const EntryEvents events{[&] {
                                         std::lock_guard lock(mutex_);
                                         state.newFile = true;
                                         news_.notify_one();
                                     },
                                     [&](qint64 done) {
                                         std::lock_guard lock(mutex_);
                                         state.fileBytes = done;
                                         news_.notify_one();
                                     },
                                     [&] { return cancelled(i); }};
            PartFile part;
            Failure failure;
            qint64 done = 0;
            const bool ok = writePart(archive.get(), zip_uint64_t(i), task, job_, buffer, events,
                                      part, done, failure);
            if (!ok && failure.message.isEmpty())
                return; // cancelled
            std::lock_guard lock(mutex_);
            if (ok) {
                state.part = part.path;
                part.path.clear();
            }
            finishLocked(i, ok, done, failure);
        }
    }

    void finish(size_t i, bool ok, qint64 done, const Failure& failure)
    {
        std::lock_guard lock(mutex_);
        finishLocked(i, ok, done, failure);
    }

    void finishLocked(size_t i, bool ok, qint64 done, const Failure& failure)
    {
        EntryState& state = states_[i];
        state.done = done;
        if (ok) {
            state.phase = EntryState::Written;
        } else {
            state.phase = EntryState::Failed;
            state.failure = failure;
            qint64 at = failedAt_.load();
            while (qint64(i) < at && !failedAt_.compare_exchange_weak(at, qint64(i))) {
            }
            committed_.notify_all(); // workers waiting on a later entry's name may go
        }
        news_.notify_one();
    }

    // Stops and joins the workers and removes every part file not renamed into place.
    void stopAndJoin()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        committed_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
        for (EntryState& state : states_) {
            if (!state.part.isEmpty())
                ::unlink(state.part.constData());
            state.part.clear();
        }
    }

    const QByteArray archivePath_;
    const std::vector<Task>& tasks_;
    Job& job_;
    std::vector<size_t> order_; // the file entries, in entry order
    std::vector<EntryState> states_;
    std::mutex mutex_;
    std::condition_variable news_;      // the calling thread waits here
    std::condition_variable committed_; // workers wait here for an earlier entry of their name
    std::atomic<size_t> next_{0};       // the next position in order_ to take
    std::atomic<bool> stop_{false};
    std::atomic<qint64> failedAt_{std::numeric_limits<qint64>::max()}; // the first failed entry
    std::vector<std::thread> threads_;
};

// The files an entry of this bare name writes are `<bare>` and `<bare>.part`; entries whose
// names agree once every trailing ".part" is cut may write the same file.
QString sameFilesKey(QString bare)
{
    while (bare.endsWith(kPartSuffix))
        bare.chop(kPartSuffix.size());
    return bare;
}

} // namespace

std::optional<Zipper::TDiskSpace> Zipper::systemDiskSpace(const QString& folder)
{
    struct statvfs st;
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0)
        return std::nullopt;
    const auto bytes = [&](fsblkcnt_t blocks) {
        const quint64 most = quint64(std::numeric_limits<qint64>::max());
        const quint64 unit = st.f_frsize ? quint64(st.f_frsize) : 1;
        return quint64(blocks) > most / unit ? qint64(most) : qint64(quint64(blocks) * unit);
    };
    return TDiskSpace{bytes(st.f_bavail), bytes(st.f_blocks)};
}

qint64 Zipper::spaceMargin(qint64 size)
{
    return std::clamp(size / 100, kMinSpaceMargin, kMaxSpaceMargin);
}

int Zipper::entryCount() const
{
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(fileName_).constData(), ZIP_RDONLY, &code);
    if (!archive)
        return 0;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count > 0 &&
        QString::fromUtf8(zip_get_name(archive, zip_uint64_t(count - 1), 0)) == NoteEntryName())
        --count; // the archive's note, not one of its files
    zip_discard(archive);
    return count < 0 ? 0 : int(count);
}

QStringList Zipper::entryNames() const
{
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(fileName_).constData(), ZIP_RDONLY, &code);
    if (!archive)
        return {};
    QStringList names;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i)
        if (const char* name = zip_get_name(archive, zip_uint64_t(i), 0))
            names << QString::fromUtf8(name);
    zip_discard(archive);
    if (!names.isEmpty() && names.last() == NoteEntryName())
        names.removeLast(); // the archive's note, not one of its files
    return names;
}

QByteArray Zipper::ReadNote() const
{
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(fileName_).constData(), ZIP_RDONLY, &code);
    if (!archive)
        return {};
    QByteArray note;
    int length = 0;
    if (const char* comment = zip_get_archive_comment(archive, &length, ZIP_FL_ENC_RAW);
        comment && length > 0) {
        note = QByteArray(comment, length);
    } else {
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        zip_stat_t st;
        if (count > 0 && zip_stat_index(archive, zip_uint64_t(count - 1), 0, &st) == 0 &&
            QString::fromUtf8(st.name) == NoteEntryName() && (st.valid & ZIP_STAT_SIZE) &&
            st.size <= kMaxNoteBytes) {
            if (zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(count - 1), 0)) {
                note.resize(qsizetype(st.size));
                if (zip_fread(file, note.data(), st.size) != zip_int64_t(st.size))
                    note.clear();
                zip_fclose(file);
            }
        }
    }
    zip_discard(archive);
    return note;
}

void Zipper::Extract()
{
    if (busy_)
        fail(kZipErrBusy, QStringLiteral("The zip component is already busy"));
    BusyScope busy(busy_);
    successCnt_ = 0;
    const QString source = fileName_;
    int code = 0;
    ArchivePtr archive(
        zip_open(QFile::encodeName(source).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!archive)
        fail(code, QStringLiteral("%1: %2").arg(source, libzipText(code)));
    const QString base = QDir::cleanPath(baseDir_);
    if (base.isEmpty() || !QDir().mkpath(base))
        fail(kZipErrWrite, QStringLiteral("%1: the folder cannot be created").arg(baseDir_));
    extractEntries(archive.get(), base);
}

void Zipper::extractEntries(void* handle, const QString& base)
{
    zip_t* archive = static_cast<zip_t*>(handle);
    Job job;
    job.source = fileName_;
    job.base = base;
    job.maxTotal = maxTotalBytes_;
    job.maxRatio = maxEntryRatio_;

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::vector<zip_stat_t> stats(size_t(count < 0 ? 0 : count));
    // The declared sizes first, so that a bomb is refused before anything is written.
    qint64 declaredTotal = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t& st = stats[size_t(i)];
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) < 0) {
            zip_error_t* err = zip_get_error(archive);
            fail(zip_error_code_zip(err),
                 QStringLiteral("%1: %2").arg(job.source, libzipText(err)));
        }
        const QString name = QString::fromUtf8(st.name);
        if (i + 1 == count && name == NoteEntryName())
            continue; // the archive's note, not extracted
        const qint64 size = (st.valid & ZIP_STAT_SIZE) ? qint64(st.size) : 0;
        if (size < 0 || size > job.maxTotal - declaredTotal)
            fail(kZipErrLimit, job.totalText(name));
        declaredTotal += size;
        if ((st.valid & ZIP_STAT_COMP_SIZE) && job.ratioExceeded(size, st.comp_size))
            fail(kZipErrLimit, job.ratioText(name));
    }
    // No entry unpacks to more than it declares, so neither do all together.
    job.maxTotal = declaredTotal;
    // Nor beyond the free space, less the margin the system keeps.
    job.probe = diskSpaceProbe_ ? diskSpaceProbe_ : TDiskSpaceProbe(&Zipper::systemDiskSpace);
    if (const std::optional<TDiskSpace> space = job.probe(base)) {
        job.margin = spaceMargin(space->size);
        if (declaredTotal > space->available - job.margin)
            fail(kZipErrSpace, QStringLiteral("%1: the archive unpacks to %2 bytes, but the file "
                                              "system of %3 has only %4 bytes free and %5 bytes "
                                              "are kept free")
                                   .arg(job.source)
                                   .arg(declaredTotal)
                                   .arg(base)
                                   .arg(space->available)
                                   .arg(job.margin));
    } else {
        job.probe = nullptr;
    }

    std::vector<Task> tasks(stats.size());
    QHash<QString, qint64> lastOfKey;
    qint64 files = 0;
    for (size_t i = 0; i < stats.size(); ++i) {
        const zip_stat_t& st = stats[i];
        Task& task = tasks[i];
        task.name = QString::fromUtf8(st.name);
        if (task.name.endsWith(QLatin1Char('/')) || task.name.endsWith(QLatin1Char('\\')))
            continue; // a folder entry: entries are written without folders
        if (i + 1 == stats.size() && task.name == NoteEntryName())
            continue; // the archive's note, not one of its files
        const qsizetype cut = std::max(task.name.lastIndexOf(QLatin1Char('/')),
                                       task.name.lastIndexOf(QLatin1Char('\\')));
        task.bare = task.name.mid(cut + 1);
        if (task.bare.isEmpty() || task.bare == QLatin1String(".") ||
            task.bare == QLatin1String("..")) {
            task.kind = Task::BadName;
            continue;
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &opsys, &attributes) ==
                0 &&
            opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK) {
            task.kind = Task::Symlink;
            continue;
        }
        task.kind = Task::File;
        task.finalPath = base + QLatin1Char('/') + task.bare;
        task.declared = (st.valid & ZIP_STAT_SIZE) ? qint64(st.size) : 0;
        task.compSize = st.comp_size;
        const QString key = sameFilesKey(task.bare);
        const auto last = lastOfKey.find(key);
        if (last != lastOfKey.end()) {
            task.previousSame = *last;
            *last = qint64(i);
        } else {
            lastOfKey.insert(key, qint64(i));
        }
        ++files;
    }

    // Several files are written by workers; events, messages and renames stay on this thread.
    const int threads = threads_ > 0 ? threads_ : int(std::thread::hardware_concurrency());
    std::unique_ptr<Workers> workers;
    if (threads > 1 && files > 1) {
        try {
            workers = std::make_unique<Workers>(job.source, tasks, job,
                                                int(std::min<qint64>(threads, files)));
        } catch (const std::system_error&) {
            // No threads to be had: everything is written on this thread, from the start.
            job.total = 0;
        }
    }
    std::vector<char> buffer(workers ? 0 : kBufferSize);

    int refused = 0;
    for (size_t i = 0; i < tasks.size(); ++i) {
        const Task& task = tasks[i];
        switch (task.kind) {
        case Task::Folder:
            continue;
        case Task::BadName:
            ++refused;
            emit ZipperMessage(
                kZipErrEntryName,
                QStringLiteral("%1: entry %2 refused, not a file name").arg(job.source, task.name));
            continue;
        case Task::Symlink:
            ++refused;
            emit ZipperMessage(kZipErrSymlink,
                               QStringLiteral("%1: entry %2 refused, it is a symbolic link")
                                   .arg(job.source, task.name));
            continue;
        case Task::File:
            break;
        }
        const auto renameIntoPlace = [&](const QByteArray& part) {
            if (::rename(part.constData(), QFile::encodeName(task.finalPath).constData()) != 0)
                fail(kZipErrWrite, QStringLiteral("%1: %2").arg(task.finalPath, systemText(errno)));
        };

        qint64 done = 0;
        if (!workers) {
            PartFile part;
            Failure failure;
            const EntryEvents events{[&] {
                                         progress(TZipProgress::NewFile, task.bare, task.finalPath,
                                                  0, task.declared);
                                     },
                                     [&](qint64 bytes) {
                                         progress(TZipProgress::FileBytes, task.bare,
                                                  task.finalPath, bytes, task.declared);
                                     },
                                     [] { return false; }};
            if (!writePart(archive, zip_uint64_t(i), task, job, buffer, events, part, done,
                           failure))
                fail(failure.code, failure.message);
            renameIntoPlace(part.path);
            part.path.clear();
        } else {
            bool newFileDelivered = false;
            for (;;) {
                const Workers::News news = workers->wait(i, newFileDelivered);
                if (news.newFile) {
                    newFileDelivered = true;
                    progress(TZipProgress::NewFile, task.bare, task.finalPath, 0, task.declared);
                }
                if (news.fileBytes >= 0)
                    progress(TZipProgress::FileBytes, task.bare, task.finalPath, news.fileBytes,
                             task.declared);
                if (news.phase == EntryState::Failed)
                    fail(news.failure.code, news.failure.message);
                if (news.phase == EntryState::Written) {
                    renameIntoPlace(workers->part(i));
                    workers->committed(i);
                    done = news.done;
                    break;
                }
            }
        }
        ++successCnt_;
        progress(TZipProgress::EndFile, task.bare, task.finalPath, done, task.declared);
    }
    if (refused > 0)
        fail(kZipErrEntryName,
             QStringLiteral("%1: %2 entries refused").arg(job.source).arg(refused));
}

} // namespace zeltor::zip
