/*
 * Checks the guard that lets one instance per key run for a user, using real lock files, sockets
 * and processes. The fixture points the guard at a folder inside a temporary directory, and a test
 * then creates several guards with the same key to play the holder and the latecomer. A wake-up
 * goes from a latecomer through the holder's socket to its signal, which needs the event loop, so
 * tests pump events while they wait. A forked helper process plays a different user and follows
 * commands one at a time. That test and one of the folder cases need root.
 */
#include "platform/os/endpoint_registry.h"
#include "platform/os/single_instance.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QUuid>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zeltor::os {
namespace {

// Used as both user and group id for everything that must belong to somebody else.
constexpr uid_t kNobody = 65534;

class SingleInstanceTest : public ::testing::Test
{
protected:
    // Runs after the members are built, so the folder's path is known, and before the test creates
    // its first guard.
    void SetUp() override { setInstanceFolderForTesting(folder); }
    void TearDown() override { setInstanceFolderForTesting({}); }

    // The signal is delivered on this thread, so sleeping would never let it arrive; events are
    // processed in slices of up to 20 ms instead. After five seconds it returns without reporting
    // a failure, so callers must check the outcome themselves.
    static void waitUntil(const std::function<bool()>& condition)
    {
        const QDeadlineTimer deadline(5000);
        while (!condition() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    static QByteArray read(const QString& path) { return test::readFile(path); }

    test::TempDir dir;
    // Only the path is formed here. The folder is left for the guard to create, which lets a test
    // check the permissions it chooses.
    const QString folder = dir.filePath(QStringLiteral("instance"));
    // A fresh random key per test keeps parallel runs on the same machine from meeting each other.
    // The order of declaration matters: lockFile is built from folder and key.
    const QString key = QStringLiteral("zeltor-test-") + QUuid::createUuid().toString(QUuid::Id128);
    const QString lockFile = folder + u'/' + key + QStringLiteral(".lock");
};

TEST_F(SingleInstanceTest, SecondInstanceActivatesTheFirstAndTheKeyFreesWithIt)
{
    int activations = 0;
    {
        // The inner scope ends the life of the first guard, and only that frees the key for the
        // later one.
        SingleInstance first(key);
        ASSERT_TRUE(first.acquire()) << first.errorString().toStdString();
        QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });

        SingleInstance second(key);
        EXPECT_FALSE(second.acquire());
        EXPECT_TRUE(second.activateRunningInstance());
        waitUntil([&] { return activations > 0; });
    }
    // Compared with exactly one, so a wake-up that was delivered twice before the wait ended would
    // fail as well.
    EXPECT_EQ(activations, 1);
    SingleInstance later(key);
    EXPECT_TRUE(later.acquire());
    // Nobody holds this other key, so there is no instance to wake.
    EXPECT_FALSE(SingleInstance(key + QStringLiteral("-other")).activateRunningInstance());
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "created for this user alone";
}

// The line consists of the role, the process id and, if given, the job, ended by a newline. For
// process 1234 a headless run without a job name would differ from the program's line "program
// 1234" only in its first word.
TEST_F(SingleInstanceTest, TheLockFileSaysWhoHoldsIt)
{
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    {
        SingleInstance run(key);
        ASSERT_TRUE(run.acquire(SingleInstance::Role::HeadlessRun, QStringLiteral("Noční záloha")));
        EXPECT_EQ(read(lockFile), "run " + pid + " Noční záloha\n");
        EXPECT_FALSE(QFileInfo::exists(folder + u'/' + key + QStringLiteral(".wake")))
            << "a headless run takes no wake-ups";

        SingleInstance later(key);
        EXPECT_FALSE(later.acquire());
        // holder() is filled by the failed acquire() just before. The assertion protects the
        // dereferences that follow.
        ASSERT_TRUE(later.holder());
        EXPECT_EQ(later.holder()->role, SingleInstance::Role::HeadlessRun);
        EXPECT_EQ(later.holder()->pid, QCoreApplication::applicationPid());
        EXPECT_EQ(later.holder()->job, QStringLiteral("Noční záloha"));
    }
    EXPECT_EQ(read(lockFile), QByteArray()) << "emptied when released";

    SingleInstance program(key);
    ASSERT_TRUE(program.acquire());
    // Without a job the line ends right after the process id, with no trailing space.
    EXPECT_EQ(read(lockFile), "program " + pid + "\n");
    SingleInstance later(key);
    EXPECT_FALSE(later.acquire());
    ASSERT_TRUE(later.holder());
    EXPECT_EQ(later.holder()->role, SingleInstance::Role::Program);
}

TEST_F(SingleInstanceTest, TheLineOfACrashedHolderDoesNotCount)
{
    // A process that ended while holding the lock: the kernel freed the lock, its line stays.
    const pid_t child = ::fork();
    // _exit() ends the child at once, so it does not run the test framework's own cleanup a second
    // time.
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    // Once the child has been waited for, its id no longer belongs to a running process, just like
    // the id a crashed holder leaves behind.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // The folder must exist before the leftover line can be written into it by hand.
    ASSERT_FALSE(prepareInstanceFolder().isEmpty());
    ASSERT_TRUE(test::writeFile(lockFile, "run " + QByteArray::number(child) + " Noční\n"));

    SingleInstance next(key);
    ASSERT_TRUE(next.acquire()) << next.errorString().toStdString();
    // The new line is shorter than the leftover one, by 4 bytes if both ids have the same number
    // of digits. Comparing the whole content therefore also shows that no tail of the old line
    // remains.
    EXPECT_EQ(read(lockFile),
              "program " + QByteArray::number(QCoreApplication::applicationPid()) + "\n");
}

// Folders the guard refuses: it then holds nothing, wakes nobody and writes nothing.
TEST_F(SingleInstanceTest, AFolderThatIsNotTheUsersAloneIsRefused)
{
    // The destination for the symbolic link case. It is a proper private folder, so the refusal
    // there must come from the link itself.
    const QString target = dir.filePath(QStringLiteral("target"));
    ASSERT_TRUE(ensurePrivateFolder(target));
    struct Case
    {
        const char* name;
        std::function<bool(const QString& path)> make;
        bool needsRoot;
    };
    // Builds a case from permission bits. The mode given to mkdir() is reduced by the process's
    // umask, so chmod() sets the exact bits afterwards.
    const auto mode = [](int bits) {
        // The bits are captured by value because the returned function outlives this call.
        return [bits](const QString& path) {
            return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 &&
                   ::chmod(QFile::encodeName(path).constData(), mode_t(bits)) == 0;
        };
    };
    const Case cases[] = {
        {"owned by another user",
         [](const QString& path) {
             return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 &&
                    ::chown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0;
         },
         true},
        {"writable by the group", mode(0770), false},
        {"writable by others", mode(0703), false},
        {"writable by everyone", mode(01777), false},
        {"a symbolic link to a private folder",
         [&](const QString& path) { return QFile::link(target, path); }, false},
        {"a file", [](const QString& path) { return test::writeFile(path, "x"); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder to another user takes root, so without it this case is left out and the
        // others still run.
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        // Each case gets its own path, so nothing that an earlier one made can affect it.
        const QString path = dir.filePath(QStringLiteral("case%1").arg(++n));
        ASSERT_TRUE(c.make(path));
        // Replaces the folder chosen in SetUp(); TearDown() resets it after the last case.
        setInstanceFolderForTesting(path);
        SingleInstance instance(key);
        EXPECT_FALSE(instance.acquire());
        EXPECT_FALSE(instance.holder());
        EXPECT_TRUE(instance.errorString().startsWith(path))
            << instance.errorString().toStdString();
        EXPECT_FALSE(instance.activateRunningInstance());
        EXPECT_EQ(prepareInstanceFolder(), QString());
        // The plain file case has no entries to list. isDir() follows the symbolic link, so the
        // link case is examined too, and the System filter makes sockets count as entries.
        if (QFileInfo(path).isDir()) {
            EXPECT_EQ(QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                      QStringList());
        }
    }
    EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              QStringList())
        << "nothing written through the link";
}

// A process of another user, forked from this test: it takes commands over a pipe and answers
// each with one byte, so that every step happens in a known order.
class OtherUser
{
public:
    // Commands: try to block (bind the name the guard used to listen on in the abstract
    // namespace and keep it; create and lock the lock file), try to wake (connect to the
    // wake-up socket and send the wake-up), end.
    static constexpr char kBlock = 'b', kWake = 'w', kEnd = 'e';
    // Answer bits.
    static constexpr char kBoundAbstractName = 1, kOpenedLockFile = 2, kLockedLockFile = 4,
                          kConnected = 8, kSent = 16;

    // One pipe carries commands to the child and the other carries answers back. Each side closes
    // the ends it does not use, so that the end of one process is seen by the other as end of
    // file.
    OtherUser(const QString& key, const QString& lockFile, const QString& wakeSocket)
    {
        // Everything the child does is prepared here: after fork() it only makes system calls.
        const QByteArray name = key.toUtf8();
        const QByteArray lock = QFile::encodeName(lockFile);
        const QByteArray wake = QFile::encodeName(wakeSocket);
        int commands[2], answers[2];
        if (::pipe(commands) != 0 || ::pipe(answers) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(commands[1]);
            ::close(answers[0]);
            // The order is essential: after setuid() the process no longer has the right to change
            // its groups. If a step fails, the child exits rather than serve commands with root's
            // rights.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(1);
            // serve() returns after the end command or when the command pipe closes. The _exit()
            // behind it keeps the child from returning into the test.
            serve(commands[0], answers[1], name, lock, wake);
            ::_exit(0);
        }
        ::close(commands[0]);
        ::close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
    }
    ~OtherUser()
    {
        if (pid_ <= 0)
            return;
        // The child sends no answer to this command. ask() returns once the child's exit closes
        // the answer pipe, and waitpid() then collects the process.
        ask(kEnd);
        ::close(commands_);
        ::close(answers_);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

    // The answer to one command; -1 when the child is gone.
    int ask(char command)
    {
        // Waiting for the answer keeps both processes in step: the command has been carried out
        // when ask() returns. The answer bits add up to at most 31, so -1 cannot be mistaken for
        // an answer.
        char answer = 0;
        if (::write(commands_, &command, 1) != 1 || ::read(answers_, &answer, 1) != 1)
            return -1;
        return answer;
    }

private:
    static void serve(int commands, int answers, const QByteArray& name, const QByteArray& lock,
                      const QByteArray& wake)
    {
        // These two live outside the loop so that the name and the lock stay taken between
        // commands, until the child ends.
        int abstractSocket = -1;
        int lockFd = -1;
        char command = 0;
        while (::read(commands, &command, 1) == 1 && command != kEnd) {
            char answer = 0;
            if (command == kBlock) {
                abstractSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                // The first byte stays zero, which on Linux marks a name in the abstract namespace
                // instead of a path.
                std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
                // An abstract name is as long as the address length says, and trailing zeros would
                // belong to it. The fixture's key has 12 + 32 = 44 bytes, so on Linux the length
                // is 2 + 1 + 44 = 47.
                const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
                if (::bind(abstractSocket, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    ::listen(abstractSocket, 5) == 0)
                    answer |= kBoundAbstractName;
                lockFd = ::open(lock.constData(), O_RDWR | O_CREAT, 0666);
                if (lockFd >= 0)
                    answer |= kOpenedLockFile;
                // LOCK_NB makes a taken lock fail at once; waiting for it would leave the test
                // without an answer.
                if (lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0)
                    answer |= kLockedLockFile;
            } else if (command == kWake) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::memcpy(address.sun_path, wake.constData(), size_t(wake.size()));
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    answer |= kConnected;
                    static const char message[] = "ZeltorShowMainForm\n";
                    // The array has 20 bytes including its terminating null, and only the 19 of
                    // the text are sent.
                    if (::write(fd, message, sizeof message - 1) == sizeof message - 1)
                        answer |= kSent;
                }
                ::close(fd);
            }
            [[maybe_unused]] const auto written = ::write(answers, &answer, 1);
        }
        if (abstractSocket >= 0)
            ::close(abstractSocket);
        if (lockFd >= 0)
            ::close(lockFd);
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

TEST_F(SingleInstanceTest, AnotherUserCanNeitherBlockNorWakeTheOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    // The folder is made before the other user tries, so its failure shows the effect of the
    // permissions and not just of a missing folder.
    ASSERT_EQ(prepareInstanceFolder(), folder);
    const QString wakeSocket = folder + u'/' + key + QStringLiteral(".wake");
    OtherUser other(key, lockFile, wakeSocket);
    ASSERT_TRUE(other.started());

    // Everything it can do before the owner starts.
    const int blocked = other.ask(OtherUser::kBlock);
    // Must come before the bit checks: -1 has every bit set, so it would look as if each attempt
    // had succeeded.
    ASSERT_GE(blocked, 0);
    EXPECT_TRUE(blocked & OtherUser::kBoundAbstractName) << "it holds the old name meanwhile";
    EXPECT_FALSE(blocked & OtherUser::kOpenedLockFile);

    SingleInstance owner(key);
    ASSERT_TRUE(owner.acquire()) << owner.errorString().toStdString();
    int activations = 0;
    QObject::connect(&owner, &SingleInstance::activationRequested, [&] { ++activations; });
    // Zero means that it could not even connect, so nothing was sent either.
    EXPECT_EQ(other.ask(OtherUser::kWake), 0) << "the folder keeps it from the wake-up socket";

    // Even a socket it can reach (folders and socket opened up after the owner started) does
    // not carry its wake-up: the owner drops the connection of another user.
    for (const QString& path : {dir.path(), folder})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0711), 0);
    // 0711 lets others pass through the folders without listing them, and connecting also takes
    // write permission on the socket itself.
    ASSERT_EQ(::chmod(QFile::encodeName(wakeSocket).constData(), 0777), 0);
    // Connecting and sending both succeed here, giving 8 + 16 = 24, so the refusal can only show
    // on the owner's side, in the count below.
    EXPECT_EQ(other.ask(OtherUser::kWake), OtherUser::kConnected | OtherUser::kSent);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    // The owner's own later wake-up arrives after the other's connection (in the order they
    // connected): once it is counted, the other's would have been too.
    EXPECT_TRUE(SingleInstance(key).activateRunningInstance());
    waitUntil([&] { return activations > 0; });
    EXPECT_EQ(activations, 1);
}

// Uses no fixture, so that no test folder is set while instanceFolder() works out its answer.
TEST(InstanceFolder, IsTheSameForEveryEnvironmentOfTheUser)
{
    // A null entry records that the variable was unset. The order must match the names in restore,
    // which pairs the two arrays by index.
    const QByteArray saved[] = {qgetenv("ZELTOR_INSTANCE_FOLDER"), qgetenv("XDG_RUNTIME_DIR"),
                                qgetenv("TMPDIR")};
    qunsetenv("ZELTOR_INSTANCE_FOLDER");
    const auto restore = [&] {
        const char* names[] = {"ZELTOR_INSTANCE_FOLDER", "XDG_RUNTIME_DIR", "TMPDIR"};
        for (int i = 0; i < 3; ++i)
            saved[i].isNull() ? qunsetenv(names[i]) : qputenv(names[i], saved[i]);
    };
    // As the service (no runtime folder, its own /tmp), a root shell, and through sudo.
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", "/tmp/systemd-private-zeltor/tmp");
    const QString service = instanceFolder();
    qputenv("XDG_RUNTIME_DIR", "/run/user/0");
    qunsetenv("TMPDIR");
    const QString shell = instanceFolder();
    // A third environment, whose runtime folder is the general temporary directory; it must not
    // change the answer either.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(QDir::tempPath()));
    const QString other = instanceFolder();
    // The variables are put back before the checks, since the three answers are already stored.
    restore();

    EXPECT_EQ(shell, service);
    EXPECT_EQ(other, service);
    // The exact path is checked for root only; for other users the test requires just that the
    // answers agree and lie outside /tmp.
    if (::geteuid() == 0) {
        EXPECT_EQ(service, QStringLiteral("/run/zeltor"));
    }
    // A service can have a private /tmp, so a folder there would not be the same place for the
    // service and a shell.
    EXPECT_FALSE(service.startsWith(QStringLiteral("/tmp/"))) << service.toStdString();
}

} // namespace
} // namespace zeltor::os
