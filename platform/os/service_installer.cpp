/*
 * Turns a service definition into a systemd unit file, puts that file into the unit folder and
 * drives systemctl around it; it also reads unit files back to find which service starts a given
 * program. install() checks the definition before it touches the disk, links a finished temporary
 * file to the final name, has it verified, reloads the manager and enables the unit, taking the
 * file away again when one of the later steps fails. remove() disables, deletes and reloads.
 * findServiceName() runs no tool: it relies on execStartProgram() undoing what quotedProgram()
 * wrote, so those two must change together. Whether root_ is exactly "/" decides between the
 * running manager and an offline tree.
 */
#include "platform/os/service_installer.h"

#include "platform/os/errno_text.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltor::os {

namespace {

// Applies to the start and to the run separately, so one runTool() call can block its thread for
// longer than 30 seconds.
constexpr int kToolTimeoutMs = 30000;
// A unit file bigger than this is not one of ours and not worth reading at every start.
constexpr qint64 kMaxUnitFileSize = 64 * 1024;

QString fileError(const QString& path, int error)
{
    return path + QLatin1String(": ") + errnoText(error);
}

// The unit format is line based, so a line break inside a value would begin a new directive.
// Other_Control covers U+0000 to U+001F and U+007F to U+009F; the separators U+2028 and U+2029
// belong to other categories and are therefore tested by name.
bool hasControlCharacter(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
               c == QChar::ParagraphSeparator;
    });
}

// `absolute` brings its own leading slash, so trailing slashes of `root` are stripped first:
// "/img//" with "/etc/systemd/system" gives "/img/etc/systemd/system".
QString joinPath(const QString& root, const char* absolute)
{
    if (root == QLatin1String("/"))
        return QString::fromLatin1(absolute);
    QString base = root;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QString::fromLatin1(absolute);
}

// The unit folders in the manager's order of precedence, the administrator's first.
QStringList unitSearchPath(const QString& root)
{
    // The order matters to both users of this list: install() takes entry 0 to be its own
    // unitFolder() and looks for clashes from entry 1 on, and findServiceName() lets an earlier
    // folder hide a later one.
    return {joinPath(root, "/etc/systemd/system"), joinPath(root, "/run/systemd/system"),
            joinPath(root, "/usr/local/lib/systemd/system"),
            joinPath(root, "/usr/lib/systemd/system"), joinPath(root, "/lib/systemd/system")};
}

// The unit a dependency names: a group is a target, a plain name a service.
QString dependencyUnit(const ServiceDefinition::Dependency& dependency)
{
    if (dependency.isGroup)
        return dependency.name + QLatin1String(".target");
    static const char* const kSuffixes[] = {".service", ".socket",    ".target", ".device",
                                            ".mount",   ".automount", ".swap",   ".timer",
                                            ".path",    ".slice",     ".scope"};
    // A dot alone does not make a suffix: "data.mount" stays as it is, while "my.app" becomes
    // "my.app.service".
    for (const char* suffix : kSuffixes) {
        if (dependency.name.endsWith(QLatin1String(suffix)))
            return dependency.name;
    }
    return dependency.name + QLatin1String(".service");
}

// Why `service` cannot be written into a unit file; empty when it can.
QString definitionError(const ServiceDefinition& service)
{
    // Control characters are looked for before the name rule, because the message of that rule
    // quotes the name and would otherwise carry a line break into the error text.
    if (hasControlCharacter(service.name))
        return QStringLiteral("The service name contains a line break or a control character");
    if (!SystemdServiceInstaller::isValidUnitName(service.name))
        return QStringLiteral("Invalid service name \"%1\"").arg(service.name);
    if (hasControlCharacter(service.displayName))
        return QStringLiteral("The display name contains a line break or a control character");
    if (hasControlCharacter(service.executable))
        return QStringLiteral("The program path contains a line break or a control character");
    if (!service.executable.startsWith(QLatin1Char('/')))
        return QStringLiteral("The program path \"%1\" is not absolute").arg(service.executable);
    if (hasControlCharacter(service.account) || service.account.contains(QLatin1Char(' ')))
        return QStringLiteral("The account name contains a blank or a control character");
    // The name is checked in its final form, so an added ".service" or ".target" counts towards
    // the length limit. Blanks fail here too, which matters because unitFileText() joins the units
    // with blanks.
    for (const auto& dependency : service.dependencies) {
        if (!SystemdServiceInstaller::isValidUnitName(dependencyUnit(dependency)))
            return QStringLiteral("Invalid dependency name");
    }
    return {};
}

