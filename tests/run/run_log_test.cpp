#include "platform/os/error.h"
#include "src/core/settings.h"
#include "src/run/utBkMsg.h"
#include "tests/support/app_environment.h"
#include "tests/support/event_wait.h"
#include "tests/support/file_modes.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// Records what ShowLog asked to start.
struct LaunchRecord
{
    static inline QString program;
    static inline QStringList arguments;
    static inline QByteArray contentSeen;
    static inline int calls = 0;
    static inline bool succeed = true;
    static bool launch(const QString& p, const QStringList& args)
    {
        ++calls;
        program = p;
        arguments = args;
        contentSeen = args.isEmpty() ? QByteArray() : test::readFile(args.last());
        return succeed;
    }
};

// PATH pointing at a folder of fake programs, each a script that records its name and
// arguments (one a line) in "<name>.args" beside it; the old PATH comes back at the end.
class FakePrograms
{
public:
    explicit FakePrograms(const QStringList& names)
        : folder_(dir_.makeDir(QStringLiteral("bin"))), oldPath_(qgetenv("PATH"))
    {
        for (const QString& name : names) {
            const QString script =
                dir_.writeFile(QStringLiteral("bin/") + name,
                               "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$0.args\"\n");
            QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
        }
        qputenv("PATH", folder_.toLocal8Bit());
    }
    ~FakePrograms() { qputenv("PATH", oldPath_); }

    QString path(const QString& name) const { return folder_ + QLatin1Char('/') + name; }
    // What the named program was started with: its path, then its arguments; empty when it did
    // not run.
    QStringList recorded(const QString& name) const
    {
        const QString text = QString::fromLocal8Bit(test::readFile(path(name) + ".args"));
        return text.isEmpty() ? QStringList() : text.chopped(1).split(QLatin1Char('\n'));
    }

private:
    test::TempDir dir_;
    QString folder_;
    QByteArray oldPath_;
};

// Starts the viewer and waits for it, so the test sees what a fake program recorded.
bool runToTheEnd(const QString& program, const QStringList& arguments)
{
    return QProcess::execute(program, arguments) == 0;
}

class RunLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LaunchRecord::calls = 0;
        LaunchRecord::succeed = true;
        SetViewerLauncherForTesting(&LaunchRecord::launch);
    }
    void TearDown() override
    {
        if (IsLogOpen())
            CloseLog();
        SetViewerLauncherForTesting(nullptr);
    }
    void writeBlock(const QStringList& lines)
    {
        ASSERT_TRUE(OpenLog());
        WriteLog(LogSeparator());
        EXPECT_TRUE(WriteLogLines(lines));
        CloseLog();
    }

    test::AppEnvironment env;
};

TEST_F(RunLogTest, FirstBlockCreatesTheFileWithItsHeader)
{
    EXPECT_EQ(LogFileName(), env.exeDir() + QStringLiteral("ZeltorLog.txt"));
    writeBlock({QStringLiteral("Server        : alfa"), QString(), QStringLiteral("Záloha OK")});
    writeBlock({QStringLiteral("druhý")});
    const QByteArray stars(56, '*');
    const QByteArray expected = "Soubor  " + LogFileName().toUtf8() + "\r\n\r\n" + stars +
                                "\r\nServer        : alfa\r\n\r\nZáloha OK\r\n" + stars +
                                "\r\ndruhý\r\n";
    EXPECT_EQ(test::readFile(LogFileName()), expected);
}

TEST_F(RunLogTest, ConfigDirMovesTheLog)
{
    settings().ConfigDir = env.dir.makeDir(QStringLiteral("cfg"));
    EXPECT_EQ(LogFileName(), settings().ConfigDir + QStringLiteral("/ZeltorLog.txt"));
    writeBlock({QStringLiteral("x")});
    EXPECT_TRUE(QFile::exists(settings().ConfigDir + QStringLiteral("/ZeltorLog.txt")));
}

