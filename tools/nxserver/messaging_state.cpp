/*
 * Holds a counter and a map of file fingerprints, both guarded by m_, and rewrites the whole state
 * file at each change. A change is made in memory, saved, and taken back if saving fails, so
 * memory and disk stay in step. The archive attribute itself is not stored: it results from
 * comparing a file's present fingerprint with the one kept at clearing. Load must run before the
 * first number is handed out, since the counter otherwise starts from 0.
 */
#include "tools/nxserver/messaging_state.h"

#include "platform/os/atomic_file.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <sys/stat.h>

namespace zeltor::nxserver {

namespace {

// Load refuses a file without a valid entry under this key, while a missing ArchiveKey merely
// means that no file was cleared.
const QString UniqueKey = QStringLiteral("UniqueNumber");
const QString ArchiveKey = QStringLiteral("ArchiveCleared");

// Gives, for example, 100.5:1024:77 for second 100, nanosecond 5, 1024 bytes and inode 77. The
// text is only compared as a whole, never parsed, so the nanoseconds need no padding.
QString statText(const struct stat& st)
{
    return QStringLiteral("%1.%2:%3:%4")
        .arg(qint64(st.st_mtim.tv_sec))
        .arg(qint64(st.st_mtim.tv_nsec))
        .arg(qint64(st.st_size))
        .arg(quint64(st.st_ino));
}

// The state of a file and its write-ahead companion; empty when the file is gone.
QString fingerprint(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::stat(name.constData(), &st) != 0)
        return QString();
    QString text = statText(st);
    struct stat wal;
    const QByteArray walName = name + "-wal";
    // An empty companion counts as none, so its mere creation or truncation to nothing adds no
    // text.
    if (::stat(walName.constData(), &wal) == 0 && wal.st_size > 0)
        text += QLatin1Char(';') + statText(wal);
    return text;
}

} // namespace

TnxMessagingState::TnxMessagingState(QString path) : path_(std::move(path)) {}

bool TnxMessagingState::Load(QString* error)
{
    std::lock_guard l(m_);
    unique_ = 0;
    cleared_.clear();
    if (path_.isEmpty() || !QFileInfo::exists(path_))
        return true;
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path_, f.errorString());
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parse);
    bool ok = false;
    const QJsonObject root = doc.object();
    // The counter is stored as text; a JSON number here would read as an empty string and fail.
    // Parsing 64 bits lets 4294967296 be detected as too large. After a failed parse the root is
    // an empty object, so one test below can cover all cases.
    const quint64 unique = root.value(UniqueKey).toString().toULongLong(&ok);
    if (parse.error != QJsonParseError::NoError || !doc.isObject() || !ok || unique > 0xFFFFFFFFu) {
        if (error)
            *error = QStringLiteral("%1: not a state file of this server").arg(path_);
        return false;
    }
    unique_ = quint32(unique);
    const QJsonObject archive = root.value(ArchiveKey).toObject();
    for (auto it = archive.begin(); it != archive.end(); ++it)
        if (QFileInfo::exists(it.key()))
            cleared_.insert(it.key(), it.value().toString());
    return true;
}

bool TnxMessagingState::save(QString* error) const
{
    if (path_.isEmpty())
        return true;
    QJsonObject archive;
    for (auto it = cleared_.cbegin(); it != cleared_.cend(); ++it)
        archive.insert(it.key(), it.value());
    QJsonObject root;
    root.insert(UniqueKey, QString::number(unique_));
    root.insert(ArchiveKey, archive);
    return os::writeFileAtomically(path_, QJsonDocument(root).toJson(), error, 0600);
}

std::optional<quint32> TnxMessagingState::NextUniqueNumber(QString* error)
{
    std::lock_guard l(m_);
    if (unique_ == 0xFFFFFFFFu) {
        if (error)
            *error = QStringLiteral("the unique numbers are used up");
        return std::nullopt;
    }
    ++unique_;
    if (!save(error)) {
        // Takes the step back so that the next call tries the same number again.
        --unique_;
        return std::nullopt;
    }
    return unique_;
}

bool TnxMessagingState::ArchiveAttribute(const QString& path) const
{
    // Taken before the lock, so file system calls do not hold up other threads.
    const QString now = fingerprint(path);
    std::lock_guard l(m_);
    const auto it = cleared_.constFind(path);
    return it == cleared_.cend() || *it != now;
}

bool TnxMessagingState::ClearArchiveAttribute(const QString& path, QString* error)
{
    // Taken before the state is stored, so a write to the file after this point shows up as a
    // change.
    const QString now = fingerprint(path);
    if (now.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1: no such file").arg(path);
        return false;
    }
    std::lock_guard l(m_);
    const auto old = cleared_.constFind(path);
    // A copy, because the insert below overwrites the value the iterator points to, and a failed
    // save has to restore it.
    const std::optional<QString> previous =
        old == cleared_.cend() ? std::nullopt : std::optional<QString>(*old);
    cleared_.insert(path, now);
    if (save(error))
        return true;
    if (previous)
        cleared_.insert(path, *previous);
    else
        cleared_.remove(path);
    return false;
}

} // namespace zeltor::nxserver