// A value in which systemd expands specifiers: "%" is written "%%".
QString escapeSpecifiers(QString text)
{
    return text.replace(QLatin1Char('%'), QLatin1String("%%"));
}

// The program path as one double-quoted ExecStart= word.
QString quotedProgram(const QString& path)
{
    QString word = QStringLiteral("\"");
    // Two layers of escaping, inner one first: /opt/a "b"/100% becomes "/opt/a \"b\"/100%" in the
    // loop and ends as "/opt/a \"b\"/100%%" once the specifiers are escaped.
    for (QChar c : path) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            word += QLatin1Char('\\');
        word += c;
    }
    word += QLatin1Char('"');
    return escapeSpecifiers(word);
}

// Result of an external tool.
struct ToolResult
{
    bool ok = false;
    QString output; // stderr, then stdout
};

ToolResult runTool(const QString& program, const QStringList& arguments)
{
    ToolResult result;
    QProcess process;
    // With an empty standard input a tool that asks a question reads end of file instead of
    // waiting for an answer until the timeout.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(kToolTimeoutMs)) {
        result.output = program + QLatin1String(": ") + process.errorString();
        return result;
    }
    if (!process.waitForFinished(kToolTimeoutMs)) {
        process.kill();
        // Waits for the killed child to end, so that it is collected before `process` is
        // destroyed.
        process.waitForFinished(kToolTimeoutMs);
        result.output = program + QLatin1String(": timed out");
        return result;
    }
    // Errors come first because firstLine() picks the first line with text as the message to show.
    result.output = QString::fromLocal8Bit(process.readAllStandardError()) +
                    QString::fromLocal8Bit(process.readAllStandardOutput());
    // The exit code says nothing about a process ended by a signal, so the exit status has to be
    // normal as well.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // A tool that fails silently still needs a text, since callers hand the output on as their
    // error message.
    if (!result.ok && result.output.trimmed().isEmpty())
        result.output = QStringLiteral("%1 %2 failed with exit code %3")
                            .arg(program, arguments.join(QLatin1Char(' ')))
                            .arg(process.exitCode());
    return result;
}

// What systemctl said about a failure: its "Failed ..." lines, else all it printed but its
// progress lines.
QString systemctlError(const QString& output)
{
    QStringList failures;
    QStringList kept;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        const QString text = line.trimmed();
        if (text.startsWith(QLatin1String("Failed")))
            failures << text;
        else if (!text.isEmpty() && !text.startsWith(QLatin1String("Created symlink")) &&
                 !text.startsWith(QLatin1String("Removed ")))
            kept << text;
    }
    // One "Failed" line is enough to drop everything else: from "Created symlink ..." followed by
    // "Failed to enable unit" only the second is reported.
    if (!failures.isEmpty())
        return failures.join(QLatin1Char('\n'));
    // If nothing but progress lines was printed, they are returned after all, so that the error
    // does not become empty.
    return kept.isEmpty() ? output.trimmed() : kept.join(QLatin1Char('\n'));
}

QString firstLine(const QString& output)
{
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            return line.trimmed();
    }
    return output.trimmed();
}

