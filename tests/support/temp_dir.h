// A temporary folder for one test, removed with its contents when the object goes away,
// plus small helpers for the files tests write and read back. Not thread-safe; one per test.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace zeltor::test {

class TempDir
{
public:
    TempDir();

    // The folder, without a trailing separator.
    QString path() const { return dir_.path(); }
    // The folder with a trailing "/", as the program's folder settings hold it.
    QString pathWithSlash() const { return dir_.path() + QLatin1Char('/'); }
    // The full path of a name inside the folder (the file need not exist).
    QString filePath(const QString& name) const { return dir_.filePath(name); }

    // Writes bytes to a file inside the folder, creating subfolders; returns its full path.
    QString writeFile(const QString& name, const QByteArray& bytes) const;
    // Creates a subfolder (and its parents); returns its full path.
    QString makeDir(const QString& name) const;

private:
    QTemporaryDir dir_;
};

// Reads a whole file; an empty array when it cannot be read.
QByteArray readFile(const QString& path);
// Writes a whole file, replacing it; false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);
// `size` bytes of junk, the same for the same seed: a file that is no text at all.
QByteArray randomBytes(int size, quint32 seed = 7);

} // namespace zeltor::test
