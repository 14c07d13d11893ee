/*
 * Works out the running program's path and derives its folder and neighbouring file names from it.
 * A non-empty override wins, then Qt's application object, then the kernel's /proc link.
 */
#include "platform/os/app_paths.h"

#include "platform/os/test_override.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <climits>
#include <unistd.h>

namespace zeltor::os {

namespace {

TestOverride& pathOverride()
{
    static TestOverride o;
    return o;
}

QString procSelfExe()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
    // counts as failure.
    if (n <= 0 || n >= ssize_t(sizeof buffer))
        return {};
    return QFile::decodeName(QByteArray(buffer, n));
}

} // namespace

QString executablePath()
{
    if (QString path = pathOverride().value(); !path.isEmpty())
        return path;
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

QString withExtension(const QString& path, const QString& extension)
{
    const QString name = QFileInfo(path).fileName();
    // Only a dot after the first character counts: "a.tar.gz" with ".ini" becomes "a.tar.ini", and
    // ".profile" becomes ".profile.ini".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    return path.left(path.size() - name.size()) + base + extension;
}

void setExecutablePathForTesting(const QString& path)
{
    pathOverride().set(path);
}

} // namespace zeltor::os