// Writes `bytes` to a new file in `folder` with mode 0644, flushed to disk; its path, or
// nothing with the system's error number in *error.
std::optional<QByteArray> writeTemporary(const QString& folder, const QString& name,
                                         const QByteArray& bytes, int* error)
{
    // The leading dot and the random ending keep serviceFiles() from listing the file while it is
    // being written. It lies in the target folder because install() hard-links it, and a hard link
    // cannot cross file systems.
    QByteArray path =
        QFile::encodeName(folder + QLatin1String("/.") + name + QLatin1String(".XXXXXX"));
    // mkostemp() overwrites the XXXXXX inside `path`, so from here on `path` holds the real name
    // that is unlinked on failure and returned on success.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    // mkostemp() creates the file readable by its owner alone; fchmod() sets 0644 regardless of
    // the umask.
    int failure = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    // write() may take fewer bytes than offered, so the loop goes on from `done`. A result of 0
    // sets no errno and would repeat forever, hence EIO.
    for (qsizetype done = 0; failure == 0 && done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            failure = written < 0 ? errno : EIO;
        else
            done += written;
    }
    if (failure == 0 && ::fsync(fd) != 0)
        failure = errno;
    // close() can report a delayed write error. It runs in any case to release the descriptor, but
    // an earlier failure keeps its own number.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        *error = failure;
        ::unlink(path.constData());
        return std::nullopt;
    }
    return path;
}

// Creates `folder` and its missing parents with mode 0755; the system's error number, or 0.
int makeFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // Cuts the path at each slash and at its end: "/srv/img" yields "/srv" (i = 4) and then
    // "/srv/img" (i = 8). Starting at 1 skips the leading slash. Folders that already exist keep
    // their mode, as chmod() runs only after a successful mkdir().
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const QByteArray part = path.left(i);
        if (::mkdir(part.constData(), 0755) == 0)
            ::chmod(part.constData(), 0755); // whatever the umask
        else if (errno != EEXIST)
            return errno;
    }
    // mkdir() reports EEXIST for a plain file too, so the final path is checked to be a folder.
    // stat() follows links, which lets a symbolic link to a folder pass.
    struct stat info = {};
    if (::stat(path.constData(), &info) != 0)
        return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// The program of a unit's first ExecStart= in [Service]: prefixes dropped, the first word
// unquoted and unescaped, "%%" read as "%". Empty when there is none.
QString execStartProgram(const QByteArray& text)
{
    QByteArray section;
    const QList<QByteArray> rawLines = text.split('\n');
    for (qsizetype i = 0; i < rawLines.size(); ++i) {
        // Blank and comment lines are dropped before continuations are joined, so a comment that
        // ends in a backslash does not swallow the directive after it.
        QByteArray line = rawLines[i].trimmed();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';'))
            continue;
        // A line ending in a backslash goes on in the next one.
        while (line.endsWith('\\') && i + 1 < rawLines.size()) {
            line.chop(1);
            // The pre-increment consumes the continuation line, so the outer loop does not read it
            // again as a line of its own.
            line += ' ' + rawLines[++i].trimmed();
        }
        if (line.startsWith('[')) {
            section = line;
            continue;
        }
        if (section != "[Service]")
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals < 0 || line.left(equals).trimmed() != "ExecStart")
            continue;
        QByteArray value = line.mid(equals + 1).trimmed();
        while (!value.isEmpty() && std::strchr("-@:+!", value[0]) != nullptr)
            value.remove(0, 1);
        // An empty "ExecStart=" names no program, so the search goes on to the next assignment.
        if (value.isEmpty())
            continue;
        QByteArray word;
        char quote = 0;
        qsizetype at = 0;
        // An opening quote is stepped over and remembered. The word then ends at the same quote
        // character, and blanks inside it belong to the path; an unquoted word ends at the first
        // blank or tab.
        if (value[0] == '"' || value[0] == '\'')
            quote = value[at++];
        for (; at < value.size(); ++at) {
            const char c = value[at];
            if (quote != 0 ? c == quote : (c == ' ' || c == '\t'))
                break;
            // Reverses quotedProgram(): a backslash yields the character after it, and "%%" yields
            // one "%", with `at++` and the loop's own step together passing both. So \"b\" reads
            // as "b" and 100%% as 100%. A backslash or "%" at the very end is kept as it is.
            if (c == '\\' && at + 1 < value.size())
                word += value[++at];
            else if (c == '%' && at + 1 < value.size() && value[at + 1] == '%')
                word += value[at++];
            else
                word += c;
        }
        return QString::fromUtf8(word);
    }
    return {};
}

