/*
 * Runs Zipper against real files: adding, extracting, limits, file modes, left temporary files and
 * free space. Archives come from Zipper itself, from Python's zipfile or, where headers must lie,
 * from craftArchive(); afterwards the folders, the signals and the raised error are compared.
 * Events collects the signals of one zipper, while extractWith() records a whole extraction as an
 * ExtractRun, so that expectSameExtraction() can hold a run on several threads against the run on
 * one. The programs python3 and unzip must be installed.
 */
#include "platform/os/error.h"
#include "platform/zip/zipper.h"
#include "tests/support/errors.h"
#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting_child.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

namespace zeltor::zip {
namespace {

using test::TempDir;

// Runs a program and returns its exit code and standard output.
std::pair<int, QString> run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(-1);
    // A program that crashed gives -1, so it cannot pass for one that ended with code 0. Standard
    // error is not part of the returned text.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput())};
}

// Writes an archive with Python's zipfile; body uses `z` (the open ZipFile) and `zipfile`.
void pythonZip(const QString& path, const QString& body, const QStringList& moreArgs = {})
{
    // The body runs between opening and closing `z`, so it can add entries freely and read
    // moreArgs from sys.argv[2] on. The closing call writes the central directory, without which
    // the file is no archive.
    const QString script = QStringLiteral("import sys, zipfile\n"
                                          "z = zipfile.ZipFile(sys.argv[1], 'w', "
                                          "zipfile.ZIP_DEFLATED)\n") +
                           body + QStringLiteral("\nz.close()\n");
    // ASSERT_EQ returns only from this helper: a failing script marks the test as failed, but the
    // caller goes on.
    ASSERT_EQ(
        run(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script, path} + moreArgs)
            .first,
        0);
}

QStringList filesIn(const QString& dir)
{
    // Hidden and system entries are included so that dot-named temporary files and broken links
    // cannot go unnoticed. Folders are listed but not entered, and a folder that does not exist
    // gives an empty list.
    QStringList names = QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    return names;
}

// Records the events of a zipper.
struct Events
{
    // The connected lambdas hold `this`, so the object must stay at its address for as long as the
    // zipper emits signals.
    explicit Events(Zipper& zipper)
    {
        QObject::connect(&zipper, &Zipper::ZipperProgress, [this](const TZipProgress& p) {
            if (p.kind == TZipProgress::NewFile)
                newFiles << p.itemName;
            // Looked up at every event, so a test can set, change or clear the callback between
            // two operations. It runs after the name is recorded, so a callback that throws still
            // leaves its NewFile in newFiles.
            if (onProgress)
                onProgress(p);
        });
        QObject::connect(&zipper, &Zipper::ZipperMessage, [this](int code, const QString& text) {
            messages << qMakePair(code, text);
        });
    }
    QStringList newFiles;
    QList<QPair<int, QString>> messages;
    std::function<void(const TZipProgress&)> onProgress;
};

TEST(Zipper, RoundTripWritesBareNamesAtLevel9AndExtractsThemBack)
{
    TempDir tmp;
    // The text is 24 bytes long and is repeated 873813 times, which gives 20971512 bytes, just
    // under 20 MiB.
    const QByteArray big = QByteArray("compressible table page ").repeated(20 * 1024 * 1024 / 24);
    // The upper-case extension of Logo.PNG checks that the choice to store ignores case. Its 5000
    // equal bytes would deflate very well, so finding it stored shows that the name decides and
    // not the content.
    const QStringList names = {QStringLiteral("Orders.nx1"), QStringLiteral("Empty.nx1"),
                               QStringLiteral("Big.nx1"), QStringLiteral("Logo.PNG")};
    const QList<QByteArray> contents = {"some records", "", big, QByteArray(5000, 'p')};
    QStringList specs;
    for (int i = 0; i < names.size(); ++i)
        specs << tmp.writeFile(QStringLiteral("src/") + names[i], contents[i]);

    Zipper zipper;
    Events events(zipper);
    int pumped = 0;
    events.onProgress = [&](const TZipProgress&) {
        // A slot may run the event loop; calling the component again from there is refused.
        QTimer::singleShot(0, [&] { ++pumped; });
        // The timer queued above fires in here, so a `pumped` above zero proves that the event
        // loop ran inside the slot.
        QCoreApplication::processEvents();
        // The refusal is raised to the slot alone; the Add() in progress is not disturbed and
        // still counts four files.
        EXPECT_FALSE(test::errorOf([&] { zipper.Extract(); }).isEmpty());
    };
    zipper.setFileName(tmp.filePath(QStringLiteral("out/Zeltor151006.ZIP")));
    tmp.makeDir(QStringLiteral("out"));
    zipper.setFileSpecs(specs);
    zipper.Add();
    EXPECT_EQ(zipper.SuccessCnt(), 4);
    EXPECT_EQ(events.newFiles, names);
    EXPECT_GT(pumped, 0);
    // The listing includes hidden files, so this also shows that no temporary file is left beside
    // the archive.
    EXPECT_EQ(filesIn(tmp.filePath(QStringLiteral("out"))), QStringList{"Zeltor151006.ZIP"});

    EXPECT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-tq"), zipper.fileName()}).first, 0);
    // zipinfo: one line per entry, "defX" = deflated at maximum compression, "stor" = stored.
    const auto [rc, listing] =
        run(QStringLiteral("unzip"), {QStringLiteral("-Z"), zipper.fileName()});
    ASSERT_EQ(rc, 0);
    for (const QString& line : listing.split(QLatin1Char('\n'))) {
        // The loop checks only the lines it finds. That no entry is missing follows from the -Z1
        // listing below, which gives the bare names in the order of the file list.
        if (line.endsWith(QLatin1String("Orders.nx1")) || line.endsWith(QLatin1String("Big.nx1"))) {
            EXPECT_TRUE(line.contains(QLatin1String(" defX "))) << line;
        }
        if (line.endsWith(QLatin1String("Logo.PNG"))) {
            EXPECT_TRUE(line.contains(QLatin1String(" stor "))) << line;
        }
    }
    EXPECT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), zipper.fileName()})
                  .second.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              names);

    events.newFiles.clear();
    events.messages.clear(); // the refused calls from inside the slot
    // The old callback would call Extract() from inside the extraction below, and each refusal
    // would add a message, while the end of the test expects none.
    events.onProgress = nullptr;
    const QString target = tmp.makeDir(QStringLiteral("restore"));
    tmp.writeFile(QStringLiteral("restore/Orders.nx1"), "old content is overwritten");
    zipper.setBaseDir(target);
    EXPECT_EQ(zipper.entryCount(), 4);
    zipper.Extract();
    EXPECT_EQ(zipper.SuccessCnt(), 4);
    EXPECT_EQ(events.newFiles, names);
    EXPECT_EQ(filesIn(target).size(), 4);
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(test::readFile(target + QLatin1Char('/') + names[i]), contents[i]) << names[i];
    EXPECT_TRUE(events.messages.isEmpty());
}

