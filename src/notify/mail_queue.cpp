/*
 * Queues report mails on the owner's thread and delivers them on one background worker. Both sides
 * share one Shared block, which the worker's lambda also holds by shared_ptr. A mail goes from
 * Send() or ResumeSpooled() through enqueue() into the waiting list; run() takes it out, runs the
 * SMTP dialogue and posts the outcome back to the owner's event loop. The spool file is written
 * before queuing and removed after the attempt, so the folder holds what a later start has to
 * queue again.
 */
#include "src/notify/mail_queue.h"

#include "platform/os/atomic_file.h"
#include "platform/os/clock.h"
#include "src/core/settings.h"
#include "src/notify/mail_message.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zeltor {

namespace {

// Compared as a whole, line feed included: after a change here, files already in the spool no
// longer parse and ResumeSpooled() skips them.
const QByteArray kSpoolMagic = QByteArrayLiteral("ZELTOR-MAIL 1\n");
const QString kSpoolSuffix = QStringLiteral(".mail");

struct Delivery
{
    SmtpMail mail;
    QString spoolFile;
    QString sentLine;
    QString failedLine;
};

// The envelope of a mail from the current settings; the message is given.
SmtpMail envelope(const QByteArray& message)
{
    // enqueue() calls this on the owner's thread, so the worker never reads the settings. An empty
    // host or recipient list is not refused here: DeliverSmtpMail() returns false for it and the
    // mail ends with its failed line.
    const ProgramSettings& s = settings();
    SmtpMail mail;
    const SmtpServerAddress address = ParseSmtpServer(s.SMTP);
    mail.host = address.host;
    mail.port = address.portNumber();
    mail.sender = MailAddress(s.EFrom);
    mail.recipients = RecipientAddresses(s.ETo);
    mail.data = message;
    mail.userName = s.EUserName;
    mail.password = s.EPassword;
    return mail;
}

// Neither log line may contain a line feed, because parseSpoolText() splits on it. The message
// comes last and may hold any bytes.
QByteArray spoolText(const QByteArray& message, const QString& sentLine, const QString& failedLine)
{
    return kSpoolMagic + sentLine.toUtf8() + '\n' + failedLine.toUtf8() + '\n' + '\n' + message;
}

// A spool file's parts; false for a file that is not one.
bool parseSpoolText(const QByteArray& text, QByteArray* message, QString* sentLine,
                    QString* failedLine)
{
    if (!text.startsWith(kSpoolMagic))
        return false;
    // With "OK", "ERR" and a message, the magic fills bytes 0 to 13, "OK" starts at 14, "ERR" at
    // 17, the empty line is byte 21 and the message starts at 22.
    qsizetype at = kSpoolMagic.size();
    QByteArray lines[3];
    for (QByteArray& line : lines) {
        const qsizetype end = text.indexOf('\n', at);
        if (end < 0)
            return false;
        line = text.mid(at, end - at);
        at = end + 1;
    }
    // The third line must be empty. The outputs are assigned only after this last check, so a
    // false result leaves them untouched.
    if (!lines[2].isEmpty())
        return false;
    *sentLine = QString::fromUtf8(lines[0]);
    *failedLine = QString::fromUtf8(lines[1]);
    *message = text.mid(at);
    return true;
}

} // namespace

// The mutex guards waiting, stopping and options. cancel is atomic instead, because the SMTP
// dialogue polls it while the worker holds no lock.
struct TMailQueue::Shared
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Delivery> waiting;
    bool stopping = false;
    std::atomic<bool> cancel{false};
    SmtpOptions options;
    std::thread worker;
    QPointer<TMailQueue> owner;
    int pending = 0; // owner's thread: queued and not yet reported
    int sequence = 0;

    void run()
    {
        for (;;) {
            Delivery next;
            SmtpOptions options;
            {
                std::unique_lock lock(mutex);
                // The predicate covers spurious wake-ups and a notify that came before the wait
                // began. Stopping is tested first below, so it wins over mails still waiting.
                wake.wait(lock, [this] { return stopping || !waiting.empty(); });
                if (stopping)
                    return;
                next = std::move(waiting.front());
                waiting.pop_front();
                // Copied under the lock: a change by setSmtpOptions() takes effect with the next
                // mail, not the running one.
                options = this->options;
            }
            // Replaces any flag the caller put into the options, so that Shutdown() can reach this
            // attempt.
            options.cancel = &cancel;
            // Runs without the lock; otherwise enqueue() would block the owner's thread for a
            // whole dialogue.
            const bool sent = DeliverSmtpMail(next.mail, options);
            if (cancel.load())
                return; // ended by Shutdown: the mail stays spooled for the next start
            if (!next.spoolFile.isEmpty())
                QFile::remove(next.spoolFile);
            const QString line = sent ? next.sentLine : next.failedLine;
            // The count drops before the signal goes out, so a slot that calls Idle() already sees
            // this mail as done. WaitIdle() depends on that order.
            QMetaObject::invokeMethod(
                owner.data(),
                [owner = owner, line, sent] {
                    if (!owner)
                        return;
                    --owner->shared_->pending;
                    Q_EMIT owner->finished(line, sent);
                },
                Qt::QueuedConnection);
        }
    }
};

