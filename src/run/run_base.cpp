/*
 * Shares one run's state between a worker thread, the main thread's view and host, and the table
 * copy controller. A long step goes through runOffThread, which runs it on a worker while the main
 * thread keeps its event loop turning. What the step reports is stored first and then shown
 * through calls posted to the main thread. A cancel is only a flag, which the controller polls
 * through its hook and checkCancelled turns into EAbort. The constructor installs the controller's
 * hooks, and EndRun removes them.
 */
#include "src/run/run_base.h"

#include "platform/os/error.h"
#include "platform/zip/zipper.h"
#include "src/core/error_advice.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocale>
#include <QObject>
#include <QThread>
#include <exception>

namespace zeltor {

namespace {

// "12,3 MB/s" (decimal units, the locale's decimal sign).
QString rateText(double bytesPerSecond)
{
    const QLocale locale;
    // 12 345 678 gives 12.3 MB/s and 850 000 gives 850 kB/s, each with the locale's decimal sign.
    if (bytesPerSecond >= 1e6)
        return locale.toString(bytesPerSecond / 1e6, 'f', 1) + QStringLiteral(" MB/s");
    return locale.toString(bytesPerSecond / 1e3, 'f', 0) + QStringLiteral(" kB/s");
}

// "0:42", "12:05", "1:02:03".
QString durationText(qint64 seconds)
{
    // Division and remainder go left to right: 3723 s is h = 1, m = 62 % 60 = 2, s = 3, shown as
    // "1:02:03".
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    const QString ss = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
    if (h == 0)
        return QStringLiteral("%1:%2").arg(m).arg(ss);
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(ss);
}

} // namespace

TRunBase::TRunBase(TRunHost& host, TRunView* view, TRunKind kind, QString zipVerb)
    : host_(host), view_(view), kind_(kind), zipVerb_(std::move(zipVerb)),
      relay_(std::make_unique<QObject>())
{
    host_.Controller().OnIncludeTable = [this](TnxBackupController&, const QString& table,
                                               bool& use) {
        // Kept before the table is decided on, because showTableProgress names the table from
        // here.
        currentTable_ = table;
        includeTable(table, use);
        repaint();
    };
    host_.Controller().IsCancelled = [this] { return cancelled_.load(); };
    host_.RunStarted(kind_);
}

TRunBase::~TRunBase()
{
    EndRun();
}

void TRunBase::EndRun()
{
    // A derived destructor may end the run early and the base destructor calls this again; the
    // flag makes the second call do nothing. The hooks capture this, so they must be gone before
    // the object is.
    if (ended_)
        return;
    ended_ = true;
    host_.Controller().OnIncludeTable = nullptr;
    host_.Controller().IsCancelled = nullptr;
    host_.RunEnded(kind_);
}

void TRunBase::AssignJob(const TJobProfile& job)
{
    BServer = job.Server;
    BDatabase = job.Database;
    BBackupDir = job.BackupDir;
    BLogin = job.Login;
    BPort = job.Port;
    // An ordinal that is no known protocol falls back to TCP/IP.
    BProtocol = ProtocolFromOrdinal(job.Protocol).value_or(ptTCPIP);
}

bool TRunBase::onMainThread() const
{
    // relay_ belongs to the thread that constructed the run, so that thread counts as the main
    // one.
    return QThread::currentThread() == relay_->thread();
}

void TRunBase::onMain(std::function<void()> f)
{
    // Calls from a worker are queued and run in the order they were posted. Those still waiting
    // when relay_ is destroyed are dropped with it.
    if (onMainThread())
        f();
    else
        QMetaObject::invokeMethod(relay_.get(), std::move(f), Qt::QueuedConnection);
}

QString TRunBase::Status() const
{
    std::lock_guard l(m_);
    return status_;
}

QStringList TRunBase::Details() const
{
    std::lock_guard l(m_);
    return details_;
}

void TRunBase::SetStatus(const QString& text)
{
    {
        // The lock ends before the view is called, so a view that asks for Status() in its handler
        // does not wait on m_.
        std::lock_guard l(m_);
        status_ = text;
    }
    if (!view_)
        return;
    if (onMainThread()) {
        view_->StatusChanged(text);
        return;
    }
    // Only the latest status matters: one posted call at a time shows it.
    if (statusPosted_.exchange(true))
        return;
    onMain([this] {
        // Cleared before the text is read: a status set after the read then posts a call of its
        // own, whereas the other order could lose the last one.
        statusPosted_ = false;
        view_->StatusChanged(Status());
    });
}

void TRunBase::AddDetail(const QString& line)
{
    {
        std::lock_guard l(m_);
        details_ << line;
    }
    // Unlike the status, each line gets its own call with its own copy, so none is skipped.
    if (view_)
        onMain([this, line] { view_->DetailAdded(line); });
}

void TRunBase::StepProgress()
{
    setProgress(position_ + 1, maximum_);
}

void TRunBase::beginRun()
{
    cancelled_ = false;
    // Reset directly, since setOverall would refuse to lower it.
    overall_ = 0.0;
    phaseBase_ = 0.0;
    phaseWeight_ = 1.0;
    bytesMoved_ = 0;
    started_.start();
    {
        std::lock_guard l(m_);
        failureCause_.clear();
    }
    verdict_.clear();
    if (view_) {
        view_->VerdictChanged(QString(), true);
        view_->SummaryChanged(QString());
    }
}

void TRunBase::clearDetails()
{
    {
        std::lock_guard l(m_);
        details_.clear();
    }
    if (view_)
        onMain([this] { view_->DetailCleared(); });
}

void TRunBase::setProgress(int position, int maximum)
{
    maximum_ = maximum;
    // Steps past the maximum stay at the maximum, and a maximum of 0 counts as nothing done rather
    // than dividing by it.
    position_ = qMin(position, maximum);
    setOverall(maximum > 0 ? double(position_) / maximum : 0.0);
    postProgress();
}

void TRunBase::setPhase(double base, double weight)
{
    // The phase covers base to base + weight of the whole run. A restore unpacks in 0 to 0.3 and
    // copies in 0.3 to 0.95, so 5 of 20 tables gives 0.3 + 0.65 * 0.25 = 0.4625.
    phaseBase_ = base;
    phaseWeight_ = weight;
    setOverall(0.0);
    postProgress();
}

void TRunBase::setStepFraction(double fraction, quint64 bytesMoved)
{
    bytesMoved_ = bytesMoved;
    // The position already counts the table being copied, so one less is complete: position 3 of 4
    // at fraction 0.5 gives (2 + 0.5) / 4 = 0.625.
    const int maximum = maximum_, position = position_;
    if (maximum > 0)
        setOverall((qMax(position - 1, 0) + qBound(0.0, fraction, 1.0)) / maximum);
    postProgress();
}

void TRunBase::showTableProgress(const TnxBackupController& controller, int percent,
                                 const QString& verb)
{
    // Other actions leave the status text alone but still move the bar. The four-argument arg()
    // substitutes in one pass, so a percent sign in a table name is not taken for a placeholder.
    if (controller.TableRecordsTotal() > 0 &&
        controller.CurrentAction().startsWith(QStringLiteral("Copying")))
        SetStatus(QStringLiteral("%1 %2 – %3 z %4 záznamů")
                      .arg(verb, currentTable_, QLocale().toString(controller.TableRecordsDone()),
                           QLocale().toString(controller.TableRecordsTotal())));
    setStepFraction(percent / 100.0, controller.BytesCopied());
}

void TRunBase::setOverall(double done)
{
    // Never backwards within a run: a phase's bar may start again from 0.
    const double value = qBound(0.0, phaseBase_ + phaseWeight_ * done, 1.0);
    if (value > overall_)
        overall_ = value;
}

void TRunBase::addErrorLines(const QString& headline, const QString& error)
{
    AddDetail(headline);
    for (const QString& line : ErrorLines(error))
        AddDetail(line);
    // The detail lines keep the error itself; the verdict gets the advice instead when there is
    // some.
    const QString advice = ErrorAdvice(error);
    noteFailure(advice.isEmpty() ? error : advice);
}

void TRunBase::noteFailure(const QString& cause)
{
    std::lock_guard l(m_);
    // The first cause stays until beginRun clears it, so later failures do not hide it.
    if (failureCause_.isEmpty())
        failureCause_ = cause;
}

QString TRunBase::failureCause() const
{
    std::lock_guard l(m_);
    return failureCause_;
}

void TRunBase::postProgress()
{
    // Reads the values when it runs, not when it is posted, so one waiting call stands for all
    // updates made meanwhile.
    const auto show = [this] {
        progressPosted_ = false;
        if (view_) {
            view_->ProgressChanged(position_, maximum_);
            view_->SummaryChanged(summaryText());
        }
        host_.ShowRunProgress(BName, int(overall_ * 100));
    };
    if (onMainThread()) {
        show();
        return;
    }
    if (!progressPosted_.exchange(true))
        onMain(show);
}

QString TRunBase::summaryText() const
{
    if (!offThread_)
        return {};
    const double done = overall_;
    // Rate and time left wait for one second of running, which keeps the divisor meaningful. After
    // 60 s at 0.25 done, 60 * 0.75 / 0.25 = 180, plus 1, shows "3:01"; the added second keeps it
    // from reading 0:00.
    const qint64 ms = started_.isValid() ? started_.elapsed() : 0;
    QString text = QStringLiteral("Celkem %1 %").arg(int(done * 100));
    if (ms >= 1000 && bytesMoved_ > 0)
        text += QStringLiteral(" · ") + rateText(double(bytesMoved_) * 1000.0 / double(ms));
    // The time left once the run has a trend to go by.
    if (ms >= 1000 && done >= 0.02 && done < 1.0)
        text += QStringLiteral(" · zbývá asi ") +
                durationText(qint64(double(ms) * (1.0 - done) / done / 1000.0) + 1);
    return text;
}

void TRunBase::repaint()
{
    // Lets clicks and posted calls through in the middle of a step, so a cancel may arrive here.
    // On a worker it does nothing.
    if (onMainThread())
        QCoreApplication::processEvents();
}

void TRunBase::RequestCancel()
{
    // The flag is set before connectingMutex_ is taken, and setConnecting reads it under that
    // mutex. Either this call sees the attempt and interrupts it, or the attempt sees the flag and
    // throws.
    if (cancelled_.exchange(true))
        return;
    SetStatus(QStringLiteral("přerušuji…"));
    if (view_)
        view_->CancelAvailable(false);
    // A connection attempt ends at once.
    std::lock_guard l(connectingMutex_);
    if (connecting_)
        host_.ServerComponents().nxEngine.Interrupt();
}

void TRunBase::setConnecting(bool connecting)
{
    std::lock_guard l(connectingMutex_);
    connecting_ = connecting;
    if (!connecting) // an interrupt meant for this attempt never reaches a later one
        host_.ServerComponents().nxEngine.ClearInterrupt();
    else if (cancelled_)
        throw EAbort();
}

void TRunBase::setCancelAvailable(bool available)
{
    if (view_)
        onMain([this, available] { view_->CancelAvailable(available && !cancelled_); });
}

QString TRunBase::CancelledLine()
{
    return QStringLiteral("Přerušeno uživatelem.");
}

void TRunBase::checkCancelled() const
{
    if (cancelled_)
        throw EAbort();
}

void TRunBase::showVerdict(const QString& verdict, bool succeeded)
{
    verdict_ = verdict;
    if (view_)
        view_->VerdictChanged(verdict, succeeded);
}

void TRunBase::runOffThread(const std::function<void()>& work)
{
    // Without an application, or when already on a worker, the work runs in place and its
    // exceptions pass straight to the caller.
    if (!QCoreApplication::instance() || !onMainThread()) {
        work();
        return;
    }
    std::exception_ptr failure;
    QEventLoop loop;
    QThread* thread = QThread::create([&] {
        try {
            work();
        } catch (...) {
            // An exception must not leave the thread's function, so it is carried over and
            // rethrown to the caller below.
            failure = std::current_exception();
        }
    });
    // Posted after everything the work posted: when the loop ends, the view has it all.
    QObject::connect(
        thread, &QThread::finished, relay_.get(), [&loop] { loop.quit(); }, Qt::QueuedConnection);
    if (!started_.isValid())
        started_.start();
    // Set before the thread starts, because summaryText stays empty without it.
    offThread_ = true;
    setCancelAvailable(true);
    thread->start();
    loop.exec();
    // The finished signal comes shortly before the thread has really ended, and a QThread must not
    // be deleted while it runs.
    thread->wait();
    delete thread;
    offThread_ = false;
    setCancelAvailable(false);
    if (failure)
        std::rethrow_exception(failure);
}

void TRunBase::connectZipper(zip::Zipper& zipper)
{
    // Direct: the zip component reports on the thread that runs it, and a cancel thrown from
    // its progress ends its operation cleanly there.
    QObject::connect(
        &zipper, &zip::Zipper::ZipperMessage, &zipper,
        [this](int code, const QString& message) { ZipperMessage(code, message); },
        Qt::DirectConnection);
    QObject::connect(
        &zipper, &zip::Zipper::ZipperProgress, &zipper,
        [this](const zip::TZipProgress& details) { ZipperProgress(details); },
        Qt::DirectConnection);
}

void TRunBase::ZipperMessage(int errorCode, const QString& message)
{
    AddDetail(message);
    if (errorCode > 0)
        AddDetail(QStringLiteral("Error Msg from DLL: ") + message);
}

void TRunBase::ZipperProgress(const zip::TZipProgress& details)
{
    // Checked ahead of the kind, so every progress report is a point where a cancel can stop the
    // operation, not only the start of a file.
    checkCancelled();
    if (details.kind != zip::TZipProgress::NewFile)
        return;
    SetStatus(zipVerb_ + QLatin1Char(' ') + details.itemName);
    StepProgress();
    repaint();
}

} // namespace zeltor
