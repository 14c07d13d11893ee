// The user's settings store: the program's fallback for its settings and the home of the main
// window's placement. On Linux it is QSettings("Morvic", "Rodarari") in the native format (a
// file under the user's config folder). Values keep their kind: texts stay texts and numbers
// stay numbers, so a reader can tell a value of the wrong kind.
//
// Not thread-safe; use from the main thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace zeltor::os {

class UserSettingsStore
{
public:
    UserSettingsStore();
    ~UserSettingsStore();
    // One store, one backing object: open another store to get a second view of the values.
    UserSettingsStore(const UserSettingsStore&) = delete;
    UserSettingsStore& operator=(const UserSettingsStore&) = delete;

    // False when the store cannot be read or written (no rights, broken file): readers then
    // get nothing and writes are dropped.
    bool isUsable() const;

    bool contains(const QString& name) const;
    // The text value; nothing when missing or not stored as text.
    std::optional<QString> readText(const QString& name) const;
    // The 32-bit integer value; nothing when missing or not stored as a number.
    std::optional<int> readInteger(const QString& name) const;
    std::optional<QByteArray> readBytes(const QString& name) const;

    void writeText(const QString& name, const QString& value);
    void writeInteger(const QString& name, int value);
    void writeBytes(const QString& name, const QByteArray& value);
    void remove(const QString& name);
    void sync();

    // Tests: keep the store's file in this folder instead of the user's config folder; empty
    // restores the default. Affects stores created afterwards.
    static void setFolderForTesting(const QString& folder);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace zeltor::os
