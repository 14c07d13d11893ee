// The backup run end to end against a running nxserver on loopback: the archive, the detail lines
// and the log block, the job row, the temporary folder, the target checks with their answers, a
// run that fails half-way, and the mail of an unattended run to a real SMTP peer.
#include "platform/os/atomic_file.h"
#include "platform/os/clock.h"
#include "platform/os/codepage.h"
#include "platform/os/event_log.h"
#include "platform/os/locale_formats.h"
#include "src/connect/stored_login.h"
#include "src/core/job_table.h"
#include "src/core/run_history.h"
#include "src/core/settings.h"
#include "src/run/backup_run.h"
#include "src/run/backup_verify.h"
#include "src/run/run_host.h"
#include "src/run/utBkMsg.h"
#include "tests/notify/smtp_peer_process.h"
#include "tests/run/run_marker.h"
#include "tests/run/run_test_host.h"
#include "tests/support/app_environment.h"
#include "tests/support/file_modes.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/nxserver_fixture.h"
#include "tests/support/silent_server.h"
#include "tests/support/waiting_child.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QtEndian>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zeltor {
namespace {

// Picks a file as dlgSave would.
struct ChoosingView : TRunView
{
    QString choice;
    QString askedFolder;
    QString ChooseNewFile(const QString& folder) override
    {
        askedFolder = folder;
        return choice;
    }
};

// A client session on the test server (over TLS when the tests run with it).
struct ServerClient : test::NxClientChain
{
    explicit ServerClient(const test::NxServerProcess& server) : NxClientChain(server.port()) {}
};

const QStringList kTables{QStringLiteral("Customers"), QStringLiteral("Orders"),
                          QStringLiteral("Items")};

class BackupRunTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { peer_ = new test::SmtpPeerProcess; }
    static void TearDownTestSuite()
    {
        delete peer_;
        peer_ = nullptr;
    }

    void SetUp() override
    {
        ResetCurrentLoginForTesting();
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        settings().TmpDir = env.dir.makeDir(QStringLiteral("tmp"));
        backupDir = env.dir.makeDir(QStringLiteral("zalohy"));
        fillServer();
        addJob(QStringLiteral("Denní"));
    }
    void TearDown() override { ResetCurrentLoginForTesting(); }

    // Three tables of the sample kind (indexes, BLOBs, auto-increment, nested tables).
    void fillServer()
    {
        ServerClient client(server);
        nx::TnxDatabase db{&client.session};
        db.SetAliasName(QStringLiteral("Data"));
        db.Open();
        int n = 0;
        for (const QString& table : kTables) {
            QList<QVariantList> records;
            for (int i = 0; i < 5 + n; ++i)
                records << nx::test::orderRecord({}, table + QString::number(i), i * 1.5,
                                                 QByteArray(1000 * (i + 1), char('a' + i)));
            nx::test::createTable(db, table, nx::test::ordersDictionary(), records);
            ++n;
        }
    }

    // Clears the archive attribute of the tables' files on the server, as after a backup of
    // them: an archive-only job skips them until they change.
    void clearArchiveAttribute(const QStringList& tables)
    {
        ServerClient client(server);
        TpsnxRemoteMessagingPlugin plugin;
        plugin.SetSession(&client.session);
        client.session.Open();
        for (const QString& table : tables)
            ASSERT_EQ(
                plugin.ClearArchivAttribute(client.session.GetAliasPath(QStringLiteral("Data")) +
                                            QStringLiteral("/") + table + QStringLiteral(".nx1")),
                0)
                << table.toStdString();
    }

    void addJob(const QString& name)
    {
        jobs().append();
        jobs().setValue(job::Name, name);
        jobs().post();
    }

    ui::MemoryTable& jobs() { return host.jobs; }

    void fill(TBackupRun& run, const QString& database = QStringLiteral("Data"))
    {
        run.BServer = server.serverName() + QStringLiteral("@127.0.0.1");
        run.BDatabase = database;
        run.BBackupDir = backupDir;
        run.BName = QStringLiteral("Denní");
        run.BPrefix = QStringLiteral("Zal");
        run.BPort = server.port();
        run.BProtocol = ptTCPIP;
        run.BActive = true;
    }

    QString archive() const { return QDir(backupDir).filePath(QStringLiteral("Zal260305.ZIP")); }

    // The job row's LastBackupResult (and its time through ts).
    int lastResult(QDateTime* ts = nullptr)
    {
        EXPECT_TRUE(jobs().locate({job::Name}, {QStringLiteral("Denní")}));
        if (ts)
            *ts = jobs().dateTime(job::LastBackupTS);
        return jobs().integer(job::LastBackupResult);
    }

    // The lines of the log's last run block (after its last separator).
    QStringList lastLogBlock()
    {
        QFile file(LogFileName());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = os::fromCodePage(file.readAll()).split(QStringLiteral("\r\n"));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        const qsizetype separator = lines.lastIndexOf(LogSeparator());
        return separator < 0 ? QStringList() : lines.mid(separator + 1);
    }

    QStringList tempFolders() const
    {
        return QDir(settings().TmpDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QStringList header() const
    {
        return {
            QStringLiteral("Start zálohy \" Denní \"  /") + stamp,
            QStringLiteral("Server        : ") + server.serverName() + QStringLiteral("@127.0.0.1"),
            QStringLiteral("Databáze      : Data"), QStringLiteral("Cílová složka : ") + backupDir};
    }
    QStringList footer() const
    {
        return {QStringLiteral("Konec zálohy \" Denní \"  /") + stamp, QString()};
    }

    static test::SmtpPeerProcess* peer_;
    test::AppEnvironment env;
    os::ManualClock clock{QDateTime(QDate(2026, 3, 5), QTime(21, 7, 9))};
    os::ScopedClock clockScope{&clock};
    const QString stamp = os::formatDateTime(clock.now());
    test::NxServerProcess server{[] {
        test::NxServerOptions o;
        o.aliases << QStringLiteral("Empty");
        return o;
    }()};
    QString backupDir;
    test::RunTestHost host;
};

test::SmtpPeerProcess* BackupRunTest::peer_ = nullptr;

QString runTool(const QString& program, const QStringList& arguments, int* exitCode)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60000);
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput());
}

