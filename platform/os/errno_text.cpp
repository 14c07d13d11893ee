#include "platform/os/errno_text.h"

#include <cstring>

namespace zeltor::os {

namespace {

// strerror_r comes in two kinds, by the feature macros in force: the GNU one returns the
// message (a static string or the buffer), the POSIX one fills the buffer and returns 0 or an
// error number. Either way the text is strerror's.
[[maybe_unused]] QString messageOf(const char* gnuResult, const char*, int)
{
    return QString::fromLocal8Bit(gnuResult);
}

[[maybe_unused]] QString messageOf(int posixResult, const char* buffer, int err)
{
    return posixResult == 0 ? QString::fromLocal8Bit(buffer)
                            : QStringLiteral("Unknown error %1").arg(err);
}

} // namespace

QString errnoText(int err)
{
    char buffer[256] = {};
    return messageOf(::strerror_r(err, buffer, sizeof buffer), buffer, err);
}

} // namespace zeltor::os
