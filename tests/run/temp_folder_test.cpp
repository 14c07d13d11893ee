/*
 * Follows a run's temporary folder through its life: it is created or reused under the configured
 * base, marked with its job and process, and then removed, kept after a failure, or swept at a
 * later run's start. Most tests point settings().TmpDir at a scratch folder first, because the
 * base is taken from there. Folders of other processes are imitated by writing markers with chosen
 * identities, so the rules on ownership can be checked without real runs. The remaining tests
 * plant links, foreign owners and undeletable files, and check that the refusal arrives in the
 * error string while the data outside stays untouched.
 */
#include "platform/os/process_identity.h"
#include "src/core/settings.h"
#include "src/run/utBkMsg.h"
#include "tests/run/run_marker.h"
#include "tests/support/app_environment.h"
#include "tests/support/file_modes.h"
#include "tests/support/waiting_child.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zeltor {
namespace {

// The accented letter makes each comparison of a marker's job also check that the name survives
// being written to the file and read back.
const QString kJob = QStringLiteral("Denní");

// The folder appears in the text exactly as PrepareTempFolder returned it; that function fills in
// the path even when it refuses the folder.
QString deletionMessage(const QString& folder)
{
    return QStringLiteral("Chyba při pokusu o mazání souborů v dočasném adresáři ") + folder +
           QStringLiteral(" !");
}

// A folder of someone else's files that no run may touch.
struct Victim
{
    explicit Victim(const test::TempDir& dir)
        : folder(dir.makeDir(QStringLiteral("victim"))),
          file(dir.writeFile(QStringLiteral("victim/data.txt"), "precious"))
    {
        // A hidden file beside the visible one shows up a deletion that treats the two kinds
        // differently.
        dir.writeFile(QStringLiteral("victim/.hidden"), "h");
    }
    void expectIntact() const
    {
        EXPECT_EQ(test::readFile(file), QByteArray("precious"));
        EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/.hidden")));
    }
    QString folder;
    QString file;
};

// An empty path stays empty, since adding a slash would turn it into the root folder; other paths
// end with exactly one slash, so "/tmp" and "/tmp/" both give "/tmp/".
TEST(TempFolder, NormalizeFolder)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},           {"/", "/"},  {"/tmp", "/tmp/"},
                 {"/tmp/", "/tmp/"}, {"D", "D/"}, {"rel/dir", "rel/dir/"}};
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeFolder(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(TempFolder, RunNumbersStayInRange)
{
    // The numbers are random, so the range is sampled many times; both bounds are inclusive, which
    // keeps a number to at most eight digits.
    for (int i = 0; i < 1000; ++i) {
        const int n = RandomRunNumber();
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 99999998);
    }
}

TEST(TempFolder, DefaultBaseIsTheSystemTemporaryFolder)
{
    test::AppEnvironment env;
    QString folder, error;
    // This test works in the real system temporary folder, where a fixed name could meet a folder
    // that is already there.
    const QString id = QStringLiteral("ID") + QString::number(RandomRunNumber());
    PrepareTempFolder(folder, id, kJob, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(folder, NormalizeFolder(QDir::tempPath()) + id);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    // The folder lies outside the scratch folder, so the test deletes it itself. The checks above
    // are EXPECTs, so this line is reached even when one of them fails.
    QDir(folder).removeRecursively();
}

// Only files directly inside the folder are deleted, hidden ones included; a subfolder stays with
// its contents. The folder here has no marker at first and is accepted all the same.
TEST(TempFolder, AnExistingFolderIsEmptiedOfFilesAndReused)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    env.dir.writeFile(QStringLiteral("ID42/a.nx1"), "a");
    env.dir.writeFile(QStringLiteral("ID42/.hidden"), "h");
    env.dir.writeFile(QStringLiteral("ID42/sub/keep.txt"), "k");
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID42"), kJob, error);
    EXPECT_TRUE(error.isEmpty());
    // The path comes back without a trailing slash, unlike the result of NormalizeFolder.
    EXPECT_EQ(folder, env.dir.path() + QStringLiteral("/ID42"));
    // The Hidden filter is needed for the check to notice a surviving ".hidden".
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{RunMarkerName(), QStringLiteral("sub")}));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/sub/keep.txt")));

    // This time the folder already carries the marker that the first call wrote for this very
    // process, which does not stop its reuse.
    PrepareTempFolder(folder, QStringLiteral("ID42"), kJob, error); // empty: reused as well
    EXPECT_TRUE(error.isEmpty());
}

