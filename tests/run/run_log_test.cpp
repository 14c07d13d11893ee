#include "platform/os/error.h"
#include "src/core/settings.h"
#include "src/run/utBkMsg.h"
#include "tests/support/app_environment.h"

#include <QFile>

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
    writeBlock({QStringLiteral("první")});
    ShowLog();
    ASSERT_EQ(LaunchRecord::calls, 1);
    EXPECT_EQ(LaunchRecord::program, QStringLiteral("xdg-open"));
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
