// A list of named, repeating (or one-shot) timer events delivering their ticks to one common
// handler on the thread that owns the list (the main thread). Each event has a handle, a name,
// an interval and its own enabled flag; the list as a whole is switched on and off, and while
// it is off no event ticks. Handles are never reused within the list's life.
//
// Built on QTimer (QtCore only). Tests call deliver() to make an event tick at once, without
// waiting for its interval.
//
// Not thread-safe: use it from its owning thread.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace zeltor::ui {

class TimerList : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(int handle)>;

    explicit TimerList(QObject* parent = nullptr);
    ~TimerList() override;

    void setHandler(Handler handler) { handler_ = std::move(handler); }

    // Adds an event and returns its handle (> 0). The event ticks every intervalMs while it and
    // the list are enabled; a non-repeating event disables itself after its first tick.
    int add(const QString& name, int intervalMs, bool repeat, bool enabled);
    // Removes an event; unknown handles are ignored. Safe from inside the handler, also for the
    // event that is ticking (its timer is deleted later, from the event loop).
    void remove(int handle);
    void clear();

    bool contains(int handle) const;
    int count() const;
    QString name(int handle) const; // empty for an unknown handle
    void setName(int handle, const QString& name);
    bool isEnabled(int handle) const;
    void setEnabled(int handle, bool enabled);
    int interval(int handle) const;
    // Handle of the first event with this name (case-sensitive), 0 when there is none.
    int find(const QString& name) const;

    // The list as a whole.
    bool isActive() const { return active_; }
    void setActive(bool active);

    // Tests: the event ticks now, as if its interval had passed (only when it and the list are
    // enabled, like a real tick). Returns whether the handler was called.
    bool deliver(int handle);

private:
    struct Event;
    void restart(Event& event);
    bool tick(int handle);
    void dispose(Event& event);

    Handler handler_;
    std::map<int, std::unique_ptr<Event>> events_;
    int nextHandle_ = 1;
    bool active_ = false;
};

} // namespace zeltor::ui
