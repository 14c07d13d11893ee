// The zip component: writes a backup archive from a list of files (bare names, deflate level 9,
// the listed extensions stored) and extracts an archive into one folder, safe against hostile
// archives. The format and limits are described in docs/zip.md.
//
// Compression runs on several threads (threads()). A caller that produces the files one by one
// hands each over with CompressAhead() as soon as it is complete: it is compressed in the
// background, into the archive being built, while the caller goes on; Add() then only waits for
// what is still running and completes the archive, with the same events and result as without.
//
// Archives are written with mode 0600 whatever the umask, 0640 in a folder shared with a group
// (setgid); an old archive of the same name that is stricter keeps its stricter mode. While this
// process has an unfinished archive it holds an flock on its temporary file, so a later run can
// tell the temporary files of runs that are gone (RemoveLeftTemporaryFiles).
//
// Main thread only. Add() and Extract() are synchronous; while they work they emit
// ZipperMessage (one per problem, before the call raises zeltor::Error) and ZipperProgress. A
// slot may run the event loop inside those signals; calling Add() or Extract() again from there
// is refused. An exception thrown by a slot ends the operation cleanly and is passed on.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace zeltor::zip {

// What a progress event reports.
struct TZipProgress
{
    enum Kind
    {
        NewFile,   // a file begins
        FileBytes, // some more bytes of the current file are done
        EndFile,   // the current file is complete
    };
    Kind kind = NewFile;
    QString itemName;      // the entry's bare name
    QString path;          // the file on disk (source when adding, target when extracting)
    qint64 bytesDone = 0;  // uncompressed bytes of this item done so far
    qint64 bytesTotal = 0; // uncompressed size of this item
};

// The component's own error codes in ZipperMessage (libzip's own codes are below 100).
enum ZipErrorCode
{
    kZipErrSource = 100,
    kZipErrDuplicateName = 101,
    kZipErrNothingToAdd = 102,
    kZipErrCommit = 103,
    kZipErrEntryName = 104,
    kZipErrSymlink = 105,
    kZipErrLimit = 106,
    kZipErrWrite = 107,
    kZipErrBusy = 108,
    kZipErrSpace = 109,
};

class Zipper : public QObject
{
    Q_OBJECT
public:
    explicit Zipper(QObject* parent = nullptr);
    ~Zipper() override;

    // The archive written by Add() and read by Extract().
    QString fileName() const { return fileName_; }
    void setFileName(const QString& fileName) { fileName_ = fileName; }

    // Add: full paths of the plain files to put into the archive, in order.
    QStringList fileSpecs() const { return fileSpecs_; }
    void setFileSpecs(const QStringList& specs) { fileSpecs_ = specs; }
    // Add: extensions (without the dot, any case) stored without compression.
    QStringList storedExtensions() const { return storedExtensions_; }
    void setStoredExtensions(const QStringList& extensions) { storedExtensions_ = extensions; }
    static QStringList defaultStoredExtensions();

    // Extract: the folder the entries are written into (created when missing).
    QString baseDir() const { return baseDir_; }
    void setBaseDir(const QString& dir) { baseDir_ = dir; }
    // Extract: limits against decompression bombs (see docs/zip.md). Every entry is refused the
    // moment it unpacks to more than it declares; the declared sizes together must stay within
    // maxTotalBytes() (the caller's bound, e.g. what the archive's manifest lists; by default
    // none beyond the declared sizes) and within the free space of the base folder's file
    // system less a margin (spaceMargin()), which is checked again while writing.
    qint64 maxTotalBytes() const { return maxTotalBytes_; }
    void setMaxTotalBytes(qint64 bytes) { maxTotalBytes_ = bytes; }
    double maxEntryRatio() const { return maxEntryRatio_; }
    void setMaxEntryRatio(double ratio) { maxEntryRatio_ = ratio; }
    static constexpr qint64 kDefaultMaxTotalBytes = std::numeric_limits<qint64>::max();
    static constexpr double kDefaultMaxEntryRatio = 1100.0;