TEST(TempFolder, OnlyTheRunsOwnFolderIsCreated)
{
    test::AppEnvironment env;
    // The base itself does not exist, so creating the run's folder has to fail: missing parents
    // are not created along the way.
    settings().TmpDir = env.dir.filePath(QStringLiteral("missing"));
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID7"), kJob, error);
    EXPECT_EQ(error, QStringLiteral("Chyba při pokusu o vytvoření dočasného adresáře ") + folder +
                         QStringLiteral(" !"));
    EXPECT_FALSE(QFileInfo::exists(settings().TmpDir));
    // The failure is handed back in the error string only; no message box appears.
    EXPECT_TRUE(env.boxes.shown().empty());
}

// A file that even root cannot delete: the immutable attribute (skipped where the file system
// or the sandbox does not allow setting it).
TEST(TempFolder, AFileThatCannotBeDeletedGivesTheDeletionMessage)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    const QString stuck = env.dir.writeFile(QStringLiteral("ID9/stuck.nx1"), "x");
    // QProcess::execute gives a negative value when the program cannot be started, so a missing
    // chattr leads to the skip as well.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), stuck}) != 0)
        GTEST_SKIP() << "cannot make a file immutable here";
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID9"), kJob, error);
    // The attribute is taken off before the result is checked, so that the scratch folder can be
    // deleted even if the check fails.
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), stuck});
    EXPECT_EQ(error, QStringLiteral("Chyba při pokusu o mazání souborů v dočasném adresáři ") +
                         folder + QStringLiteral(" !"));
}

TEST(TempFolder, TheRunsFolderIsPrivate)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID3"), kJob, error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // Qt reports the rights of the owner and of the current user separately. The test owns the
    // folder, so mode 0700 shows up as both sets.
    EXPECT_EQ(QFile::permissions(folder), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);

    // Whatever the umask, and also a folder that is reused.
    const test::ScopedUmask umask(0);
    const QString reused = env.dir.makeDir(QStringLiteral("ID4"));
    // Qt keeps one hex digit each for owner, user, group and others, so 0x7755 is the Unix mode
    // 0755: a folder that others can read until the run takes it over.
    ASSERT_TRUE(QFile::setPermissions(reused, QFile::Permissions(0x7755)));
    // ID4 exists with too wide a mode and ID5 does not exist yet. With the umask at 0 nothing is
    // masked off, so 0700 and 0600 must come from the code itself.
    for (const char* id : {"ID4", "ID5"}) {
        PrepareTempFolder(folder, QLatin1String(id), kJob, error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_EQ(test::modeOf(folder), 0700) << id;
        EXPECT_EQ(test::modeOf(QDir(folder).filePath(RunMarkerName())), 0600) << id;
    }
}

TEST(TempFolder, ARunsFolderCarriesTheMarkerOfItsJobAndProcess)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID3"), kJob, error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const os::ProcessIdentity self = os::thisProcess();
    const QJsonObject marker = test::runMarker(folder);
    EXPECT_EQ(marker.value(QStringLiteral("job")).toString(), kJob);
    // JSON numbers are read as doubles, which hold a process number exactly.
    EXPECT_EQ(qint64(marker.value(QStringLiteral("pid")).toDouble()), qint64(::getpid()));
    EXPECT_EQ(marker.value(QStringLiteral("start")).toString().toLatin1(), self.start);
    EXPECT_EQ(marker.value(QStringLiteral("boot")).toString().toLatin1(), self.boot);
    // Compared as a QJsonValue rather than through toBool(), which would also give false for a
    // missing entry.
    EXPECT_EQ(marker.value(QStringLiteral("kept")), QJsonValue(false));

    // Written again over whatever took its place (an archive's entry of that name).
    test::writeFile(QDir(folder).filePath(RunMarkerName()), "{\"job\":\"cizí\"}");
    // Marking replaces the whole file, so the foreign job name is gone and the folder counts as
    // this process's own again, which RemoveTempFolder below requires.
    EXPECT_TRUE(MarkTempFolder(folder, kJob));
    EXPECT_EQ(test::runMarker(folder).value(QStringLiteral("job")).toString(), kJob);
    EXPECT_TRUE(RemoveTempFolder(folder));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// At a run's start, the folders of runs whose process is gone go; nothing else does: folders of