TEST_F(BackupRunTest, AnUnattendedRunWritesTheArchiveRecordsTheJobLogsAndMails)
{
    ASSERT_TRUE(peer_->ready()) << peer_->problem().toStdString();
    settings().SendEmail = true;
    settings().SMTP = peer_->server(QStringLiteral("open"));
    settings().EFrom = QStringLiteral("zeltor@example.test");
    settings().ETo = QStringLiteral("admin@example.test");

    // Compression goes on beside the copy: from the second table on, the archive is being
    // written in the backup folder (as a file without a name until it is complete).
    QList<int> archivesBeforeTable;
    host.beforeTable = [&](const QString&) {
        int open = 0;
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString& fd :
             fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char target[4096];
            const ssize_t n =
                ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target);
            open += n > 0 && QFile::decodeName(QByteArray(target, int(n)))
                                 .startsWith(backupDir + QLatin1Char('/'));
        }
        archivesBeforeTable << open;
    };
    QStringList expected;
    {
        TBackupRun run(host);
        fill(run);
        run.SilentMode = true;
        EXPECT_EQ(host.backupRuns, 1);
        EXPECT_TRUE(bool(host.controller.OnIncludeTable)) << "the run is the inclusion hook";
        ASSERT_TRUE(run.RunBackup()) << run.Details().join(QLatin1Char('\n')).toStdString();
        expected = run.Details();
    }
    EXPECT_EQ(host.backupRuns, 0);
    EXPECT_FALSE(bool(host.controller.OnIncludeTable));

    // The archive: accepted by unzip, exactly the table files under bare names.
    int code = 0;
    runTool(QStringLiteral("unzip"), {QStringLiteral("-tq"), archive()}, &code);
    EXPECT_EQ(code, 0);
    QStringList entries =
        runTool(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive()}, &code)
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    entries.sort();
    EXPECT_EQ(entries, (QStringList{"Customers.nx1", "Items.nx1", "Orders.nx1"}));
    EXPECT_EQ(archivesBeforeTable, (QList<int>{0, 1, 1}));
    EXPECT_EQ(QDir(backupDir).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Zal260305.ZIP")});

    // The detail lines, in the log after the separator; the tables in the server's order.
    QStringList tableLines = expected.filter(QRegularExpression(QStringLiteral("^zálohuji ")));
    QStringList copied = tableLines;
    copied.sort();
    EXPECT_EQ(copied, (QStringList{"zálohuji Customers", "zálohuji Items", "zálohuji Orders"}));
    QStringList lines = header();
    lines << QString() << QStringLiteral("Startuji zálohování /  ") + stamp << tableLines
          << QStringLiteral("Konec zálohování /  ") + stamp << QString()
          << QStringLiteral("Startuji kompresi / ") + stamp
          << QStringLiteral("Cílový soubor : ") + archive()
          << QStringLiteral("Bylo komprimováno 3 souborů")
          << QStringLiteral("Komprimace úspěšně ukončena ! ")
          << QStringLiteral("Ověření zálohy: v pořádku") << footer();
    EXPECT_EQ(expected, lines);
    EXPECT_EQ(lastLogBlock(), lines);
    // The mail goes through the host (the program sends it in the background and logs this).
    EXPECT_EQ(host.mailLines, QStringList{QStringLiteral(
                                  "Záloha \"Denní\": E-mail o provedené záloze byl odeslán.")});

    // The job row, the temporary folder, the host.
    QDateTime ts;
    EXPECT_EQ(lastResult(&ts), 1);
    EXPECT_EQ(ts, clock.now());
    EXPECT_EQ(tempFolders(), QStringList());
    EXPECT_EQ(host.states, (QStringList{"2 Denní", "1 Denní"}));
    EXPECT_EQ(host.statusTexts, (QStringList{" Probíhá záloha Denní ", ""}));
    EXPECT_EQ(host.allowed, QList<bool>{true});
    EXPECT_EQ(host.runExistedWhenAllowed, QList<bool>{false});

    // The mail: the subject names the job and the outcome; the body is the detail lines.
    const QJsonObject data =
        test::findEvent(peer_->session(QStringLiteral("open")), QStringLiteral("DATA"));
    const QString content = os::fromCodePage(
        QByteArray::fromBase64(data.value(QStringLiteral("content")).toString().toLatin1()));
    EXPECT_TRUE(
        content.contains(QStringLiteral("\r\nSubject: zeltor db backup - zaloha Denní - OK\r\n")))
        << content.toStdString();
    EXPECT_TRUE(content.endsWith(QStringLiteral("\r\n\r\n") + lines.join(QStringLiteral("\r\n")) +
                                 QStringLiteral("\r\n")))
        << content.toStdString();
}