TEST(Zipper, FailedAddLeavesTheOldArchiveAndNoTemporaryFile)
{
    // Each case spoils Add() in another way, on top of an existing archive. The setup gets the
    // Events object too, so that a failure can be timed by a progress event and strike in the
    // middle of the work.
    struct Case
    {
        const char* what;
        // Prepares the failure; returns the file specifications.
        std::function<QStringList(TempDir&, Zipper&, Events&)> setup;
        // A failure that Zipper finds itself is announced once through ZipperMessage and also
        // raised. An exception from a slot only passes through, without a message.
        bool messageExpected;
    };
    const Case cases[] = {
        {"missing source",
         [](TempDir& t, Zipper&, Events&) {
             return QStringList{t.writeFile(QStringLiteral("s/a.nx1"), "a"),
                                t.filePath(QStringLiteral("s/gone.nx1"))};
         },
         true},
        {"folder as source",
         [](TempDir& t, Zipper&, Events&) {
             return QStringList{t.makeDir(QStringLiteral("s/sub"))};
         },
         true},
        {"duplicate bare name",
         [](TempDir& t, Zipper&, Events&) {
             return QStringList{t.writeFile(QStringLiteral("s/a.nx1"), "a"),
                                t.writeFile(QStringLiteral("s/b/a.nx1"), "b")};
         },
         true},
        {"source vanishes while the archive is written",
         [](TempDir& t, Zipper&, Events& e) {
             const QString second = t.writeFile(QStringLiteral("s/b.nx1"), "b");
             // The file is removed when "a.nx1" is begun, so it was still there when Add() started
             // and is missing only when its turn comes. The path is captured by value because the
             // callback outlives the setup function.
             e.onProgress = [second](const TZipProgress& p) {
                 if (p.kind == TZipProgress::NewFile && p.itemName == QLatin1String("a.nx1"))
                     QFile::remove(second);
             };
             return QStringList{t.writeFile(QStringLiteral("s/a.nx1"), "a"), second};
         },
         true},
        {"a slot throws",
         [](TempDir& t, Zipper&, Events& e) {
             e.onProgress = [](const TZipProgress&) { throw Error(QStringLiteral("stop")); };
             return QStringList{t.writeFile(QStringLiteral("s/a.nx1"), "a")};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const QString out = tmp.makeDir(QStringLiteral("out"));
        const QString archive = tmp.writeFile(QStringLiteral("out/Z.ZIP"), "yesterday's archive");
        Zipper zipper;
        Events events(zipper);
        zipper.setFileName(archive);
        // Runs after Events is connected, since a setup may install onProgress, and before Add(),
        // which must meet the prepared failure.
        zipper.setFileSpecs(c.setup(tmp, zipper, events));
        EXPECT_FALSE(test::errorOf([&] { zipper.Add(); }).isEmpty());
        EXPECT_EQ(zipper.SuccessCnt(), 0);
        // The old content must survive byte for byte, so the target may be replaced only once the
        // new archive is complete.
        EXPECT_EQ(test::readFile(archive), QByteArray("yesterday's archive"));
        EXPECT_EQ(filesIn(out), QStringList{"Z.ZIP"});
        EXPECT_EQ(events.messages.size(), c.messageExpected ? 1 : 0);
        if (!events.messages.isEmpty()) {
            EXPECT_GT(events.messages[0].first, 0);
        }
    }
}

// Whatever the umask, an archive (complete, and while it waits for its commit) is the owner's
// alone; in a folder shared with a group (setgid) its group may read it too; an old archive's
// stricter mode stays.
TEST(Zipper, ArchivesAreTheOwnersAloneOrReadableByTheirSharedFoldersGroup)
{
    const std::optional<gid_t> group = test::anotherGroup();
    // The expected mode is what the folder allows, cut down by the old archive's mode. A plain
    // folder allows 0600 and a shared one 0640: 0600 over 0644 stays 0600, 0600 over 0400 becomes
    // 0400, and 0640 over 0600 becomes 0600. An old mode can only take bits away, never add them.
    const struct
    {
        const char* what;
        bool shared;
        int oldMode; // -1: no old archive
        int expected;
    } cases[] = {{"new", false, -1, 0600},
                 {"over 0644", false, 0644, 0600},
                 {"over 0400", false, 0400, 0400},
                 {"shared", true, -1, 0640},
                 {"shared over 0644", true, 0644, 0640},
                 {"shared over 0600", true, 0600, 0600}};
    // Under umask 0 a file created with default permissions would be open to everybody, so the
    // expected modes must be set on purpose. 022 is the usual setting, and the result has to be
    // the same.
    for (const mode_t mask : {mode_t(0), mode_t(022)}) {
        const test::ScopedUmask umask(mask);
        for (const auto& c : cases) {
            SCOPED_TRACE(
                QStringLiteral("%1, umask %2").arg(c.what).arg(mask, 3, 8, QLatin1Char('0')));
            TempDir tmp;
            const QString out = tmp.makeDir(QStringLiteral("out"));
            // Sharing needs a second group that this user belongs to. Where there is none, the
            // shared cases are passed over and the others still run.
            if (c.shared && (!group || !test::shareWithGroup(out, *group)))
                continue; // no group to share with here
            const QString archive = out + QStringLiteral("/Z.ZIP");
            if (c.oldMode >= 0) {
                tmp.writeFile(QStringLiteral("out/Z.ZIP"), "old");
                ::chmod(QFile::encodeName(archive).constData(), mode_t(c.oldMode));
            }
            Zipper zipper;
            zipper.setFileName(archive);
            zipper.setFileSpecs({tmp.writeFile(QStringLiteral("a.nx1"), "a")});
            zipper.setCommitLater(true);
            zipper.Add();
            // Checked before Commit() as well, because the waiting file already holds the whole
            // content and must not be readable by more people than the final archive.
            EXPECT_EQ(test::modeOf(zipper.pendingFile()), c.expected);
            zipper.Commit();
            EXPECT_EQ(test::modeOf(archive), c.expected);
            if (c.shared) {
                // `group` has a value here, as shared cases without one were skipped above. The
                // archive takes over the group of the setgid folder and not the user's primary
                // group.
                EXPECT_EQ(QFileInfo(archive).groupId(), *group);
            }
        }
    }
}

// Only the temporary files of unfinished archives that no live process holds are removed: names
// of the exact form, of an archive the caller accepts, plain files of this user. A writer's file
// (of this process, or one another process holds) stays until the writer is gone.
TEST(Zipper, LeftTemporaryFilesOfWritersThatAreGoneAreRemoved)
{
    TempDir tmp;
    const QString out = tmp.makeDir(QStringLiteral("out"));
    // The filter is asked about the archive's name, without the leading dot and the ".tmp-"
    // ending: for ".Zal260304.ZIP.tmp-Ab12Cd" the name it has to accept is "Zal260304.ZIP".
    const auto ours = [](const QString& archive) {
        static const QRegularExpression backup(QStringLiteral("^Zal[0-9]{6}\\.ZIP$"));
        return backup.match(archive).hasMatch();
    };
    // Has the right form and an accepted archive name, and nobody holds it: the one file the first
    // clean-up may remove.
    const QString dead = tmp.writeFile(QStringLiteral("out/.Zal260304.ZIP.tmp-Ab12Cd"), "x");

    Zipper writer;
    writer.setFileName(out + QStringLiteral("/Zal260305.ZIP"));
    writer.setFileSpecs({tmp.writeFile(QStringLiteral("a.nx1"), "a")});
    // Without a commit the writer keeps its temporary file, which gives the clean-up a file in use
    // by this very process.
    writer.setCommitLater(true);
    writer.Add();
    const QString pending = writer.pendingFile();

    // Another process's writer: the file locked here, then held by a child alone.
    const QString other = tmp.writeFile(QStringLiteral("out/.Zal260306.ZIP.tmp-Qw34Er"), "x");
    const int fd = ::open(QFile::encodeName(other).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // A flock() lock belongs to the open file and not to one descriptor. The child has to be
    // started after the lock is taken and before our descriptor is closed; from then on its
    // inherited copy alone keeps the lock.
    auto holder = std::make_unique<test::WaitingChild>();
    ::close(fd);

    // Each name misses the pattern in one point: an ending of five characters, one of seven, one
    // with an underscore, no leading dot, another archive prefix, and seven digits instead of six.
    QStringList kept;
    for (const char* name :
         {".Zal260304.ZIP.tmp-Ab12C", ".Zal260304.ZIP.tmp-Ab12Cd7", ".Zal260304.ZIP.tmp-Ab_2Cd",
          "Zal260304.ZIP.tmp-Ab12Cd", ".Jiny260304.ZIP.tmp-Ab12Cd", ".Zal2603041.ZIP.tmp-Ab12Cd"})
        kept << tmp.writeFile(QStringLiteral("out/") + QLatin1String(name), "foreign");
    const QString victim = tmp.writeFile(QStringLiteral("victim.txt"), "precious");
    // The link has a matching name but is no plain file, so it must stay, and the file it points
    // to must stay as it is.
    kept << out + QStringLiteral("/.Zal260307.ZIP.tmp-Ln56Kk");
    ASSERT_TRUE(QFile::link(victim, kept.last()));
    kept << tmp.makeDir(QStringLiteral("out/.Zal260308.ZIP.tmp-Dd78Ff"));
    const QString theirs = tmp.writeFile(QStringLiteral("out/.Zal260309.ZIP.tmp-Uu90Vv"), "x");
    // Giving a file away takes privileges. If it works, the file belongs to another user and must
    // be kept; if not, it is still ours and would be removed as a left file, so it is taken out
    // beforehand.
    if (::chown(QFile::encodeName(theirs).constData(), 65534, 65534) == 0)
        kept << theirs;
    else
        QFile::remove(theirs);

    EXPECT_EQ(Zipper::RemoveLeftTemporaryFiles(out, ours), QStringList{dead});
    QStringList expected = kept + QStringList{pending, other};
    // The clean-up returns full paths, while filesIn() gives bare names in sorted order, so the
    // expected list is brought into that form.
    for (QString& path : expected)
        path = QFileInfo(path).fileName();
    expected.sort();
    EXPECT_EQ(filesIn(out), expected);
    EXPECT_EQ(test::readFile(victim), QByteArray("precious"));

    // Ending the child releases the last hold on the lock. The same file that was kept a moment
    // ago is now a left one, while the living writer's file is still spared.
    holder.reset();
    EXPECT_EQ(Zipper::RemoveLeftTemporaryFiles(out, ours), QStringList{other});
    // That the commit succeeds shows that both clean-ups left the writer's file alone. It then has
    // its final name, so the last run finds nothing.
    writer.Commit();
    EXPECT_TRUE(QFileInfo::exists(out + QStringLiteral("/Zal260305.ZIP")));
    EXPECT_EQ(Zipper::RemoveLeftTemporaryFiles(out, ours), QStringList());
}

TEST(Zipper, HostileArchivesWriteNothingOutsideTheBaseFolder)
{
    struct Case
    {
        const char* what;
        QString body; // Python building the archive
        bool fails;
        QStringList filesAfter; // in the base folder
        // One message for each refused entry and one for the error raised at the end. With four
        // refused names that makes 5, with one refused link 2. A broken limit stops the extraction
        // at once and gives a single message.
        int messages;
        std::function<void(Zipper&)> limits;
    };
    // In the case of the total limit the entries declare 3145729 bytes against 2097152 allowed,
    // and not even the small first entry is kept. In the ratio case, 3 MiB of zeros shrink to a
    // few KiB, around a thousand to one, far over the 100 allowed.
    const Case cases[] = {
        {"traversal names are reduced to their last component",
         QStringLiteral("z.writestr('../x1', 'a')\nz.writestr('/etc/x2', 'b')\n"
                        "z.writestr('a/../../x3', 'c')\nz.writestr('d\\\\..\\\\x4', 'd')\n"
                        "z.writestr('dir/', '')"),
         false,
         {"x1", "x2", "x3", "x4"},
         0},
        {"empty, '.' and '..' names are refused, the rest is extracted",
         QStringLiteral("z.writestr('ok', 'a')\nz.writestr('.', 'b')\nz.writestr('..', 'c')\n"
                        "z.writestr('a/..', 'd')\nz.writestr('a/.', 'e')"),
         true,
         {"ok"},
         5},
        {"a symbolic link is refused",
         QStringLiteral("i = zipfile.ZipInfo('link')\ni.create_system = 3\n"
                        "i.external_attr = 0o120777 << 16\nz.writestr(i, '../../outside')\n"
                        "z.writestr('ok', 'a')"),
         true,
         {"ok"},
         2},
        {"a bomb over the total limit",
         QStringLiteral("z.writestr('small', 'a')\nz.writestr('bomb', b'\\0' * (3 << 20))"),
         true,
         {},
         1,
         [](Zipper& z) { z.setMaxTotalBytes(2 << 20); }},
        {"a bomb over the ratio limit",
         QStringLiteral("z.writestr('bomb', b'\\0' * (3 << 20))"),
         true,
         {},
         1,
         [](Zipper& z) { z.setMaxEntryRatio(100); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const QString archive = tmp.filePath(QStringLiteral("h.zip"));
        pythonZip(archive, c.body);
        // The base lies three levels deep so that a name climbing out would land in a folder the
        // checks below list: "../x1" in a/b and "a/../../x3" in a/b as well, the link's target
        // "../../outside" in a.
        const QString base = tmp.makeDir(QStringLiteral("a/b/base"));
        Zipper zipper;
        Events events(zipper);
        if (c.limits)
            c.limits(zipper);
        zipper.setFileName(archive);
        zipper.setBaseDir(base);
        EXPECT_EQ(test::errorOf([&] { zipper.Extract(); }).isEmpty(), !c.fails);
        // Refused names do not stop the others: what can be extracted is there, even when the call
        // ends with an error.
        EXPECT_EQ(filesIn(base), c.filesAfter);
        EXPECT_EQ(zipper.SuccessCnt(), c.filesAfter.size());
        EXPECT_EQ(events.messages.size(), c.messages);
        EXPECT_EQ(filesIn(tmp.path()), (QStringList{"a", "h.zip"}));
        EXPECT_EQ(filesIn(tmp.filePath(QStringLiteral("a"))), QStringList{"b"});
        EXPECT_EQ(filesIn(tmp.filePath(QStringLiteral("a/b"))), QStringList{"base"});
    }
}

TEST(Zipper, DamagedArchivesRaiseAndLeaveNoPartFile)
{
    TempDir tmp;
    const QString good = tmp.filePath(QStringLiteral("good.zip"));
    // Stored, so that a flipped byte is a CRC error rather than a broken deflate stream.
    pythonZip(good, QStringLiteral("z.writestr('first', 'x' * 1000)\n"
                                   "z.writestr('second', 'y' * 100000, zipfile.ZIP_STORED)"));
    const QByteArray bytes = test::readFile(good);
    QByteArray flipped = bytes;
    // The first long run of "y" is the stored data of the second entry, and 50 bytes further is
    // well inside it. If the run were not found, indexOf() would give -1 and `at` would be 49,
    // which the next line catches.
    const qsizetype at = bytes.indexOf(QByteArray(100, 'y')) + 50;
    ASSERT_GT(at, 50);
    flipped[at] = 'z';
    // Half a file has lost the central directory at its end, so no entry can be found and nothing
    // is written. The flipped byte shows only when the second entry's CRC is compared, and by then
    // the first entry is complete and stays.
    const struct
    {
        const char* what;
        QByteArray bytes;
        QStringList filesAfter;
    } cases[] = {
        {"truncated", bytes.left(bytes.size() / 2), {}},
        {"no zip at all", QByteArray(4000, 'q'), {}},
        {"CRC error in the second entry", flipped, {"first"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString archive = tmp.writeFile(QStringLiteral("bad.zip"), c.bytes);
        const QString base = tmp.filePath(QStringLiteral("base"));
        // All cases share one base folder, so it is removed first; otherwise files of an earlier
        // case could be mistaken for this one's. The CRC case also shows that Extract() creates a
        // missing base folder.
        QDir(base).removeRecursively();
        Zipper zipper;
        Events events(zipper);
        zipper.setFileName(archive);
        zipper.setBaseDir(base);
        EXPECT_FALSE(test::errorOf([&] { zipper.Extract(); }).isEmpty());
        ASSERT_EQ(events.messages.size(), 1);
        EXPECT_GT(events.messages[0].first, 0);
        EXPECT_EQ(filesIn(base), c.filesAfter);
    }
}

// What one extraction did: every event and message in order (paths relative to the base
// folder), the error it raised and the files it left.
struct ExtractRun
{
    QStringList log;
    QString error;
    QStringList files;
    // In the order of `files`: contents[i] is what files[i] holds.
    QList<QByteArray> contents;
};

// Runs one extraction into `base` and turns all that can be observed into plain values. An Error
// is caught and stored, so failed runs can be compared like good ones; other exceptions pass
// through to the test.
ExtractRun extractWith(int threads, const QString& archive, const QString& base,
                       std::function<void(const TZipProgress&)> onProgress = nullptr,
                       const std::function<void(Zipper&)>& configure = nullptr)
{
    // Indexed with p.kind, so the names must stand in the order of the enum's values.
    static const char* const kKinds[] = {"NewFile", "FileBytes", "EndFile"};
    ExtractRun result;
    Zipper zipper;
    zipper.setThreads(threads);
    // Called before the extraction starts, which lets a test set limits or a disk space probe on a
    // zipper it never owns.
    if (configure)
        configure(zipper);
    zipper.setFileName(archive);
    zipper.setBaseDir(base);
    QObject::connect(&zipper, &Zipper::ZipperProgress, [&](const TZipProgress& p) {
        // The base folder is cut off the path, since runs that are to be compared write to
        // different folders. The line is logged before onProgress is called, so an event whose
        // callback throws is in the log too.
        result.log << QStringLiteral("%1 %2 %3 %4/%5")
                          .arg(QLatin1String(kKinds[p.kind]), p.itemName,
                               QString(p.path).remove(0, base.size()))
                          .arg(p.bytesDone)
                          .arg(p.bytesTotal);
        if (onProgress)
            onProgress(p);
    });
    QObject::connect(&zipper, &Zipper::ZipperMessage, [&](int code, const QString& text) {
        result.log << QStringLiteral("message %1 %2").arg(code).arg(text);
    });
    try {
        zipper.Extract();
    } catch (const Error& e) {
        result.error = e.message();
    }
    result.files = filesIn(base);
    for (const QString& name : result.files)
        result.contents << test::readFile(base + QLatin1Char('/') + name);
    // Holds for every run, failed ones included: the count equals the number of EndFile events, so
    // an entry that was begun but not finished does not count.
    EXPECT_EQ(zipper.SuccessCnt(), result.log.filter(QRegularExpression("^EndFile ")).size());
    return result;
}

// Several threads extract what one thread does, and the calling thread sees the same events in
// the same order; only FileBytes of an entry may be fewer, as the latest one stands for those
// not yet delivered.
void expectSameExtraction(const ExtractRun& one, const ExtractRun& several)
{
    EXPECT_EQ(several.error, one.error);
    EXPECT_EQ(several.files, one.files);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of content on a failure.
    EXPECT_TRUE(several.contents == one.contents);
    const QRegularExpression fileBytes(QStringLiteral("^FileBytes "));
    // Without the FileBytes lines both logs must be equal, line by line. Those lines are checked
    // separately below, because their number may differ.
    QStringList oneWithout = one.log;
    QStringList severalWithout = several.log;
    oneWithout.removeIf([&](const QString& line) { return fileBytes.match(line).hasMatch(); });
    severalWithout.removeIf([&](const QString& line) { return fileBytes.match(line).hasMatch(); });
    EXPECT_EQ(severalWithout, oneWithout);
    // Each line of the longer-threaded run has to be found in the one-thread log at or behind the
    // place of the line before it, as `at` never moves back. Against a log A B C, the lines A C
    // pass; for C A the search for A runs to the end and fails.
    qsizetype at = 0;
    for (const QString& line : several.log) {
        while (at < one.log.size() && one.log[at] != line)
            ++at;
        ASSERT_LT(at, one.log.size()) << "out of order: " << line.toStdString();
    }
}

TEST(Zipper, ExtractionOnSeveralThreadsWritesAndReportsAsOneThreadDoes)
{
    TempDir tmp;
    const QString archive = tmp.filePath(QStringLiteral("many.zip"));
    // Large entries (FileBytes every 4 MiB) among tiny and empty ones, a stored one, a folder and
    // a refused name in the middle; expect/ gets what each file must hold.
    pythonZip(archive,
              QStringLiteral(
                  "import os, random\n"
                  "r = random.Random(7)\n"
                  "os.mkdir(sys.argv[2])\n"
                  "def put(name, data, method=zipfile.ZIP_DEFLATED):\n"
                  "    z.writestr(name, data, method)\n"
                  "    open(os.path.join(sys.argv[2], name.split('/')[-1]), 'wb').write(data)\n"
                  "put('tables/Big.nx1', b''.join(b'%08d,' % i for i in range(1100000)))\n"
                  "for i in range(6): put('t%d.nx1' % i, b'row %d' % i * (i * 100))\n"
                  "put('Random.nx1', r.randbytes(9 << 20))\n"
                  "z.writestr('dir/', '')\n"
                  "z.writestr('a/..', 'refused')\n"
                  "put('Stored.nx1', r.randbytes(3 << 20), zipfile.ZIP_STORED)\n"
                  "for i in range(6, 12): put('t%d.nx1' % i, r.randbytes(i * 1000))\n"
                  "put('Last.nx1', b'last')"),
              {tmp.filePath(QStringLiteral("expect"))});

    // The one-thread run is first checked against what Python wrote into expect/, and then serves
    // as the model for the others. Neither the folder entry nor the refused name goes through
    // put(), so expect/ holds only what should come out.
    const ExtractRun one = extractWith(1, archive, tmp.filePath(QStringLiteral("one")));
    EXPECT_FALSE(one.error.isEmpty()); // the refused entry, after all the others
    EXPECT_EQ(one.files, filesIn(tmp.filePath(QStringLiteral("expect"))));
    for (qsizetype i = 0; i < one.files.size(); ++i)
        EXPECT_TRUE(one.contents[i] ==
                    test::readFile(tmp.filePath(QStringLiteral("expect/") + one.files[i])))
            << one.files[i].toStdString();
    // Big.nx1 has 1100000 times 9 bytes, 9900000 in all, and passes 4 MiB and 8 MiB; Random.nx1
    // with 9 MiB passes the same two marks. Stored.nx1 with 3 MiB reaches none, which makes 4.
    EXPECT_EQ(one.log.filter(QRegularExpression("^FileBytes ")).size(), 4);
    // One message for the refused entry "a/.." and one for the error raised at the end.
    EXPECT_EQ(one.log.filter(QRegularExpression("^message ")).size(), 2);

    for (int threads : {2, 4, 0}) {
        SCOPED_TRACE(threads);
        expectSameExtraction(
            one, extractWith(threads, archive, tmp.filePath(QStringLiteral("n%1").arg(threads))));
    }
}

TEST(Zipper, SeveralThreadsWriteSameNamesInOrderAndStopWhereOneThreadStops)
{
    TempDir tmp;
    const QString good = tmp.filePath(QStringLiteral("good.zip"));
    // While the large entries before the damaged one are written (its CRC is checked at its
    // end), workers finish the small ones after it. Entries of the same bare name are written in
    // entry order, so the last one wins; "x.part" is the part file of "x" too, so the last "x"
    // replaces and then renames it, as on one thread.
    pythonZip(good, QStringLiteral("import random\n"
                                   "r = random.Random(3)\n"
                                   "z.writestr('first', 'f' * 1000)\n"
                                   "z.writestr('big', r.randbytes(4 << 20))\n"
                                   "z.writestr('damaged', 'y' * (3 << 20), zipfile.ZIP_STORED)\n"
                                   "for i in range(4): z.writestr('after%d' % i, 'a' * i)\n"
                                   "z.writestr('a/x', r.randbytes(3 << 20))\n"
                                   "z.writestr('b/x', r.randbytes(2 << 20))\n"
                                   "z.writestr('x.part', r.randbytes(2 << 20))\n"
                                   "z.writestr('c/x', b'cx' * (1 << 19))\n"
                                   "z.writestr('after4', r.randbytes(5 << 20))"));
    // The undamaged archive comes first, to show the order of equal names by itself, before an
    // error is mixed in.
    const ExtractRun whole = extractWith(1, good, tmp.filePath(QStringLiteral("whole")));
    EXPECT_TRUE(whole.error.isEmpty());
    EXPECT_EQ(whole.files, (QStringList{"after0", "after1", "after2", "after3", "after4", "big",
                                        "damaged", "first", "x"}));
    // "x" sorts last, so this is its content: 1 MiB of "cx" from "c/x", the last of the three
    // entries with that bare name. "x.part" is missing from the list because writing "c/x" used up
    // that file.
    EXPECT_TRUE(whole.contents.last() == QByteArray("cx").repeated(1 << 19));
    expectSameExtraction(whole, extractWith(4, good, tmp.filePath(QStringLiteral("whole4"))));

    QByteArray flipped = test::readFile(good);
    const qsizetype at = flipped.indexOf(QByteArray(100, 'y')) + 50;
    ASSERT_GT(at, 50);
    flipped[at] = 'z';
    const QString bad = tmp.writeFile(QStringLiteral("bad.zip"), flipped);
    const ExtractRun one = extractWith(1, bad, tmp.filePath(QStringLiteral("one")));
    EXPECT_FALSE(one.error.isEmpty());
    // Only what stands before the damaged entry is kept. The small entries after it may already be
    // inflated by other workers, but must not appear under their names or as part files.
    EXPECT_EQ(one.files, (QStringList{"big", "first"}));
    for (int threads : {2, 4}) {
        SCOPED_TRACE(threads);
        expectSameExtraction(
            one, extractWith(threads, bad, tmp.filePath(QStringLiteral("n%1").arg(threads))));
    }
}

TEST(Zipper, SlotThrowingWhileWorkersRunEndsTheExtractionCleanly)
{
    TempDir tmp;
    const QString archive = tmp.filePath(QStringLiteral("a.zip"));
    pythonZip(archive, QStringLiteral("import random\n"
                                      "r = random.Random(5)\n"
                                      "z.writestr('e0', r.randbytes(3 << 20))\n"
                                      "for i in range(1, 8): z.writestr('e%d' % i, "
                                      "r.randbytes(10000))"));
    // The small entries are written ahead while e0 is, and wait to be renamed into place.
    int newFiles = 0;
    const ExtractRun run =
        extractWith(4, archive, tmp.filePath(QStringLiteral("base")), [&](const TZipProgress& p) {
            // The third NewFile belongs to e2, so e0 and e1 are complete and e2 is not. A plain
            // int is enough for the count, as the events arrive on the calling thread.
            if (p.kind == TZipProgress::NewFile && ++newFiles == 3)
                throw Error(QStringLiteral("stop"));
        });
    EXPECT_EQ(run.error, QStringLiteral("stop"));
    // Entries the workers had finished ahead are thrown away with the rest: after the exception
    // neither e2 to e7 nor any part file may be in the folder.
    EXPECT_EQ(run.files, (QStringList{"e0", "e1"}));
    EXPECT_EQ(run.log.filter(QRegularExpression("^message ")), QStringList());
}

TEST(Zipper, TotalLimitHoldsOverAllWorkers)
{
    TempDir tmp;
    // The script closes `z` itself, since only the finished file can be patched: the unpacked size
    // stands 22 bytes into a local header and 24 bytes into a central one. The z.close() that
    // pythonZip() appends then acts on the archive opened on os.devnull and leaves the patched
    // file alone.
    const QString archive = tmp.filePath(QStringLiteral("forged.zip"));
    // Six entries of 1 MiB each that declare 1000 bytes (local and central headers patched), so
    // only the bytes actually inflated can show the archive to be over the limit.
    pythonZip(archive, QStringLiteral("import os\n"
                                      "for i in range(6): z.writestr('e%d' % i, "
                                      "b''.join(b'%07d,' % j for j in range(131072)))\n"
                                      "infos = z.infolist()\n"
                                      "z.close()\n"
                                      "import struct\n"
                                      "b = bytearray(open(sys.argv[1], 'rb').read())\n"
                                      "for i in infos: struct.pack_into('<I', b, i.header_offset "
                                      "+ 22, 1000)\n"
                                      "at = b.find(b'PK\\x01\\x02')\n"
                                      "while at >= 0:\n"
                                      "    struct.pack_into('<I', b, at + 24, 1000)\n"
                                      "    at = b.find(b'PK\\x01\\x02', at + 4)\n"
                                      "open(sys.argv[1], 'wb').write(b)\n"
                                      "z = zipfile.ZipFile(os.devnull, 'w')"));
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        const QString base = tmp.filePath(QStringLiteral("n%1").arg(threads));
        Zipper zipper;
        Events events(zipper);
        zipper.setThreads(threads);
        // The declared sizes add up to 6000 bytes and pass any check made beforehand; the real 6
        // MiB do not fit into these 4 MiB.
        zipper.setMaxTotalBytes(4 << 20);
        zipper.setFileName(archive);
        zipper.setBaseDir(base);
        EXPECT_FALSE(test::errorOf([&] { zipper.Extract(); }).isEmpty());
        ASSERT_EQ(events.messages.size(), 1);
        // An entry that outgrows its own declared size is refused with this same code, so the
        // check does not tell which of the two limits struck first.
        EXPECT_EQ(events.messages[0].first, kZipErrLimit) << events.messages[0].second;
        const QStringList files = filesIn(base);
        // How many entries are complete before the stop is left open, but they must be the leading
        // ones: "e0" and "e1" pass, "e1" alone does not, and an empty folder passes too.
        EXPECT_EQ(files, QStringList({"e0", "e1", "e2", "e3"}).mid(0, files.size()));
    }
}

// An archive written byte by byte, so that an entry can lie about its size: each entry's
// data is `content` deflated, and its local and central headers declare `declared` bytes (and
// the CRC of the content).
struct CraftedEntry
{
    QByteArray name;
    QByteArray content;
    // Goes into the headers unchecked, so it may be smaller than the content; the honest entries
    // state their real size here.
    quint32 declared;
};

// Builds two byte strings side by side, the local headers with their data and the central
// directory, and joins them with the end record. Both headers take their shared fields from
// `common`, so they tell the same size and a reader that compares them finds no contradiction.
QByteArray craftArchive(const QList<CraftedEntry>& entries)
{
    // Zip numbers are little-endian, low byte first: 0x031e is written as 1e 03. Bits above the
    // sixteenth are dropped.
    const auto u16 = [](QByteArray& out, quint32 v) {
        out.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
    };
    const auto u32 = [&](QByteArray& out, quint32 v) {
        u16(out, v & 0xffff);
        u16(out, v >> 16);
    };
    QByteArray archive, directory;
    for (const CraftedEntry& e : entries) {
        z_stream z{};
        // Negative window bits make zlib write a raw deflate stream, without its own header and
        // checksum, which is the form zip entries hold.
        EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // deflateBound() gives the largest possible result for this stream's settings, so the
        // single deflate() call with Z_FINISH below can always complete. It has to be asked after
        // deflateInit2().
        QByteArray data(int(deflateBound(&z, uLong(e.content.size()))), Qt::Uninitialized);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.content.constData()));
        z.avail_in = uInt(e.content.size());
        z.next_out = reinterpret_cast<Bytef*>(data.data());
        z.avail_out = uInt(data.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        data.resize(qsizetype(z.total_out));
        deflateEnd(&z);
        const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(e.content.constData()),
                                          uInt(e.content.size())));
        // Taken before the local header is appended, because the central directory must point to
        // the header's first byte.
        const quint32 offset = quint32(archive.size());
        // The fields both headers share: version needed, flags, method, time, date, CRC, sizes,
        // name length.
        QByteArray common;
        u16(common, 20);
        u16(common, 0);
        u16(common, 8);
        u16(common, 0);
        // The date format keeps the day in the low five bits and the month above them: 0x21 is 32
        // + 1, month 1 and day 1, with year 0 standing for 1980.
        u16(common, 0x21);
        u32(common, crc);
        // The packed size is always the true one, so a reader finds the end of the data; only the
        // unpacked size after it may lie.
        u32(common, quint32(data.size()));
        u32(common, e.declared);
        u16(common, quint32(e.name.size()));
        u32(archive, 0x04034b50);
        archive += common;
        u16(archive, 0); // extra field length
        archive += e.name + data;
        u32(directory, 0x02014b50);
        u16(directory, 0x031e); // made by Unix
        directory += common;
        u16(directory, 0); // extra field length
        u16(directory, 0); // comment length
        u16(directory, 0); // disk
        u16(directory, 0); // internal attributes
        // For an archive made by Unix, the upper 16 bits hold the file mode, here a plain file
        // with 0644. An entry marked as a link would be refused for that reason instead.
        u32(directory, 0100644u << 16);
        u32(directory, offset);
        directory += e.name;
    }
    // Noted before the directory is appended, as the end record has to say where it begins.
    const quint32 directoryOffset = quint32(archive.size());
    archive += directory;
    u32(archive, 0x06054b50);
    u16(archive, 0);
    u16(archive, 0);
    // The number of entries is written twice, for this disk and for the whole archive; with a
    // single disk they are equal.
    u16(archive, quint32(entries.size()));
    u16(archive, quint32(entries.size()));
    u32(archive, quint32(directory.size()));
    u32(archive, directoryOffset);
    u16(archive, 0);
    return archive;
}

// An entry that inflates to more than it declares is refused one byte past its declared size,
// on one thread and on several: nothing beyond that size is reported or kept, its part file
// goes, and the entries before it stay extracted.
TEST(Zipper, AnEntryIsRefusedTheMomentItPassesItsDeclaredSize)
{
    TempDir tmp;
    // 1 KiB is passed almost at once, before any progress is due. 5 MiB is passed after the 4 MiB
    // mark, so there the refusal comes in the middle of an entry that has already reported
    // progress.
    for (const quint32 declared : {quint32(1) << 10, quint32(5) << 20}) {
        // 8 MiB of zeros deflate to about 8 KiB: a ratio below the ratio limit.
        const QString archive =
            tmp.writeFile(QStringLiteral("liar%1.zip").arg(declared),
                          craftArchive({{"before", "honest", 6},
                                        {"liar", QByteArray(8 << 20, '\0'), declared},
                                        {"after", QByteArray(3 << 20, 'a'), 3 << 20}}));
        for (int threads : {1, 3}) {
            SCOPED_TRACE(QStringLiteral("declared %1, %2 threads").arg(declared).arg(threads));
            qint64 mostReported = 0;
            const QString base = tmp.filePath(QStringLiteral("n%1-%2").arg(declared).arg(threads));
            const ExtractRun run = extractWith(threads, archive, base, [&](const TZipProgress& p) {
                // Keeps the highest count reported for the entry. With 5 MiB declared a report at
                // 4 MiB is allowed, while one at 8 MiB would show that bytes past the declared
                // size had been counted.
                if (p.itemName == QLatin1String("liar"))
                    mostReported = std::max(mostReported, p.bytesDone);
            });
            const QStringList messages = run.log.filter(QRegularExpression("^message "));
            ASSERT_EQ(messages.size(), 1) << run.log.join('\n').toStdString();
            EXPECT_EQ(messages[0],
                      QStringLiteral("message %1 %2: entry liar refused, it unpacks to more than "
                                     "the %3 bytes it declares")
                          .arg(kZipErrLimit)
                          .arg(archive)
                          .arg(declared));
            // A log line reads "message", the code, then the text. Dropping the first two words
            // leaves the text, which must be the same as that of the raised error.
            EXPECT_EQ(run.error, messages[0].section(QLatin1Char(' '), 2));
            EXPECT_LE(mostReported, qint64(declared));
            EXPECT_EQ(run.files, QStringList{"before"}); // no liar, no part file
        }
    }
}

// The declared sizes together must fit the free space of the base folder's file system less
// its margin, before anything is written, and the space is asked again while writing.
TEST(Zipper, ExtractionStaysWithinTheFreeSpace)
{
    // The margin is a hundredth of the file system, but at least 16 MiB and at most 64 MiB. A
    // hundredth of 1 GiB is under 11 MiB and is raised to 16; 3 GiB give 32212254 bytes, which
    // lies between; 100 GiB would give 1 GiB and are cut to 64 MiB.
    EXPECT_EQ(Zipper::spaceMargin(qint64(1) << 30), qint64(16) << 20);
    EXPECT_EQ(Zipper::spaceMargin(qint64(3) << 30), (qint64(3) << 30) / 100);
    EXPECT_EQ(Zipper::spaceMargin(qint64(100) << 30), qint64(64) << 20);
    // The real query is only checked for plausible values, since the free space of the machine is
    // not known. The cases below replace it with a probe.
    const std::optional<Zipper::TDiskSpace> real = Zipper::systemDiskSpace(QDir::tempPath());
    ASSERT_TRUE(real.has_value());
    EXPECT_GT(real->size, 0);
    EXPECT_LE(real->available, real->size);

    TempDir tmp;
    const QString archive = tmp.filePath(QStringLiteral("a.zip"));
    // Three entries of 6 MiB each: 18 MiB in all.
    pythonZip(archive, QStringLiteral("import random\n"
                                      "r = random.Random(9)\n"
                                      "for i in range(3): z.writestr('e%d' % i, r.randbytes(6 << "
                                      "20))"));
    const qint64 all = qint64(18) << 20;
    // A hundredth of 10 GiB would be over 100 MiB, so the margin is the upper bound of 64 MiB,
    // 67108864 bytes. Together with the 18874368 bytes of the entries, exactly 85983232 free bytes
    // are needed, and one less is refused.
    const qint64 size = qint64(10) << 30, margin = Zipper::spaceMargin(size);
    const QRegularExpression stopped(
        QStringLiteral("^message %1 .*: entry e\\d stopped, the file system of .* has only %2 "
                       "bytes free and %3 bytes are kept free$")
            .arg(kZipErrSpace)
            .arg(margin - 1)
            .arg(margin));
    // The first two cases extract everything: space that just suffices is enough, and an unknown
    // amount of space does not block the extraction. The other two fail, one before the first
    // entry and one on the way.
    const struct
    {
        const char* what;
        // The space the probe reports at its n-th call (from 1).
        std::function<std::optional<Zipper::TDiskSpace>(int n)> space;
        QRegularExpression message; // empty: extracted
        bool writes;                // anything written before the refusal
    } cases[] = {
        {"exactly enough",
         [&](int) {
             return Zipper::TDiskSpace{margin + all, size};
         },
         {},
         true},
        {"unknown space", [](int) { return std::nullopt; }, {}, true},
        {"one byte short",
         [&](int) {
             return Zipper::TDiskSpace{margin + all - 1, size};
         },
         QRegularExpression(
             QStringLiteral("^message %1 .*: the archive unpacks to %2 bytes, but the file "
                            "system of .* has only %3 bytes free and %4 bytes are kept free$")
                 .arg(kZipErrSpace)
                 .arg(all)
                 .arg(margin + all - 1)
                 .arg(margin)),
         false},
        {"the space goes while writing",
         [&](int n) {
             // The first call is the check made before anything is written, and it passes. From
             // the second call on one byte of the margin is missing, so the extraction must ask
             // again while writing to notice it.
             return Zipper::TDiskSpace{n == 1 ? margin + all : margin - 1, size};
         },
         stopped, true},
    };
    for (const auto& c : cases) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(QStringLiteral("%1, %2 threads").arg(c.what).arg(threads));
            // Atomic because the probe may be called from several workers at once.
            std::atomic<int> calls{0};
            // The place of the case in the array serves as its folder name, so each run gets an
            // empty folder of its own.
            const QString base =
                tmp.filePath(QStringLiteral("%1-%2").arg(int(&c - cases)).arg(threads));
            const ExtractRun run =
                extractWith(threads, archive, base, nullptr, [&](Zipper& zipper) {
                    zipper.setDiskSpaceProbe([&](const QString& folder) {
                        EXPECT_EQ(folder, base);
                        return c.space(++calls);
                    });
                });
            const QStringList messages = run.log.filter(QRegularExpression("^message "));
            // A case without a pattern is one that must succeed; the checks after this block are
            // for refusals only.
            if (c.message.pattern().isEmpty()) {
                EXPECT_TRUE(run.error.isEmpty()) << run.error.toStdString();
                EXPECT_EQ(run.files, (QStringList{"e0", "e1", "e2"}));
                continue;
            }
            ASSERT_EQ(messages.size(), 1) << run.log.join('\n').toStdString();
            EXPECT_TRUE(c.message.match(messages[0]).hasMatch()) << messages[0].toStdString();
            // A NewFile event shows that an entry was begun. It must be missing when the sizes are
            // refused beforehand and present when the space runs out later.
            EXPECT_EQ(run.log.filter(QRegularExpression("^NewFile ")).isEmpty(), !c.writes);
            // What was stopped is gone; only whole entries stay.
            EXPECT_TRUE(run.files.filter(QStringLiteral(".part")).isEmpty());
            EXPECT_LT(run.files.size(), 3);
        }
    }
}

} // namespace
} // namespace zeltor::zip
