#include "platform/os/process_identity.h"

#include <QFile>
#include <QSysInfo>
#include <unistd.h>

namespace zeltor::os {

namespace {

// The process id namespace this process sees, as the system names it ("pid:[4026531836]").
QByteArray ownPidNamespace()
{
    char target[256];
    const ssize_t n = ::readlink("/proc/self/ns/pid", target, sizeof target);
    return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}

} // namespace

QByteArray processStartTime(qint64 pid)
{
    if (pid <= 0)
        return {};
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')'); // the command name may hold spaces
    if (close < 0)
        return {};
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // After the name, field 3 (state) is at index 0, so field 22 is at index 19.
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

ProcessIdentity thisProcess()
{
    ProcessIdentity self;
    self.pid = ::getpid();
    self.start = processStartTime(self.pid);
    self.boot = QSysInfo::bootUniqueId();
    self.machine = QSysInfo::machineUniqueId();
    self.pidNamespace = ownPidNamespace();
    return self;
}

ProcessLiveness livenessOf(const ProcessIdentity& recorded)
{
    const ProcessIdentity self = thisProcess();
    if (recorded.machine != self.machine)
        return ProcessLiveness::Unknown;
    if (!recorded.boot.isEmpty() && !self.boot.isEmpty() && recorded.boot != self.boot)
        return ProcessLiveness::Gone;
    if (recorded.pidNamespace != self.pidNamespace || recorded.pid <= 0 || recorded.start.isEmpty())
        return ProcessLiveness::Unknown;
    return processStartTime(recorded.pid) == recorded.start ? ProcessLiveness::Running
                                                            : ProcessLiveness::Gone;
}

} // namespace zeltor::os
