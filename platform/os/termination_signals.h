// The signals that ask a program to end (SIGTERM from `kill`, a logout or a service manager;
// SIGINT from Ctrl+C; SIGHUP when the terminal or session goes away), delivered as a Qt signal
// on the thread that created the object, so that the program can end in its own orderly way
// instead of being cut off by the default action.
//
// While an object lives, these three signals are caught (their previous actions come back when
// it is destroyed). The handler only writes the signal number into a self-pipe; the object
// reads it through its event loop. One object per process at a time.
#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace zeltor::os {

class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // False when the signals could not be caught (no pipe, or another object catches them).
    bool isActive() const { return notifier_ != nullptr; }

Q_SIGNALS:
    // One of SIGTERM, SIGINT, SIGHUP arrived (the number).
    void received(int signal);

private:
    struct Previous;
    std::unique_ptr<Previous> previous_;
    QSocketNotifier* notifier_ = nullptr;
    int pipe_[2] = {-1, -1};
};

} // namespace zeltor::os
