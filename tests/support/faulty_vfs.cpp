/*
 * Registers an SQLite VFS that hands file work to the default VFS but can make a chosen write,
 * sync, truncate or lock call fail. SQLite opens a file through vfsOpen, which pairs it with a
 * real file; later calls arrive at the file functions, and the four that can fail ask
 * State::count() first. FaultyVfs arms that state and reads its counters, which all files and
 * connections in the process share under one mutex. The functions at the end report a folder's
 * table contents and the files that are not tables.
 */
#include "tests/support/faulty_vfs.h"

#include "platform/nx/nx_table_file.h"

#include <QDir>
#include <QString>
#include <mutex>
#include <sqlite3.h>

namespace zeltor::test {

namespace {

enum Op
{
    OpWrite,
    OpSync,
    OpTruncate,
    OpLock,
    OpCount
};

// Write and DiskFull share one counter, as do Lock and LockBusy, because each pair strikes the
// same SQLite call. There is no default label: a kind missing from the switches would count as a
// lock here and give SQLITE_BUSY in resultOf, so the two are extended together.
Op opOf(StorageFault kind)
{
    switch (kind) {
    case StorageFault::Write:
    case StorageFault::DiskFull:
        return OpWrite;
    case StorageFault::Sync:
        return OpSync;
    case StorageFault::Truncate:
        return OpTruncate;
    case StorageFault::Lock:
    case StorageFault::LockBusy:
        break;
    }
    return OpLock;
}

int resultOf(StorageFault kind)
{
    switch (kind) {
    case StorageFault::Write:
        return SQLITE_IOERR_WRITE;
    case StorageFault::DiskFull:
        return SQLITE_FULL;
    case StorageFault::Sync:
        return SQLITE_IOERR_FSYNC;
    case StorageFault::Truncate:
        return SQLITE_IOERR_TRUNCATE;
    case StorageFault::Lock:
        return SQLITE_IOERR_LOCK;
    case StorageFault::LockBusy:
        break;
    }
    return SQLITE_BUSY;
}

struct State
{
    std::mutex m;
    int calls[OpCount] = {};
    bool armed = false;
    StorageFault kind = StorageFault::Write;
    int n = 0;
    bool persistent = false;
    bool fired = false;
    qint64 slept = 0;

    // Takes no lock itself: reset() and arm() already hold m, and a std::mutex must not be locked
    // twice by one thread. kind, n and persistent may stay stale, as they matter only while armed.
    void clear()
    {
        for (int& c : calls)
            c = 0;
        armed = fired = false;
        slept = 0;
    }

    // Counts a call of `op`; the armed fault's result when this call fails, else SQLITE_OK.
    int count(Op op, StorageFault* kindOut = nullptr)
    {
        std::lock_guard l(m);
        // Calls are numbered from 1 and counted even when nothing is armed. With n = 3 only the
        // third call of the armed operation fails; with persistent set, the third and all later
        // ones do.
        const int call = ++calls[op];
        if (!armed || opOf(kind) != op || !(call == n || (persistent && call > n)))
            return SQLITE_OK;
        fired = true;
        if (kindOut)
            *kindOut = kind;
        return resultOf(kind);
    }
};

State& state()
{
    static State s;
    return s;
}

// A file of this VFS: the wrapped file of the default VFS follows it in the same allocation.
struct File
{
    // Must stay the first member: SQLite passes sqlite3_file pointers, which real() and vfsOpen()
    // cast to File.
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_vfs* root()
{
    static sqlite3_vfs* r = sqlite3_vfs_find(nullptr);
    return r;
}

sqlite3_file* real(sqlite3_file* f)
{
    return reinterpret_cast<File*>(f)->real;
}

int fileClose(sqlite3_file* f)
{
    sqlite3_file* r = real(f);
    const int rc = r->pMethods->xClose(r);
    f->pMethods = nullptr;
    return rc;
}

int fileRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
{
    return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}

int fileWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset)
{
    StorageFault kind;
    const int rc = state().count(OpWrite, &kind);
    if (rc == SQLITE_OK)
        return real(f)->pMethods->xWrite(real(f), data, amount, offset);
    // A full disk leaves a partial write behind: of 4096 bytes the first 2048 go to the file
    // before SQLITE_FULL is returned. The half write's own result is ignored.
    if (kind == StorageFault::DiskFull && amount > 1)
        real(f)->pMethods->xWrite(real(f), data, amount / 2, offset);
    return rc;
}

int fileTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    const int rc = state().count(OpTruncate);
    return rc != SQLITE_OK ? rc : real(f)->pMethods->xTruncate(real(f), size);
}

// Syncs are counted but not made: the tests need no durability against a power loss, and a
// sweep then runs at the speed of the page cache.
int fileSync(sqlite3_file*, int)
{
    return state().count(OpSync);
}

int fileSize(sqlite3_file* f, sqlite3_int64* size)
{
    return real(f)->pMethods->xFileSize(real(f), size);
}

int fileLock(sqlite3_file* f, int level)
{
    // Each request for a lock level counts as a call of its own. Unlocking and the shared-memory
    // locks of WAL mode are neither counted nor made to fail.
    const int rc = state().count(OpLock);
    return rc != SQLITE_OK ? rc : real(f)->pMethods->xLock(real(f), level);
}

int fileUnlock(sqlite3_file* f, int level)
{
    return real(f)->pMethods->xUnlock(real(f), level);
}

int fileCheckReservedLock(sqlite3_file* f, int* out)
{
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}

int fileControl(sqlite3_file* f, int op, void* arg)
{
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int fileSectorSize(sqlite3_file* f)
{
    return real(f)->pMethods->xSectorSize(real(f));
}

int fileDeviceCharacteristics(sqlite3_file* f)
{
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}

int fileShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}

void fileShmBarrier(sqlite3_file* f)
{
    real(f)->pMethods->xShmBarrier(real(f));
}

int fileShmUnmap(sqlite3_file* f, int deleteFlag)
{
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}

int fileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
{
    return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}

int fileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p)
{
    return real(f)->pMethods->xUnfetch(real(f), offset, p);
}

