// The system event log: where a service (and the database server) writes what nobody watches on
// screen. Events go to the systemd journal with the source as SYSLOG_IDENTIFIER, or to syslog
// when the journal is not there. Tests capture events with ScopedEventLogCapture instead.
//
// Thread-safe.
#pragma once

#include <QString>
#include <functional>

namespace zeltor::os {

enum class EventType
{
    Error = 1,
    Warning = 2,
    Information = 4
};

// Writes one event. `id` and `category` travel as journal fields (EVENT_ID, EVENT_CATEGORY).
void writeEvent(const QString& source, EventType type, const QString& message, int id = 0,
                int category = 0);

struct CapturedEvent
{
    QString source;
    EventType type;
    QString message;
    int id;
    int category;
};

// While alive, events are handed to the sink instead of the system log.
class ScopedEventLogCapture
{
public:
    using Sink = std::function<void(const CapturedEvent&)>;
    explicit ScopedEventLogCapture(Sink sink);
    ~ScopedEventLogCapture();
    ScopedEventLogCapture(const ScopedEventLogCapture&) = delete;
    ScopedEventLogCapture& operator=(const ScopedEventLogCapture&) = delete;

private:
    Sink previous_;
};

} // namespace zeltor::os
