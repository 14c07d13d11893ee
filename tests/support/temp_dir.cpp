/*
 * Puts a uniquely named folder under the system's temporary path, and in it the files and
 * subfolders a test asks for; TempDir throws when it cannot, while the free functions report
 * failure through their return value.
 */
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <stdexcept>

namespace zeltor::test {

TempDir::TempDir() : dir_(QDir::tempPath() + QStringLiteral("/zeltor-test-XXXXXX"))
{
    if (!dir_.isValid())
        throw std::runtime_error("cannot create a temporary folder");
}

QString TempDir::writeFile(const QString& name, const QByteArray& bytes) const
{
    const QString full = filePath(name);
    QDir().mkpath(QFileInfo(full).absolutePath());
    // The qualifier is needed: a plain writeFile would find this member again and recurse. A
    // failed mkpath above also ends here, because the open then fails.
    if (!test::writeFile(full, bytes))
        throw std::runtime_error("cannot write a test file");
    return full;
}

QString TempDir::makeDir(const QString& name) const
{
    const QString full = filePath(name);
    if (!QDir().mkpath(full))
        throw std::runtime_error("cannot create a test folder");
    return full;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The flush pushes QFile's buffered bytes out, so a full disk shows in the result instead of
    // going unnoticed at the close.
    return f.write(bytes) == bytes.size() && f.flush();
}

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; i < size; ++i)
        bytes.append(char(random.bounded(256)));
    return bytes;
}

} // namespace zeltor::test
