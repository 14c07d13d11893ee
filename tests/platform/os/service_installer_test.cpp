/*
 * Checks the installation, removal and lookup of systemd services below a temporary root folder,
 * so the units of the computer running the tests stay as they are. install() writes a unit file
 * and, for some start types, the link that enables it; remove() takes both away; findServiceName()
 * goes the other way, from a program path to the unit that runs it. The tests read the resulting
 * files directly, and one also has systemd-analyze judge the unit, so that tool must be present.
 */
#include "platform/os/service_installer.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltor::os {
namespace {

using test::readFile;
using test::TempDir;

QStringList entriesUnder(const QString& folder)
{
    // Hidden brings in dot files and System brings in dangling links and special files, so
    // leftovers of any kind show up. Sorting by name lets the result be compared with a fixed
    // list.
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

bool existsOrDangles(const QString& path)
{
    struct stat info = {};
    // lstat looks at the link itself. A check that follows links would call a dangling enable link
    // absent and miss that it was left behind.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// A service as the program installs it, running this test executable (a real program, so the
// unit passes systemd's own checks).
ServiceDefinition testService()
{
    ServiceDefinition service;
    service.name = QStringLiteral("ZeltorTest");
    // The accents and the percent sign are there to test the encoding and escaping of the unit
    // text.
    service.displayName = QStringLiteral("Zálohy serveru 100%");
    service.executable = QCoreApplication::applicationFilePath();
    return service;
}

class ServiceInstallerTest : public ::testing::Test
{
protected:
    TempDir root_;
    // Takes its root from root_, so it must stay declared after it.
    SystemdServiceInstaller installer_{root_.path()};
    QString unitPath_ = root_.filePath(QStringLiteral("etc/systemd/system/ZeltorTest.service"));
    QString wantsLink_ = root_.filePath(
        QStringLiteral("etc/systemd/system/multi-user.target.wants/ZeltorTest.service"));
};

TEST_F(ServiceInstallerTest, InstallsEnablesRefusesASecondAndRemoves)
{
    const ServiceDefinition service = testService();
    QString error;
    ASSERT_TRUE(installer_.install(service, &error)) << error;

    const QByteArray text = readFile(unitPath_);
    EXPECT_EQ(text, SystemdServiceInstaller::unitFileText(service));
    const QByteArray program = service.executable.toUtf8();
    // systemd treats % as the start of a specifier, so 100% has to be written as 100%% to mean
    // itself.
    const QList<QByteArray> lines = {"Description=Zálohy serveru 100%%\n",
                                     "Type=notify\n",
                                     "ExecStart=\"" + program + "\"\n",
                                     "TimeoutStopSec=30min\n",
                                     "NoNewPrivileges=yes\n",
                                     "PrivateTmp=yes\n",
                                     "[Install]\nWantedBy=multi-user.target\n"};
    for (const QByteArray& line : lines)
        EXPECT_TRUE(text.contains(line)) << line.constData();
    // The test service names no account, and then no User line may be written.
    EXPECT_FALSE(text.contains("User="));
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(unitPath_).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_TRUE(QFileInfo(wantsLink_).isSymLink());
    // Only the unit and its enable link; no temporary file is left.
    EXPECT_EQ(entriesUnder(root_.filePath(QStringLiteral("etc/systemd/system"))),
              (QStringList{QStringLiteral("ZeltorTest.service"),
                           QStringLiteral("multi-user.target.wants")}));

    QProcess verify;
    // The run fails here too if the tool cannot be started, because waitForFinished() then returns
    // false.
    verify.start(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), unitPath_});
    ASSERT_TRUE(verify.waitForFinished(30000));
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAllStandardError().constData();

    ServiceDefinition other = service;
    // Only the display name differs. The unit's path comes from the service name, so this still
    // collides with the installed unit, whose text must stay unchanged.
    other.displayName = QStringLiteral("Another");
    EXPECT_FALSE(installer_.install(other, &error));
    EXPECT_EQ(error, unitPath_ + QStringLiteral(": File exists"));
    EXPECT_EQ(readFile(unitPath_), text);

    ASSERT_TRUE(installer_.remove(service.name, &error)) << error;
    EXPECT_FALSE(existsOrDangles(unitPath_));
    EXPECT_FALSE(existsOrDangles(wantsLink_));
    // Removing a service that is not there is an error, not a silent success.
    EXPECT_FALSE(installer_.remove(service.name, &error));
    EXPECT_EQ(error, unitPath_ + QStringLiteral(": No such file or directory"));
}

TEST_F(ServiceInstallerTest, OnlyAutomaticStartTypesAreEnabled)
{
    for (const std::uint32_t startType : {0u, 2u, 3u, 4u}) {
        SCOPED_TRACE(startType);
        ServiceDefinition service = testService();
        service.startType = startType;
        service.account = QStringLiteral("backup");
        // The unit file is written for all four values. Only the [Install] section and the enable
        // link depend on the start type, and the two must agree.
        const bool enabled = startType <= 2;
        QString error;
        ASSERT_TRUE(installer_.install(service, &error)) << error;
        const QByteArray text = readFile(unitPath_);
        EXPECT_EQ(text.contains("[Install]"), enabled);
        // The leading line break makes this match a whole line and not the end of another setting.
        EXPECT_TRUE(text.contains("\nUser=backup\n"));
        EXPECT_EQ(QFileInfo(wantsLink_).isSymLink(), enabled);
        // Needed before the next round, which installs under the same name and would be refused
        // with "File exists". It also shows that removal works when there is no enable link.
        ASSERT_TRUE(installer_.remove(service.name, &error)) << error;
    }
}

TEST_F(ServiceInstallerTest, RefusedInstallsLeaveNothingBehind)
{
    // Units in /etc take precedence over those in /usr/lib, so installing the same name would
    // silently replace this one for systemd.
    const QString usrLibUnit =
        root_.writeFile(QStringLiteral("usr/lib/systemd/system/Shadowed.service"), "[Service]\n");
    const QString aFile = root_.writeFile(QStringLiteral("plain-file"), "x");
    // The enable link cannot be made where its folder is a file.
    TempDir blockedRoot;
    blockedRoot.writeFile(QStringLiteral("etc/systemd/system/multi-user.target.wants"), "x");

    struct Case
    {
        const char* what;
        QString root;
        ServiceDefinition service;
        QString error; // a part of the error text; empty: any text
    };
    // Returns a valid service with one change, so that each row fails for the reason it names.
    auto with = [](auto change) {
        ServiceDefinition service = testService();
        change(service);
        return service;
    };
    const Case cases[] = {
        {"line break in the display name",
         root_.path(),
         with([](ServiceDefinition& s) { s.displayName = QStringLiteral("Two\nlines"); }),
         {}},
        {"control character in the program path",
         root_.path(),
         with([](ServiceDefinition& s) { s.executable = QStringLiteral("/opt/a\tb"); }),
         {}},
        {"not a unit name",
         root_.path(),
         with([](ServiceDefinition& s) { s.name = QStringLiteral("Zálohy serveru"); }),
         {}},
        {"program the unit check rejects", root_.path(), with([this](ServiceDefinition& s) {
             // Nothing exists at this path, so the unit is well formed but fails the check, and
             // the error must name the program.
             s.executable = root_.filePath(QStringLiteral("missing/zeltor"));
         }),
         QStringLiteral("missing/zeltor")},
        {"same name in another unit folder", root_.path(),
         with([](ServiceDefinition& s) { s.name = QStringLiteral("Shadowed"); }),
         usrLibUnit + QStringLiteral(": File exists")},
        {"unit folder below a file", aFile, testService(),
         aFile + QStringLiteral("/etc/systemd/system: Not a directory")},
        {"enable fails", blockedRoot.path(), testService(), QStringLiteral("Not a directory")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The roots differ between rows, so each row gets its own installer in place of the
        // fixture's.
        SystemdServiceInstaller installer(c.root);
        QString error;
        EXPECT_FALSE(installer.install(c.service, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
        QStringList left = entriesUnder(c.root + QStringLiteral("/etc/systemd/system"));
        // The folder for enable links may remain, and in one row it is a file placed there
        // beforehand. Anything else counts as a leftover. Where the unit folder was never made,
        // the list is empty anyway.
        left.removeAll(QStringLiteral("multi-user.target.wants"));
        EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
    }
    // Relies on the line break case staying first in the table. A line break would start a new
    // line in the unit file, so no text is produced at all.
    EXPECT_TRUE(SystemdServiceInstaller::unitFileText(cases[0].service).isEmpty());
}

TEST_F(ServiceInstallerTest, FindsTheServiceRunningAProgram)
{
    // Each unit carries two decoys: an ExecStart under [Unit] and a second one under [Service].
    // Only the first under [Service] counts, which the rows for /opt/not-this and /opt/second
    // confirm.
    auto unit = [this](const char* folder, const char* name, const QByteArray& execStart) {
        return root_.writeFile(QLatin1String(folder) + QLatin1Char('/') + QLatin1String(name),
                               "[Unit]\nDescription=x\nExecStart=/opt/not-this\n\n[Service]\n"
                               "Type=simple\nExecStart=" +
                                   execStart + "\nExecStart=/opt/second\n");
    };
    const char* etc = "etc/systemd/system";
    const char* usrLib = "usr/lib/systemd/system";
    unit(etc, "quoted.service", "\"/opt/q uoted/zeltor\"");
    unit(etc, "plain.service", "/opt/Plain/zeltor -x \"an argument\"");
    // systemd allows such prefix characters before the path, and they are not part of it. With @
    // the next word is the name passed to the program, so it must not be taken for the program
    // either.
    unit(etc, "prefixed.service", "-@+/opt/prefixed/zeltor zeltor-name");
    // Written before twin-a on purpose: the answer must follow the order of names, not the order
    // of creation.
    unit(etc, "twin-b.service", "/opt/twin/zeltor");
    unit(etc, "twin-a.service", "/opt/twin/zeltor");
    unit(etc, "hidden.service", "/opt/elsewhere");
    // The unit of the same name in /etc hides this one, so its program must not be found, while
    // /opt/elsewhere is.
    unit(usrLib, "hidden.service", "/opt/hidden/zeltor");
    unit(usrLib, "libonly.service", "/opt/libonly/zeltor");
    // A template has no instance name, so it does not stand for a service that could be returned.
    unit(etc, "template@.service", "/opt/template/zeltor");
    // The matching ExecStart comes early, but 70 * 1024 = 71680 bytes of comment follow, and a
    // file of this size is passed over as a whole.
    unit(etc, "big.service", "/opt/big/zeltor\n#" + QByteArray(70 * 1024, 'x'));
    unit(etc, "not-a-unit.conf", "/opt/conf/zeltor");
    // Entries that cannot be read as unit files are passed over.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root_.filePath("fifo")).constData(), 0644), 0);
    // Opening a FIFO for reading normally waits for a writer, so a search that simply opened every
    // entry would hang here. The a- names sort ahead of the other units.
    QFile::link(root_.filePath("fifo"), root_.filePath("etc/systemd/system/a-fifo.service"));
    QFile::link(root_.filePath("gone"), root_.filePath("etc/systemd/system/a-dangling.service"));
    root_.makeDir("etc/systemd/system/a-folder.service");
    // A unit as the installer writes it, with characters that need escaping.
    ServiceDefinition written = testService();
    written.name = QStringLiteral("written");
    written.executable = QStringLiteral("/opt/100% \"zeltor\"\\x");
    // Written directly and not through install(), which would reject the unit because its program
    // does not exist.
    root_.writeFile(QStringLiteral("etc/systemd/system/written.service"),
                    SystemdServiceInstaller::unitFileText(written));

    const struct
    {
        const char* executable;
        const char* name;
    } cases[] = {
        {"/opt/q uoted/zeltor", "quoted"},
        {"/OPT/plain/ZELTOR", "plain"},
        {"/opt/prefixed/zeltor", "prefixed"},
        {"/opt/twin/zeltor", "twin-a"},
        {"/opt/elsewhere", "hidden"},
        {"/opt/hidden/zeltor", ""},
        {"/opt/libonly/zeltor", "libonly"},
        {"/opt/template/zeltor", ""},
        {"/opt/big/zeltor", ""},
        {"/opt/conf/zeltor", ""},
        {"/opt/not-this", ""},
        {"/opt/second", ""},
        {"/opt/100% \"zeltor\"\\x", "written"},
        {"/opt/100%% \"zeltor\"\\x", ""},
        {"/opt/q", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        // Paths match without regard to case, as /OPT/plain/ZELTOR shows, and after unescaping, so
        // the form with %% finds nothing. They match only as a whole: /opt/q is not taken from the
        // quoted path with a space. An empty name means that no unit was found.
        EXPECT_EQ(installer_.findServiceName(QString::fromUtf8(c.executable)),
                  QString::fromUtf8(c.name));
    }
}

TEST(ServiceInstaller, SystemRootComesFromTheEnvironmentWhenAbsolute)
{
    const QByteArray old = qgetenv("ZELTOR_SYSTEMD_ROOT");
    // qgetenv() returns an empty array both for an unset variable and for an empty one, so this
    // flag is needed to restore the right state.
    const bool had = qEnvironmentVariableIsSet("ZELTOR_SYSTEMD_ROOT");
    const struct
    {
        const char* value; // nullptr: unset
        const char* root;
    } cases[] = {{nullptr, "/"}, {"", "/"}, {"relative/root", "/"}, {"/srv/image", "/srv/image"}};
    for (const auto& c : cases) {
        if (c.value == nullptr)
            qunsetenv("ZELTOR_SYSTEMD_ROOT");
        else
            qputenv("ZELTOR_SYSTEMD_ROOT", c.value);
        // Only an absolute path is accepted. Unset, empty and relative values fall back to "/".
        EXPECT_EQ(SystemdServiceInstaller::systemRoot(), QString::fromUtf8(c.root));
    }
    qputenv("ZELTOR_SYSTEMD_ROOT", "/srv/image");
    // An installer built without a root takes it from the environment. The variable is set again
    // just above, so this does not depend on which row came last.
    EXPECT_EQ(SystemdServiceInstaller().unitFolder(),
              QStringLiteral("/srv/image/etc/systemd/system"));
    // The environment belongs to the whole process, so a value left behind would reach later
    // tests.
    if (had)
        qputenv("ZELTOR_SYSTEMD_ROOT", old);
    else
        qunsetenv("ZELTOR_SYSTEMD_ROOT");
}

} // namespace
} // namespace zeltor::os