// Runs that end before anything is copied or zipped: the lines after the header, result 2, no
// archive; for a missing or refused target nothing is connected either.
TEST_F(BackupRunTest, RunsThatFailBeforeZippingSayWhyAndWriteNothing)
{
    struct Case
    {
        const char* what;
        QString target;
        QString database;
        QStringList lines;
        bool connects;
    };
    const QString missing = env.dir.filePath(QStringLiteral("není"));
    const Case cases[] = {
        {"missing target",
         missing,
         QStringLiteral("Data"),
         {QStringLiteral("Chyba v nastavení adresáře pro zálohování !")},
         false},
        {"temporary base folder",
         settings().TmpDir,
         QStringLiteral("Data"),
         {QStringLiteral("Nelze zálohovat do těchto adresářů !")},
         false},
        {"no tables",
         backupDir,
         QStringLiteral("Empty"),
         {QString(), QStringLiteral("Žádné soubory pro zálohování")},
         true},
        {"wrong alias",
         backupDir,
         QStringLiteral("Nope"),
         {QStringLiteral("Chyba při připojení k databázi !"),
          QStringLiteral("Databáze na serveru nebyla nalezena: zkontrolujte název databáze v úloze "
                         "(záleží na velikosti písmen) a aliasy na serveru."),
          QStringLiteral("Databáze \" Nope \" nebyla nalezena !")},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TBackupRun run(host);
        fill(run, c.database);
        run.BBackupDir = c.target;
        EXPECT_FALSE(run.RunBackup());
        // The run's temporary folder is made once logged in, and gone with the run: an empty
        // one is not kept.
        const bool connected = !run.BTmpDir.isEmpty();
        EXPECT_EQ(tempFolders(), QStringList());
        QStringList lines = header();
        lines[2] = QStringLiteral("Databáze      : ") + c.database;
        lines[3] = QStringLiteral("Cílová složka : ") + c.target;
        lines << c.lines << footer();
        EXPECT_EQ(run.Details(), lines);
        EXPECT_EQ(lastLogBlock(), lines);
        EXPECT_EQ(lastResult(), 2);
        EXPECT_EQ(connected, c.connects);
        EXPECT_FALSE(host.server.nxSession.Active());
        EXPECT_FALSE(QFile::exists(archive()));
    }
}

TEST_F(BackupRunTest, AServerThatIsDownFailsTheConnectionAndWritesNothing)
{
    server.stop();
    TBackupRun run(host);
    fill(run);
    EXPECT_FALSE(run.RunBackup());
    const QStringList lines = run.Details();
    const qsizetype failed = lines.indexOf(QStringLiteral("Chyba při připojení k databázi !"));
    ASSERT_GE(failed, 0) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(lines.value(failed + 1).isEmpty()) << "the reason follows";
    EXPECT_EQ(lastLogBlock(), lines);
    EXPECT_EQ(lastResult(), 2);
    EXPECT_TRUE(tempFolders().isEmpty()) << "never logged in, so no temporary folder";
    EXPECT_FALSE(QFile::exists(archive()));
}

// A table the server lists but cannot copy (a symbolic link, which the engine never opens) fails
// the run with the engine's reason instead of an archive that silently lacks the table.
TEST_F(BackupRunTest, ATableThatCannotBeCopiedFailsTheRun)
{
    ASSERT_TRUE(QFile::link(
        QStringLiteral("Orders.nx1"),
        QDir(server.aliasPath(QStringLiteral("Data"))).filePath(QStringLiteral("Linked.nx1"))));
    TBackupRun run(host);
    fill(run);
    EXPECT_FALSE(run.RunBackup());
    const QStringList lines = run.Details();
    const qsizetype failed = lines.indexOf(QStringLiteral("Chyba při zálohování databáze ! "));
    ASSERT_GE(failed, 0) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.value(failed + 1)
                    .contains(QStringLiteral("Linked: the table file is a symbolic link")))
        << lines.value(failed + 1).toStdString();
    EXPECT_EQ(lastResult(), 2);
    EXPECT_FALSE(QFile::exists(archive()));
}

// An interactive run whose file exists: Yes replaces it; No and No keep it and fail without a
// line; No and Yes writes the file picked in the save dialog.
TEST_F(BackupRunTest, AnExistingFileIsReplacedKeptOrAnotherIsChosenAsAnswered)
{
    const QString other = QDir(backupDir).filePath(QStringLiteral("jiny.zip"));
    struct Case
    {
        const char* what;
        QList<ui::Answer> answers;
        bool succeeds;
        QString written; // the file that holds the new archive; empty: none
    };
    const Case cases[] = {
        {"yes", {ui::Answer::Yes}, true, archive()},
        {"no, no", {ui::Answer::No, ui::Answer::No}, false, QString()},
        {"no, yes", {ui::Answer::No, ui::Answer::Yes}, true, other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(other);
        QFile old(archive());
        ASSERT_TRUE(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
        old.write("staré");
        old.close();
        env.boxes.clear();
        for (ui::Answer a : c.answers)
            env.boxes.nextAnswer(a);

        ChoosingView view;
        view.choice = other;
        TBackupRun run(host, &view);
        fill(run);
        EXPECT_EQ(run.RunBackup(), c.succeeds);
        QStringList asked{QStringLiteral("Soubor ") + archive() +
                          QStringLiteral(" již existuje. Chcete ho přepsat ?")};
        if (c.answers.size() > 1)
            asked << QStringLiteral("Chcete vytvořit nový soubor ?");
        EXPECT_EQ(env.boxes.shownTexts(), asked);
        EXPECT_EQ(lastResult(), c.succeeds ? 1 : 2);
        if (!c.succeeds) {
            EXPECT_EQ(run.CheckTarget(), TBackupRun::kTargetDeclined);
            EXPECT_EQ(run.Details(), header() + footer());
        }
        QFile kept(archive());
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll() == "staré", c.written != archive());
        if (!c.written.isEmpty()) {
            int code = 0;
            runTool(QStringLiteral("unzip"), {QStringLiteral("-tq"), c.written}, &code);
            EXPECT_EQ(code, 0);
            EXPECT_EQ(run.BackFile, c.written);
        }
        if (c.written == other) {
            EXPECT_EQ(view.askedFolder, NormalizeFolder(backupDir));
        }
    }
}

// An archive-only job copies only the tables whose file carries the archive attribute (the
// alias folder comes from the server); a job no longer in the job table still gets its archive
// and a line saying so.
TEST_F(BackupRunTest, AnArchiveOnlyJobZipsOnlyMarkedTablesAndAMissingJobRowIsSaid)
{
    ASSERT_NO_FATAL_FAILURE(clearArchiveAttribute({QStringLiteral("Items")}));
    TBackupRun run(host);
    fill(run);
    run.BArchiv = true;
    run.BName = QStringLiteral("Smazaná");
    ASSERT_TRUE(run.RunBackup()) << run.Details().join(QLatin1Char('\n')).toStdString();

    EXPECT_EQ(run.BAliasPath, server.aliasPath(QStringLiteral("Data")) + QLatin1Char('/'));
    EXPECT_TRUE(run.Details().contains(
        QStringLiteral("Soubor Items nemá attribut archive a nebude zálohován.")));
    EXPECT_FALSE(run.Details().contains(QStringLiteral("zálohuji Items")));
    int code = 0;
    QStringList entries =
        runTool(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive()}, &code)
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    entries.sort();
    EXPECT_EQ(entries, (QStringList{"Customers.nx1", "Orders.nx1"}));
    EXPECT_EQ(run.Details().mid(run.Details().size() - 3),
              (QStringList{QStringLiteral("Konec zálohy \" Smazaná \"  /") + stamp, QString(),
                           QStringLiteral("Záloha Smazaná nebyla nalezena v databázi !!!")}));
    EXPECT_EQ(lastResult(), 0);
}