// The wrapper's methods for each version of the wrapped file's methods (1..3).
const sqlite3_io_methods* methodsFor(int version)
{
    static sqlite3_io_methods methods[3];
    static std::once_flag once;
    std::call_once(once, [] {
        // SQLite calls only the methods that iVersion covers, so the table must claim no more than
        // the wrapped file has: the shared-memory calls need version 2, the memory-mapping ones 3.
        // Entries not set here stay null because the array is static.
        for (int v = 1; v <= 3; ++v) {
            sqlite3_io_methods& m = methods[v - 1];
            m.iVersion = v;
            m.xClose = fileClose;
            m.xRead = fileRead;
            m.xWrite = fileWrite;
            m.xTruncate = fileTruncate;
            m.xSync = fileSync;
            m.xFileSize = fileSize;
            m.xLock = fileLock;
            m.xUnlock = fileUnlock;
            m.xCheckReservedLock = fileCheckReservedLock;
            m.xFileControl = fileControl;
            m.xSectorSize = fileSectorSize;
            m.xDeviceCharacteristics = fileDeviceCharacteristics;
            if (v >= 2) {
                m.xShmMap = fileShmMap;
                m.xShmLock = fileShmLock;
                m.xShmBarrier = fileShmBarrier;
                m.xShmUnmap = fileShmUnmap;
            }
            if (v >= 3) {
                m.xFetch = fileFetch;
                m.xUnfetch = fileUnfetch;
            }
        }
    });
    return &methods[qBound(1, version, 3) - 1];
}

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags)
{
    File* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    // SQLite allocates szOsFile bytes per file, which registerOnce() sets to both sizes together.
    // file + 1 is the space right after File: if File takes 16 bytes, the real file starts at byte
    // 16.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    const int rc = root()->xOpen(root(), name, file->real, flags, outFlags);
    // Goes by the real file's methods and not by rc: SQLite calls xClose even after a failed open
    // if methods are set, and the real file must get that close.
    if (file->real->pMethods)
        file->base.pMethods = methodsFor(file->real->pMethods->iVersion);
    return rc;
}

// Like the syncs, the folder's sync after a delete is left out.
int vfsDelete(sqlite3_vfs*, const char* name, int)
{
    return root()->xDelete(root(), name, 0);
}

int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out)
{
    return root()->xAccess(root(), name, flags, out);
}

int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return root()->xFullPathname(root(), name, size, out);
}

void* vfsDlOpen(sqlite3_vfs*, const char* name)
{
    return root()->xDlOpen(root(), name);
}

void vfsDlError(sqlite3_vfs*, int size, char* out)
{
    root()->xDlError(root(), size, out);
}

void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void)
{
    return root()->xDlSym(root(), handle, symbol);
}

void vfsDlClose(sqlite3_vfs*, void* handle)
{
    root()->xDlClose(root(), handle);
}

int vfsRandomness(sqlite3_vfs*, int size, char* out)
{
    return root()->xRandomness(root(), size, out);
}

// Busy waits are counted, not slept.
int vfsSleep(sqlite3_vfs*, int microseconds)
{
    std::lock_guard l(state().m);
    state().slept += microseconds;
    // Reports the whole wait as slept, so a busy timeout is used up without real delay.
    return microseconds;
}

int vfsCurrentTime(sqlite3_vfs*, double* out)
{
    return root()->xCurrentTime(root(), out);
}

