// The window never freezes while a backup works: its event loop is pinged every 100 ms during a
// backup against a server that accepts the connection and never answers, and during the backup
// of a large table (copy, compression, verification). The longest gap between two pings is
// printed; over 250 ms fails.
#include "src/connect/stored_login.h"
#include "src/run/fmRunBackup.h"
#include "tests/run/run_test_host.h"
#include "tests/support/app_environment.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/nxserver_fixture.h"
#include "tests/support/silent_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <gtest/gtest.h>
#include <iostream>

namespace zeltor {
namespace {

// Pings the event loop every 100 ms and keeps the longest gap between two pings.
class EventLoopPinger
{
public:
    EventLoopPinger()
    {
        timer_.setInterval(100);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            if (last_ >= 0)
                longest_ = std::max(longest_, now - last_);
            last_ = now;
            ++pings_;
        });
        clock_.start();
        timer_.start();
    }
    qint64 longestGap() const { return longest_; }
    int pings() const { return pings_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 longest_ = 0;
    int pings_ = 0;
};

constexpr qint64 kLongestGapMs = 250;

class RunResponsivenessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetCurrentLoginForTesting();
        settings().TmpDir = env.dir.makeDir(QStringLiteral("tmp"));
        backupDir = env.dir.makeDir(QStringLiteral("zalohy"));
    }
    void TearDown() override { ResetCurrentLoginForTesting(); }

    void addJob(const QString& server, quint16 port)
    {
        host.jobs.append();
        host.jobs.setValue(job::Name, QStringLiteral("Velká"));
        host.jobs.setValue(job::Server, server);
        host.jobs.setValue(job::Database, QStringLiteral("Data"));
        host.jobs.setValue(job::Protocol, int(ptTCPIP));
        host.jobs.setValue(job::Port, int(port));
        host.jobs.setValue(job::BackupDir, backupDir);
        host.jobs.setValue(job::Prefix, QStringLiteral("Zal"));
        host.jobs.post();
    }

    // Runs the job's backup from its window with the loop pinged; returns the longest gap.
    qint64 backupWhilePinged(TfrmRunBackup& frm, const char* what)
    {
        frm.run.AssignJob(JobProfileAt(host.jobs, host.jobs.currentRow()));
        frm.show();
        env.boxes.nextAnswer(ui::Answer::Yes);
        QElapsedTimer took;
        took.start();
        EventLoopPinger pinger;
        // ZELTOR_SCREENSHOT: a picture of the window once it says how long is left.
        QTimer shot;
        const QString shotFile = qEnvironmentVariable("ZELTOR_SCREENSHOT");
        QObject::connect(&shot, &QTimer::timeout, [&] {
            if (frm.lblSummary->text().contains(QStringLiteral("zbývá"))) {
                frm.grab().save(shotFile);
                shot.stop();
            }
        });
        if (!shotFile.isEmpty())
            shot.start(200);
        frm.btnStart->click();
        std::cout << "[ what     ] " << what << ": longest gap " << pinger.longestGap() << " ms, "
                  << pinger.pings() << " pings in " << took.elapsed() << " ms" << std::endl;
        return pinger.longestGap();
    }

    test::AppEnvironment env;
    QString backupDir;
    test::RunTestHost host;
};

TEST_F(RunResponsivenessTest, ASilentServer)
{
    test::SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    settings().ConnectTimeout = 2;
    addJob(QStringLiteral("127.0.0.1"), silent.port());
    TfrmRunBackup frm(host);
    const qint64 gap = backupWhilePinged(frm, "silent server");
    EXPECT_LE(gap, kLongestGapMs);
    EXPECT_TRUE(frm.lblStatus->text().startsWith(QStringLiteral("Záloha skončila chybou")))
        << frm.lblStatus->text().toStdString();

    // "Přerušit" ends the attempt at once, long before the time-out.
    settings().ConnectTimeout = 600;
    QTimer abort;
    QObject::connect(&abort, &QTimer::timeout, [&] {
        if (frm.btnAbort->isVisible())
            frm.btnAbort->click();
    });
    abort.start(50);
    backupWhilePinged(frm, "silent server, cancelled");
    EXPECT_EQ(frm.lblStatus->text(), QStringLiteral("Záloha přerušena uživatelem"));
    EXPECT_TRUE(frm.run.Details().contains(TRunBase::CancelledLine()));
    EXPECT_FALSE(frm.btnAbort->isVisible());
    EXPECT_TRUE(frm.btnStart->isEnabled());
}

TEST_F(RunResponsivenessTest, ALargeTable)
{
    test::NxServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorText().toStdString();
    {
        // About 60 MB of records whose photos do not compress, so compression and verification
        // take their time too.
        test::NxClientChain client(server.port());
        nx::TnxDatabase& db = client.database;
        db.SetAliasName(QStringLiteral("Data"));
        db.Open();
        db.CreateTable(false, QStringLiteral("Big"), QString(), nx::test::ordersDictionary());
        nx::TnxTable table(&db);
        table.SetTableName(QStringLiteral("Big"));
        table.Open();
        QRandomGenerator random(20261218);
        for (int chunk = 0; chunk < 30; ++chunk) {
            QList<QVariantList> records;
            for (int i = 0; i < 1000; ++i) {
                QByteArray photo(2000, Qt::Uninitialized);
                random.fillRange(reinterpret_cast<quint32*>(photo.data()), photo.size() / 4);
                records << nx::test::orderRecord({}, QStringLiteral("z%1").arg(chunk * 1000 + i), i,
                                                 photo);
            }
            nx::test::insertRecords(table, records);
        }
    }
    addJob(server.serverName() + QStringLiteral("@127.0.0.1"), server.port());
    TfrmRunBackup frm(host);
    const qint64 gap = backupWhilePinged(frm, "large table");
    EXPECT_LE(gap, kLongestGapMs);
    EXPECT_EQ(frm.lblStatus->text(), QStringLiteral("Záloha dokončena a ověřena"))
        << frm.run.Details().join('\n').toStdString();
}

} // namespace
} // namespace zeltor
