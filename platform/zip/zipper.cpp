#include "platform/zip/zipper.h"

#include "platform/os/error.h"
#include "platform/zip/archive_builder.h"
#include "platform/zip/zip_common.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zeltor::zip {

using namespace detail;

namespace {

QString randomSuffix()
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString suffix;
    for (int i = 0; i < 6; ++i)
        suffix += QLatin1Char(kChars[QRandomGenerator::global()->bounded(int(sizeof kChars - 1))]);
    return suffix;
}

bool syncPath(const QByteArray& path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The mode of a new archive in folder, whatever the umask: the owner's alone, or readable by
// the folder's group too when the folder is shared with a group the usual way (the setgid bit,
// so that new files get the folder's group) and the archive did get that group.
mode_t newArchiveMode(int fd, const QByteArray& folder)
{
    struct stat dir, file;
    if (::stat(folder.constData(), &dir) == 0 && (dir.st_mode & S_ISGID) != 0 &&
        ::fstat(fd, &file) == 0 && file.st_gid == dir.st_gid)
        return 0640;
    return 0600;
}

} // namespace

Zipper::Zipper(QObject* parent) : QObject(parent), storedExtensions_(defaultStoredExtensions())
{
    qRegisterMetaType<TZipProgress>();
}

QStringList Zipper::defaultStoredExtensions()
{
    return {QStringLiteral("gif"), QStringLiteral("png"), QStringLiteral("z"),
            QStringLiteral("zip"), QStringLiteral("zoo"), QStringLiteral("arc"),
            QStringLiteral("lzh"), QStringLiteral("arj"), QStringLiteral("taz"),
            QStringLiteral("tgz"), QStringLiteral("lha")};
}

void Zipper::fail(int code, const QString& message)
{
    emit ZipperMessage(code, message);
    throw Error(message);
}

void Zipper::progress(TZipProgress::Kind kind, const QString& itemName, const QString& path,
                      qint64 done, qint64 total)
{
    TZipProgress details;
    details.kind = kind;
    details.itemName = itemName;
    details.path = path;
    details.bytesDone = done;
    details.bytesTotal = total;
    emit ZipperProgress(details);
}

// The archive being built: a temporary file beside the target and the builder writing it. The
// file goes unless the build is completed and renamed into place. The file stays open, and
// locked (flock), until then: that is how a later run tells it from one a dead run left behind.
struct Zipper::Build
{
    ~Build()
    {
        builder.reset();
        if (!temp.isEmpty())
            ::unlink(temp.constData());
        if (fd >= 0)
            ::close(fd);
    }
    QString target;
    QByteArray temp;       // empty once renamed into place
    bool finished = false; // complete, flushed and named temp, waiting for Commit()
    int fd = -1;
    std::unique_ptr<detail::TArchiveBuilder> builder;
    QHash<QString, int> jobs; // source path -> job
};

Zipper::~Zipper() = default;

// A fresh name for the archive's temporary file beside the target.
QByteArray temporaryName(const QFileInfo& target)
{
    return QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                             QStringLiteral(".tmp-") + randomSuffix());
}

