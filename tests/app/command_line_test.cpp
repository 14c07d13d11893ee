/*
 * Checks ParseCommandLine with two tables of command lines, one for the commands in general and
 * one for restores. Each row holds the arguments after the program name and the expected result; a
 * loop parses the row and compares the fields. Both tables also fix that an error text is present
 * exactly when the kind is Invalid.
 */
#include "src/app/command_line.h"

#include <gtest/gtest.h>

namespace zeltor {
namespace {

TEST(CommandLineTest, NewOptionsAreTheTwoDashOnesAndNeverAnInstallSwitch)
{
    struct Case
    {
        // Members with defaults may be left out of a row, which then expects false or an empty
        // string.
        QStringList args;
        CommandKind kind;
        bool json = false;
        QString file = {};
        QString job = {};
    };
    // An install switch wins over a new option: "-install --status" is None, not Status. The two
    // long names after "--run" show that its limit counts UTF-8 bytes: 1024 times "x" is 1024
    // bytes and passes, while 513 times "č" has fewer characters but takes two bytes each and is
    // refused.
    const Case cases[] = {
        // The program as before: no arguments, install switches, other designed switches.
        {{}, CommandKind::None},
        {{"-install"}, CommandKind::None},
        {{"/U"}, CommandKind::None},
        {{"-I", "-SILENT"}, CommandKind::None},
        {{"/UNINSTALL", "-servicename", "Other"}, CommandKind::None},
        {{"-SILENT"}, CommandKind::None},
        {{"-install", "--status"}, CommandKind::None},
        // The new commands.
        {{"--help"}, CommandKind::Help},
        {{"-h"}, CommandKind::Help},
        {{"--status"}, CommandKind::Status},
        {{"--status", "--json"}, CommandKind::Status, true},
        {{"--json", "--status"}, CommandKind::Status, true},
        {{"--metrics", "/var/lib/m.prom"}, CommandKind::Metrics, false, "/var/lib/m.prom"},
        {{"--verify", "a b.ZIP"}, CommandKind::Verify, false, "a b.ZIP"},
        {{"--run", "Noční"}, CommandKind::Run, false, {}, "Noční"},
        {{"--run", QString(1024, u'x')}, CommandKind::Run, false, {}, QString(1024, u'x')},
        // Install-like text with two dashes is no install switch and no new option either.
        {{"--install"}, CommandKind::Invalid},
        {{"--u"}, CommandKind::Invalid},
        {{"--i"}, CommandKind::Invalid},
        {{"--STATUS"}, CommandKind::Invalid},
        {{"--bogus"}, CommandKind::Invalid},
        {{"--verify"}, CommandKind::Invalid},
        {{"--json"}, CommandKind::Invalid},
        {{"--status", "--verify", "x"}, CommandKind::Invalid},
        {{"--status", "extra"}, CommandKind::Invalid},
        {{"--run"}, CommandKind::Invalid},
        {{"--run", ""}, CommandKind::Invalid},
        {{"--run", QString(513, u'č')}, CommandKind::Invalid}, // 1026 bytes of UTF-8
        {{"--run", "A", "--run", "B"}, CommandKind::Invalid},
        {{"--run", "A", "--json"}, CommandKind::Invalid},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as the EXPECT checks carry on with the next row.
        // Arguments are joined by blanks, so "a b.ZIP" reads like two of them.
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        // The program path has to come first, as the parser is given the whole command line.
        const Command command = ParseCommandLine(QStringList{"/opt/zeltor/zeltor"} + c.args);
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.json, c.json);
        // An invalid line must not hand out a file or job, even if one was read before the error:
        // "--run A --json" expects an empty job.
        EXPECT_EQ(command.file, c.kind == CommandKind::Invalid ? QString() : c.file);
        EXPECT_EQ(command.job, c.kind == CommandKind::Invalid ? QString() : c.job);
        EXPECT_EQ(command.error.isEmpty(), c.kind != CommandKind::Invalid);
    }
}

// Options may come in any order, but both archive and job are required, and the restore options
// are refused with the other commands tried here.
TEST(CommandLineTest, ARestoreNeedsItsArchiveAndJobAndItsOptionsGoWithIt)
{
    struct Case
    {
        QStringList args;
        CommandKind kind;
        QStringList tables = {};
        QString database = {};
        bool yes = false;
    };
    // In "Orders, Customers," the blank is trimmed and the empty part after the last comma
    // dropped, leaving two tables. A list of "," alone names no table and is Invalid rather than a
    // restore without a table list.
    const Case cases[] = {
        {{"--restore", "a.ZIP", "--job", "Noční"}, CommandKind::Restore},
        {{"--job", "Noční", "--yes", "--restore", "a.ZIP"}, CommandKind::Restore, {}, {}, true},
        {{"--restore", "a.ZIP", "--job", "Noční", "--tables", "Orders, Customers,", "--database",
          "Test", "--yes"},
         CommandKind::Restore,
         {"Orders", "Customers"},
         "Test",
         true},
        {{"--restore", "a.ZIP"}, CommandKind::Invalid},
        {{"--restore"}, CommandKind::Invalid},
        {{"--restore", "a.ZIP", "--job"}, CommandKind::Invalid},
        {{"--restore", "a.ZIP", "--job", "Noční", "--tables", ","}, CommandKind::Invalid},
        {{"--restore", "a.ZIP", "--job", "Noční", "--run", "Noční"}, CommandKind::Invalid},
        {{"--run", "Noční", "--yes"}, CommandKind::Invalid},
        {{"--status", "--job", "Noční"}, CommandKind::Invalid},
        {{"--verify", "a.ZIP", "--tables", "Orders"}, CommandKind::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Command command = ParseCommandLine(QStringList{"/opt/zeltor/zeltor"} + c.args);
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.error.isEmpty(), c.kind != CommandKind::Invalid);
        // Rows of another kind end here. The archive and job below are fixed texts, so a new
        // restore row must use "a.ZIP" and "Noční" too.
        if (c.kind != CommandKind::Restore)
            continue;
        EXPECT_EQ(command.archive, QStringLiteral("a.ZIP"));
        EXPECT_EQ(command.job, QStringLiteral("Noční"));
        EXPECT_EQ(command.tables, c.tables);
        EXPECT_EQ(command.database, c.database);
        EXPECT_EQ(command.yes, c.yes);
    }
}

} // namespace
} // namespace zeltor
