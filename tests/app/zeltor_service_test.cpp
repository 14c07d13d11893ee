// The zeltor executable as an administrator meets it on a server: it installs and removes its
// own service unit (against a unit tree of the test, never the system's), and, started the way
// the service manager starts it, it runs as that service: it tells the manager it is ready,
// backs up a job at its time against a running nxserver on loopback, and ends on SIGTERM.
#include "tests/app/process_support.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zeltor {
namespace {

using zeltor::test::waitFor;

class ZeltorServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ASSERT that fails in SetUp makes gtest skip the test body, so no test runs without
        // the copied program. Each test gets a new fixture and with it a new folder: units,
        // settings, job file and log do not carry over.
        exe = test::copyProgram(dir);
        ASSERT_FALSE(exe.isEmpty());
        root = dir.makeDir(QStringLiteral("root"));
        env = test::programEnvironment(dir);
        // What a desktop session or an enclosing systemd unit would hand down is taken out, so the
        // way the program starts does not depend on where the tests run. startedByTheManager()
        // puts the invocation and the socket back.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("INVOCATION_ID"));
        env.remove(QStringLiteral("NOTIFY_SOCKET"));
        env.insert(QStringLiteral("ZELTOR_SYSTEMD_ROOT"), root);
        // The value is computed once, here. Copies of env whose XDG_RUNTIME_DIR is later removed
        // or replaced therefore still name the same endpoint folder, which the last test needs.
        env.insert(QStringLiteral("ZELTOR_SYSTEM_ENDPOINT_FOLDER"),
                   env.value(QStringLiteral("XDG_RUNTIME_DIR")) +
                       QStringLiteral("/system-endpoints"));
    }

    struct Result
    {
        int exitCode = -1;
        QString output;
    };
    // Runs one command to its end, at most 60 seconds. EXPECT is used because ASSERT needs a
    // function that returns void; after a timeout the caller still gets a result to compare.
    Result zeltor(const QStringList& arguments)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        // Both streams go into one text, so an empty output shows that neither stdout nor stderr
        // was written.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(exe, arguments);
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitCode(), QString::fromLocal8Bit(p.readAll())};
    }
    // Takes the unit's file name, not the service name given on the command line: "Zalohy serveru"
    // is looked up as "Zalohyserveru".
    QString unit(const QString& name) const
    {
        return root + QStringLiteral("/etc/systemd/system/") + name + QStringLiteral(".service");
    }
    // The environment of the process the manager starts for the service "Zalohy" (installed
    // under that name): its notification socket "notify" in the test's folder, the invocation,
    // and its answer to the program's question (the unit "Zalohy.service" is activating with the
    // caller as its main process), given by a stand-in systemctl first on the PATH.
    QProcessEnvironment startedByTheManager()
    {
        const QString bin = dir.makeDir(QStringLiteral("bin"));
        // In the script $PPID is the process that started it, so the reported main process matches
        // the program without the test knowing its pid beforehand. Any other question fails with
        // exit code 1.
        dir.writeFile(QStringLiteral("bin/systemctl"),
                      "#!/bin/sh\ncase \"$*\" in\n"
                      "  *show*Zalohy.service*) printf 'ActiveState=activating\\nMainPID=%s\\n' "
                      "\"$PPID\" ;;\n  *) exit 1 ;;\nesac\n");
        // The list replaces the file's permissions. Without the execute bit the PATH search would
        // not run this script.
        QFile::setPermissions(bin + QStringLiteral("/systemctl"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A copy, so commands started through zeltor() keep running without the manager's
        // variables.
        QProcessEnvironment started = env;
        started.insert(QStringLiteral("PATH"),
                       bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        started.insert(QStringLiteral("INVOCATION_ID"),
                       QStringLiteral("0123456789abcdef0123456789abcdef"));
        started.insert(QStringLiteral("NOTIFY_SOCKET"), dir.filePath(QStringLiteral("notify")));
        return started;
    }
    // Reads the file afresh on each call, which lets the wait conditions poll it while the program
    // is writing.
    QString log() const
    {
        return QString::fromUtf8(test::readFile(dir.filePath(QStringLiteral("ZeltorLog.txt"))));
    }

    test::TempDir dir;
    QString exe;
    QString root;
    QProcessEnvironment env;
};

// The steps build on the unit tree left by the ones before: two units are installed, a duplicate
// and an invalid name are refused, both units are removed, and a last removal finds nothing.
TEST_F(ZeltorServiceTest, InstallAndRemoveFromTheCommandLine)
{
    // The space is dropped from the file name only; the description below keeps it.
    const QString named = unit(QStringLiteral("Zalohyserveru"));
    Result r = zeltor({"-install", "-servicename", "Zalohy serveru"});
    EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains(QStringLiteral("Service installed successfully")));
    const QByteArray text = test::readFile(named);
    EXPECT_TRUE(text.contains("Description=Zalohy serveru\n")) << text.toStdString();
    // The line break right after the closing quote shows that the unit starts the program without
    // arguments.
    EXPECT_TRUE(text.contains(QByteArray("ExecStart=\"" + exe.toUtf8() + "\"\n")));
    EXPECT_TRUE(QFileInfo(root + "/etc/systemd/system/multi-user.target.wants/"
                                 "Zalohyserveru.service")
                    .isSymLink())
        << "enabled";

    // The same service again, with the switches spelled with a slash, shortened and in capitals.
    // The existing unit is not overwritten, and the error is printed in spite of the silent
    // switch.
    r = zeltor({"/I", "-SILENT", "/servicename", "Zalohy serveru"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.contains(QStringLiteral("Service \"Zalohy serveru\" failed to install "
                                                 "with error: \"") +
                                  named + QStringLiteral(": File exists\"")))
        << r.output.toStdString();

    // Without a service name the unit is called ZeltorService. Here, where the install succeeds,
    // silent means no output at all.
    r = zeltor({"-INSTALL", "-silent"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, QString()) << "silent";
    EXPECT_TRUE(QFileInfo::exists(unit(QStringLiteral("ZeltorService"))));

    // A letter outside ASCII makes the name invalid. The message quotes the name with its space
    // already removed.
    r = zeltor({"-install", "-servicename", "Zálohy serveru"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.contains(QStringLiteral("\"Zálohyserveru\" is not valid")))
        << r.output.toStdString();

    // Removal takes the service name as it was given to the install and arrives at the same unit
    // file.
    r = zeltor({"-uninstall", "-servicename", "Zalohy serveru"});
    EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains(QStringLiteral("Service uninstalled successfully")));
    EXPECT_FALSE(QFileInfo::exists(named));
    r = zeltor({"-u"});
    EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(unit(QStringLiteral("ZeltorService"))));
    // The default unit went with the previous command, so the same command now fails with the
    // system's error text.
    r = zeltor({"-u"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.contains(QStringLiteral("No such file or directory")))
        << r.output.toStdString();

    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("ZeltorLog.txt"))))
        << "the install path writes no log";
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("Rodarari.ini"))))
        << "nor the job file";
}

