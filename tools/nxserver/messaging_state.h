// What the messaging plug-in keeps across the server's life, in one small state file: the last
// unique number handed out, and for every file whose archive attribute was cleared, the file's
// state at that moment.
//
// The archive attribute of a file is set while the file differs from its state at the last
// clearing (modification time in nanoseconds, size, inode, and the same of a "<file>-wal"
// companion, so a table written but not yet checkpointed counts as changed); a file never
// cleared has it set. Unique numbers start at 1 and only grow; a number is handed out only after
// the new counter is on disk.
//
// The file is JSON, replaced atomically on every change (mode 0600); entries of files that no
// longer exist are dropped when it is loaded. Without a path the state lives in memory only.
// Thread-safe.
#pragma once

#include <QMap>
#include <QString>
#include <mutex>
#include <optional>

namespace zeltor::nxserver {

class TnxMessagingState
{
public:
    explicit TnxMessagingState(QString path = {});

    // Reads the state file; a missing file is an empty state. False with *error set when the
    // file exists but cannot be read or is not a state file (the server must not start then,
    // or unique numbers could repeat).
    bool Load(QString* error);

    // The next unique number; nothing (with *error set) when it cannot be stored, or when the
    // 32-bit range is used up.
    std::optional<quint32> NextUniqueNumber(QString* error);

    // Whether the archive attribute of an existing file (canonical path) is set.
    bool ArchiveAttribute(const QString& path) const;
    // Clears the archive attribute of an existing file; false with *error set when the file is
    // gone or the state cannot be stored.
    bool ClearArchiveAttribute(const QString& path, QString* error);

private:
    bool save(QString* error) const; // call with m_ held

    QString path_;
    mutable std::mutex m_;
    quint32 unique_ = 0;
    QMap<QString, QString> cleared_; // canonical path -> fingerprint at clearing
};

} // namespace zeltor::nxserver