Zipper::Build* Zipper::startBuild()
{
    const QFileInfo targetInfo(fileName_);
    const QByteArray folder = QFile::encodeName(targetInfo.absolutePath());
    auto build = std::make_unique<Build>();
    build->target = fileName_;
    // Unnamed while it is written, where the file system allows: an archive left unfinished by
    // a crash or a kill then vanishes by itself instead of lying in the backup folder.
    build->fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    for (int attempt = 0; attempt < 100 && build->fd < 0; ++attempt) {
        build->temp = temporaryName(targetInfo);
        build->fd = ::open(build->temp.constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (build->fd < 0 && errno != EEXIST) {
            const int err = errno;
            build->temp.clear();
            throw Error(QStringLiteral("%1: %2").arg(fileName_, systemText(err)));
        }
    }
    if (build->fd < 0) {
        build->temp.clear();
        throw Error(QStringLiteral("%1: no free temporary name").arg(fileName_));
    }
    // Held while this process has the file (RemoveLeftTemporaryFiles leaves a held one alone).
    // Where the file system has no locks, nothing is held and nothing is ever taken for left.
    ::flock(build->fd, LOCK_EX | LOCK_NB);
    if (::fchmod(build->fd, newArchiveMode(build->fd, folder)) != 0) {
        const int err = errno;
        throw Error(QStringLiteral("%1: %2").arg(fileName_, systemText(err)));
    }
    detail::TArchiveBuilder::Options options;
    options.Threads = threads_;
    build->builder = std::make_unique<detail::TArchiveBuilder>(
        build->fd, build->temp.isEmpty() ? fileName_ : QFile::decodeName(build->temp), options);
    build_ = std::move(build);
    return build_.get();
}

// Gives an unnamed archive its temporary name (to be renamed over the target); false with errno
// when it cannot be linked.
bool Zipper::nameBuild()
{
    if (!build_->temp.isEmpty())
        return true;
    const QByteArray proc = "/proc/self/fd/" + QByteArray::number(build_->fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = temporaryName(QFileInfo(build_->target));
        if (::linkat(AT_FDCWD, proc.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) ==
            0) {
            build_->temp = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

bool Zipper::storedName(const QString& name) const
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (!name.contains(QLatin1Char('.')))
        return false;
    for (const QString& ext : storedExtensions_)
        if (ext.toLower() == suffix)
            return true;
    return false;
}

void Zipper::CompressAhead(const QString& path)
{
    if (busy_ || fileName_.isEmpty())
        return;
    try {
        if (build_ &&
            (build_->finished || build_->target != fileName_ || build_->builder->Failed()))
            build_.reset();
        Build* build = build_ ? build_.get() : startBuild();
        if (build->jobs.contains(path) || !QFileInfo(path).isFile())
            return;
        const QString name = QFileInfo(path).fileName();
        build->jobs.insert(path, build->builder->Enqueue(path, name, storedName(name)));
    } catch (const std::exception&) {
        build_.reset(); // Add() meets the same trouble and reports it
    }
}

void Zipper::Add()
{
    if (busy_)
        fail(kZipErrBusy, QStringLiteral("The zip component is already busy"));
    BusyScope busy(busy_);
    successCnt_ = 0;
    const QString target = fileName_;
    const QStringList specs = fileSpecs_;
    // Whatever happens below, nothing of this build outlives the call but the archive itself.
    struct BuildEnd
    {
        std::unique_ptr<Build>& build;
        bool keep = false; // a complete archive left for Commit()
        ~BuildEnd()
        {
            if (!keep)
                build.reset();
        }
    } buildEnd{build_};
    if (build_ && build_->finished)
        build_.reset(); // an archive never committed

    if (specs.isEmpty())
        fail(kZipErrNothingToAdd, QStringLiteral("%1: no files to add").arg(target));

    // Every source is checked first, so that one unreadable file is named before anything is
    // written.
    struct Source
    {
        QString path;
        QString name;
        qint64 size;
    };
    std::vector<Source> sources;
    QSet<QString> names;
    for (const QString& spec : specs) {
        const QFileInfo info(spec);
        if (!info.exists())
            fail(kZipErrSource, QStringLiteral("%1: file not found").arg(spec));
        if (!info.isFile())
            fail(kZipErrSource, QStringLiteral("%1: not a plain file").arg(spec));
        QFile probe(spec);
        if (!probe.open(QIODevice::ReadOnly))
            fail(kZipErrSource,
                 QStringLiteral("%1: cannot be read (%2)").arg(spec, probe.errorString()));
        probe.close();
        const QString name = info.fileName();
        if (names.contains(name))
            fail(
                kZipErrDuplicateName,
                QStringLiteral("%1: another file of the name %2 is already added").arg(spec, name));
        names.insert(name);
        sources.push_back({spec, name, info.size()});
    }

    // What was compressed ahead is used when it is for this archive, went well and the file
    // has not changed since it was read; everything else is compressed now. A file still being
    // read ahead is read to its end first: one that changed while it was read fails the
    // background build here, which then is dropped, instead of failing this archive.
    if (build_ && build_->target == target) {
        for (const int job : std::as_const(build_->jobs)) {
            try {
                for (detail::TArchiveBuilder::Job j = build_->builder->Peek(job);
                     j.state == detail::TArchiveBuilder::Job::Running;)
                    j = build_->builder->Wait(job, j.done);
            } catch (const Error&) {
                break; // the build failed: dropped below
            }
        }
    }
    if (build_ && (build_->target != target || build_->builder->Failed()))
        build_.reset();
    Build* build = build_.get();
    if (!build) {
        try {
            build = startBuild();
        } catch (const Error& e) {
            fail(kZipErrWrite, e.message());
        }
    }
    detail::TArchiveBuilder& builder = *build->builder;
    std::vector<int> order;
    // Whether a file is still the one a job read.
    const auto unchanged = [](const QString& path, const detail::TArchiveBuilder::Job& job) {
        struct stat now;
        return ::stat(QFile::encodeName(path).constData(), &now) == 0 && now.st_dev == job.dev &&
               now.st_ino == job.ino && qint64(now.st_size) == job.size &&
               qint64(now.st_mtim.tv_sec) * 1000000000 + now.st_mtim.tv_nsec == job.mtimeNs;
    };
    for (const Source& source : sources) {
        int job = build->jobs.value(source.path, -1);
        if (job >= 0) {
            const detail::TArchiveBuilder::Job known = builder.Peek(job);
            if (known.state != detail::TArchiveBuilder::Job::Queued &&
                !unchanged(source.path, known))
                job = -1;
        }
        if (job < 0)
            job = builder.Enqueue(source.path, source.name, storedName(source.name));
        order.push_back(job);
    }

    // The events follow the files in their order, whenever the background got to them.
    const auto failBuild = [&](const Error& e) {
        fail(builder.FailedOnSource() ? kZipErrSource : kZipErrWrite, e.message());
    };
    for (size_t i = 0; i < sources.size(); ++i) {
        const Source& source = sources[i];
        progress(TZipProgress::NewFile, source.name, source.path, 0, source.size);
        qint64 seen = 0;
        qint64 nextReport = kProgressStep;
        for (;;) {
            detail::TArchiveBuilder::Job job;
            try {
                job = builder.Wait(order[i], seen);
            } catch (const Error& e) {
                failBuild(e);
            }
            seen = job.done;
            if (job.state == detail::TArchiveBuilder::Job::Done) {
                // The archive holds each file as it is when the archive is complete.
                if (!unchanged(source.path, job))
                    fail(kZipErrSource,
                         QStringLiteral("%1: the file changed or went while it was being "
                                        "compressed")
                             .arg(source.path));
                break;
            }
            if (seen >= nextReport) {
                nextReport = seen + kProgressStep;
                progress(TZipProgress::FileBytes, source.name, source.path, seen, job.size);
            }
        }
        progress(TZipProgress::EndFile, source.name, source.path, seen, seen);
    }
    // The note: in the archive comment when it fits, else in an entry of its own, last.
    QByteArray comment;
    if (noteMaker_) {
        QList<TEntryDigest> digests;
        for (size_t i = 0; i < sources.size(); ++i) {
            const detail::TArchiveBuilder::Job job = builder.Peek(order[i]);
            digests.append({sources[i].name, job.size, job.sha256});
        }
        const QByteArray note = noteMaker_(digests);
        if (note.size() <= 0xFFFF) {
            comment = note;
        } else {
            QTemporaryFile noteFile;
            if (!noteFile.open() || noteFile.write(note) != note.size() || !noteFile.flush())
                fail(kZipErrWrite,
                     QStringLiteral("%1: %2").arg(noteFile.fileName(), noteFile.errorString()));
            const int job = builder.Enqueue(noteFile.fileName(), NoteEntryName(), false);
            try {
                for (qint64 seen = -1;;) {
                    const detail::TArchiveBuilder::Job state = builder.Wait(job, seen);
                    if (state.state == detail::TArchiveBuilder::Job::Done)
                        break;
                    seen = state.done;
                }
            } catch (const Error& e) {
                failBuild(e);
            }
            order.push_back(job);
        }
    }
    try {
        builder.Finish(order, comment);
    } catch (const Error& e) {
        failBuild(e);
    }

    // An old archive of that name that is stricter keeps its stricter mode (the owner may still
    // read the new one, to check it).
    const QByteArray targetName = QFile::encodeName(target);
    struct stat old, now;
    if (::stat(targetName.constData(), &old) == 0 && ::fstat(build->fd, &now) == 0)
        ::fchmod(build->fd, (now.st_mode & old.st_mode & 0777) | S_IRUSR);
    // The file stays open (and locked) until it is committed or discarded.
    if (::fsync(build->fd) != 0 || !nameBuild()) {
        const int err = errno;
        fail(kZipErrCommit, QStringLiteral("%1: %2").arg(target, systemText(err)));
    }
    build->finished = true;
    successCnt_ = int(sources.size());
    if (commitLater_) {
        buildEnd.keep = true;
        return;
    }
    Commit();
}

QString Zipper::pendingFile() const
{
    return build_ && build_->finished ? QFile::decodeName(build_->temp) : QString();
}

void Zipper::Commit()
{
    if (!build_ || !build_->finished)
        fail(kZipErrCommit, QStringLiteral("%1: no archive to commit").arg(fileName_));
    const std::unique_ptr<Build> build = std::move(build_);
    const QByteArray targetName = QFile::encodeName(build->target);
    if (::rename(build->temp.constData(), targetName.constData()) != 0) {
        const int err = errno;
        successCnt_ = 0;
        fail(kZipErrCommit, QStringLiteral("%1: %2").arg(build->target, systemText(err)));
    }
    build->temp.clear();
    syncPath(QFile::encodeName(QFileInfo(build->target).absolutePath()), O_RDONLY | O_DIRECTORY);
}

void Zipper::Discard()
{
    build_.reset();
}

QStringList Zipper::RemoveLeftTemporaryFiles(const QString& folder,
                                             const std::function<bool(const QString&)>& ours)
{
    static const QRegularExpression form(QStringLiteral("^\\.(.+)\\.tmp-[A-Za-z0-9]{6}$"));
    QStringList removed;
    const int dirFd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return removed;
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                     QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = form.match(name);
        if (!match.hasMatch() || !ours(match.captured(1)))
            continue;
        // A plain file of this user (never a link, never opened when it is anything else), that
        // no process holds: its lock is free, and the name still leads to the file locked.
        const QByteArray native = QFile::encodeName(name);
        struct stat before, locked, now;
        if (::fstatat(dirFd, native.constData(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(before.st_mode) || before.st_uid != ::geteuid())
            continue;
        const int fd =
            ::openat(dirFd, native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, native.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == locked.st_dev && now.st_ino == locked.st_ino &&
            ::unlinkat(dirFd, native.constData(), 0) == 0)
            removed << QDir(folder).filePath(name);
        ::close(fd);
    }
    ::close(dirFd);
    return removed;
}

} // namespace zeltor::zip
