#include "platform/nx/nx_task_info.h"

#include "platform/nx/nx_errors.h"

namespace zeltor::nx {

TnxAbstractTaskInfo::TnxAbstractTaskInfo(TnxAbstractServerEngine& engine, TnxHandle task)
    : engine_(engine), task_(task)
{}

TnxAbstractTaskInfo::~TnxAbstractTaskInfo()
{
    try {
        engine_.TaskFree(task_);
    } catch (const EDatabaseError&) {
        // The engine closed underneath us; the task is gone already.
    }
}

void TnxAbstractTaskInfo::GetStatus(bool& completed, TnxTaskStatus& status)
{
    status = engine_.TaskGetStatus(task_);
    completed = status.Completed;
}

} // namespace zeltor::nx