// live processes (another one, this one), kept folders, folders of another computer, anything
// without the marker or not named "ID<digits>", links.
TEST(TempFolder, FoldersOfRunsThatAreGoneAreRemovedAtTheNextRunsStart)
{
    test::AppEnvironment env;
    const QString base = env.dir.makeDir(QStringLiteral("tmp"));
    settings().TmpDir = base;
    const Victim victim(env.dir);
    test::WaitingChild live;
    // The identity of a process that has really ended, so ID1 and ID3 look like the folders of
    // crashed runs.
    const os::ProcessIdentity gone = test::endedProcess();
    os::ProcessIdentity earlierBoot = os::thisProcess();
    // Process number and start stay those of this live process and only the boot differs. A check
    // by number alone would take the owner for alive and spare ID2.
    earlierBoot.boot = "an-earlier-boot";
    os::ProcessIdentity elsewhere = gone;
    // Whether a process on another computer still runs cannot be told from here, so ID7 has to
    // stay although its number is free on this one.
    elsewhere.machine = "another-computer";

    test::makeRunFolder(base, QStringLiteral("ID1"), kJob, gone);
    // The folder belongs to another job, yet it goes too: the sweep is not limited to one job.
    test::makeRunFolder(base, QStringLiteral("ID2"), QStringLiteral("Jiná"), earlierBoot);
    const QString deep = test::makeRunFolder(base, QStringLiteral("ID3"), kJob, gone);
    env.dir.writeFile(QStringLiteral("tmp/ID3/sub/deeper/x.part"), "x");
    // ID3 is to be deleted with its nested folders, while the links in it lead outside; they must
    // go as links, without the deletion passing through them.
    ASSERT_TRUE(QFile::link(victim.folder, deep + QStringLiteral("/sub/toFolder")));
    ASSERT_TRUE(QFile::link(victim.file, deep + QStringLiteral("/toFile")));

    test::makeRunFolder(base, QStringLiteral("ID4"), kJob, live.identity());
    test::makeRunFolder(base, QStringLiteral("ID5"), kJob, os::thisProcess());
    // The last argument marks the folder as kept, which protects it although its process is gone.
    test::makeRunFolder(base, QStringLiteral("ID6"), kJob, gone, true);
    test::makeRunFolder(base, QStringLiteral("ID7"), kJob, elsewhere);
    test::makeRunFolder(base, QStringLiteral("ID8x"), kJob, gone);
    test::makeRunFolder(base, QStringLiteral("Data"), kJob, gone);
    env.dir.writeFile(QStringLiteral("tmp/ID9/Orders.nx1"), "no marker");
    // A removable folder placed outside the base and reachable only through the link ID11. The
    // sweep must neither follow the link nor delete it.
    const QString away = test::makeRunFolder(env.dir.path(), QStringLiteral("ID10"), kJob, gone);
    ASSERT_TRUE(QFile::link(away, base + QStringLiteral("/ID11")));
    env.dir.writeFile(QStringLiteral("tmp/ID12"), "a file");
    // The marker's name alone is not enough: its content must be readable as a marker, so ID13
    // stays.
    env.dir.writeFile(QStringLiteral("tmp/ID13/") + RunMarkerName(), "no marker of ours");

    QStringList removed = RemoveLeftTempFolders();
    removed.sort();
    EXPECT_EQ(removed, (QStringList{base + QStringLiteral("/ID1"), base + QStringLiteral("/ID2"),
                                    base + QStringLiteral("/ID3")}));
    QStringList left = QDir(base).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    // Plain text order, so "ID11" comes before "ID4".
    EXPECT_EQ(left, (QStringList{"Data", "ID11", "ID12", "ID13", "ID4", "ID5", "ID6", "ID7", "ID8x",
                                 "ID9"}));
    EXPECT_TRUE(QFileInfo::exists(away + QStringLiteral("/Orders.nx1")));
    victim.expectIntact();

    // Once the other process has ended, its folder goes too.
    live.end();
    EXPECT_EQ(RemoveLeftTempFolders(), QStringList{base + QStringLiteral("/ID4")});
}