// The log and its viewing copy are the owner's alone whatever the umask; an existing log of an
// earlier version (0644) loses the other users' access, a stricter one stays as it is.
TEST_F(RunLogTest, TheLogAndItsCopyAreTheOwnersAlone)
{
    const test::ScopedUmask umask(022);
    writeBlock({QStringLiteral("x")});
    EXPECT_EQ(test::modeOf(LogFileName()), 0600);
    ShowLog();
    EXPECT_EQ(test::modeOf(LogViewingCopyName(LogFileName())), 0600);

    for (const auto& [before, after] :
         {std::pair{0644, 0600}, std::pair{0660, 0600}, std::pair{0200, 0200}}) {
        ASSERT_EQ(::chmod(QFile::encodeName(LogFileName()).constData(), mode_t(before)), 0);
        writeBlock({QStringLiteral("y")});
        EXPECT_EQ(test::modeOf(LogFileName()), after) << std::oct << before;
    }
}

TEST_F(RunLogTest, AMissingLogFolderIsReportedWithABoxAndWritesRaise)
{
    settings().ConfigDir = env.dir.filePath(QStringLiteral("missing"));
    EXPECT_FALSE(OpenLog());
    ASSERT_EQ(env.boxes.shown().size(), 1u);
    EXPECT_EQ(env.boxes.shown()[0].kind, ui::BoxKind::Plain);
    EXPECT_TRUE(env.boxes.shown()[0].text.contains(QStringLiteral("ZeltorLog.txt")));
    EXPECT_FALSE(IsLogOpen());

    // Writing on the closed handle: WriteLog raises, WriteLogLines reports with its box.
    EXPECT_THROW(WriteLog(QStringLiteral("x")), Error);
    EXPECT_THROW(CloseLog(), Error);
    env.boxes.clear();
    EXPECT_FALSE(WriteLogLines({QStringLiteral("x")}));
    ASSERT_EQ(env.boxes.shown().size(), 1u);
    EXPECT_EQ(env.boxes.shown()[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(env.boxes.shown()[0].text, QStringLiteral("Chyba při zápisu do log souboru !"));
}

TEST_F(RunLogTest, ShowLogShowsAFreshCopyEachTime)
{
    const FakePrograms programs({QStringLiteral("xdg-open")});
    writeBlock({QStringLiteral("první")});
    ShowLog();
    ASSERT_EQ(LaunchRecord::calls, 1);
    EXPECT_EQ(LaunchRecord::program, programs.path(QStringLiteral("xdg-open")));
    const QString copy = env.exeDir() + QStringLiteral("ZeltorLog.BAK");
    EXPECT_EQ(LaunchRecord::arguments, QStringList{copy});
    EXPECT_EQ(LaunchRecord::contentSeen, test::readFile(LogFileName()));

    writeBlock({QStringLiteral("druhý")});
    settings().LogViewer = QStringLiteral("\"my viewer\" --readonly");
    ShowLog();
    EXPECT_EQ(LaunchRecord::program, QStringLiteral("my viewer"));
    EXPECT_EQ(LaunchRecord::arguments, QStringList({QStringLiteral("--readonly"), copy}));
    EXPECT_TRUE(LaunchRecord::contentSeen.contains("druhý"));
    EXPECT_TRUE(env.boxes.shown().empty());

    LaunchRecord::succeed = false;
    ShowLog();
    ASSERT_EQ(env.boxes.shown().size(), 1u);
    EXPECT_EQ(env.boxes.shown()[0].text, QStringLiteral("Chyba při otevření log souboru !"));
}

TEST_F(RunLogTest, ShowLogFindsAViewerOnThePath)
{
    writeBlock({QStringLiteral("x")});
    const QString copy = env.exeDir() + QStringLiteral("ZeltorLog.BAK");
    struct Case
    {
        QStringList installed;
        QString used;
        QStringList arguments;
    };
    const Case cases[] = {
        {{QStringLiteral("xdg-open"), QStringLiteral("gio"), QStringLiteral("mousepad")},
         QStringLiteral("xdg-open"),
         {copy}},
        {{QStringLiteral("gio"), QStringLiteral("gedit")},
         QStringLiteral("gio"),
         {QStringLiteral("open"), copy}},
        {{QStringLiteral("mousepad")}, QStringLiteral("mousepad"), {copy}},
        {{QStringLiteral("kate"), QStringLiteral("gedit")}, QStringLiteral("gedit"), {copy}},
    };
    SetViewerLauncherForTesting(&runToTheEnd);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installed.join(QLatin1Char(' ')).toStdString());
        const FakePrograms programs(c.installed);
        ShowLog();
        EXPECT_TRUE(env.boxes.shown().empty());
        EXPECT_EQ(programs.recorded(c.used), QStringList{programs.path(c.used)} + c.arguments);
        for (const QString& other : c.installed) {
            if (other != c.used) {
                EXPECT_TRUE(programs.recorded(other).isEmpty()) << other.toStdString();
            }
        }
    }

    // A file that is not executable is no viewer; with none at all the failure message shows.
    const FakePrograms none({});
    test::writeFile(none.path(QStringLiteral("xdg-open")), "#!/bin/sh\n");
    ShowLog();
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList{QStringLiteral("Chyba při otevření log souboru !")});
}

