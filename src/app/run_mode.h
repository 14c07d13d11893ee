// The roles one executable can have. Today only application mode exists; the install/remove
// commands and service mode arrive with the service host and are decided here, before any window
// exists.
#pragma once

#include <QStringList>

namespace zeltor {

enum class RunMode
{
    Application, // the interactive tray program
};

inline RunMode DecideRunMode(const QStringList& /*arguments*/)
{
    return RunMode::Application;
}

} // namespace zeltor
