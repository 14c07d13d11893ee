// Where the running program lives. The job file, the log and the settings file are found
// relative to the executable; tests point these at a temporary folder instead.
//
// Thread-safety: set the override before other threads start.
#pragma once

#include <QString>

namespace zeltor::os {

// The full path of the running executable (from /proc/self/exe), or the override.
QString executablePath();
// The folder of executablePath(), with a trailing "/".
QString executableDir();

// Tests: pretend the executable is at path (need not exist); an empty path removes the override.
void setExecutablePathForTesting(const QString& path);

} // namespace zeltor::os
