// Extraction of an archive into one folder, safe against hostile archives (see docs/zip.md).
#include "platform/zip/zip_common.h"
#include "platform/zip/zipper.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zeltor::zip {

using namespace detail;

namespace {

constexpr qint64 kRatioCheckMinBytes = qint64(1) << 20;
constexpr size_t kBufferSize = size_t(1) << 20;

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
    QByteArray path; // empty once renamed into place
};

} // namespace

int Zipper::entryCount() const
{
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(fileName_).constData(), ZIP_RDONLY, &code);
    if (!archive)
        return 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    zip_discard(archive);
    return count < 0 ? 0 : int(count);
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
    const QString source = fileName_;
    const qint64 maxTotal = maxTotalBytes_;
    const double maxRatio = maxEntryRatio_;
    const auto ratioExceeded = [maxRatio](qint64 size, quint64 compressed) {
        return size > kRatioCheckMinBytes &&
               (compressed == 0 || double(size) / double(compressed) > maxRatio);
    };
    const auto limitText = [&source](const QString& entry, const QString& what) {
        return QStringLiteral("%1: entry %2 refused, %3").arg(source, entry, what);
    };

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::vector<zip_stat_t> stats(size_t(count < 0 ? 0 : count));
    // The declared sizes first, so that a bomb is refused before anything is written.
    qint64 declaredTotal = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t& st = stats[size_t(i)];
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) < 0) {
            zip_error_t* err = zip_get_error(archive);
            fail(zip_error_code_zip(err), QStringLiteral("%1: %2").arg(source, libzipText(err)));
        }
        const QString name = QString::fromUtf8(st.name);
        const qint64 size = (st.valid & ZIP_STAT_SIZE) ? qint64(st.size) : 0;
        if (size < 0 || size > maxTotal - declaredTotal)
            fail(kZipErrLimit, limitText(name, QStringLiteral("the archive unpacks to more than "
                                                              "%1 bytes")
                                                   .arg(maxTotal)));
        declaredTotal += size;
        if ((st.valid & ZIP_STAT_COMP_SIZE) && ratioExceeded(size, st.comp_size))
            fail(
                kZipErrLimit,
                limitText(name, QStringLiteral("its compression ratio is above %1").arg(maxRatio)));
    }

    std::vector<char> buffer(kBufferSize);
    qint64 total = 0;
    int refused = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const zip_stat_t& st = stats[size_t(i)];
        const QString name = QString::fromUtf8(st.name);
        if (name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\')))
            continue; // a folder entry: entries are written without folders
        const qsizetype cut =
            std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
        const QString bare = name.mid(cut + 1);
        if (bare.isEmpty() || bare == QLatin1String(".") || bare == QLatin1String("..")) {
            ++refused;
            emit ZipperMessage(
                kZipErrEntryName,
                QStringLiteral("%1: entry %2 refused, not a file name").arg(source, name));
            continue;
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &opsys, &attributes) ==
                0 &&
            opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK) {
            ++refused;
            emit ZipperMessage(
                kZipErrSymlink,
                QStringLiteral("%1: entry %2 refused, it is a symbolic link").arg(source, name));
            continue;
        }

        EntryPtr entry(zip_fopen_index(archive, zip_uint64_t(i), 0));
        if (!entry) {
            zip_error_t* err = zip_get_error(archive);
            fail(zip_error_code_zip(err),
                 QStringLiteral("%1: %2: %3").arg(source, name, libzipText(err)));
        }
        const QString finalPath = base + QLatin1Char('/') + bare;
        PartFile part;
        part.path = QFile::encodeName(finalPath + QStringLiteral(".part"));
        ::unlink(part.path.constData());
        part.fd = ::open(part.path.constData(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (part.fd < 0) {
            const int err = errno;
            const QByteArray path = part.path;
            part.path.clear(); // not ours to remove
            fail(kZipErrWrite,
                 QStringLiteral("%1: %2").arg(QFile::decodeName(path), systemText(err)));
        }

        const qint64 declared = (st.valid & ZIP_STAT_SIZE) ? qint64(st.size) : 0;
        qint64 done = 0;
        qint64 nextReport = kProgressStep;
        progress(TZipProgress::NewFile, bare, finalPath, 0, declared);
        for (;;) {
            const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (n < 0) {
                zip_error_t* err = zip_file_get_error(entry.get());
                fail(zip_error_code_zip(err),
                     QStringLiteral("%1: %2: %3").arg(source, name, libzipText(err)));
            }
            if (n == 0)
                break;
            done += n;
            total += n;
            if (total > maxTotal)
                fail(kZipErrLimit, limitText(name, QStringLiteral("the archive unpacks to more "
                                                                  "than %1 bytes")
                                                       .arg(maxTotal)));
            if (ratioExceeded(done, st.comp_size))
                fail(kZipErrLimit, limitText(name, QStringLiteral("its compression ratio is "
                                                                  "above %1")
                                                       .arg(maxRatio)));
            for (zip_int64_t written = 0; written < n;) {
                const ssize_t w = ::write(part.fd, buffer.data() + written, size_t(n - written));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    fail(kZipErrWrite, QStringLiteral("%1: %2").arg(
                                           finalPath + QStringLiteral(".part"), systemText(errno)));
                written += w;
            }
            if (done >= nextReport) {
                nextReport = done + kProgressStep;
                progress(TZipProgress::FileBytes, bare, finalPath, done, declared);
            }
        }
        // The CRC is checked by libzip when the entry's end is read; closing reports it too.
        const int closeCode = zip_fclose(entry.release());
        if (closeCode != 0)
            fail(closeCode, QStringLiteral("%1: %2: %3").arg(source, name, libzipText(closeCode)));
        const int fd = part.fd;
        part.fd = -1;
        if (::close(fd) != 0 ||
            ::rename(part.path.constData(), QFile::encodeName(finalPath).constData()) != 0)
            fail(kZipErrWrite, QStringLiteral("%1: %2").arg(finalPath, systemText(errno)));
        part.path.clear();
        ++successCnt_;
        progress(TZipProgress::EndFile, bare, finalPath, done, declared);
    }
    if (refused > 0)
        fail(kZipErrEntryName, QStringLiteral("%1: %2 entries refused").arg(source).arg(refused));
}

} // namespace zeltor::zip
