// Storage faults for the engine's tests: an SQLite VFS that wraps the default one and fails the
// nth write, sync, truncate or lock of the files opened through it, or reports a full disk.
// While a FaultyVfs object lives, the engine creates and opens its table files through it (the
// engine's test hook), so a test can make the disk fail under any engine operation and sweep the
// failure point over every call the operation makes. It also counts the busy waits SQLite asks
// for and skips them, so a test learns how long a lock time-out would have waited without
// waiting. Syncs are counted but not made (no test needs durability against a power loss).
// Threads: the counters and the armed fault are shared by all connections and safe to use from
// any thread (the engine's restructure runs on a worker). One FaultyVfs object at a time.
#pragma once

#include "tests/support/nx_fixture.h"

#include <QMap>
#include <QStringList>
#include <QtGlobal>

namespace zeltor::test {

// What fails: each kind fails one file operation with the code a real failure of it gives.
enum class StorageFault
{
    Write,    // xWrite: SQLITE_IOERR_WRITE, nothing written
    DiskFull, // xWrite: SQLITE_FULL after writing the first half of the bytes
    Sync,     // xSync: SQLITE_IOERR_FSYNC
    Truncate, // xTruncate: SQLITE_IOERR_TRUNCATE
    Lock,     // xLock: SQLITE_IOERR_LOCK
    LockBusy, // xLock: SQLITE_BUSY, as when another process holds the lock
};

inline constexpr StorageFault kStorageFaults[] = {StorageFault::Write, StorageFault::DiskFull,
                                                  StorageFault::Sync,  StorageFault::Truncate,
                                                  StorageFault::Lock,  StorageFault::LockBusy};

const char* storageFaultName(StorageFault kind);

class FaultyVfs
{
public:
    static constexpr const char* Name = "zeltor-faulty";

    // Registers the VFS (once per process) and sends the engine's table files through it.
    FaultyVfs();
    // Sends table files back to SQLite's default VFS; connections still open keep this one,
    // with nothing armed.
    ~FaultyVfs();
    FaultyVfs(const FaultyVfs&) = delete;
    FaultyVfs& operator=(const FaultyVfs&) = delete;

    // Counts from zero again, with nothing armed.
    void reset();
    // Counts from zero again and makes the nth call (1 = the next one) of the kind's operation
    // fail; with `persistent` every later one fails too (a disk that stays full).
    void arm(StorageFault kind, int n, bool persistent = false);
    // Lets every call pass again (the counts go on).
    void disarm();
    // Calls of the kind's operation since the last reset or arm (Write and DiskFull both count
    // xWrite, Lock and LockBusy xLock), on every file opened through the VFS.
    int calls(StorageFault kind) const;
    // Whether the armed fault has failed a call.
    bool fired() const;
    // The busy waits SQLite asked for since the last reset or arm, in microseconds.
    qint64 sleptMicroseconds() const;
};

// What a fault may leave behind, for the checks after it.
// Every table of the database (system tables included) with its content and indexes.
using FolderContent = QMap<QString, nx::test::TableContent>;
FolderContent folderContent(nx::TnxDatabase& db);
// Files of the folder that are neither table files nor the log (-wal, -shm) of one, which SQLite
// takes up when the table is opened next.
QStringList strayFiles(const QString& folder);
// Files of the folder that are not table files.
QStringList nonTableFiles(const QString& folder);

} // namespace zeltor::test
