/*
 * Sends an event to exactly one of three places: the installed capture sink, else the journal,
 * else syslog. The sink lives in one process-wide slot guarded by a mutex, which writeEvent reads
 * and ScopedEventLogCapture swaps.
 */
#include "platform/os/event_log.h"

#include <mutex>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <utility>

namespace zeltor::os {

namespace {

struct CaptureSlot
{
    std::mutex mutex;
    ScopedEventLogCapture::Sink sink;
};

CaptureSlot& captureSlot()
{
    static CaptureSlot slot;
    return slot;
}

int priorityOf(EventType type)
{
    switch (type) {
    case EventType::Error:
        return LOG_ERR;
    case EventType::Warning:
        return LOG_WARNING;
    case EventType::Information:
        break;
    }
    return LOG_INFO;
}

bool journalAvailable()
{
    // sd_journal_send also returns 0 when no journal is running, so its result alone would not
    // lead to the syslog fallback.
    return ::access("/run/systemd/journal/socket", W_OK) == 0;
}

} // namespace

void writeEvent(const QString& source, EventType type, const QString& message, int id, int category)
{
    {
        CaptureSlot& slot = captureSlot();
        // Held while the sink runs, so a sink must not call writeEvent itself.
        std::lock_guard lock(slot.mutex);
        if (slot.sink) {
            slot.sink({source, type, message, id, category});
            return;
        }
    }
    const QByteArray src = source.toUtf8();
    const QByteArray text = message.toUtf8();
    if (journalAvailable() &&
        sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=%i", priorityOf(type),
                        "SYSLOG_IDENTIFIER=%s", src.constData(), "EVENT_ID=%i", id,
                        "EVENT_CATEGORY=%i", category, nullptr) == 0)
        return;
    // openlog keeps the pointer, so `src` has to outlive closelog.
    openlog(src.constData(), LOG_PID, LOG_DAEMON);
    syslog(priorityOf(type), "%s", text.constData());
    closelog();
}

ScopedEventLogCapture::ScopedEventLogCapture(Sink sink)
{
    CaptureSlot& slot = captureSlot();
    std::lock_guard lock(slot.mutex);
    // Captures nest: the destructor puts the outer sink back, so they must end in reverse order.
    previous_ = std::exchange(slot.sink, std::move(sink));
}

ScopedEventLogCapture::~ScopedEventLogCapture()
{
    CaptureSlot& slot = captureSlot();
    std::lock_guard lock(slot.mutex);
    slot.sink = std::move(previous_);
}

} // namespace zeltor::os