// An archive-only job whose tables all stayed unchanged since the last backup has nothing to
// archive: the run succeeds and says why, writes no archive (no verification either) and leaves
// an archive of the same name exactly as it was. The run record and the metrics then carry no
// size that belongs to no file.
TEST_F(BackupRunTest, AnArchiveOnlyJobWithNothingChangedSucceedsWithoutAnArchive)
{
    env.dir.writeFile(QStringLiteral("Rodarari.ini"), "[Denní]\r\nActive=1\r\n\r\n");
    settings().MetricsFile = env.dir.filePath(QStringLiteral("zeltor.prom"));
    ASSERT_NO_FATAL_FAILURE(clearArchiveAttribute(kTables));

    const struct
    {
        const char* what;
        QByteArray old; // the file of that name before the run; null: none
    } cases[] = {{"no archive of that name", QByteArray()},
                 {"an archive of that name from earlier that day", "ranní záloha"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDateTime oldModified;
        if (!c.old.isNull()) {
            ASSERT_TRUE(test::writeFile(archive(), c.old));
            QFile file(archive());
            ASSERT_TRUE(file.open(QIODevice::Append));
            ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2026, 3, 5), QTime(6, 0)),
                                         QFileDevice::FileModificationTime));
            file.close();
            oldModified = QFileInfo(archive()).lastModified();
        }

        TBackupRun run(host);
        fill(run);
        run.BArchiv = true;
        run.SilentMode = true;
        ASSERT_TRUE(run.RunBackup()) << run.Details().join(QLatin1Char('\n')).toStdString();

        // Every table skipped, then the compression's lines without an error, and no check.
        const QStringList& lines = run.Details();
        QStringList skipped =
            lines.filter(QRegularExpression(QStringLiteral("^Soubor .* nemá attribut archive")));
        skipped.sort();
        EXPECT_EQ(skipped,
                  (QStringList{"Soubor Customers nemá attribut archive a nebude zálohován.",
                               "Soubor Items nemá attribut archive a nebude zálohován.",
                               "Soubor Orders nemá attribut archive a nebude zálohován."}));
        const qsizetype copied = lines.indexOf(QStringLiteral("Konec zálohování /  ") + stamp);
        ASSERT_GE(copied, 0) << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(lines.mid(copied + 1),
                  QStringList({QString(), QStringLiteral("Startuji kompresi / ") + stamp,
                               QStringLiteral("Cílový soubor : ") + archive(),
                               QStringLiteral("Bylo komprimováno 0 souborů"),
                               QStringLiteral("Od poslední zálohy se nezměnila žádná tabulka, "
                                              "soubor zálohy nebyl vytvořen.")}) +
                      footer());
        EXPECT_EQ(lastLogBlock(), lines);

        // No archive written; one of that name is as it was.
        if (c.old.isNull()) {
            EXPECT_EQ(QDir(backupDir).entryList(QDir::Files | QDir::Hidden), QStringList());
        } else {
            EXPECT_EQ(QDir(backupDir).entryList(QDir::Files | QDir::Hidden),
                      QStringList{QStringLiteral("Zal260305.ZIP")});
            EXPECT_EQ(test::readFile(archive()), c.old);
            EXPECT_EQ(QFileInfo(archive()).lastModified(), oldModified);
        }
        EXPECT_EQ(lastResult(), 1);
        EXPECT_EQ(tempFolders(), QStringList());

        // The run record: a success that names no archive of its own (the job had none before).
        const RunRecord record = LoadRunRecords().at(QStringLiteral("Denní"));
        EXPECT_EQ(record.Result, 1);
        EXPECT_EQ(record.LastSuccess, clock.now());
        EXPECT_EQ(record.Archive, QString());
        EXPECT_EQ(record.ArchiveBytes, -1);
        const QByteArray metrics = test::readFile(settings().MetricsFile);
        EXPECT_TRUE(metrics.contains("zeltor_backup_last_result{job=\"Denní\"} 1\n"))
            << metrics.data();
        const QByteArray bytesLine =
            QByteArray("zeltor_backup_last_archive_bytes{job=\"Denní\"} ") +
            QByteArray::number(std::max<qint64>(0, record.ArchiveBytes)) + '\n';
        EXPECT_TRUE(metrics.contains(bytesLine)) << metrics.data();
    }
}

