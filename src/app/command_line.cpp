/*
 * Turns the program's arguments into a Command and then carries that command out, printing results
 * and returning a process exit code. ParseCommandLine yields kind None when the arguments are left
 * to the normal start, Invalid with a message when they are wrong, and otherwise one command with
 * its options; RunCommand dispatches on that kind. The commands that read jobs, archives or
 * metrics load the settings first and stop with exit code 1 if that fails. A backup or restore
 * first tries for the single-instance lock: with it the work runs in this process, without it the
 * request goes to the process that holds it.
 */
#include "src/app/command_line.h"

#include "platform/os/clock.h"
#include "platform/os/single_instance.h"
#include "platform/ui/message_box.h"
#include "platform/zip/zipper.h"
#include "src/app/main_logic.h"
#include "src/app/run_request.h"
#include "src/core/job_archives.h"
#include "src/core/metrics.h"
#include "src/core/settings.h"
#include "src/run/backup_verify.h"
#include "src/service/svcInstall.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <optional>
#include <vector>

namespace zeltor {

namespace {

// Builds a fresh Command, so options already read before the error are dropped and only the kind
// and the message reach RunCommand.
Command invalid(const QString& error)
{
    Command c;
    c.kind = CommandKind::Invalid;
    c.error = error;
    return c;
}

// Converts to the local 8-bit encoding, which is what a terminal expects, and adds no line break,
// so callers append their own. The text goes through fputs and not as a format string, so a
// percent sign in a job name or path is printed as it is.
void print(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
}

// Local time with its offset ("2026-12-16T21:30:00+01:00"); null when unknown.
QJsonValue isoTime(const QDateTime& time)
{
    if (!time.isValid())
        return QJsonValue::Null;
    // Qt::ISODate leaves the offset out for a plain local time. Converting to a fixed offset first
    // makes it appear in the text, so a script on a machine in another time zone reads the same
    // instant.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

// The form for people: the time without its offset, and a dash for an invalid time so that the
// column is never blank.
QString plainTime(const QDateTime& time)
{
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                          : QStringLiteral("-");
}

// Any result other than 1 or 2 gives an empty string, which the callers turn into null in JSON and
// a dash in the table.
QString resultText(int result)
{
    switch (result) {
    case 1:
        return QStringLiteral("ok");
    case 2:
        return QStringLiteral("failed");
    default:
        return QString();
    }
}

// Loads the settings; false, with the reason on `err`, when the settings file exists but cannot
// be used: no command goes on from settings that are not what the file says.
bool loadSettings(std::FILE* err)
{
    QString fault;
    if (LoadSettings(&fault))
        return true;
    print(err, QStringLiteral("zeltor: the settings file cannot be used: ") + fault + u'\n');
    return false;
}

// Rows as left-aligned columns, two blanks apart.
void printColumns(const std::vector<QStringList>& rows, std::FILE* out)
{
    // The first row sets the number of columns, so `rows` must not be empty and no later row may
    // be longer than it. The callers push a header row first, which also gives a sensible output
    // when there is nothing to list.
    std::vector<qsizetype> widths(rows.front().size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    for (const QStringList& row : rows) {
        QString line;
        // The last column is not padded, so lines carry no trailing blanks. With "JOB" and
        // "nightly" in the first column the width is 7 and both are padded to 9 characters.
        for (qsizetype c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        print(out, line + u'\n');
    }
}

int runStatus(const Command& command, std::FILE* out, std::FILE* err)
{
    // Exit code 1 from here on means the data could not be read; a job whose last backup failed
    // still gives 0, and a script has to look at the result field for that.
    if (!loadSettings(err))
        return 1;
    std::vector<JobOverview> jobs;
    QString error;
    if (!LoadJobOverviews(jobs, &error)) {
        print(err, QStringLiteral("zeltor: the job file cannot be read: ") + error + u'\n');
        return 1;
    }
    // Taken once, so that the next due times of all jobs are worked out from the same moment.
    const QDateTime now = os::clock().now();
    if (command.json) {
        QJsonArray list;
        for (const JobOverview& j : jobs) {
            const std::optional<QDateTime> due = NextDueTime(j, now);
            const QString result = resultText(j.LastResult());
            // Unknown values are written as null and not left out, so each job object has the same
            // keys. A negative ArchiveBytes counts as unknown, while 0 is a real size. Sizes go in
            // as double, which holds whole numbers exactly up to 2^53.
            list.append(QJsonObject{
                {QStringLiteral("name"), j.Name},
                {QStringLiteral("active"), j.Active},
                {QStringLiteral("state"),
                 j.Active ? QStringLiteral("active") : QStringLiteral("inactive")},
                {QStringLiteral("lastRun"), isoTime(j.LastRun())},
                {QStringLiteral("lastResult"),
                 result.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(result)},
                {QStringLiteral("lastSuccess"), isoTime(j.LastSuccess())},
                {QStringLiteral("archive"), j.Record.Archive.isEmpty()
                                                ? QJsonValue(QJsonValue::Null)
                                                : QJsonValue(j.Record.Archive)},
                {QStringLiteral("archiveBytes"), j.Record.ArchiveBytes >= 0
                                                     ? QJsonValue(double(j.Record.ArchiveBytes))
                                                     : QJsonValue(QJsonValue::Null)},
                {QStringLiteral("nextDue"), due ? isoTime(*due) : QJsonValue(QJsonValue::Null)},
                {QStringLiteral("archives"), j.ArchiveCount},
                {QStringLiteral("archivesBytes"), double(j.ArchiveTotalBytes)},
            });
        }
        const QJsonDocument doc(QJsonObject{{QStringLiteral("jobs"), list}});
        // Written directly and not through print(): toJson already gives UTF-8, which JSON
        // requires, and a conversion to the local encoding could damage names with other
        // characters.
        std::fputs(doc.toJson(QJsonDocument::Indented).constData(), out);
        return 0;
    }

    // The table shows the same facts as the JSON, with a dash in place of null. Without jobs only
    // the header line is printed and the exit code is still 0.
    std::vector<QStringList> rows;
    rows.push_back({QStringLiteral("JOB"), QStringLiteral("STATE"), QStringLiteral("LAST RUN"),
                    QStringLiteral("RESULT"), QStringLiteral("LAST SUCCESS"),
                    QStringLiteral("ARCHIVE BYTES"), QStringLiteral("NEXT DUE"),
                    QStringLiteral("ARCHIVES"), QStringLiteral("ALL BYTES")});
    for (const JobOverview& j : jobs) {
        const std::optional<QDateTime> due = NextDueTime(j, now);
        const QString result = resultText(j.LastResult());
        rows.push_back({j.Name, j.Active ? QStringLiteral("active") : QStringLiteral("inactive"),
                        plainTime(j.LastRun()), result.isEmpty() ? QStringLiteral("-") : result,
                        plainTime(j.LastSuccess()),
                        j.Record.ArchiveBytes >= 0 ? QString::number(j.Record.ArchiveBytes)
                                                   : QStringLiteral("-"),
                        due ? plainTime(*due) : QStringLiteral("-"),
                        QString::number(j.ArchiveCount), QString::number(j.ArchiveTotalBytes)});
    }
    printColumns(rows, out);
    return 0;
}

// Prints nothing on success, which suits a scheduled call; the exit code and the written file are
// the whole result.
int runMetrics(const Command& command, std::FILE* err)
{
    if (!loadSettings(err))
        return 1;
    QString error;
    if (!WriteMetricsFile(command.file, &error)) {
        print(err, QStringLiteral("zeltor: the metrics file was not written: ") + error + u'\n');
        return 1;
    }
    return 0;
}

int runVerify(const Command& command, std::FILE* out, std::FILE* err)
{
    if (!loadSettings(err))
        return 1;
    // isFile() is false for a folder as well as for a missing path, so both end here with a plain
    // message before the verifier is called.
    if (!QFileInfo(command.file).isFile()) {
        print(out, command.file + QStringLiteral(": no such archive\n"));
        return 1;
    }
    const TVerifyResult result = VerifyBackupArchive(command.file);
    if (result.Ok) {
        print(out, QStringLiteral("OK ") + command.file + QStringLiteral(": ") +
                       QString::number(result.Tables) + QStringLiteral(" tables verified\n"));
        return 0;
    }
    // Each problem gets a line of its own. When the verifier fails without naming one, the line
    // below still says which file was not verified, so exit code 1 never comes without any text.
    for (const QString& problem : result.Problems)
        print(out, problem + u'\n');
    if (result.Problems.isEmpty())
        print(out, command.file + QStringLiteral(": not verified\n"));
    return 1;
}

// The job named exactly `name` of the job file; nothing (the reason on err) when the file cannot
// be read or has no such job.
std::optional<JobOverview> findJob(const QString& name, std::FILE* err)
{
    std::vector<JobOverview> jobs;
    QString error;
    if (!LoadJobOverviews(jobs, &error)) {
        print(err, QStringLiteral("zeltor: the job file cannot be read: ") + error + u'\n');
        return std::nullopt;
    }
    // The comparison is exact, including upper and lower case, and the first match wins. The job
    // is returned as a copy because `jobs` ends with this function.
    for (const JobOverview& j : jobs)
        if (j.Name == name)
            return j;
    print(err, QStringLiteral("zeltor: no job named ") + name + u'\n');
    return std::nullopt;
}

int runList(const Command& command, std::FILE* out, std::FILE* err)
{
    if (!loadSettings(err))
        return 1;
    const std::optional<JobOverview> job = findJob(command.job, err);
    if (!job)
        return 1;
    // The same folder, prefix and retention rule that runPrune passes on. The rule has to be
    // applied before the loop below, which reads each archive's Kept flag; this function itself
    // removes nothing.
    QList<TJobArchive> archives = JobArchives(job->Profile.BackupDir, job->Profile.Prefix);
    ApplyRetention(archives, job->Profile.Retention);
    QJsonArray list;
    // The JSON list and the table rows are filled in the same loop and only one of them is printed
    // at the end, so a new column needs adding in both places.
    std::vector<QStringList> rows;
    rows.push_back({QStringLiteral("FILE"), QStringLiteral("DATE"), QStringLiteral("BYTES"),
                    QStringLiteral("KEPT"), QStringLiteral("TABLES")});
    for (const TJobArchive& a : archives) {
        zip::Zipper zipper;
        zipper.setFileName(a.Path);
        QString noManifest; // an archive without one is listed as such
        // The manifest is parsed from the note stored in the zip file. Its error text is dropped
        // on purpose: one archive without a readable manifest must not stop the listing of the
        // others.
        const std::optional<TBackupManifest> manifest =
            ReadBackupManifest(zipper.ReadNote(), &noManifest);
        QJsonArray tables;
        QStringList tableTexts;
        if (manifest)
            for (const TManifestFile& f : manifest->Files)
                if (!f.Table.isEmpty()) {
                    tables.append(QJsonObject{{QStringLiteral("name"), f.Table},
                                              {QStringLiteral("records"), double(f.Records)}});
                    tableTexts << f.Table + u'(' + QString::number(f.Records) + u')';
                }
        // "tables" is null when there is no manifest but an empty array when the manifest names no
        // tables, so a script can tell unknown from none.
        list.append(QJsonObject{
            {QStringLiteral("file"), a.FileName},
            {QStringLiteral("path"), a.Path},
            {QStringLiteral("date"), a.Date.toString(Qt::ISODate)},
            {QStringLiteral("bytes"), double(a.Size)},
            {QStringLiteral("manifest"), manifest.has_value()},
            {QStringLiteral("tables"),
             manifest ? QJsonValue(tables) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("kept"), a.Kept},
        });
        rows.push_back({a.FileName, a.Date.toString(Qt::ISODate), QString::number(a.Size),
                        a.Kept ? QStringLiteral("yes") : QStringLiteral("no"),
                        manifest ? tableTexts.join(u' ') : QStringLiteral("(no manifest)")});
    }
    if (command.json) {
        const QJsonDocument doc(QJsonObject{{QStringLiteral("job"), job->Name},
                                            {QStringLiteral("folder"), job->Profile.BackupDir},
                                            {QStringLiteral("archives"), list}});
        std::fputs(doc.toJson(QJsonDocument::Indented).constData(), out);
        return 0;
    }
    printColumns(rows, out);
    return 0;
}

int runPrune(const Command& command, std::FILE* out, std::FILE* err)
{
    if (!loadSettings(err))
        return 1;
    const std::optional<JobOverview> job = findJob(command.job, err);
    if (!job)
        return 1;
    // The dry-run flag is handed down to the function that selects the archives, so the listing
    // and the real removal go through the same call and cannot follow different rules.
    const TPruneResult pruned = PruneJobArchives(job->Profile.BackupDir, job->Profile.Prefix,
                                                 job->Profile.Retention, {}, command.dryRun);
    // Only the file name is printed, without its folder. Names go to `out` and failures to `err`,
    // so the output can be piped as a clean list.
    for (const QString& file : pruned.Removed)
        print(out, QFileInfo(file).fileName() + u'\n');
    for (const QString& failure : pruned.Failures)
        print(err, QStringLiteral("zeltor: not removed: ") + failure + u'\n');
    // One failure is enough for exit code 1, even when other archives were removed and have been
    // listed above.
    return pruned.Failures.isEmpty() ? 0 : 1;
}

// The outcome of a run on stdout (success) or stderr (failure); the exit code.
int report(const QString& job, const RunReply& reply, std::FILE* out, std::FILE* err)
{
    // All lines of a reply go to one stream, chosen by the outcome. It serves both a run in this
    // process and one answered by the running instance, so the two look alike to a script.
    std::FILE* stream = reply.ok ? out : err;
    if (!reply.ok)
        print(err,
              QStringLiteral("zeltor: the backup of job ") + job + QStringLiteral(" failed:\n"));
    for (const QString& line : reply.lines)
        print(stream, line + u'\n');
    return reply.ok ? 0 : 1;
}

// No running instance: this process holds the single-instance lock for the run, recorded as a
// headless run of `job`, and runs the job as the scheduler would. A tray program or service
// started meanwhile waits for the run to end and then starts (main.cpp): side by side, both
// would save the job file and could run the same job twice.
// How long a headless run waits for its report mail (one server reply's time-out).
constexpr int kHeadlessMailWaitMs = 60000;

RunReply runHeadless(const QString& job)
{
    // Nobody is there to click: a box's text goes to stderr.
    ui::LoggingMessageBoxes boxes(
        [](const QString& line) { std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData()); });
    // Set up before MainLogic is created and, as locals are destroyed in reverse order, taken down
    // after it, so boxes raised while it starts or ends also go to stderr.
    const ui::ScopedMessageBoxes boxesScope(&boxes);
    MainLogic logic(false);
    QString error;
    // Returns before SaveJobs is reached, so a job file that could not be loaded is not written
    // over.
    if (!logic.LoadForRequestedRun(&error))
        return {false, {error}};
    // A second --run meanwhile asks this process and gets the refusal of a run in progress.
    RunRequestServer requests(
        [&logic](const QString& name) { return logic.RunRequestedBackup(name); });
    requests.listen(); // without it a second --run says that no run requests are taken
    QStringList mailLines;
    // Connected before the run starts, because a mail may finish while the backup is still going
    // on and its line would otherwise be lost.
    QObject::connect(&logic, &MainLogic::mailFinished,
                     [&mailLines](const QString& line, bool) { mailLines << line; });
    RunReply reply = logic.RunRequestedBackup(job);
    // This process exists for its one run: a request that could only be read once the run had
    // ended (the run held the event loop in a blocking wait) is refused as during the run.
    logic.backupRunning = [] { return true; };
    // Gives waiting requests a chance to be read and refused. Each round returns as soon as no
    // events are pending and handles them for about 100 ms at most, so this adds roughly 0.3
    // seconds at worst.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    // The report mail goes out before the process ends (a mail server that stays silent longer
    // leaves it in the spool for the program's next start).
    logic.mails.WaitIdle(kHeadlessMailWaitMs);
    // Added only after the wait, when the lines have arrived. They tell how the mail went but
    // leave reply.ok alone, so a failed mail does not turn a good backup into a failed one.
    reply.lines << mailLines;
    try {
        // An unsaved job file makes the whole run a failure, even after a good backup, since the
        // record of the run would be missing. The lines collected so far are kept. A false return
        // and an exception are treated alike.
        if (!logic.SaveJobs())
            reply = {false, reply.lines << QStringLiteral("the job file was not saved")};
    } catch (const std::exception& e) {
        reply = {false, reply.lines << QStringLiteral("the job file was not saved: ") +
                                           QString::fromUtf8(e.what())};
    }
    return reply;
}

int runJob(const Command& command, std::FILE* out, std::FILE* err)
{
    // Holds the lock until this function returns, so it covers the whole headless run and the
    // printing of its result.
    os::SingleInstance instance;
    if (instance.acquire(os::SingleInstance::Role::HeadlessRun, command.job))
        return report(command.job, runHeadless(command.job), out, err);
    if (!instance.holder()) { // no lock to be had: nobody could be asked either
        print(err, QStringLiteral("zeltor: ") + instance.errorString() + u'\n');
        return 1;
    }
    // The program runs it, or a headless run refuses it as a run in progress.
    RunReply reply;
    QString error;
    // False means that no answer was obtained. A run that was refused or failed comes back as a
    // reply with ok false and is printed by report() below, also with exit code 1.
    if (!RequestRun(command.job, reply, &error)) {
        print(err, QStringLiteral("zeltor: ") + error + u'\n');
        return 1;
    }
    return report(command.job, reply, out, err);
}

// A restore from the command line: the running instance (tray program or service) runs it, as
// its restore window would; without one this process runs it headless, holding the
// single-instance lock. The restore's lines go to stdout (success) or stderr (failure).
int runRestore(const Command& command, std::FILE* out, std::FILE* err)
{
    // Checked before the lock is tried and before anything is loaded, so a call without the
    // confirmation has no effect at all.
    if (!command.yes) {
        print(err, QStringLiteral("zeltor: a restore overwrites tables of the database of job ") +
                       command.job +
                       QStringLiteral("; add --yes to confirm it. Nothing was changed.\n"));
        return 1;
    }
    // The instance may run in another folder: the archive by its absolute path.
    const QString archive = QFileInfo(command.archive).absoluteFilePath();
    // Shared by the restore in this process and the one done by the running instance, so both
    // print in the same form and give the same exit codes.
    const auto result = [&](const RunReply& reply) {
        std::FILE* stream = reply.ok ? out : err;
        if (!reply.ok)
            print(err, QStringLiteral("zeltor: the restore of ") + archive +
                           QStringLiteral(" failed:\n"));
        for (const QString& line : reply.lines)
            print(stream, line + u'\n');
        return reply.ok ? 0 : 1;
    };
    // Must stay in scope to the end of the function: it guards the restore further down as well as
    // the attempt here.
    os::SingleInstance instance;
    if (!instance.acquire(os::SingleInstance::Role::HeadlessRun, command.job)) {
        if (!instance.holder()) {
            print(err, QStringLiteral("zeltor: ") + instance.errorString() + u'\n');
            return 1;
        }
        RunReply reply;
        QString error;
        // The fields are given by position: job, archive, tables, database. An empty table list
        // stands for all tables, and an empty database means that no --database was given.
        if (!RequestRestore({command.job, archive, command.tables, command.database}, reply,
                            &error)) {
            print(err, QStringLiteral("zeltor: ") + error + u'\n');
            return 1;
        }
        return result(reply);
    }
    // As in runHeadless, message boxes become lines on stderr and the redirection outlives the
    // MainLogic object. Unlike there, nothing here calls SaveJobs.
    ui::LoggingMessageBoxes boxes(
        [](const QString& line) { std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData()); });
    const ui::ScopedMessageBoxes boxesScope(&boxes);
    MainLogic logic(false);
    QString error;
    RunReply reply;
    // A failed load is turned into an ordinary failed reply, so it passes through the same
    // printing as a failed restore.
    if (!logic.LoadForRequestedRun(&error))
        reply = {false, {error}};
    else
        reply = logic.RunRequestedRestore(command.job, archive, command.tables, command.database);
    logic.mails.WaitIdle(kHeadlessMailWaitMs);
    return result(reply);
}

} // namespace

// Reads the arguments once from left to right and checks combinations only afterwards, so options
// may stand in any order. The first error found ends the parsing.
Command ParseCommandLine(const QStringList& arguments)
{
    // Comes first, so an install switch wins even when an argument with two dashes is also
    // present. A default Command has kind None, which leaves the arguments to the normal start.
    if (IsInstallCommand(arguments))
        return {};
    const QStringList args = arguments.mid(1);
    // One such argument is enough to make the whole line strict. "zeltor -x" alone gives None,
    // while "zeltor -x --status" gives Invalid, because -x is then an unexpected argument.
    const bool anyNew = std::any_of(args.begin(), args.end(), [](const QString& a) {
        return a.startsWith(QLatin1String("--")) || a == QLatin1String("-h");
    });
    if (!anyNew)
        return {};

    Command command;
    // Refuses a second, different command but accepts the same one again, so "--status --status"
    // is valid. For --metrics, --verify and --restore a repeat replaces the earlier value.
    auto setKind = [&command](CommandKind kind) {
        if (command.kind != CommandKind::None && command.kind != kind)
            return false;
        command.kind = kind;
        return true;
    };
    bool restoreOption = false; // --job, --tables, --database or --yes seen
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        bool ok = true;
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            ok = setKind(CommandKind::Help);
        } else if (a == QLatin1String("--status")) {
            ok = setKind(CommandKind::Status);
        } else if (a == QLatin1String("--json")) {
            command.json = true;
        } else if (a == QLatin1String("--metrics") || a == QLatin1String("--verify")) {
            ok = setKind(a == QLatin1String("--metrics") ? CommandKind::Metrics
                                                         : CommandKind::Verify);
            // `ok` is tested first so that a second command is reported as such and not as a
            // missing file. The next argument is taken as the value whatever it looks like, even
            // if it begins with dashes.
            if (ok && (i + 1 >= args.size() || args[i + 1].isEmpty()))
                return invalid(a + QStringLiteral(" needs a file"));
            // Stepping `i` here consumes the value; otherwise the loop would meet it again as an
            // unexpected argument.
            if (ok)
                command.file = args[++i];
        } else if (a == QLatin1String("--dry-run")) {
            command.dryRun = true;
        } else if (a == QLatin1String("--run") || a == QLatin1String("--list") ||
                   a == QLatin1String("--prune")) {
            const CommandKind kind = a == QLatin1String("--run")    ? CommandKind::Run
                                     : a == QLatin1String("--list") ? CommandKind::List
                                                                    : CommandKind::Prune;
            // Stricter than setKind alone: "--run A --run B" is refused, since the second name
            // would silently replace the first.
            ok = command.kind == CommandKind::None && setKind(kind); // one job
            if (ok && (i + 1 >= args.size() || args[i + 1].isEmpty()))
                return invalid(a + QStringLiteral(" needs a job name"));
            // The limit counts UTF-8 bytes and not characters, so a letter such as "ü" counts as
            // two. A name of exactly kMaxJobNameBytes is still accepted.
            if (ok && args[i + 1].toUtf8().size() > kMaxJobNameBytes)
                return invalid(QStringLiteral("the job name is too long"));
            if (ok)
                command.job = args[++i];
        } else if (a == QLatin1String("--restore")) {
            ok = setKind(CommandKind::Restore);
            if (ok && (i + 1 >= args.size() || args[i + 1].isEmpty()))
                return invalid(QStringLiteral("--restore needs an archive"));
            if (ok)
                command.archive = args[++i];
        } else if (a == QLatin1String("--job") || a == QLatin1String("--tables") ||
                   a == QLatin1String("--database")) {
            // Only noted here, because --restore may still follow; whether these options fit the
            // command is decided after the loop.
            restoreOption = true;
            if (i + 1 >= args.size() || args[i + 1].isEmpty())
                return invalid(a + QStringLiteral(" needs a value"));
            const QString value = args[++i];
            if (a == QLatin1String("--job")) {
                if (value.toUtf8().size() > kMaxJobNameBytes)
                    return invalid(QStringLiteral("the job name is too long"));
                command.job = value;
            } else if (a == QLatin1String("--database")) {
                command.database = value;
            } else {
                // Blanks around names and empty parts are dropped, so "A, ,B" gives A and B. A
                // repeated --tables adds to the list.
                for (const QString& table : value.split(u',', Qt::SkipEmptyParts))
                    if (!table.trimmed().isEmpty())
                        command.tables << table.trimmed();
                // An empty list means all tables to the restore, so a value such as "," must be
                // refused here and not widen the restore to the whole archive.
                if (command.tables.isEmpty())
                    return invalid(QStringLiteral("--tables needs table names"));
            }
        } else if (a == QLatin1String("--yes")) {
            restoreOption = true;
            command.yes = true;
        } else if (a.startsWith(QLatin1String("--"))) {
            return invalid(QStringLiteral("unknown option ") + a);
        } else {
            return invalid(QStringLiteral("unexpected argument ") + a);
        }
        // Reached with `ok` false only when a second command was given; the other errors have
        // already returned with their own text.
        if (!ok)
            return invalid(QStringLiteral("one command at a time"));
    }
    // Also catches --json on its own, where the kind is still None. The same holds for --dry-run
    // and the restore options below, so after these checks the returned kind is never None.
    if (command.json && command.kind != CommandKind::Status && command.kind != CommandKind::List)
        return invalid(QStringLiteral("--json goes with --status or --list"));
    if (command.dryRun && command.kind != CommandKind::Prune)
        return invalid(QStringLiteral("--dry-run goes with --prune"));
    // A missing --yes is not an error here: runRestore refuses it with exit code 1 and a warning
    // that names the job, not with the usage text and code 2.
    if (command.kind == CommandKind::Restore && command.job.isEmpty())
        return invalid(QStringLiteral("--restore needs --job JOB"));
    // Here `job` may have been set by --job as well as by --run, --list or --prune. A line such as
    // "--run A --job B" is refused, so it never matters which name was stored last.
    if (command.kind != CommandKind::Restore && restoreOption)
        return invalid(QStringLiteral("--job, --tables, --database and --yes go with --restore"));
    return command;
}