// The contents of a unit file worth looking into, or nothing.
std::optional<QByteArray> readUnitFile(const QByteArray& path)
{
    // O_NONBLOCK keeps open() from hanging on a FIFO that happens to bear a unit name, and
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> result;
    struct stat info = {};
    // The checks use the opened descriptor, so they describe the very file that is read even if
    // the name is replaced meanwhile. The size limit comes before the buffer is allocated; exactly
    // 65536 bytes still pass.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxUnitFileSize) {
        QByteArray bytes(qsizetype(info.st_size), '\0');
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += got;
        }
        // A file that shrank after fstat() ends early; the unread zero bytes are cut off.
        bytes.truncate(done);
        result = bytes;
    }
    ::close(fd);
    return result;
}

// The "*.service" files of one folder (regular files and symbolic links, templates left out),
// in name order.
std::vector<QByteArray> serviceFiles(const QString& folder)
{
    std::vector<QByteArray> names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        // Templates ("name@.service") are skipped because they cannot run without an instance
        // name.
        if (!name.endsWith(".service") || name.endsWith("@.service") || name.startsWith('.'))
            continue;
        // Some file systems report no entry type. DT_UNKNOWN is let through, and readUnitFile()
        // later rejects what is not a regular file.
        if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
            continue;
        names.push_back(name);
    }
    ::closedir(dir);
    // readdir() gives no fixed order; sorting makes the first match in findServiceName() the same
    // on each run.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

SystemdServiceInstaller::SystemdServiceInstaller(const QString& root)
    : root_(root.isEmpty() ? systemRoot() : root)
{}

QString SystemdServiceInstaller::systemRoot()
{
    const QString root = qEnvironmentVariable("ZELTOR_SYSTEMD_ROOT");
    // An unset, empty or relative value falls back to "/", so the result does not depend on the
    // current folder.
    return root.startsWith(QLatin1Char('/')) ? root : QStringLiteral("/");
}

QString SystemdServiceInstaller::unitFolder() const
{
    return joinPath(root_, "/etc/systemd/system");
}

bool SystemdServiceInstaller::isValidUnitName(const QString& name)
{
    // 255 is the usual limit for a file name and 8 the length of ".service", which leaves 247
    // characters.
    if (name.isEmpty() || name.size() > 255 - 8 || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        return false;
    // "/" is not among the characters, so a name cannot lead out of the unit folder, and "@" is
    // not either, so templates and their instances are refused. The comparison is by code unit,
    // which excludes letters outside ASCII.
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
               u == ':' || u == '-' || u == '_' || u == '.' || u == '\\';
    });
}

