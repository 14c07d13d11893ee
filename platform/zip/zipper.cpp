#include "platform/zip/zipper.h"

#include "platform/os/error.h"
#include "platform/zip/zip_common.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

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

} // namespace

// What all sources of one Add() share: the component for its events, and the first failure of a
// source (a file that cannot be read, a slot that threw) to report after libzip gives up.
struct AddState
{
    Zipper* zipper = nullptr;
    std::exception_ptr slotError;
    QString failedPath;
};

// One source file read by libzip during zip_close. Its OPEN starts the file's NewFile event.
struct ZipSourceContext
{
    AddState* state = nullptr;
    QString path;
    QString name;
    qint64 size = 0;
    time_t mtime = 0;
    FILE* file = nullptr;
    qint64 done = 0;
    qint64 nextReport = kProgressStep;
    zip_error_t error;

    bool report(TZipProgress::Kind kind)
    {
        try {
            state->zipper->progress(kind, name, path, done, size);
            return true;
        } catch (...) {
            if (!state->slotError)
                state->slotError = std::current_exception();
            zip_error_set(&error, ZIP_ER_CANCELLED, 0);
            return false;
        }
    }

    zip_int64_t fileError(int code, int err)
    {
        zip_error_set(&error, code, err);
        if (state->failedPath.isEmpty())
            state->failedPath = path;
        return -1;
    }

    static zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        auto* ctx = static_cast<ZipSourceContext*>(userdata);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            ctx->file = std::fopen(QFile::encodeName(ctx->path).constData(), "rbe");
            if (!ctx->file)
                return ctx->fileError(ZIP_ER_OPEN, errno);
            ctx->done = 0;
            ctx->nextReport = kProgressStep;
            return ctx->report(TZipProgress::NewFile) ? 0 : -1;
        case ZIP_SOURCE_READ: {
            const size_t n = std::fread(data, 1, len, ctx->file);
            if (n < len && std::ferror(ctx->file))
                return ctx->fileError(ZIP_ER_READ, errno);
            ctx->done += qint64(n);
            if (ctx->done >= ctx->nextReport) {
                ctx->nextReport = ctx->done + kProgressStep;
                if (!ctx->report(TZipProgress::FileBytes))
                    return -1;
            }
            return zip_int64_t(n);
        }
        case ZIP_SOURCE_CLOSE: {
            const bool complete = ctx->file && !std::ferror(ctx->file);
            if (ctx->file)
                std::fclose(ctx->file);
            ctx->file = nullptr;
            if (complete && !ctx->report(TZipProgress::EndFile))
                return -1;
            return 0;
        }
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &ctx->error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = zip_uint64_t(ctx->size);
            st->mtime = ctx->mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&ctx->error, data, len);
        case ZIP_SOURCE_FREE:
            if (ctx->file)
                std::fclose(ctx->file);
            zip_error_fini(&ctx->error);
            delete ctx;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&ctx->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

Zipper::Zipper(QObject* parent) : QObject(parent), storedExtensions_(defaultStoredExtensions())
{
    qRegisterMetaType<TZipProgress>();
}

Zipper::~Zipper() = default;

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