// Fixed text that nothing ties to the parser: an option added to ParseCommandLine must be added
// here by hand. It is printed on `out` for --help and on `err` after an error.
QString UsageText()
{
    return QStringLiteral(
        "Usage: zeltor [switch]\n"
        "\n"
        "Without a switch the program starts in the tray (or as the service when the service\n"
        "manager starts it).\n"
        "\n"
        "Service (one \"-\" or \"/\" before the switch, any case):\n"
        "  -INSTALL, -I                 install the service\n"
        "  -UNINSTALL, -U               remove the service\n"
        "  -servicename NAME            with -INSTALL or -UNINSTALL: the service's name\n"
        "  -SILENT                      with -INSTALL or -UNINSTALL: no message boxes\n"
        "\n"
        "Scripts and monitoring:\n"
        "  --help, -h                   this text\n"
        "  --status [--json]            every job: state, last run, result, last success,\n"
        "                               archive size, next due time\n"
        "  --metrics FILE               write the metrics file (Prometheus text format) once\n"
        "  --verify FILE                verify a backup archive\n"
        "  --list JOB [--json]          the job's archives, newest first: size, tables, and\n"
        "                               whether its retention rule keeps them\n"
        "  --prune JOB [--dry-run]      remove the job's archives its retention rule does not\n"
        "                               keep (--dry-run: only list them)\n"
        "  --run JOB                    back up job JOB now and wait for the result: the\n"
        "                               running program (tray or service) of this user runs\n"
        "                               it, or, when none runs, this command runs it itself\n"
        "  --restore ARCHIVE --job JOB [--tables A,B] [--database ALIAS] --yes\n"
        "                               restore ARCHIVE into the database of job JOB (its\n"
        "                               server, port, protocol and login; --database: another\n"
        "                               alias there), only tables A and B with --tables; the\n"
        "                               running program runs it, or this command when none\n"
        "                               runs; without --yes nothing is done\n"
        "\n"
        "Exit codes: 0 done (archive sound, backup succeeded), 1 failed (settings file or\n"
        "job file unreadable or damaged, file not written, archive not sound, backup or\n"
        "restore failed or refused: the reason on stderr), 2 unknown option.\n");
}

int RunCommand(const Command& command, std::FILE* out, std::FILE* err)
{
    // There is no default branch, so a compiler that checks switches over an enum can point out a
    // new CommandKind that has no case.
    switch (command.kind) {
    case CommandKind::None:
        return 0;
    // Needs neither settings nor job file, so help still works when those are damaged.
    case CommandKind::Help:
        print(out, UsageText());
        return 0;
    case CommandKind::Status:
        return runStatus(command, out, err);
    case CommandKind::Metrics:
        return runMetrics(command, err);
    case CommandKind::Verify:
        return runVerify(command, out, err);
    case CommandKind::Run:
        return runJob(command, out, err);
    case CommandKind::List:
        return runList(command, out, err);
    case CommandKind::Prune:
        return runPrune(command, out, err);
    case CommandKind::Restore:
        return runRestore(command, out, err);
    case CommandKind::Invalid:
        break;
    }
    // Only Invalid gets here. Code 2 lets a script tell a wrongly written call from a command that
    // ran and failed, which gives 1.
    print(err, QStringLiteral("zeltor: ") + command.error + QStringLiteral("\n\n") + UsageText());
    return 2;
}

} // namespace zeltor
