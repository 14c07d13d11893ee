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

// path with the extension of its file name replaced by extension (given with its dot, ".ini"),
// or extension appended when the name has none. The extension is what follows the name's last
// dot; a name's leading dot starts none (".profile" has no extension).
QString withExtension(const QString& path, const QString& extension);

// Tests: pretend the executable is at path (need not exist); an empty path removes the override.
void setExecutablePathForTesting(const QString& path);

} // namespace zeltor::os