// The server goes away while the tables are copied: the run fails, the archive of the same name
// written earlier that day stays as it was, and the temporary folder is left for inspection.
TEST_F(BackupRunTest, AFailedRunLeavesThePreviousArchiveUntouched)
{
    QFile old(archive());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("ranní záloha");
    old.close();
    int tables = 0;
    host.beforeTable = [&](const QString&) {
        if (++tables == 2)
            server.kill();
    };

    TBackupRun run(host);
    fill(run);
    run.SilentMode = true;
    EXPECT_FALSE(run.RunBackup());

    EXPECT_TRUE(run.Details().contains(QStringLiteral("Chyba při zálohování databáze ! ")))
        << run.Details().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("ranní záloha"));
    EXPECT_EQ(QDir(backupDir).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Zal260305.ZIP")});
    EXPECT_EQ(lastResult(), 2);
    EXPECT_EQ(tempFolders(), QStringList{run.BUnique});
}

// A cancel stops the copy at the next table: the old archive stays, no temporary archive or
// folder is left, the detail lines and the log say the user cancelled, the job's result is a
// failure.
TEST_F(BackupRunTest, ACancelledRunKeepsTheOldArchiveAndLeavesNothingBehind)
{
    QFile old(archive());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("ranní záloha");
    old.close();
    TBackupRun run(host);
    fill(run);
    run.SilentMode = true;
    int tables = 0;
    host.beforeTable = [&](const QString&) {
        if (++tables == 2)
            run.RequestCancel();
    };
    EXPECT_FALSE(run.RunBackup());

    const QStringList lines = run.Details();
    EXPECT_TRUE(lines.contains(TRunBase::CancelledLine())) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("Chyba")).isEmpty()) << lines.join('\n').toStdString();
    EXPECT_EQ(tables, 2) << "no table after the cancel";
    EXPECT_EQ(run.Verdict(), QStringLiteral("Záloha přerušena uživatelem"));
    EXPECT_EQ(lastLogBlock(), lines);
    EXPECT_EQ(lastResult(), 2);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("ranní záloha"));
    EXPECT_EQ(QDir(backupDir).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Zal260305.ZIP")});
    EXPECT_EQ(tempFolders(), QStringList());
}

// A server that accepts the connection and never answers: the attempt ends after the
// ConnectTimeout setting with a line that says so, or at once when the user cancels.
TEST_F(BackupRunTest, ASilentServerEndsByTheConnectionTimeOutOrByACancel)
{
    test::SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "timed out");
        settings().ConnectTimeout = cancel ? 600 : 1;
        TBackupRun run(host);
        fill(run);
        run.BServer = QStringLiteral("127.0.0.1");
        run.BPort = silent.port();
        run.SilentMode = true;
        if (cancel)
            QTimer::singleShot(100, [&run] { run.RequestCancel(); });
        EXPECT_FALSE(run.RunBackup());
        const QStringList lines = run.Details();
        if (cancel) {
            EXPECT_TRUE(lines.contains(TRunBase::CancelledLine()))
                << lines.join('\n').toStdString();
            EXPECT_FALSE(lines.contains(QStringLiteral("Chyba při připojení k databázi !")));
            EXPECT_EQ(run.Verdict(), QStringLiteral("Záloha přerušena uživatelem"));
        } else {
            EXPECT_FALSE(
                lines.filter(QStringLiteral("Server 127.0.0.1 neodpověděl do 1 s.")).isEmpty())
                << lines.join('\n').toStdString();
            // The verdict names the cause in Czech, as the line before the error's own text.
            const qsizetype error =
                lines.indexOf(QStringLiteral("Chyba při připojení k databázi !"));
            ASSERT_GE(error, 0);
            EXPECT_EQ(run.Verdict(),
                      QStringLiteral("Záloha skončila chybou: ") + lines.value(error + 1));
            EXPECT_TRUE(lines.value(error + 2).startsWith(
                QStringLiteral("Server 127.0.0.1 neodpověděl do 1 s.")))
                << lines.join('\n').toStdString();
        }
        EXPECT_EQ(lastResult(), 2);
    }
}

