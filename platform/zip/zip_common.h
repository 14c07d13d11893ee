// What the zip component's writer and reader share: libzip and system error texts, handles that
// clean up after themselves, the busy flag's scope and the progress step. Private to platform/zip.
#pragma once

#include "platform/os/errno_text.h"

#include <QString>
#include <cstring>
#include <memory>
#include <zip.h>

namespace zeltor::zip::detail {

// Progress events within one file come every this many bytes.
constexpr qint64 kProgressStep = qint64(4) << 20;

inline QString libzipText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

inline QString libzipText(zip_error_t* error)
{
    return QString::fromLocal8Bit(zip_error_strerror(error));
}

inline QString systemText(int err)
{
    return os::errnoText(err);
}

// Clears the busy flag when an operation ends, however it ends.
struct BusyScope
{
    explicit BusyScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~BusyScope() { flag_ = false; }
    bool& flag_;
};

// An archive handle that is discarded unless handed on.
struct ArchiveDeleter
{
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDeleter>;

} // namespace zeltor::zip::detail
