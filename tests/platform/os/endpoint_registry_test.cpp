/*
 * Checks how processes announce themselves through entries in a folder, find each other by class
 * name and send messages over sockets. The tests register endpoints, look them up and compare
 * captions and socket paths. Two folders are in play: the user's, set by an override in this
 * process, and the system-wide one, named by an environment variable. Entries count only while
 * their process lives and while folder and entry have an acceptable owner and mode, so several
 * tests change just one of these conditions and look again.
 */
#include "platform/os/endpoint_registry.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zeltor::os {
namespace {

// Gives each test an empty registry folder of its own. The override is process-wide, so TearDown
// clears it while the temporary folder still exists.
class EndpointRegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = dir.makeDir(QStringLiteral("registry"));
        // Owner-only access is set explicitly, because a folder that others can write is refused
        // and the default mode depends on the umask of the run.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
        setEndpointRegistryFolderForTesting(folder);
    }
    void TearDown() override { setEndpointRegistryFolderForTesting({}); }

    test::TempDir dir;
    QString folder;
};

TEST_F(EndpointRegistryTest, RegisteredEndpointsAreFoundAndReceiveMessages)
{
    // Declared outside the block because the slot writes to it by reference and it is read after
    // both endpoints are gone.
    QList<std::pair<QString, QByteArray>> received;
    {
        RegisteredEndpoint server(QStringLiteral("TnxuiServerForm"),
                                  QStringLiteral("Server [alfa / 127.0.0.1]"));
        RegisteredEndpoint other(QStringLiteral("OtherClass"), QStringLiteral("x"));
        ASSERT_TRUE(server.isRegistered()) << server.errorString().toStdString();
        QObject::connect(&server, &RegisteredEndpoint::messageReceived,
                         [&](const QString& m, const QByteArray& p) {
                             received.append({m, p});
                         });

        // The class name filters the result: one of the two registered endpoints matches here,
        // while the lookup without a name returns both.
        const QList<EndpointInfo> found = findEndpoints(QStringLiteral("TnxuiServerForm"));
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(found[0].caption, QStringLiteral("Server [alfa / 127.0.0.1]"));
        EXPECT_EQ(found[0].pid, QCoreApplication::applicationPid());
        EXPECT_EQ(findEndpoints().size(), 2);

        ASSERT_TRUE(postEndpointMessage(found[0], QStringLiteral("ZeltorShowMainForm")));
        ASSERT_TRUE(postEndpointMessage(found[0], QStringLiteral("Second"), "data"));
        // Sender and receiver live on this same thread, so the messages arrive only while events
        // are processed. The loop ends with the second message or after 5 seconds; the size check
        // below then tells which.
        const QDeadlineTimer deadline(5000);
        while (received.size() < 2 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received[0].first, QStringLiteral("ZeltorShowMainForm"));
    EXPECT_EQ(received[1], std::make_pair(QStringLiteral("Second"), QByteArray("data")));
    // Leaving the block destroyed both endpoints, and their entries must go with them.
    EXPECT_TRUE(findEndpoints().isEmpty());
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(EndpointRegistryTest, EntriesOfEndedProcessesAreIgnoredAndRemoved)
{
    // What a crashed process leaves: its description and socket file, with a start time that
    // no living process has.
    QJsonObject o;
    o.insert(QStringLiteral("class"), QStringLiteral("TnxuiServerForm"));
    o.insert(QStringLiteral("caption"), QStringLiteral("stale"));
    // The pid is that of this running process, so only the start time shows that the entry is
    // stale. This covers a pid that was given to a new process after a crash.
    o.insert(QStringLiteral("pid"), double(QCoreApplication::applicationPid()));
    o.insert(QStringLiteral("start"), QStringLiteral("1"));
    o.insert(QStringLiteral("socket"), QString(folder + QStringLiteral("/1-1.sock")));
    test::writeFile(folder + QStringLiteral("/1-1.json"), QJsonDocument(o).toJson());
    test::writeFile(folder + QStringLiteral("/1-1.sock"), {});

    // The lookup itself does the cleaning: it skips the stale entry and deletes both the
    // description and the socket file.
    EXPECT_TRUE(findEndpoints(QStringLiteral("TnxuiServerForm")).isEmpty());
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/1-1.json")));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/1-1.sock")));
}

TEST_F(EndpointRegistryTest, AFolderOthersCanWriteIsRefused)
{
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::WriteOther |
                                      QFileDevice::ExeOther | QFileDevice::ReadOther);
    // The refusal works in both directions: nothing is registered in such a folder and nothing is
    // listed from it.
    RegisteredEndpoint endpoint(QStringLiteral("C"), QStringLiteral("c"));
    EXPECT_FALSE(endpoint.isRegistered());
    EXPECT_TRUE(findEndpoints().isEmpty());
}