    // The space of a file system: bytes available to the program, and its whole size.
    struct TDiskSpace
    {
        qint64 available = 0;
        qint64 size = 0;
    };
    // Tells the space of the file system holding a folder; nullopt when it cannot be told (the
    // extraction then goes on without the space limit). Called on the extracting threads.
    using TDiskSpaceProbe = std::function<std::optional<TDiskSpace>(const QString& folder)>;
    // Extract: how the free space is found; empty (the default) asks the system (statvfs).
    // Tests give a file system of their own.
    void setDiskSpaceProbe(TDiskSpaceProbe probe) { diskSpaceProbe_ = std::move(probe); }
    static std::optional<TDiskSpace> systemDiskSpace(const QString& folder);
    // What an extraction leaves free on a file system of `size` bytes: 1 % of it, between
    // 16 MiB and 64 MiB, so that the system and the programs beside the restore keep room to work
    // and a restore that fits is not refused on a nearly full disk for want of a large margin.
    static qint64 spaceMargin(qint64 size);
    // Threads used to compress and extract: 0 = one per core (the default); 1 = one deflate
    // worker, and extraction entirely on the calling thread. Events are always delivered on the
    // calling thread, in entry order.
    int threads() const { return threads_; }
    void setThreads(int threads) { threads_ = threads < 0 ? 0 : threads; }

    // Writes the archive fileName() from fileSpecs(); the old archive of that name is replaced
    // only when the new one is complete. Throws zeltor::Error on failure.
    void Add();
    // Starts compressing a complete file for the next Add() into fileName() in the background.
    // Add() uses the result when the file is among its fileSpecs() and has not changed since
    // (else it compresses the file again); it is an optimisation only and never fails: any
    // trouble is met again, and reported, by Add().
    void CompressAhead(const QString& path);
    // Extracts every entry of fileName() into baseDir(). Throws zeltor::Error on failure.
    void Extract();
    // The number of entries in fileName(); 0 when it cannot be read (Extract() then says why).
    int entryCount() const;
    // The names of the entries in fileName(), in the archive's order, the note entry left out;
    // empty when it cannot be read.
    QStringList entryNames() const;

    // Add: a note stored with the archive (a backup's manifest). Made by the maker from the
    // entries once they are all written, it goes into the archive comment when it fits (65535
    // bytes), else into an entry NoteEntryName() written last. Extract() and entryCount() leave
    // that entry out; ReadNote() returns the note from either place (empty when there is none).
    struct TEntryDigest
    {
        QString name;
        qint64 size = 0;
        QByteArray sha256; // raw, 32 bytes
    };
    using TNoteMaker = std::function<QByteArray(const QList<TEntryDigest>&)>;
    void setNoteMaker(TNoteMaker maker) { noteMaker_ = std::move(maker); }
    static QString NoteEntryName() { return QStringLiteral(".zeltor-manifest.json"); }
    static constexpr qint64 kMaxNoteBytes = qint64(64) << 20;
    QByteArray ReadNote() const;

    // Add: with commitLater, a complete archive is left under a temporary name beside
    // fileName() (pendingFile()) for the caller to check; Commit() then renames it over
    // fileName(), Discard() removes it (as does the next Add() and the destructor). Discard()
    // also drops what CompressAhead() started.
    void setCommitLater(bool later) { commitLater_ = later; }
    QString pendingFile() const;
    void Commit();
    void Discard();

    // Removes the temporary files of unfinished archives in folder that no live process holds:
    // names of the exact form Add() gives them (".<archive name>.tmp-" and six letters or
    // digits) whose archive name `ours` accepts, plain files of this user whose lock is free.
    // Anything else (links, folders, other users' files, other names) is left. Returns the files
    // removed. Any thread.
    static QStringList RemoveLeftTemporaryFiles(const QString& folder,
                                                const std::function<bool(const QString&)>& ours);

    // Files added by the last Add() or extracted by the last Extract().
    int SuccessCnt() const { return successCnt_; }

signals:
    void ZipperMessage(int errorCode, const QString& message);
    void ZipperProgress(const zeltor::zip::TZipProgress& details);

private:
    struct Build;
    [[noreturn]] void fail(int code, const QString& message);
    Build* startBuild();
    bool nameBuild();
    bool storedName(const QString& name) const;
    void progress(TZipProgress::Kind kind, const QString& itemName, const QString& path,
                  qint64 done, qint64 total);
    void extractEntries(void* archive, const QString& baseDir);

    QString fileName_;
    QStringList fileSpecs_;
    QStringList storedExtensions_;
    QString baseDir_;
    qint64 maxTotalBytes_ = kDefaultMaxTotalBytes;
    TDiskSpaceProbe diskSpaceProbe_;
    double maxEntryRatio_ = kDefaultMaxEntryRatio;
    int threads_ = 0;
    int successCnt_ = 0;
    bool busy_ = false;
    std::unique_ptr<Build> build_; // the archive being built, from CompressAhead() or Add()
    TNoteMaker noteMaker_;
    bool commitLater_ = false;
};

} // namespace zeltor::zip

Q_DECLARE_METATYPE(zeltor::zip::TZipProgress)