int vfsGetLastError(sqlite3_vfs*, int size, char* out)
{
    return root()->xGetLastError ? root()->xGetLastError(root(), size, out) : 0;
}

int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out)
{
    return root()->xCurrentTimeInt64(root(), out);
}

void registerOnce()
{
    static sqlite3_vfs vfs;
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* r = root();
        vfs.iVersion = 2;
        vfs.szOsFile = int(sizeof(File)) + r->szOsFile;
        vfs.mxPathname = r->mxPathname;
        vfs.zName = FaultyVfs::Name;
        vfs.xOpen = vfsOpen;
        vfs.xDelete = vfsDelete;
        vfs.xAccess = vfsAccess;
        vfs.xFullPathname = vfsFullPathname;
        vfs.xDlOpen = vfsDlOpen;
        vfs.xDlError = vfsDlError;
        vfs.xDlSym = vfsDlSym;
        vfs.xDlClose = vfsDlClose;
        vfs.xRandomness = vfsRandomness;
        vfs.xSleep = vfsSleep;
        vfs.xCurrentTime = vfsCurrentTime;
        vfs.xGetLastError = vfsGetLastError;
        vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
        // The 0 keeps the default VFS as it is; only connections that ask for this name go through
        // the wrapper.
        sqlite3_vfs_register(&vfs, 0);
    });
}

} // namespace

const char* storageFaultName(StorageFault kind)
{
    switch (kind) {
    case StorageFault::Write:
        return "write";
    case StorageFault::DiskFull:
        return "disk full";
    case StorageFault::Sync:
        return "sync";
    case StorageFault::Truncate:
        return "truncate";
    case StorageFault::Lock:
        return "lock";
    case StorageFault::LockBusy:
        break;
    }
    return "lock busy";
}

FaultyVfs::FaultyVfs()
{
    registerOnce();
    reset();
    nx::setVfsNameForTesting(QString::fromLatin1(Name));
}

FaultyVfs::~FaultyVfs()
{
    // The VFS stays registered with SQLite, so disarming matters for connections still open
    // through it.
    nx::setVfsNameForTesting(QString());
    disarm();
}

void FaultyVfs::reset()
{
    std::lock_guard l(state().m);
    state().clear();
}

void FaultyVfs::arm(StorageFault kind, int n, bool persistent)
{
    std::lock_guard l(state().m);
    // Restarts the counters, so n counts from this call on and not from the start of the test.
    state().clear();
    state().armed = true;
    state().kind = kind;
    state().n = n;
    state().persistent = persistent;
}

void FaultyVfs::disarm()
{
    std::lock_guard l(state().m);
    // The counters, fired and slept are kept, so they can be read afterwards.
    state().armed = false;
}

// After a run with nothing armed this tells how many calls could fail, which bounds n for a sweep.
// Kinds that share an operation give the same number.
int FaultyVfs::calls(StorageFault kind) const
{
    std::lock_guard l(state().m);
    return state().calls[opOf(kind)];
}

bool FaultyVfs::fired() const
{
    std::lock_guard l(state().m);
    return state().fired;
}

qint64 FaultyVfs::sleptMicroseconds() const
{
    std::lock_guard l(state().m);
    return state().slept;
}

FolderContent folderContent(nx::TnxDatabase& db)
{
    // Set before the names are read, and left set on the caller's database.
    db.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
    FolderContent content;
    for (const QString& name : db.GetTableNames())
        content.insert(name, nx::test::contentOf(db, name, true));
    return content;
}

namespace {

QStringList filesIn(const QString& folder)
{
    // Hidden files are included so that leftovers with a leading dot show up, and sorting by name
    // gives a stable order to compare.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

QStringList strayFiles(const QString& folder)
{
    QStringList stray;
    const QStringList files = filesIn(folder);
    for (const QString& f : files) {
        if (f.endsWith(QLatin1String(".nx1")))
            continue;
        const QString owner = f.chopped(4);
        // For "jobs.nx1-wal" the owner is "jobs.nx1". SQLite keeps such companion files while a
        // WAL database is open, so they are accepted, but only next to their table; without it
        // they count as stray.
        if ((f.endsWith(QLatin1String("-wal")) || f.endsWith(QLatin1String("-shm"))) &&
            owner.endsWith(QLatin1String(".nx1")) && files.contains(owner))
            continue;
        stray.append(f);
    }
    return stray;
}

// Stricter than strayFiles(): the -wal and -shm files of existing tables are listed too.
QStringList nonTableFiles(const QString& folder)
{
    QStringList other;
    for (const QString& f : filesIn(folder))
        if (!f.endsWith(QLatin1String(".nx1")))
            other.append(f);
    return other;
}

} // namespace zeltor::test