// The system-wide folder of these tests (the test main points it into a folder of this run).
class SystemEndpointTest : public EndpointRegistryTest
{
protected:
    // The system folder is only named here, not created; the first System registration does that.
    // The old variable is kept so that TearDown can put it back before the base class clears its
    // own override.
    void SetUp() override
    {
        EndpointRegistryTest::SetUp();
        previous = qgetenv("ZELTOR_SYSTEM_ENDPOINT_FOLDER");
        system = dir.filePath(QStringLiteral("system"));
        qputenv("ZELTOR_SYSTEM_ENDPOINT_FOLDER", QFile::encodeName(system));
    }
    void TearDown() override
    {
        qputenv("ZELTOR_SYSTEM_ENDPOINT_FOLDER", previous);
        EndpointRegistryTest::TearDown();
    }
    // Sorted, so that the expectations do not depend on the order in which the two folders are
    // searched.
    QStringList captions(const QString& className)
    {
        QStringList out;
        for (const EndpointInfo& e : findEndpoints(className))
            out << e.caption;
        out.sort();
        return out;
    }

    QByteArray previous;
    QString system;
};

TEST_F(SystemEndpointTest, SystemRegistrationsLandInTheSystemFolderAndAreFound)
{
    RegisteredEndpoint server(QStringLiteral("TnxuiServerForm"), QStringLiteral("sys"), nullptr,
                              EndpointScope::System);
    RegisteredEndpoint mine(QStringLiteral("TnxuiServerForm"), QStringLiteral("user"));
    ASSERT_TRUE(server.isRegistered()) << server.errorString().toStdString();
    // The folder of the socket path shows where each endpoint went. A lookup merges both folders,
    // so the same class name yields "sys" and "user".
    EXPECT_EQ(QFileInfo(server.info().socketPath).absolutePath(), system);
    EXPECT_EQ(QFileInfo(mine.info().socketPath).absolutePath(), folder);
    EXPECT_EQ(captions(QStringLiteral("TnxuiServerForm")), (QStringList{"sys", "user"}));

    // A folder others may write to is not trusted: its entries are not listed.
    QFile::setPermissions(system, QFile::permissions(system) | QFileDevice::WriteOther);
    // The folder's mode is judged at lookup time: the system endpoint is still registered, yet its
    // entry is no longer listed.
    EXPECT_EQ(captions(QStringLiteral("TnxuiServerForm")), QStringList{"user"});
}

TEST_F(SystemEndpointTest, EntriesOfAnotherOwnerAndForeignFoldersAreNotTrusted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    RegisteredEndpoint server(QStringLiteral("C"), QStringLiteral("sys"), nullptr,
                              EndpointScope::System);
    ASSERT_TRUE(server.isRegistered());
    // An entry planted by another user in the folder is ignored.
    const QString planted = system + QStringLiteral("/planted.json");
    // Chopping 5 characters removes ".sock", so "1-1.sock" leads to "1-1.json". The copy describes
    // a living endpoint and differs only in its owner; if it were accepted, "sys" would be listed
    // twice.
    QFile::copy(server.info().socketPath.chopped(5) + QStringLiteral(".json"), planted);
    ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);
    EXPECT_EQ(captions(QStringLiteral("C")), QStringList{"sys"});

    // A system folder that is not this user's: a System registration falls back to the user's
    // folder.
    ASSERT_EQ(::chown(QFile::encodeName(system).constData(), 65534, 65534), 0);
    RegisteredEndpoint later(QStringLiteral("D"), QStringLiteral("later"), nullptr,
                             EndpointScope::System);
    ASSERT_TRUE(later.isRegistered());
    EXPECT_EQ(QFileInfo(later.info().socketPath).absolutePath(), folder);
}

// Run by the next test as another user, with its environment: lists the entries of class "C".
TEST(SystemEndpointLookup, DISABLED_ListAsAnotherUser)
{
    // The DISABLED_ prefix keeps this out of normal runs. It checks nothing itself; the parent
    // test searches its output for the "found:" lines.
    for (const EndpointInfo& e : findEndpoints(QStringLiteral("C")))
        std::printf("found:%s\n", qPrintable(e.caption));
}

TEST_F(SystemEndpointTest, AnotherUserFindsASystemRegistration)
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0 || setpriv.isEmpty())
        GTEST_SKIP() << "needs root and setpriv to run a lookup as another user";
    // The other user must be able to reach the folder.
    for (const QString& path : {dir.path(), system})
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOther |
                                        QFileDevice::ReadOther);
    RegisteredEndpoint server(QStringLiteral("C"), QStringLiteral("service"), nullptr,
                              EndpointScope::System);
    ASSERT_TRUE(server.isRegistered());
    // The folder exists only once the registration has created it, so its mode is set here. Others
    // may read and enter it, but a write bit would make lookups refuse it.
    QFile::setPermissions(system, QFile::permissions(system) | QFileDevice::ExeOther |
                                      QFileDevice::ReadOther);

    QProcess lookup;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The folder override of this process does not reach the child, so the system folder is handed
    // over in the environment. Without XDG_RUNTIME_DIR the child is not pointed at this user's
    // runtime folder.
    env.insert(QStringLiteral("ZELTOR_SYSTEM_ENDPOINT_FOLDER"), system);
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    lookup.setProcessEnvironment(env);
    lookup.start(
        setpriv,
        {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
         QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
         QStringLiteral("--gtest_also_run_disabled_tests"),
         QStringLiteral("--gtest_filter=SystemEndpointLookup.DISABLED_ListAsAnotherUser")});
    ASSERT_TRUE(lookup.waitForFinished(30000));
    const QByteArray out = lookup.readAllStandardOutput();
    EXPECT_TRUE(out.contains("found:service"))
        << out.toStdString() << lookup.readAllStandardError().toStdString();
}

} // namespace
} // namespace zeltor::os