// A job that keeps 3 daily archives, backed up on five days after three older archives: after
// each verified run only the newest three of its archives are left, each removed file has its
// line in the detail lines and the log; other files stay; a failed run removes nothing.
TEST_F(BackupRunTest, TheRetentionRuleKeepsTheNewestArchivesAfterEachVerifiedRun)
{
    for (const char* old : {"Zal260227.ZIP", "Zal260228.ZIP", "Zal260301.ZIP", "ZalTest260301.ZIP"})
        QFile(QDir(backupDir).filePath(QString::fromLatin1(old))).open(QIODevice::WriteOnly);
    QStringList removed;
    for (int day = 0; day < 5; ++day) {
        clock.set(QDateTime(QDate(2026, 3, 5).addDays(day), QTime(21, 7, 9)));
        TBackupRun run(host);
        fill(run);
        run.SilentMode = true;
        run.BRetention = {3, 0, 0};
        ASSERT_TRUE(run.RunBackup()) << run.Details().join('\n').toStdString();
        const QStringList lines = run.Details().filter(QStringLiteral("Smazána stará záloha : "));
        EXPECT_EQ(lines.size(), 1) << run.Details().join('\n').toStdString();
        EXPECT_EQ(lastLogBlock().filter(QStringLiteral("Smazána stará záloha : ")), lines);
        removed << lines;
    }
    const QString prefix = QStringLiteral("Smazána stará záloha : ") + QDir(backupDir).path() + '/';
    EXPECT_EQ(removed, (QStringList{prefix + "Zal260227.ZIP", prefix + "Zal260228.ZIP",
                                    prefix + "Zal260301.ZIP", prefix + "Zal260305.ZIP",
                                    prefix + "Zal260306.ZIP"}));
    const QStringList left = {QStringLiteral("Zal260307.ZIP"), QStringLiteral("Zal260308.ZIP"),
                              QStringLiteral("Zal260309.ZIP"), QStringLiteral("ZalTest260301.ZIP")};
    EXPECT_EQ(QDir(backupDir).entryList(QDir::Files | QDir::Hidden), left);

    // An unverified run (the check switched off) removes nothing.
    clock.set(QDateTime(QDate(2026, 3, 10), QTime(21, 7, 9)));
    settings().VerifyAfterBackup = false;
    {
        TBackupRun unverified(host);
        fill(unverified);
        unverified.SilentMode = true;
        unverified.BRetention = {1, 0, 0};
        EXPECT_TRUE(unverified.RunBackup());
    }
    QStringList withNew = left;
    withNew.insert(3, QStringLiteral("Zal260310.ZIP"));
    EXPECT_EQ(QDir(backupDir).entryList(QDir::Files | QDir::Hidden), withNew);
    settings().VerifyAfterBackup = true;
    QFile::remove(QDir(backupDir).filePath(QStringLiteral("Zal260310.ZIP")));

    // A failed run removes nothing.
    server.stop();
    TBackupRun failed(host);
    fill(failed);
    failed.SilentMode = true;
    failed.BRetention = {1, 0, 0};
    EXPECT_FALSE(failed.RunBackup());
    EXPECT_EQ(QDir(backupDir).entryList(QDir::Files | QDir::Hidden), left);
}

// Ten failed runs: a copy that fails half-way, a target folder that goes away while the tables
// are copied, a database the server does not have (nothing copied). No run leaves its temporary
// folder but the last failed run that copied tables, whose detail lines name the folder kept.
TEST_F(BackupRunTest, FailedRunsLeaveNoTemporaryFolderButTheLastFailedOne)
{
    enum Failure
    {
        Copy,
        Target,
        Database
    };
    const QString target = env.dir.filePath(QStringLiteral("odchazi"));
    QStringList kept;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const Failure failure = Failure(i % 3);
        ASSERT_TRUE(QDir().mkpath(target));
        int tables = 0;
        host.beforeTable = [&](const QString&) {
            ++tables;
            if (failure == Copy && tables == 2)
                throw Error(QStringLiteral("disk full"));
            if (failure == Target && tables == 1)
                QDir(target).removeRecursively();
        };
        TBackupRun run(host);
        fill(run, failure == Database ? QStringLiteral("Nope") : QStringLiteral("Data"));
        run.BBackupDir = target;
        run.SilentMode = true;
        EXPECT_FALSE(run.RunBackup());
        const QString folder = QDir(settings().TmpDir).filePath(run.BUnique);
        const QString line = QStringLiteral("Dočasný adresář ") + folder +
                             QStringLiteral(" byl ponechán ke kontrole.");
        if (failure != Database) {
            kept = QStringList{run.BUnique};
            EXPECT_TRUE(run.Details().contains(line)) << run.Details().join('\n').toStdString();
            EXPECT_TRUE(lastLogBlock().contains(line));
            EXPECT_FALSE(QDir(folder).entryList({QStringLiteral("*.nx1")}).isEmpty());
        } else {
            EXPECT_FALSE(run.Details().contains(line));
        }
        EXPECT_EQ(tempFolders(), kept);
    }
    EXPECT_EQ(test::runMarker(QDir(settings().TmpDir).filePath(kept.value(0)))
                  .value(QStringLiteral("job"))
                  .toString(),
              QStringLiteral("Denní"));
}

