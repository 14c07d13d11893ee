// The system code page: the 8-bit character set of the files the program writes (job file,
// settings file, log) and of texts on the wire. It is the locale's character set (UTF-8 on a
// usual Linux system). Files carried over from older installations are windows-1250; under a
// UTF-8 code page, a line that is not valid UTF-8 is therefore read as windows-1250. The choice
// is made line by line, so one stray byte garbles at most the line it stands in.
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

// How fromCodePage read a text, for readers that check their files.
struct CodePageReading
{
    // Under UTF-8: some line was valid UTF-8 holding characters beyond ASCII.
    bool utf8BeyondAscii = false;
    // Under UTF-8: some line was not valid UTF-8 and was read as windows-1250.
    bool windows1250 = false;
    // Some byte has no character in the code page it was read in; U+FFFD stands for it.
    bool lossy = false;
};

// The code page to Unicode. Under UTF-8 each line (ended by LF, CR or CR LF) is decided on its
// own: valid UTF-8 is read as UTF-8, anything else as windows-1250 (never a mix within a line).
// A leading byte-order mark is dropped. `reading`, when given, says how it went.
QString fromCodePage(const QByteArray& bytes, CodePageReading* reading = nullptr);

// Pins the code page for the rest of the process (tests checking 8-bit behaviour).
// Returns false, changing nothing, when iconv does not know the name.
bool setCodePageForTesting(const QString& name);

} // namespace zeltor::os
