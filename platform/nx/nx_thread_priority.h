// The server-side thread priority a client asks for its cursor: a signed value from -15 to 15
// with named steps. Engines store it with the cursor; the embedded engine runs every cursor on
// the caller's thread and leaves the operating system's priorities alone.
#pragma once

namespace zeltor::nx {

enum TnxThreadPriority : int
{
    IDLE = -15,
    LOWEST = -2,
    BELOW_NORMAL = -1,
    NORMAL = 0,
    ABOVE_NORMAL = 1,
    HIGHEST = 2,
    TIME_CRITICAL = 15,
};

} // namespace zeltor::nx
