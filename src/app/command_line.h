// The command line for scripts and monitoring: long options with two dashes, handled before any
// window, display or single-instance check exists, so they work from cron, a service manager or
// a terminal without a desktop, also while the tray program runs:
//
//   zeltor --help | -h         usage, exit 0
//   zeltor --status [--json]   every job with its state, last run and next due time, exit 0
//                              (1 when the job file cannot be read or is damaged)
//   zeltor --metrics FILE      writes the metrics file once, exit 0 (1 on failure)
//   zeltor --verify FILE       verifies a backup archive, exit 0 when it is sound, else 1
//   zeltor --run JOB           backs up job JOB now: the running instance of this user runs it
//                              (see run_request.h), or, without one, this process runs it
//                              headless (holding the single-instance lock: a tray program or
//                              service started meanwhile waits for its end); exit 0 when the
//                              backup succeeded, else 1
//   zeltor --list JOB [--json] the job's archives in its target folder, newest first: name,
//                              date, size, the manifest's tables and record counts, whether the
//                              job's retention rule keeps it; exit 0 (1: no such job)
//   zeltor --prune JOB [--dry-run]  removes the job's archives its retention rule does not
//                              keep (--dry-run: only lists them), one file name a line; exit 0,
//                              1 when a file could not be removed or there is no such job
//   zeltor --restore ARCHIVE --job JOB [--tables A,B] [--database ALIAS] --yes
//                              restores ARCHIVE into the database of job JOB (its server,
//                              port, protocol and login; --database: another alias on that
//                              server), only the tables named when --tables is given; without
//                              --yes refused (exit 1, nothing touched). The running instance
//                              runs it (see run_request.h), or, without one, this process
//                              headless. Exit 0 when the restore succeeded, else 1
//   any other --option         message and usage on stderr, exit 2
//
// The install switches (INSTALL, UNINSTALL, I, U, servicename, SILENT after one "-" or "/")
// keep their meaning: a command line holding an install switch, or no new option at all, is
// left to the program as before. Only --run and --restore write (what an unattended run of the
// job writes, and the restored tables); the others write neither the job file nor the settings.
// A settings file that exists but cannot be used (see LoadSettings) stops every command but
// --help with exit code 1 and the reason.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>

namespace zeltor {

enum class CommandKind
{
    None, // not a command of this kind: the program starts as before
    Help,
    Status,
    Metrics,
    Verify,
    Run,
    List,
    Prune,
    Restore,
    Invalid, // an unknown option or a wrong combination: `error` says which
};

struct Command
{
    CommandKind kind = CommandKind::None;
    bool json = false;   // --status --json, --list --json
    bool dryRun = false; // --prune --dry-run
    QString file;        // --metrics FILE, --verify FILE
    QString job;         // --run JOB, --list JOB, --prune JOB, --restore's --job JOB
    QString archive;     // --restore ARCHIVE
    QStringList tables;  // --tables A,B (empty: all)
    QString database;    // --database ALIAS
    bool yes = false;    // --yes
    QString error;       // Invalid: what is wrong
};

// Decides from `arguments` as QCoreApplication::arguments() gives them (the program first).
Command ParseCommandLine(const QStringList& arguments);

// The usage text (the install switches and the new options), ending in a line break.
QString UsageText();

// Runs a command other than None (needs a QCoreApplication); the exit code. Output goes to
// `out`, messages to `err`.
int RunCommand(const Command& command, std::FILE* out = stdout, std::FILE* err = stderr);

} // namespace zeltor