QByteArray SystemdServiceInstaller::unitFileText(const ServiceDefinition& service)
{
    if (!definitionError(service).isEmpty())
        return {};
    QString text;
    text += QStringLiteral("# Installed by \"%1 -install\"; removed by \"%1 -uninstall\".\n")
                .arg(service.executable);
    text += QLatin1String("[Unit]\n");
    // Description= expands specifiers, so a display name such as "50% faster" has to be written
    // "50%% faster" to be shown unchanged.
    text +=
        QLatin1String("Description=") + escapeSpecifiers(service.displayName) + QLatin1Char('\n');
    text += QLatin1String("Wants=network-online.target\n");
    text += QLatin1String("After=network-online.target\n");
    if (!service.dependencies.empty()) {
        QStringList units;
        for (const auto& dependency : service.dependencies)
            units << dependencyUnit(dependency);
        const QString list = units.join(QLatin1Char(' '));
        // Requires= alone sets no order, and systemd would start both units at the same time. The
        // After= line with the same list makes this service wait for its dependencies.
        text += QLatin1String("Requires=") + list + QLatin1Char('\n');
        text += QLatin1String("After=") + list + QLatin1Char('\n');
    }
    text += QLatin1String("\n[Service]\n");
    // With this type systemd counts the service as started once the program sends READY=1; without
    // that message the start runs into its timeout. NotifyAccess=main accepts the message from the
    // main process only.
    text += QLatin1String("Type=notify\n");
    text += QLatin1String("NotifyAccess=main\n");
    text += QLatin1String("ExecStart=") + quotedProgram(service.executable) + QLatin1Char('\n');
    if (!service.account.isEmpty())
        text += QLatin1String("User=") + escapeSpecifiers(service.account) + QLatin1Char('\n');
    // A stop during a backup waits for it: the program refuses to cut a backup off.
    text += QLatin1String("TimeoutStopSec=30min\n");
    // New files get at most mode 0640 and new folders 0750, so other accounts have no access to
    // them.
    text += QLatin1String("UMask=0027\n");
    // Hardening that leaves every job working: jobs read and write any folder, reach servers
    // over the network and local sockets, and read /proc for this computer's addresses.
    text += QLatin1String("NoNewPrivileges=yes\n"
                          "PrivateTmp=yes\n"
                          "ProtectKernelTunables=yes\n"
                          "ProtectKernelModules=yes\n"
                          "ProtectKernelLogs=yes\n"
                          "ProtectControlGroups=yes\n"
                          "ProtectClock=yes\n"
                          "ProtectHostname=yes\n"
                          "RestrictRealtime=yes\n"
                          "RestrictSUIDSGID=yes\n"
                          "LockPersonality=yes\n"
                          "RestrictNamespaces=yes\n"
                          "SystemCallArchitectures=native\n"
                          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n");
    // Types 0, 1 and 2 get an [Install] section. install() uses the same limit before it calls
    // "enable", which takes its links from this section, so the two conditions must stay equal.
    if (service.startType <= 2)
        text += QLatin1String("\n[Install]\nWantedBy=multi-user.target\n");
    return text.toUtf8();
}

bool SystemdServiceInstaller::install(const ServiceDefinition& service, QString* error)
{
    auto fail = [error](const QString& text) {
        if (error != nullptr)
            *error = text;
        return false;
    };
    // Checked here although unitFileText() checks again: that one returns just an empty text,
    // while this call supplies the reason for *error.
    if (const QString invalid = definitionError(service); !invalid.isEmpty())
        return fail(invalid);
    const QByteArray text = unitFileText(service);
    const QString fileName = service.name + QLatin1String(".service");
    const QString folder = unitFolder();
    const QString unitPath = folder + QLatin1Char('/') + fileName;

    // A unit of this name elsewhere on the search path would hide ours or be hidden by it.
    const QStringList searchPath = unitSearchPath(root_);
    // Starts at 1 because entry 0 is the target folder, where link() itself detects an existing
    // file. lstat() does not follow links, so even a dangling symbolic link counts as a unit of
    // that name.
    for (qsizetype i = 1; i < searchPath.size(); ++i) {
        const QString other = searchPath[i] + QLatin1Char('/') + fileName;
        struct stat info = {};
        if (::lstat(QFile::encodeName(other).constData(), &info) == 0)
            return fail(fileError(other, EEXIST));
    }

    // Only an alternative root gets its folders created. On the running system a missing unit
    // folder is reported as an error by writeTemporary().
    if (root_ != QLatin1String("/")) {
        if (const int made = makeFolder(folder); made != 0)
            return fail(fileError(folder, made));
    }
    int writeError = 0;
    const auto temporary = writeTemporary(folder, fileName, text, &writeError);
    if (!temporary)
        return fail(fileError(unitPath, writeError));
    const QByteArray unitBytes = QFile::encodeName(unitPath);
    // link() fails with EEXIST when the name is taken, where rename() would replace the file. The
    // check and the creation are one step, so two installs at once cannot overwrite each other,
    // and a reader sees the complete file or none.
    const int linked = ::link(temporary->constData(), unitBytes.constData());
    // Saved at once, because the unlink() that follows may change errno. The temporary name goes
    // away in both cases; after a successful link the data lives on under the unit name.
    const int linkError = errno;
    ::unlink(temporary->constData());
    if (linked != 0)
        return fail(fileError(unitPath, linkError));

    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (!analyze.isEmpty()) {
        // Verification needs the final file name, as systemd derives the unit's name and type from
        // it. That is why it runs after the link and has to delete the unit on failure.
        const ToolResult verified = runTool(analyze, {QStringLiteral("verify"), unitPath});
        if (!verified.ok) {
            ::unlink(unitBytes.constData());
            return fail(firstLine(verified.output));
        }
    }

    const bool live = root_ == QLatin1String("/");
    QStringList rootOption;
    if (!live)
        rootOption << QLatin1String("--root=") + root_;
    const QString systemctl = QStringLiteral("systemctl");
    if (live) {
        // The running manager has to read the new file before the unit is enabled. With another
        // root there is no manager to tell, and systemctl works on the files alone.
        const ToolResult reloaded = runTool(systemctl, {QStringLiteral("daemon-reload")});
        if (!reloaded.ok) {
            ::unlink(unitBytes.constData());
            return fail(systemctlError(reloaded.output));
        }
    }
    if (service.startType <= 2) {
        const ToolResult enabled =
            runTool(systemctl, rootOption + QStringList{QStringLiteral("enable"), fileName});
        if (!enabled.ok) {
            // "enable" may have created some links before it failed, so they are taken away while
            // the unit file still exists. The result of this clean-up is ignored; the caller gets
            // the error of "enable".
            runTool(systemctl, rootOption + QStringList{QStringLiteral("disable"), fileName});
            ::unlink(unitBytes.constData());
            if (live)
                runTool(systemctl, {QStringLiteral("daemon-reload")});
            return fail(systemctlError(enabled.output));
        }
    }
    return true;
}

bool SystemdServiceInstaller::remove(const QString& name, QString* error)
{
    auto fail = [error](const QString& text) {
        if (error != nullptr)
            *error = text;
        return false;
    };
    // The name becomes part of a path that is deleted, so it has to pass the same rule as in
    // install(). A name with control characters is not quoted in the message.
    if (!isValidUnitName(name))
        return fail(
            hasControlCharacter(name)
                ? QStringLiteral("The service name contains a line break or a control character")
                : QStringLiteral("Invalid service name \"%1\"").arg(name));
    const QString fileName = name + QLatin1String(".service");
    const QString unitPath = unitFolder() + QLatin1Char('/') + fileName;
    const QByteArray unitBytes = QFile::encodeName(unitPath);
    struct stat info = {};
    // Gives a plain "No such file or directory" before any tool runs. Only the administrator's
    // folder is looked at, so a unit installed elsewhere on the search path is not removed.
    if (::lstat(unitBytes.constData(), &info) != 0)
        return fail(fileError(unitPath, errno));

    const bool live = root_ == QLatin1String("/");
    QStringList arguments;
    if (!live)
        arguments << QLatin1String("--root=") + root_;
    arguments << QStringLiteral("disable") << fileName;
    const QString systemctl = QStringLiteral("systemctl");
    // Disabling comes first because systemctl needs the unit file to find the links to delete. If
    // it fails, the file stays and the removal can be tried again. No stop is issued here, so a
    // running service is left running.
    if (const ToolResult disabled = runTool(systemctl, arguments); !disabled.ok)
        return fail(systemctlError(disabled.output));
    if (::unlink(unitBytes.constData()) != 0)
        return fail(fileError(unitPath, errno));
    if (live) {
        if (const ToolResult reloaded = runTool(systemctl, {QStringLiteral("daemon-reload")});
            !reloaded.ok)
            return fail(systemctlError(reloaded.output));
    }
    return true;
}

QString SystemdServiceInstaller::findServiceName(const QString& executable)
{
    if (executable.isEmpty())
        return {};
    std::set<QByteArray> seen;
    for (const QString& folder : unitSearchPath(root_)) {
        const QByteArray folderBytes = QFile::encodeName(folder) + '/';
        for (const QByteArray& name : serviceFiles(folder)) {
            // The name is recorded before the file is read, so an unreadable unit still hides
            // those behind it. A unit masked by a link to /dev/null is such a case: it is no
            // regular file, yet the same name in a later folder must not be found.
            if (!seen.insert(name).second)
                continue;
            const auto text = readUnitFile(folderBytes + name);
            if (!text)
                continue;
            const QString program = execStartProgram(*text);
            // The paths are compared as text, without resolving links or "..". A match returns the
            // file name less its last 8 characters, since sizeof counts the closing zero:
            // "demo.service" gives "demo".
            if (!program.isEmpty() && program.compare(executable, Qt::CaseInsensitive) == 0)
                return QString::fromUtf8(name.chopped(int(sizeof(".service")) - 1));
        }
    }
    return {};
}

} // namespace zeltor::os