// A failed run keeps its folder for inspection, one per job: a newer failure of the job replaces
// the older folder; a folder holding nothing is not kept. Only this process's own run folder is
// ever kept or removed that way.
TEST(TempFolder, AFailedRunKeepsItsFolderTheLastOnePerJob)
{
    test::AppEnvironment env;
    const QString base = env.dir.makeDir(QStringLiteral("tmp"));
    settings().TmpDir = base;
    // Prepares a folder as a run would; withTable decides whether it holds anything besides the
    // marker. A folder with the marker alone counts as holding nothing.
    const auto prepare = [](const char* id, const QString& job, bool withTable) {
        QString folder, error;
        PrepareTempFolder(folder, QLatin1String(id), job, error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        if (withTable)
            test::writeFile(QDir(folder).filePath(QStringLiteral("Orders.nx1")), "table");
        return folder;
    };
    // Lists the base afresh at each call, so it shows the state after the latest step.
    const auto left = [&] {
        return QDir(base).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                    QDir::Name);
    };

    const QString first = prepare("ID1", kJob, true);
    EXPECT_TRUE(KeepTempFolder(first, kJob));
    EXPECT_EQ(test::runMarker(first).value(QStringLiteral("kept")), QJsonValue(true));
    // A kept folder of another job does not displace ID1, because the limit of one applies to each
    // job separately.
    EXPECT_TRUE(
        KeepTempFolder(prepare("ID2", QStringLiteral("Jiná"), true), QStringLiteral("Jiná")));
    // ID3 holds no table, so it is removed instead of kept, and ID1, the job's earlier failure, is
    // not given up for it.
    EXPECT_FALSE(KeepTempFolder(prepare("ID3", kJob, false), kJob));
    EXPECT_EQ(left(), (QStringList{"ID1", "ID2"}));
    // Now ID4 has something to show and replaces ID1 of the same job; ID2 of the other job stays.
    EXPECT_TRUE(KeepTempFolder(prepare("ID4", kJob, true), kJob));
    EXPECT_EQ(left(), (QStringList{"ID2", "ID4"}));
    EXPECT_TRUE(RemoveLeftTempFolders().isEmpty());

    test::WaitingChild live;
    // The job name matches, but the marker names another live process, so neither keeping nor
    // removing is allowed.
    const QString theirs = test::makeRunFolder(base, QStringLiteral("ID5"), kJob, live.identity());
    const QString unmarked =
        QFileInfo(env.dir.writeFile(QStringLiteral("tmp/ID6/x.nx1"), "x")).path();
    EXPECT_FALSE(KeepTempFolder(theirs, kJob));
    EXPECT_FALSE(RemoveTempFolder(theirs));
    EXPECT_FALSE(KeepTempFolder(unmarked, kJob));
    EXPECT_FALSE(RemoveTempFolder(unmarked));
    EXPECT_EQ(left(), (QStringList{"ID2", "ID4", "ID5", "ID6"}));
    // The refused KeepTempFolder must not have changed the other run's marker either.
    EXPECT_EQ(test::runMarker(theirs).value(QStringLiteral("kept")), QJsonValue(false));
}

// The run number may meet another run's folder: one that is kept, or of a process that may still
// run, is never reused; one of a process that is gone is.
TEST(TempFolder, AnotherRunsFolderIsNeverReused)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    test::WaitingChild live;
    const os::ProcessIdentity gone = test::endedProcess();
    os::ProcessIdentity elsewhere = gone;
    elsewhere.machine = "another-computer";
    // Reuse needs both conditions: the folder is not kept, and its process is either gone or this
    // one. ID4 fails the first although its owner is gone, ID2 fails the second because its owner
    // is on another computer, and ID5 and ID6 meet both.
    const struct
    {
        const char* id;
        os::ProcessIdentity owner;
        bool kept;
        bool reused;
    } cases[] = {{"ID1", live.identity(), false, false},
                 {"ID2", elsewhere, false, false},
                 {"ID3", os::thisProcess(), true, false},
                 {"ID4", gone, true, false},
                 {"ID5", gone, false, true},
                 {"ID6", os::thisProcess(), false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QString existing =
            test::makeRunFolder(env.dir.path(), QLatin1String(c.id), kJob, c.owner, c.kept);
        QString folder, error;
        PrepareTempFolder(folder, QLatin1String(c.id), kJob, error);
        EXPECT_EQ(folder, existing);
        EXPECT_EQ(error, c.reused ? QString() : deletionMessage(folder));
        // The table that makeRunFolder put there shows what happened: it is deleted on reuse and
        // still present after a refusal.
        EXPECT_EQ(QFileInfo::exists(existing + QStringLiteral("/Orders.nx1")), !c.reused);
        // Reuse also rewrites the marker to this process, while a refusal leaves the former
        // owner's number in place.
        EXPECT_EQ(qint64(test::runMarker(existing).value(QStringLiteral("pid")).toDouble()),
                  c.reused ? qint64(::getpid()) : c.owner.pid);
    }
}

