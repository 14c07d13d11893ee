// File modes in tests: a umask set for a test's scope, the permission bits of a path, and a
// folder shared with a group.
// Not thread-safe (the umask is the process's).
#pragma once

#include <QFile>
#include <QString>
#include <algorithm>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// A group other than this process's own that it may give its folders to (the superuser: any;
// others: one of their supplementary groups); none when there is no such group.
inline std::optional<gid_t> anotherGroup()
{
    if (::geteuid() == 0)
        return gid_t(65534);
    std::vector<gid_t> groups(size_t(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(size_t(std::max(::getgroups(int(groups.size()), groups.data()), 0)));
    for (const gid_t group : groups)
        if (group != ::getegid())
            return group;
    return std::nullopt;
}

// Shares folder with group the usual Unix way: the folder's group, the setgid bit (new files
// get that group), the group's access. False when that is not allowed here.
inline bool shareWithGroup(const QString& folder, gid_t group)
{
    const QByteArray path = QFile::encodeName(folder);
    return ::chown(path.constData(), uid_t(-1), group) == 0 &&
           ::chmod(path.constData(), 02770) == 0;
}

} // namespace zeltor::test