// A run's start removes what runs that are gone left behind: their temporary folders and this
// job's unfinished archives (of any day). A live run's folder, a kept folder, an archive a live
// writer holds and files of other names stay.
TEST_F(BackupRunTest, ARunRemovesWhatRunsThatAreGoneLeftBehind)
{
    const QString tmp = settings().TmpDir;
    const os::ProcessIdentity gone = test::endedProcess();
    test::WaitingChild live;
    test::makeRunFolder(tmp, QStringLiteral("ID11"), QStringLiteral("Denní"), gone);
    test::makeRunFolder(tmp, QStringLiteral("ID12"), QStringLiteral("Jiná"), gone);
    test::makeRunFolder(tmp, QStringLiteral("ID13"), QStringLiteral("Denní"), live.identity());
    test::makeRunFolder(tmp, QStringLiteral("ID14"), QStringLiteral("Denní"), gone, true);

    const QStringList dead{QStringLiteral(".Zal260304.ZIP.tmp-Ab12Cd"),
                           QStringLiteral(".Zal260305.ZIP.tmp-zzzzzz")};
    const QStringList foreign{QStringLiteral(".Jiny260304.ZIP.tmp-Ab12Cd"),
                              QStringLiteral(".Zal2603041.ZIP.tmp-Ab12Cd"),
                              QStringLiteral(".Zal260304.ZIP.tmp-Ab12Cd.bak"),
                              QStringLiteral("Zal260304.ZIP.tmp-Ab12Cd")};
    for (const QString& name : dead + foreign)
        test::writeFile(QDir(backupDir).filePath(name), "unfinished");
    zip::Zipper writer;
    writer.setFileName(QDir(backupDir).filePath(QStringLiteral("Zal260301.ZIP")));
    writer.setFileSpecs({env.dir.writeFile(QStringLiteral("a.nx1"), "a")});
    writer.setCommitLater(true);
    writer.Add();
    const QString held = QFileInfo(writer.pendingFile()).fileName();
    ASSERT_TRUE(held.startsWith(QStringLiteral(".Zal260301.ZIP.tmp-")));

    TBackupRun run(host);
    fill(run);
    ASSERT_TRUE(run.RunBackup()) << run.Details().join(QLatin1Char('\n')).toStdString();

    EXPECT_EQ(tempFolders(), (QStringList{"ID13", "ID14"}));
    QStringList expected = foreign + QStringList{held, QStringLiteral("Zal260305.ZIP")};
    expected.sort();
    EXPECT_EQ(QDir(backupDir).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
}

// Under the usual umask 022, the run's folder, the archive and the log are the owner's alone; a
// backup folder shared with a group (setgid) gets archives its group may read.
TEST_F(BackupRunTest, TheArchiveTheLogAndTheTemporaryFolderAreTheOwnersAlone)
{
    const test::ScopedUmask umask(022);
    TBackupRun run(host);
    fill(run);
    int folderMode = -1;
    host.beforeTable = [&](const QString&) {
        folderMode = test::modeOf(QDir(settings().TmpDir).filePath(run.BUnique));
    };
    ASSERT_TRUE(run.RunBackup()) << run.Details().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(folderMode, 0700);
    EXPECT_EQ(test::modeOf(archive()), 0600);
    EXPECT_EQ(test::modeOf(LogFileName()), 0600);

    const std::optional<gid_t> group = test::anotherGroup();
    if (!group || !test::shareWithGroup(backupDir, *group))
        GTEST_SKIP() << "no group to share the backup folder with here";
    ASSERT_TRUE(QFile::remove(archive()));
    ASSERT_TRUE(run.RunBackup()) << run.Details().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(test::modeOf(archive()), 0640);
    EXPECT_EQ(QFileInfo(archive()).groupId(), *group);
}

// Flips one byte inside the data of an archive's first entry.
void damageFirstEntry(const QString& archive)
{
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray header = file.read(30);
    const qint64 data = 30 + qFromLittleEndian<quint16>(header.constData() + 26) +
                        qFromLittleEndian<quint16>(header.constData() + 28);
    file.seek(data + 40);
    char byte = 0;
    file.getChar(&byte);
    file.seek(data + 40);
    file.putChar(char(byte ^ 0x5A));
}

// Replaces an archive's comment (the manifest of a small backup).
void replaceComment(const QString& archive, const QByteArray& comment)
{
    QByteArray bytes = test::readFile(archive);
    const qsizetype end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
    ASSERT_GE(end, 0);
    bytes.truncate(end + 20);
    bytes.append(char(comment.size() & 0xFF)).append(char(comment.size() >> 8)).append(comment);
    ASSERT_TRUE(test::writeFile(archive, bytes));
}

// A backup's archive checks out against its manifest; a damaged entry, a truncated archive and a
// manifest that disagrees with a table each fail with their reason.
TEST_F(BackupRunTest, ArchivesAreCheckedAgainstTheirManifest)
{
    {
        TBackupRun run(host);
        fill(run);
        run.SilentMode = true;
        ASSERT_TRUE(run.RunBackup()) << run.Details().join(QLatin1Char('\n')).toStdString();
    }
    const TVerifyResult good = VerifyBackupArchive(archive());
    EXPECT_TRUE(good.Ok) << good.Problems.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(good.Tables, 3);
    EXPECT_EQ(good.Files, 3);

    QString error;
    std::optional<TBackupManifest> manifest;
    {
        zip::Zipper reader;
        reader.setFileName(archive());
        manifest = ReadBackupManifest(reader.ReadNote(), &error);
    }
    ASSERT_TRUE(manifest) << error.toStdString();
    EXPECT_EQ(manifest->Job, QStringLiteral("Denní"));
    ASSERT_EQ(manifest->Files.size(), 3);
    TBackupManifest wrongCount = *manifest;
    wrongCount.Files[1].Records += 1;

    const struct
    {
        const char* what;
        std::function<void(const QString&)> damage;
        QString reason;
    } cases[] = {
        {"a flipped byte in an entry", damageFirstEntry, QString()},
        {"a truncated archive",
         [](const QString& file) {
             QFile f(file);
             f.resize(f.size() / 2);
         },
         QString()},
        {"a record count the table does not have",
         [&](const QString& file) { replaceComment(file, WriteBackupManifest(wrongCount)); },
         QStringLiteral("table %1 has").arg(wrongCount.Files[1].Table)},
        {"an archive without any table",
         [&](const QString& file) {
             // No entry, only the end record carrying a manifest of no files.
             TBackupManifest none = *manifest;
             none.Files.clear();
             const QByteArray note = WriteBackupManifest(none);
             QByteArray end("PK\x05\x06", 4);
             end += QByteArray(16, '\0');
             end += char(note.size() & 0xff);
             end += char(note.size() >> 8);
             ASSERT_TRUE(test::writeFile(file, end + note));
         },
         QStringLiteral("the archive holds no table")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString copy = QDir(backupDir).filePath(QStringLiteral("copy.zip"));
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(archive(), copy));
        c.damage(copy);
        const TVerifyResult bad = VerifyBackupArchive(copy);
        EXPECT_FALSE(bad.Ok);
        ASSERT_FALSE(bad.Problems.isEmpty());
        if (!c.reason.isEmpty()) {
            EXPECT_TRUE(bad.Problems.join(QLatin1Char('\n')).contains(c.reason))
                << bad.Problems.join(QLatin1Char('\n')).toStdString();
        }
    }
    EXPECT_FALSE(VerifyBackupArchive(QDir(backupDir).filePath(QStringLiteral("none.zip"))).Ok);
}

// Damage to the archive between its write and its check fails the run: the old archive stays,
// the reason is in the detail lines, the log and the mail, and the job's result is 2.
TEST_F(BackupRunTest, AnArchiveThatFailsItsCheckFailsTheRunAndKeepsTheOldOne)
{
    ASSERT_TRUE(peer_->ready()) << peer_->problem().toStdString();
    settings().SendEmail = true;
    settings().SMTP = peer_->server(QStringLiteral("open"));
    settings().EFrom = QStringLiteral("zeltor@example.test");
    settings().ETo = QStringLiteral("admin@example.test");
    ASSERT_TRUE(test::writeFile(archive(), "ranní záloha"));

    QStringList lines;
    {
        TBackupRun run(host);
        fill(run);
        run.SilentMode = true;
        run.OnArchiveWritten = [](const QString& pending) { damageFirstEntry(pending); };
        EXPECT_FALSE(run.RunBackup());
        lines = run.Details();
    }
    const qsizetype failed =
        lines.indexOf(QRegularExpression(QStringLiteral("Ověření zálohy selhalo: .*")));
    ASSERT_GE(failed, 0) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_GT(failed, lines.indexOf(QStringLiteral("Komprimace úspěšně ukončena ! ")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Nový soubor zálohy nebyl uložen.")));
    EXPECT_TRUE(test::readFile(archive()) == "ranní záloha");
    EXPECT_EQ(QDir(backupDir).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Zal260305.ZIP")});
    EXPECT_EQ(lastResult(), 2);
    EXPECT_TRUE(lastLogBlock().contains(lines[failed]));
    const QJsonObject data =
        test::findEvent(peer_->session(QStringLiteral("open")), QStringLiteral("DATA"));
    const QString content = os::fromCodePage(
        QByteArray::fromBase64(data.value(QStringLiteral("content")).toString().toLatin1()));
    EXPECT_TRUE(
        content.contains(QStringLiteral("Subject: zeltor db backup - zaloha Denní - CHYBA")))
        << content.toStdString();
    EXPECT_TRUE(content.contains(lines[failed])) << content.toStdString();
}

// Every run leaves its run record and rewrites the metrics file; when they cannot be written the
// run goes on as it would, with a warning in the system log only.
TEST_F(BackupRunTest, EachRunRecordsItsOutcomeAndRewritesTheMetricsFile)
{
    env.dir.writeFile(QStringLiteral("Rodarari.ini"), "[Denní]\r\nActive=1\r\n\r\n");
    settings().MetricsFile = env.dir.filePath(QStringLiteral("zeltor.prom"));
    host.beforeTable = [&](const QString&) { clock.advanceSecs(10); };
    const QDateTime start = clock.now();
    {
        TBackupRun run(host);
        fill(run);
        ASSERT_TRUE(run.RunBackup()) << run.Details().join(QLatin1Char('\n')).toStdString();
    }
    const QDateTime end = start.addSecs(30);
    auto records = LoadRunRecords();
    ASSERT_EQ(records.count(QStringLiteral("Denní")), 1u);
    const RunRecord ok = records.at(QStringLiteral("Denní"));
    EXPECT_EQ(ok.Start, start);
    EXPECT_EQ(ok.End, end);
    EXPECT_EQ(ok.Result, 1);
    EXPECT_EQ(ok.Archive, archive());
    EXPECT_EQ(ok.ArchiveBytes, QFileInfo(archive()).size());
    EXPECT_EQ(ok.LastSuccess, end);
    const QByteArray metrics = test::readFile(settings().MetricsFile);
    EXPECT_TRUE(metrics.contains("zeltor_backup_last_result{job=\"Denní\"} 1\n")) << metrics.data();
    EXPECT_TRUE(metrics.contains("zeltor_backup_last_duration_seconds{job=\"Denní\"} 30.000\n"));

    // A failed run whose record and metrics cannot be written.
    std::vector<os::CapturedEvent> events;
    const os::ScopedEventLogCapture capture(
        [&](const os::CapturedEvent& e) { events.push_back(e); });
    const os::WriteFaultInjection fault([](const QString&) { return QStringLiteral("disk full"); });
    host.beforeTable = nullptr;
    QStringList detail;
    {
        TBackupRun run(host);
        fill(run, QStringLiteral("Empty"));
        run.BBackupDir = QString();
        EXPECT_FALSE(run.RunBackup());
        detail = run.Details();
    }
    EXPECT_EQ(detail.filter(QStringLiteral("disk full")), QStringList());
    ASSERT_EQ(events.size(), 2u);
    for (const os::CapturedEvent& e : events) {
        EXPECT_EQ(e.type, os::EventType::Warning);
        EXPECT_TRUE(e.message.contains(QStringLiteral("disk full"))) << e.message.toStdString();
    }
    EXPECT_EQ(lastResult(), 2) << "the job row is recorded all the same";
    records = LoadRunRecords();
    EXPECT_EQ(records.at(QStringLiteral("Denní")).Result, 1) << "the old record is unchanged";
    EXPECT_EQ(test::readFile(settings().MetricsFile), metrics);
}

} // namespace
} // namespace zeltor
