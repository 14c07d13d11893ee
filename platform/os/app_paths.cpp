#include "platform/os/app_paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <climits>
#include <mutex>
#include <unistd.h>

namespace zeltor::os {

namespace {

struct PathOverride
{
    std::mutex mutex;
    QString path;
};

PathOverride& pathOverride()
{
    static PathOverride o;
    return o;
}

QString procSelfExe()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || n >= ssize_t(sizeof buffer))
        return {};
    return QFile::decodeName(QByteArray(buffer, n));
}

} // namespace

QString executablePath()
{
    {
        PathOverride& o = pathOverride();
        std::lock_guard lock(o.mutex);
        if (!o.path.isEmpty())
            return o.path;
    }
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return procSelfExe();
}

QString executableDir()
{
    QString dir = QFileInfo(executablePath()).absolutePath();
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

void setExecutablePathForTesting(const QString& path)
{
    PathOverride& o = pathOverride();
    std::lock_guard lock(o.mutex);
    o.path = path;
}

} // namespace zeltor::os
