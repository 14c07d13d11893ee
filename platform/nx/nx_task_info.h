// A server task seen from the client (a restructure): polled for completion, progress and
// error; destroying it frees the task on the engine (waiting for it to finish).
// Threads: one thread at a time.
#pragma once

#include "platform/nx/nx_engine.h"

namespace zeltor::nx {

class TnxAbstractTaskInfo
{
public:
    TnxAbstractTaskInfo(TnxAbstractServerEngine& engine, TnxHandle task);
    ~TnxAbstractTaskInfo();
    TnxAbstractTaskInfo(const TnxAbstractTaskInfo&) = delete;
    TnxAbstractTaskInfo& operator=(const TnxAbstractTaskInfo&) = delete;

    void GetStatus(bool& completed, TnxTaskStatus& status);
    TnxHandle Handle() const { return task_; }

private:
    TnxAbstractServerEngine& engine_;
    TnxHandle task_;
};

} // namespace zeltor::nx
