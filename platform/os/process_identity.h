// Who a process is, in a form that can be written down and checked later, by this process or
// another one, after the process may have ended: its id, its start time (field 22 of
// /proc/<pid>/stat, which tells it from a later process that reuses the id), the boot it runs in,
// the computer and the process id namespace it sees. Files a process leaves in shared places
// (registry entries, a run's temporary folder) record it, so that what a live process still uses
// is never taken for what an ended one left behind.
//
// Plain functions; any thread.
#pragma once

#include <QByteArray>

namespace zeltor::os {

// The start time of the process with this id, as the system gives it (clock ticks since boot);
// empty when there is no such process.
QByteArray processStartTime(qint64 pid);

struct ProcessIdentity
{
    qint64 pid = 0;
    QByteArray start;        // processStartTime(pid) while it ran
    QByteArray boot;         // the system's boot id (empty when unknown)
    QByteArray machine;      // the computer's machine id (empty when unknown)
    QByteArray pidNamespace; // the process id namespace (empty when unknown)
};

// This process.
ProcessIdentity thisProcess();

enum class ProcessLiveness
{
    Running,
    Gone,
    // Cannot be told from here: another computer (a shared folder), another process id
    // namespace, or an identity without a process id or start time. Treat it as running.
    Unknown,
};

// Whether the recorded process still runs. A process of an earlier boot of this computer is
// gone; one of this boot runs when its id belongs to a process with the same start time.
ProcessLiveness livenessOf(const ProcessIdentity& recorded);

} // namespace zeltor::os