TMailQueue::TMailQueue(QObject* parent) : QObject(parent), shared_(std::make_shared<Shared>())
{
    shared_->owner = this;
}

TMailQueue::~TMailQueue()
{
    // The worker has to be joined before the object goes: destroying a joinable std::thread
    // terminates the program.
    Shutdown();
}

QString TMailQueue::SpoolFolder()
{
    return ConfigFilePath(QStringLiteral("zeltor-mail"));
}

void TMailQueue::setSmtpOptions(const SmtpOptions& options)
{
    std::lock_guard lock(shared_->mutex);
    shared_->options = options;
}

void TMailQueue::Send(const TQueuedMail& mail)
{
    const ProgramSettings& s = settings();
    const QByteArray message = SmtpMessageData(
        BuildReportMessage(s.EFrom, s.ETo, mail.Subject, mail.Body, os::clock().now()));
    // Spooled first, owner-only: a mail survives a program end before it is delivered.
    QString spoolFile;
    const QString folder = SpoolFolder();
    if (QDir().mkpath(folder)) {
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
        // The time in front makes name order follow queuing order for ResumeSpooled(). Process id
        // and counter separate mails of the same millisecond: process 812's third mail ends in
        // "-812-3.mail".
        const QString name = os::clock().now().toString(QStringLiteral("yyyyMMdd-HHmmsszzz")) +
                             QStringLiteral("-%1-%2")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(++shared_->sequence) +
                             kSpoolSuffix;
        const QString path = QDir(folder).filePath(name);
        if (os::writeFileAtomically(path, spoolText(message, mail.SentLine, mail.FailedLine),
                                    os::FileAccess::Private))
            spoolFile = path;
    }
    enqueue(message, spoolFile, mail.SentLine, mail.FailedLine);
}

// Call this before the first Send() and only once: the folder is not compared with what is already
// queued, so a mail still waiting would be queued a second time.
void TMailQueue::ResumeSpooled()
{
    const QDir folder(SpoolFolder());
    const QStringList names =
        folder.entryList({QLatin1Char('*') + kSpoolSuffix}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const QString path = folder.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QByteArray message;
        QString sentLine, failedLine;
        if (!parseSpoolText(file.readAll(), &message, &sentLine, &failedLine))
            continue; // not ours: left as it is
        enqueue(message, path, sentLine, failedLine);
    }
}

void TMailQueue::enqueue(const QByteArray& message, const QString& spoolFile,
                         const QString& sentLine, const QString& failedLine)
{
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.stopping)
        return; // stays spooled
    s.waiting.push_back(Delivery{envelope(message), spoolFile, sentLine, failedLine});
    ++s.pending;
    // The thread starts with the first mail, after the push, so a program that sends none never
    // has one.
    if (!s.worker.joinable())
        s.worker = std::thread([shared = shared_] { shared->run(); });
    s.wake.notify_one();
}

bool TMailQueue::Idle() const
{
    // A mail counts until its outcome has run in the owner's event loop, so a caller that blocks
    // that loop keeps seeing false.
    return shared_->pending == 0;
}

bool TMailQueue::WaitIdle(int timeoutMs)
{
    if (Idle())
        return true;
    QEventLoop loop;
    // Each outcome is checked, but only the last one ends the loop: with two mails pending, the
    // first leaves the count at 1 and the wait goes on.
    const QMetaObject::Connection done = connect(this, &TMailQueue::finished, &loop, [&] {
        if (Idle())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    disconnect(done);
    return Idle();
}

void TMailQueue::Shutdown()
{
    Shared& s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        // Set under the lock, so the worker cannot miss it between testing its predicate and going
        // to sleep.
        s.stopping = true;
        s.waiting.clear();
    }
    // Cuts short a dialogue in progress. A connection attempt is not interrupted, so the join
    // below can last up to the reply time-out.
    s.cancel = true;
    s.wake.notify_one();
    if (s.worker.joinable())
        s.worker.join();
}

} // namespace zeltor
