// The job state the main window shows for each job and the runs set while they work.
#pragma once

namespace zeltor {

enum class TBackupState
{
    bsNonActive = 0,
    bsActive = 1,
    bsRunning = 2,
    bsSuspend = 3
};

} // namespace zeltor