TEST_F(RunLogTest, ShowLogWithoutALog)
{
    ShowLog(); // default viewer: nothing to open, nothing said
    EXPECT_EQ(LaunchRecord::calls, 0);
    settings().LogViewer = QStringLiteral("viewer");
    ShowLog(); // a configured viewer starts without a file
    EXPECT_EQ(LaunchRecord::calls, 1);
    EXPECT_TRUE(LaunchRecord::arguments.isEmpty());
    EXPECT_TRUE(env.boxes.shown().empty());
}

// The default launcher does not wait for the viewer: ShowLog returns while it runs, and what
// went wrong is said when it has ended (or could not start).
TEST_F(RunLogTest, ShowLogReportsAViewerThatFailsWithoutWaitingForIt)
{
    SetViewerLauncherForTesting(nullptr);
    writeBlock({QStringLiteral("x")});
    const FakePrograms programs({QStringLiteral("xdg-open")});
    const QString release = env.dir.filePath(QStringLiteral("release"));
    const QString failed = QStringLiteral("Chyba při otevření log souboru !\n");
    struct Case
    {
        const char* what;
        QByteArray script; // the viewer's body; it waits until the test releases it
        QString viewer;    // LogViewer
        QString box;       // empty: nothing said
    };
    const Case cases[] = {
        {"shows the log", "exit 0", QString(), QString()},
        {"no program for the file", "exit 4", QString(),
         failed + QStringLiteral("Prohlížeč xdg-open skončil s chybou (kód 4).")},
        {"killed", "kill -9 $$", QString(),
         failed + QStringLiteral("Prohlížeč xdg-open byl nečekaně ukončen.")},
        {"configured viewer missing", "exit 0", env.dir.filePath(QStringLiteral("chybí")),
         failed + QStringLiteral("Prohlížeč chybí se nepodařilo spustit: ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.boxes.clear();
        QFile::remove(release);
        test::writeFile(programs.path(QStringLiteral("xdg-open")),
                        "#!/bin/sh\nPATH=/usr/bin:/bin\nwhile [ ! -e '" + release.toUtf8() +
                            "' ]; do sleep 0.05; done\n" + c.script + "\n");
        settings().LogViewer = c.viewer;
        ShowLog();
        if (c.viewer.isEmpty()) {
            EXPECT_EQ(RunningLogViewers(), 1);
            EXPECT_TRUE(env.boxes.shown().empty());
        }
        test::writeFile(release, "");
        ASSERT_TRUE(test::waitUntil([] { return RunningLogViewers() == 0; }));
        if (c.box.isEmpty()) {
            EXPECT_TRUE(env.boxes.shown().empty());
        } else {
            ASSERT_EQ(env.boxes.shown().size(), 1u);
            EXPECT_EQ(env.boxes.shown()[0].kind, ui::BoxKind::Error);
            EXPECT_TRUE(env.boxes.shown()[0].text.startsWith(c.box))
                << env.boxes.shown()[0].text.toStdString();
        }
    }
}

// Appends raw bytes to the log, as a writer that has not finished its line may have left them.
void appendRaw(const QByteArray& bytes)
{
    QFile file(LogFileName());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

TEST_F(RunLogTest, TheFollowerGivesTheLogAndThenWhatIsAppended)
{
    TLogFollower follower(LogFileName());
    using U = TLogFollower::TUpdate;
    EXPECT_EQ(follower.read().kind, U::Missing);
    EXPECT_EQ(follower.read().kind, U::Unchanged) << "said once";

    writeBlock({QStringLiteral("Server        : alfa"), QStringLiteral("Záloha OK")});
    U u = follower.read();
    EXPECT_EQ(u.kind, U::Reloaded);
    EXPECT_EQ(u.leftOut, 0);
    EXPECT_EQ(u.text, QStringLiteral("Soubor  ") + LogFileName() + QStringLiteral("\n\n") +
                          LogSeparator() + QStringLiteral("\nServer        : alfa\nZáloha OK"));
    EXPECT_EQ(follower.read().kind, U::Unchanged);

    // Half a line waits for its end; a line of an older installation (windows-1250) is read as
    // the log's reader reads it.
    appendRaw("Obnova ");
    EXPECT_EQ(follower.read().kind, U::Unchanged);
    appendRaw("OK\r\nP\xf8\xedli\x9a\r\nkone");
    u = follower.read();
    EXPECT_EQ(u.kind, U::Appended);
    EXPECT_EQ(u.text, QStringLiteral("Obnova OK\nPříliš"));
    appendRaw("c\r\n");
    EXPECT_EQ(follower.read().text, QStringLiteral("konec"));

    // Deleted: said once; written anew: read from its start.
    DeleteLog();
    EXPECT_EQ(follower.read().kind, U::Missing);
    EXPECT_EQ(follower.read().kind, U::Unchanged);
    writeBlock({QStringLiteral("nový")});
    u = follower.read();
    EXPECT_EQ(u.kind, U::Reloaded);
    EXPECT_TRUE(u.text.endsWith(LogSeparator() + QStringLiteral("\nnový")));
}

// A long log: only its tail from a line start; more appended at once than the tail holds, or a
// log replaced by a shorter one, is read anew.
TEST_F(RunLogTest, TheFollowerGivesTheTailOfALongLog)
{
    QStringList lines;
    for (int i = 0; i < 100; ++i)
        lines.append(QStringLiteral("řádek %1").arg(i, 3, 10, QLatin1Char('0')));
    writeBlock(lines);
    const qint64 tail = 200; // "řádek 099" and its line break: 13 bytes
    TLogFollower follower(LogFileName(), tail);
    using U = TLogFollower::TUpdate;
    U u = follower.read();
    EXPECT_EQ(u.kind, U::Reloaded);
    EXPECT_EQ(u.fileSize, QFileInfo(LogFileName()).size());
    const QStringList shown = u.text.split(QLatin1Char('\n'));
    EXPECT_EQ(shown.size(), 15);
    EXPECT_EQ(shown.first(), QStringLiteral("řádek 085"));
    EXPECT_EQ(shown.last(), QStringLiteral("řádek 099"));
    EXPECT_EQ(u.leftOut, u.fileSize - 15 * 13);

    writeBlock({QStringLiteral("malý")});
    EXPECT_EQ(follower.read().kind, U::Appended);
    writeBlock(lines);
    u = follower.read();
    EXPECT_EQ(u.kind, U::Reloaded);
    EXPECT_TRUE(u.text.endsWith(QStringLiteral("řádek 099")));

    test::writeFile(LogFileName(), "krátký\r\n");
    u = follower.read();
    EXPECT_EQ(u.kind, U::Reloaded);
    EXPECT_EQ(u.text, QStringLiteral("krátký"));
    EXPECT_EQ(u.leftOut, 0);
}

TEST_F(RunLogTest, DeleteLogRemovesOnlyTheLog)
{
    writeBlock({QStringLiteral("x")});
    DeleteLog();
    EXPECT_FALSE(QFile::exists(LogFileName()));
    DeleteLog(); // missing: no message
    EXPECT_TRUE(env.boxes.shown().empty());
}

} // namespace
} // namespace zeltor
