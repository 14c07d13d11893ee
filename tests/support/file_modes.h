// File modes in tests: a umask set for a test's scope, and the permission bits of a path.
// Not thread-safe (the umask is the process's).
#pragma once

#include <QFile>
#include <QString>
#include <sys/stat.h>

namespace zeltor::test {

// Sets the process's umask while it lives.
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// The permission bits (setuid, setgid and sticky included) of path itself, not of a link's
// target; -1 when there is nothing at path.
inline int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace zeltor::test