void Zipper::Add()
{
    if (busy_)
        fail(kZipErrBusy, QStringLiteral("The zip component is already busy"));
    BusyScope busy(busy_);
    successCnt_ = 0;
    const QString target = fileName_;
    const QStringList specs = fileSpecs_;
    QSet<QString> stored;
    for (const QString& ext : storedExtensions_)
        stored.insert(ext.toLower());

    if (specs.isEmpty())
        fail(kZipErrNothingToAdd, QStringLiteral("%1: no files to add").arg(target));

    // Every source is checked first: libzip reads them only in zip_close, where one unreadable
    // file would fail the whole archive with a less clear message.
    struct Source
    {
        QString path;
        QString name;
        qint64 size;
        time_t mtime;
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
        sources.push_back(
            {spec, name, info.size(), time_t(info.lastModified().toSecsSinceEpoch())});
    }

    // The archive goes to a fresh temporary name beside the target.
    const QFileInfo targetInfo(target);
    const QString dir = targetInfo.absolutePath();
    ArchivePtr archive;
    QString temp;
    for (int attempt = 0; attempt < 100 && !archive; ++attempt) {
        temp = dir + QStringLiteral("/.") + targetInfo.fileName() + QStringLiteral(".tmp-") +
               randomSuffix();
        int code = 0;
        archive.reset(zip_open(QFile::encodeName(temp).constData(), ZIP_CREATE | ZIP_EXCL, &code));
        if (!archive && code != ZIP_ER_EXISTS)
            fail(code, QStringLiteral("%1: %2").arg(target, libzipText(code)));
    }
    if (!archive)
        fail(kZipErrCommit, QStringLiteral("%1: no free temporary name").arg(target));

    AddState state;
    state.zipper = this;
    for (const Source& source : sources) {
        auto* ctx = new ZipSourceContext;
        ctx->state = &state;
        ctx->path = source.path;
        ctx->name = source.name;
        ctx->size = source.size;
        ctx->mtime = source.mtime;
        zip_error_init(&ctx->error);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* src = zip_source_function_create(ZipSourceContext::callback, ctx, &error);
        if (!src) {
            zip_error_fini(&ctx->error);
            delete ctx;
            const QString text = libzipText(&error);
            const int code = zip_error_code_zip(&error);
            zip_error_fini(&error);
            fail(code, QStringLiteral("%1: %2").arg(source.path, text));
        }
        zip_error_fini(&error);
        zip_stat_t st;
        if (zip_source_stat(src, &st) < 0) {
            const QString text = libzipText(zip_source_error(src));
            const int code = zip_error_code_zip(zip_source_error(src));
            zip_source_free(src);
            fail(code, QStringLiteral("%1: %2").arg(source.path, text));
        }
        const zip_int64_t index =
            zip_file_add(archive.get(), source.name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            zip_error_t* err = zip_get_error(archive.get());
            fail(zip_error_code_zip(err),
                 QStringLiteral("%1: %2").arg(source.path, libzipText(err)));
        }
        const bool store = stored.contains(QFileInfo(source.name).suffix().toLower()) &&
                           source.name.contains(QLatin1Char('.'));
        if (zip_set_file_compression(archive.get(), zip_uint64_t(index),
                                     store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, store ? 0 : 9) < 0) {
            zip_error_t* err = zip_get_error(archive.get());
            fail(zip_error_code_zip(err),
                 QStringLiteral("%1: %2").arg(source.path, libzipText(err)));
        }
    }

    // libzip reads the sources and writes its own temporary file here; the sources' OPEN
    // commands give the NewFile events.
    const QByteArray tempName = QFile::encodeName(temp);
    if (zip_close(archive.get()) < 0) {
        zip_error_t* err = zip_get_error(archive.get());
        const int code = zip_error_code_zip(err);
        const QString text = libzipText(err);
        archive.reset();
        ::unlink(tempName.constData());
        if (state.slotError)
            std::rethrow_exception(state.slotError);
        fail(code, QStringLiteral("%1: %2").arg(
                       state.failedPath.isEmpty() ? target : state.failedPath, text));
    }
    archive.release();

    const QByteArray targetName = QFile::encodeName(target);
    struct stat old;
    if (::stat(targetName.constData(), &old) == 0)
        ::chmod(tempName.constData(), old.st_mode & 07777);
    if (!syncPath(tempName, O_RDONLY) || ::rename(tempName.constData(), targetName.constData())) {
        const int err = errno;
        ::unlink(tempName.constData());
        fail(kZipErrCommit, QStringLiteral("%1: %2").arg(target, systemText(err)));
    }
    syncPath(QFile::encodeName(dir), O_RDONLY | O_DIRECTORY);
    successCnt_ = int(sources.size());
}

} // namespace zeltor::zip
