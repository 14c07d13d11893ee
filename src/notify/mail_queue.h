// The report mails of the unattended work (the mail after a scheduled backup, the stale-backup
// alarm, the report of a failed automatic restore), sent in the background so that a slow or
// silent SMTP server never holds the thread that runs the scheduler.
//
// Send() builds the message at once (the date header is "now"), writes it into the spool folder
// (one file per mail, owner-only, beside the job file: zeltor-mail/) and hands it to one worker
// thread, which delivers the mails one after the other in the order they were queued, with the
// SMTP server, sender, recipients and login of the program settings as they stood at Send().
// Each outcome comes back on the owner's thread as finished(line, sent): the mail's own
// sent-line or failed-line. A delivered mail, and one the server refused or that ran out of
// time, leaves the spool; a mail is never tried twice.
//
// Nothing is lost when the program ends while mails wait: Shutdown() (and the destructor) ends
// the attempt in progress and leaves every mail not yet delivered in the spool; the next start's
// ResumeSpooled() queues them again (with the settings of that start). A mail delivered just as
// the program was killed may therefore arrive twice; none goes missing. The password is never
// written to the spool.
//
// The owner's thread calls every method; finished() arrives there through its event loop.
#pragma once

#include "src/notify/smtp_session.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace zeltor {

struct TQueuedMail
{
    QString Subject;
    QStringList Body;
    // The log line (without the time in front) once the server accepted the mail, and when it
    // could not be sent.
    QString SentLine;
    QString FailedLine;
};

class TMailQueue : public QObject
{
    Q_OBJECT
public:
    explicit TMailQueue(QObject* parent = nullptr);
    ~TMailQueue() override;

    // Spools and queues one mail with the current mail settings. A mail that cannot be spooled
    // (no folder, disk full) is still queued, only not kept over a restart.
    void Send(const TQueuedMail& mail);
    // Queues the mails an earlier run of the program left in the spool.
    void ResumeSpooled();
    // Whether no mail waits or is being delivered.
    bool Idle() const;
    // Waits (letting the owner's events run, so finished() arrives) until the queue is idle or
    // timeoutMs has passed; true when idle.
    bool WaitIdle(int timeoutMs);
    // Ends the attempt in progress and stops the worker; what was not delivered stays spooled.
    // Nothing is sent afterwards. Safe to call more than once.
    void Shutdown();

    // The spool folder (ConfigDir or the executable's folder, then zeltor-mail).
    static QString SpoolFolder();
    // Tests: the dialogue options of every delivery (shorter time-outs).
    void setSmtpOptions(const SmtpOptions& options);

Q_SIGNALS:
    // One mail's outcome: its SentLine or FailedLine.
    void finished(const QString& line, bool sent);

private:
    struct Shared;
    void enqueue(const QByteArray& message, const QString& spoolFile, const QString& sentLine,
                 const QString& failedLine);
    std::shared_ptr<Shared> shared_;
};

} // namespace zeltor