// A datagram socket in the place of the service manager's notification socket.
class NotifySocket
{
public:
    // Must be constructed before the program starts, or there is no socket to receive its
    // messages. A constructor cannot use ASSERT, so the result of the bind is kept for bound().
    explicit NotifySocket(const QString& path) : path_(path)
    {
        // Non-blocking, so that lines() can empty the queue and return; close-on-exec, so that
        // started programs do not inherit the descriptor.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The zeroed structure supplies the NUL after the path, which is copied without one.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    // Every line received so far.
    QStringList lines()
    {
        char buffer[4096];
        for (;;) {
            // Each call takes one whole datagram. With the queue empty recv returns -1 at once,
            // and that ends the loop.
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            // One datagram may carry several lines: "READY=1\nSTATUS=x" adds two entries.
            lines_ += QString::fromUtf8(buffer, n).split(QLatin1Char('\n'));
        }
        return lines_;
    }

private:
    QString path_;
    int fd_ = -1;
    bool bound_ = false;
    // Receiving removes a datagram from the socket, so the lines are collected here; otherwise a
    // polling caller would lose what an earlier call had read.
    QStringList lines_;
};

TEST_F(ZeltorServiceTest, StartedByTheManagerItRunsTheScheduleAsTheService)
{
    test::SampleServer server;
    ASSERT_TRUE(server.start()) << server.errorText().toStdString();

    // Installed under a name of its own; the job due a few seconds after the start.
    ASSERT_EQ(zeltor({"-install", "-silent", "-servicename", "Zalohy"}).exitCode, 0);
    const QString target = dir.makeDir(QStringLiteral("zalohy"));
    dir.writeFile(QStringLiteral("zeltor.ini"),
                  "[MAIN]\r\nTmpDir=" + dir.makeDir(QStringLiteral("tmp")).toUtf8() + "\r\n");
    // Taken after the install has finished, so the time that command needs does not shorten the
    // eight seconds left for the start.
    const QDateTime due = QDateTime::currentDateTime().addSecs(8);
    dir.writeFile(QStringLiteral("Rodarari.ini"), test::dailyJobFile(server.port(), due, target));

    NotifySocket notify(dir.filePath(QStringLiteral("notify")));
    ASSERT_TRUE(notify.bound());
    QProcess program;
    program.setProcessEnvironment(startedByTheManager());
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(exe, {});
    ASSERT_TRUE(program.waitForStarted());

    EXPECT_TRUE(waitFor([&] { return notify.lines().contains(QStringLiteral("READY=1")); }, 30000))
        << notify.lines().join(' ').toStdString();
    const QString archive = test::dailyJobArchive(due, target);
    // The limit covers both the wait until the job is due and the backup itself.
    EXPECT_TRUE(waitFor([&] { return log().contains(QStringLiteral("Konec zálohy")); }, 120000))
        << log().toStdString();
    EXPECT_TRUE(QFile::exists(archive));
    // The start line names the mode: the desktop start logs "aplikace" in the same place.
    EXPECT_TRUE(log().contains(QStringLiteral("Spuštění programu - služba")));
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), archive});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    EXPECT_EQ(unzip.exitCode(), 0);

    // The manager's stop request.
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
    // terminate() sends SIGTERM. A normal exit shows that the program handled the signal and was
    // not killed by it.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(log().contains(QStringLiteral("Ukončení programu"))) << log().toStdString();
    // Read after the process has ended, so everything it sent is already queued and the last entry
    // really is its final message.
    const QStringList lines = notify.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("STOPPING=1"))) << lines.join(' ').toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("STATUS=Stopped"));
    EXPECT_TRUE(zeltor::test::readFile(dir.filePath(QStringLiteral("Rodarari.ini")))
                    .contains("LastBackupResult=1\r\n"));
}

