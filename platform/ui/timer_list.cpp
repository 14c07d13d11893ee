#include "platform/ui/timer_list.h"

#include <QTimer>
#include <algorithm>

namespace zeltor::ui {

struct TimerList::Event
{
    QString name;
    int interval = 0;
    bool repeat = true;
    bool enabled = false;
    QTimer* timer = nullptr; // a child of the list
};

TimerList::TimerList(QObject* parent) : QObject(parent) {}

// The timers are children of the list and go with it.
TimerList::~TimerList() = default;

int TimerList::add(const QString& name, int intervalMs, bool repeat, bool enabled)
{
    const int handle = nextHandle_++;
    auto event = std::make_unique<Event>();
    event->name = name;
    event->interval = std::max(intervalMs, 0);
    event->repeat = repeat;
    event->enabled = enabled;
    event->timer = new QTimer(this);
    // Precise, so that a repeating event's ticks keep their spacing (callers compare tick times
    // against windows only a little longer than the interval).
    event->timer->setTimerType(Qt::PreciseTimer);
    connect(event->timer, &QTimer::timeout, this, [this, handle] { tick(handle); });
    Event& added = *event;
    events_.emplace(handle, std::move(event));
    restart(added);
    return handle;
}

void TimerList::remove(int handle)
{
    const auto it = events_.find(handle);
    if (it == events_.end())
        return;
    dispose(*it->second);
    events_.erase(it);
}

void TimerList::clear()
{
    // Taken out first, so that a handler running further up the stack finds an empty list.
    auto events = std::move(events_);
    events_.clear();
    for (auto& [handle, event] : events)
        dispose(*event);
}

bool TimerList::contains(int handle) const
{
    return events_.count(handle) > 0;
}

int TimerList::count() const
{
    return static_cast<int>(events_.size());
}

QString TimerList::name(int handle) const
{
    const auto it = events_.find(handle);
    return it == events_.end() ? QString() : it->second->name;
}

void TimerList::setName(int handle, const QString& name)
{
    const auto it = events_.find(handle);
    if (it != events_.end())
        it->second->name = name;
}

bool TimerList::isEnabled(int handle) const
{
    const auto it = events_.find(handle);
    return it != events_.end() && it->second->enabled;
}

void TimerList::setEnabled(int handle, bool enabled)
{
    const auto it = events_.find(handle);
    if (it == events_.end() || it->second->enabled == enabled)
        return;
    it->second->enabled = enabled;
    restart(*it->second);
}

int TimerList::interval(int handle) const
{
    const auto it = events_.find(handle);
    return it == events_.end() ? 0 : it->second->interval;
}

int TimerList::find(const QString& name) const
{
    for (const auto& [handle, event] : events_) {
        if (event->name == name)
            return handle;
    }
    return 0;
}

void TimerList::setActive(bool active)
{
    if (active_ == active)
        return;
    active_ = active;
    for (auto& [handle, event] : events_)
        restart(*event);
}

bool TimerList::deliver(int handle)
{
    return tick(handle);
}

void TimerList::restart(Event& event)
{
    if (active_ && event.enabled)
        event.timer->start(event.interval);
    else
        event.timer->stop();
}

// One tick of an event. The handler may remove this event, clear the list or switch it off, so
// nothing of the event is touched once the handler has been called.
bool TimerList::tick(int handle)
{
    const auto it = events_.find(handle);
    if (it == events_.end())
        return false;
    Event& event = *it->second;
    if (!active_ || !event.enabled)
        return false;
    if (!event.repeat) {
        event.enabled = false;
        event.timer->stop();
    }
    if (!handler_)
        return false;
    const Handler handler = handler_; // the handler may replace itself
    handler(handle);
    return true;
}

// Stops an event's timer and lets the event loop delete it: the timer may be the one whose
// timeout is being delivered right now.
void TimerList::dispose(Event& event)
{
    event.timer->stop();
    event.timer->disconnect(this);
    event.timer->deleteLater();
    event.timer = nullptr;
}

} // namespace zeltor::ui
