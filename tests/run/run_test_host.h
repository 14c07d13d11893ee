// A small host for the run tests: the main window as a run sees it (its components, controller
// (the run sets its inclusion hook), plug-in and job table), recording what the run asks of it.
#pragma once

#include "src/core/job_table.h"
#include "src/core/settings.h"
#include "src/notify/report_mail.h"
#include "src/run/run_host.h"

#include <QCoreApplication>
#include <QList>
#include <QStringList>
#include <QThread>
#include <exception>
#include <functional>

namespace zeltor::test {

// Runs f on the main thread and waits for it, passing on what it throws: the controller calls
// its hooks on the run's own thread, and what tests do there (stop a server process, click a
// button) belongs to the main thread, whose event loop runs while the run works.
inline void onMainThread(const std::function<void()>& f)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        f();
        return;
    }
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                f();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure)
        std::rethrow_exception(failure);
}

// The main window as a run sees it, recording what the run asks of it.
class RunTestHost : public TRunHost
{
public:
    RunTestHost()
    {
        jobs.setFields(jobFields());
        jobs.open();
        controller.SetOriginalDatabase(&server.nxDbMain);
        controller.SetCloneDatabase(&local.nxDBBackup);
        plugin.SetSession(&server.nxSession);
    }

    TClientComponentSet server;
    TLocalComponentSet local;
    TnxBackupController controller;
    TpsnxRemoteMessagingPlugin plugin;
    ui::MemoryTable jobs;
    // Called before each table the controller copies, on the main thread while the run waits
    // (tests act mid-run with it).
    std::function<void(const QString& table)> beforeTable;

    QStringList states; // "<state> <name>"
    QStringList statusTexts;
    QList<bool> allowed;
    // Whether a run was still registered when each AllowManual came (a click then is refused).
    QList<bool> runExistedWhenAllowed;
    QStringList
        events; // all three in order: "state <state> <name>", "allow <0|1>", "status <text>"

    TClientComponentSet& ServerComponents() override { return server; }
    TLocalComponentSet& LocalComponents() override { return local; }
    TnxBackupController& Controller() override { return controller; }
    TpsnxRemoteMessagingPlugin& MessagingPlugin() override { return plugin; }
    ui::MemoryTable& Jobs() override { return jobs; }
    void SetState(TBackupState state, const QString& name) override
    {
        states << QString::number(int(state)) + QLatin1Char(' ') + name;
        events << QStringLiteral("state %1 %2").arg(int(state)).arg(name);
    }
    void AllowManual(bool allow) override
    {
        allowed << allow;
        runExistedWhenAllowed << (backupRuns > 0 || restoreRuns > 0);
        events << QStringLiteral("allow %1").arg(allow);
    }
    void SetStatusText(const QString& text) override
    {
        statusTexts << text;
        events << QStringLiteral("status ") + text;
    }
    // The runs that exist now, by kind. A run has made itself the controller's inclusion hook
    // when it says it started: beforeTable goes in front of it.
    void RunStarted(TRunKind kind) override
    {
        ++(kind == TRunKind::Backup ? backupRuns : restoreRuns);
        controller.OnIncludeTable = [this, runHook = controller.OnIncludeTable](
                                        TnxBackupController& c, const QString& table, bool& use) {
            if (beforeTable)
                onMainThread([&] { beforeTable(table); });
            if (runHook)
                runHook(c, table, use);
        };
    }
    void RunEnded(TRunKind kind) override
    {
        --(kind == TRunKind::Backup ? backupRuns : restoreRuns);
    }
    int backupRuns = 0;
    int restoreRuns = 0;
    // Sends at once (the program queues it) and records the line the program would log.
    void QueueMail(const TQueuedMail& mail) override
    {
        const ProgramSettings& s = settings();
        const bool sent = SendReportMail(s.EFrom, s.ETo, mail.Subject, s.SMTP, mail.Body,
                                         s.EUserName, s.EPassword);
        mailLines << (sent ? mail.SentLine : mail.FailedLine);
    }
    QStringList mailLines;
};

} // namespace zeltor::test
