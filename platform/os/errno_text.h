// The system's message for an errno code, in one place for every layer that reports a failed
// system call: the text strerror gives for the code in the current locale ("No such file or
// directory", "Unknown error 4711"), read into a buffer of the caller's so that two threads
// never share the library's static one.
// Contract: the same text strerror would give; never empty. It does not read errno: the caller
// saves the code right after the failing call, before anything else can change it.
// Threads: any, at once.
#pragma once

#include <QString>

namespace zeltor::os {

QString errnoText(int err);

} // namespace zeltor::os
