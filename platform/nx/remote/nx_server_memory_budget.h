// The memory budget of the server listener's connections: the bytes they hold for receiving,
// assembling and queueing requests, counted against one limit (BufferBudgetBytes of the
// listener's config) so that many clients sending at once cannot take the server's memory.
//
// Each connection has a Share: the bytes it holds now, what it is charged (at least what it
// holds; while a large frame is granted, the frame's announced size plus what it assembled and
// queued) and the frame size granted to it. The listener reads a connection's small frames while
// the memory held in all stays within the limit; a large frame is read only once its announced
// size is granted, and a grant waits while other connections hold grants and the charges would
// pass the limit. A connection that may not read pauses until an Update frees memory.
//
// Contract: Update keeps the totals equal to the sum of the shares; a share counted with zeros
// (a closed connection) leaves nothing behind.
// Threads: the listener's I/O thread asks and updates; Held() is safe from any thread.
#pragma once

#include <QtGlobal>
#include <atomic>

namespace zeltor::nx {

class TnxServerMemoryBudget
{
public:
    // One connection's part of the totals.
    struct Share
    {
        qint64 held = 0;
        qint64 charge = 0;
        qint64 reservation = 0; // the granted frame size as counted in the totals
    };

    explicit TnxServerMemoryBudget(qint64 limitBytes) : limit_(limitBytes) {}
    TnxServerMemoryBudget(const TnxServerMemoryBudget&) = delete;
    TnxServerMemoryBudget& operator=(const TnxServerMemoryBudget&) = delete;

    // Whether a connection without a grant must stop reading: the memory held in all is over
    // the limit, and not all of it is this connection's.
    bool Exhausted(const Share& share) const;
    // Whether a frame of frameSize bytes may be granted to the share's connection now.
    bool MayGrant(const Share& share, qint64 frameSize) const;
    // Counts the share's new figures; true when they free memory (paused connections may try
    // again).
    bool Update(Share& share, qint64 held, qint64 charge, qint64 reservation);
    // Forgets the charges and grants, when no connection is left.
    void Reset();

    // The memory the connections hold now.
    qint64 Held() const { return held_; }

private:
    qint64 limit_;
    qint64 charged_ = 0, reserved_ = 0; // I/O thread
    std::atomic<qint64> held_{0};
};

} // namespace zeltor::nx
