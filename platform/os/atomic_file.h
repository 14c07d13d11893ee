// Replacing a file as a whole without ever leaving it half-written: the new content goes to a
// temporary file in the same folder, is flushed to disk, and is renamed over the target. A
// failure at any point leaves the old file as it was and removes the temporary file.
//
// Tests force failures through WriteFaultInjection (a process-wide hook; use it only from the
// test's own thread while nothing else writes).
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

namespace zeltor::os {

// Writes bytes to path atomically, with the given permissions when the file is created
// (existing files keep theirs; -1 = the process default). False with *error set to the
// platform's message ("<path>: No such file or directory", ...) on failure.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr,
                         int permissionsForNewFile = -1);

// Who may use the file written.
enum class FileAccess
{
    // A new file gets the process default (0666 less the umask); an existing one keeps its mode.
    Default,
    // The owner's alone, for files that hold secrets (stored logins, protected passwords): a new
    // file is 0600; an existing one keeps only its owner read and write bits, so 0644 becomes
    // 0600 while a stricter 0400 or 0200 stays as it is.
    Private,
};
// Writes bytes to path atomically with the given access; errors as above.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, FileAccess access,
                         QString* error = nullptr);

// Fault injection for tests: while installed, every atomic write asks the hook before writing
// its data; a hook returning a non-empty text makes that write fail with the text as its error
// after a partial write of the temporary file.
class WriteFaultInjection
{
public:
    using Hook = std::function<QString(const QString& path)>;
    explicit WriteFaultInjection(Hook hook);
    ~WriteFaultInjection();
    WriteFaultInjection(const WriteFaultInjection&) = delete;
    WriteFaultInjection& operator=(const WriteFaultInjection&) = delete;

    // Called by the writers; empty when no fault is installed or the hook lets it pass.
    static QString faultFor(const QString& path);
};

} // namespace zeltor::os
