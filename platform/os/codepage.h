// The system code page: the 8-bit character set of the files the program writes (job file,
// settings file, log) and of texts on the wire. It is the locale's character set (UTF-8 on a
// usual Linux system). Files carried over from older installations are windows-1250; under a
// UTF-8 code page, bytes that are not valid UTF-8 are therefore read as windows-1250.
//
// All functions are thread-safe; the code page is chosen once per process (or pinned by tests
// before other threads start).
#pragma once

#include <QByteArray>
#include <QString>

namespace zeltor::os {

// The name of the code page in force, as iconv knows it ("UTF-8", "WINDOWS-1250", ...).
QString codePageName();

// Unicode to the code page. Characters the code page cannot hold become "?".
QByteArray toCodePage(const QString& text);

// The code page to Unicode. Under UTF-8, input that is not valid UTF-8 is decoded as
// windows-1250 as a whole (never a mix of the two).
QString fromCodePage(const QByteArray& bytes);

// Pins the code page for the rest of the process (tests checking 8-bit behaviour).
// Returns false, changing nothing, when iconv does not know the name.
bool setCodePageForTesting(const QString& name);

} // namespace zeltor::os