TEST_F(ZeltorServiceTest, AStartDuringAHeadlessRunWaitsForTheRunAndKeepsTheManagerWaiting)
{
    ASSERT_EQ(zeltor({"-install", "-silent", "-servicename", "Zalohy"}).exitCode, 0);
    dir.writeFile(QStringLiteral("zeltor.ini"),
                  "[MAIN]\r\nTmpDir=" + dir.makeDir(QStringLiteral("tmp")).toUtf8() + "\r\n");
    // Keeps the headless run busy until breakConnections(), so the test decides how long the
    // service has to wait.
    test::SilentServer silent;
    ASSERT_TRUE(silent.listen());
    // Due in six hours, so the schedule does not start the job during the test. The section is
    // renamed to give the job the name expected in the status and the log.
    dir.writeFile(
        QStringLiteral("Rodarari.ini"),
        QByteArray(test::dailyJobFile(silent.port(), QDateTime::currentDateTime().addSecs(6 * 3600),
                                      dir.makeDir(QStringLiteral("zalohy"))))
            .replace("[Noční]", "[Ticho]"));
    QProcess headless;
    ASSERT_TRUE(test::startHeadlessRun(headless, exe, QStringLiteral("Ticho"), env, dir.path()));

    // The manager starts the service meanwhile, as systemd does: no runtime folder, a /tmp of
    // its own.
    NotifySocket notify(dir.filePath(QStringLiteral("notify")));
    ASSERT_TRUE(notify.bound());
    QProcessEnvironment serviceEnv = startedByTheManager();
    serviceEnv.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    serviceEnv.insert(QStringLiteral("TMPDIR"), dir.makeDir(QStringLiteral("service-tmp")));
    QProcess service;
    service.setProcessEnvironment(serviceEnv);
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start(exe, {});
    ASSERT_TRUE(service.waitForStarted());
    // The last notify line that starts with `prefix`.
    const auto told = [&](const QString& prefix) {
        // Searches from the end because a status can be sent repeatedly and the newest counts; an
        // empty string means there was none yet.
        const QStringList lines = notify.lines();
        for (qsizetype i = lines.size() - 1; i >= 0; --i)
            if (lines[i].startsWith(prefix))
                return lines[i];
        return QString();
    };
    // Both are needed: the extension keeps systemd from giving up on a unit that is still
    // starting, and the status names the job being waited for.
    ASSERT_TRUE(waitFor(
        [&] {
            return !told(QStringLiteral("EXTEND_TIMEOUT_USEC=")).isEmpty() &&
                   told(QStringLiteral("STATUS=")).contains(QStringLiteral("\"Ticho\""));
        },
        30000))
        << notify.lines().join(' ').toStdString();
    EXPECT_EQ(service.state(), QProcess::Running) << "it waits instead of ending";
    EXPECT_FALSE(notify.lines().contains(QStringLiteral("READY=1")));
    EXPECT_FALSE(log().contains(QStringLiteral("Spuštění programu")));

    // The run ends; the service starts after it.
    silent.breakConnections();
    ASSERT_TRUE(headless.waitForFinished(60000));
    // The broken connection makes the job fail, and the run reports that with 1.
    EXPECT_EQ(headless.exitCode(), 1);
    EXPECT_TRUE(waitFor([&] { return notify.lines().contains(QStringLiteral("READY=1")); }, 30000))
        << notify.lines().join(' ').toStdString();
    // Both processes write to the same log, so the positions of the two lines give their order.
    EXPECT_LT(log().indexOf(QStringLiteral("Konec zálohy \" Ticho \"")),
              log().indexOf(QStringLiteral("Spuštění programu - služba")))
        << log().toStdString();

    // `zeltor --run` from a root shell, with a runtime folder and a /tmp unlike the service's,
    // reaches the service.
    QProcessEnvironment shell = env;
    const QString shellRun = dir.makeDir(QStringLiteral("shell-run"));
    // Access for the owner alone is what the XDG specification demands of a runtime folder.
    QFile::setPermissions(shellRun, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    shell.insert(QStringLiteral("XDG_RUNTIME_DIR"), shellRun);
    shell.insert(QStringLiteral("TMPDIR"), dir.makeDir(QStringLiteral("shell-tmp")));
    // The job file holds no job of this name, so the request is answered without a backup being
    // started.
    const test::ProgramOutcome asked = test::runProgram(
        exe, {QStringLiteral("--run"), QStringLiteral("Nikdo")}, shell, dir.path(), 60000);
    EXPECT_EQ(asked.exitCode, 1);
    EXPECT_TRUE(asked.err.contains("unknown job: Nikdo")) << asked.err.toStdString();

    service.terminate();
    ASSERT_TRUE(service.waitForFinished(30000));
    EXPECT_EQ(service.exitCode(), 0);
}

} // namespace
} // namespace zeltor