// Someone plants "ID<n>" in the shared temporary folder as a symbolic link: the run refuses it
// and never deletes through it, whatever it points at.
TEST(TempFolder, ASymbolicLinkAsTheRunsFolderIsRefused)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    const Victim victim(env.dir);
    // The targets are a folder, a file and a path that does not exist. The last matters because
    // QFileInfo::exists follows links and reports a dangling one as absent, so ID7 could pass for
    // a free name.
    const struct
    {
        const char* id;
        QString target;
    } cases[] = {{"ID5", victim.folder},
                 {"ID6", victim.file},
                 {"ID7", env.dir.filePath(QStringLiteral("nowhere"))}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QString link = env.dir.filePath(QLatin1String(c.id));
        ASSERT_TRUE(QFile::link(c.target, link));
        QString folder, error;
        PrepareTempFolder(folder, QLatin1String(c.id), kJob, error);
        EXPECT_EQ(folder, link);
        EXPECT_EQ(error, deletionMessage(folder));
        // The link itself is left in place too, not replaced by a folder.
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        victim.expectIntact();
    }

    // DeleteFolderFiles refuses a link as the folder, with or without a trailing "/".
    const QString link = env.dir.filePath(QStringLiteral("ID5"));
    EXPECT_FALSE(DeleteFolderFiles(link));
    // With a trailing slash the system resolves the link to its target, so a check of the path as
    // given would see an ordinary folder.
    EXPECT_FALSE(DeleteFolderFiles(link + QStringLiteral("/")));
    victim.expectIntact();
    EXPECT_TRUE(env.boxes.shown().empty());
}

// The counterpart of the refusal above: inside a genuine run folder links are deleted like files,
// and what they point at stays.
TEST(TempFolder, SymbolicLinksInsideTheFolderAreRemovedAsLinks)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    const Victim victim(env.dir);
    env.dir.writeFile(QStringLiteral("ID8/own.nx1"), "x");
    ASSERT_TRUE(QFile::link(victim.folder, env.dir.filePath(QStringLiteral("ID8/toFolder"))));
    ASSERT_TRUE(QFile::link(victim.file, env.dir.filePath(QStringLiteral("ID8/toFile"))));
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID8"), kJob, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    // The System filter makes Qt list dangling links as well, so no leftover link can go
    // unnoticed.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                     QDir::NoDotAndDotDot),
              QStringList{RunMarkerName()});
    victim.expectIntact();
}

TEST(TempFolder, AFolderOfAnotherUserIsRefused)
{
    test::AppEnvironment env;
    settings().TmpDir = env.dir.path();
    const QString theirs = env.dir.writeFile(QStringLiteral("ID11/theirs.nx1"), "x");
    const QString other = env.dir.filePath(QStringLiteral("ID11"));
    const uid_t nobody = 65534;
    // Changing the owner normally takes root. A test already running as that user is skipped too,
    // because the folder would still be its own.
    if (geteuid() == nobody || ::chown(other.toLocal8Bit().constData(), nobody, nobody) != 0)
        GTEST_SKIP() << "cannot give a folder to another user here";
    QString folder, error;
    PrepareTempFolder(folder, QStringLiteral("ID11"), kJob, error);
    EXPECT_EQ(error, deletionMessage(folder));
    // A process able to chown could normally delete this file as well, so its survival shows that
    // the owner is checked and that missing rights are not what stopped the deletion.
    EXPECT_TRUE(QFile::exists(theirs));
}

} // namespace
} // namespace zeltor
