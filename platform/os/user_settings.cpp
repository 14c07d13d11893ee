#include "platform/os/user_settings.h"

#include "platform/os/test_override.h"

#include <QSettings>
#include <QStringList>
#include <memory>

namespace zeltor::os {

// Kinds on disk. Qt's native format on Linux is an INI file in which an integer and a text
// holding the same digits are written alike and both come back as text. So the store tags its
// values itself: a text is written as "text:<value>", an integer as "int:<decimal>", bytes as
// Qt's "@ByteArray(...)". An untagged text (a value put into the file by hand) reads as text.
namespace {

const QLatin1String kTextTag("text:");
const QLatin1String kIntegerTag("int:");

TestOverride& folderOverride()
{
    static TestOverride o;
    return o;
}

const QString kOrganization = QStringLiteral("Morvic");
const QString kApplication = QStringLiteral("Rodarari");

// The raw text of a value, or nothing when it is not stored as text.
std::optional<QString> storedText(const QVariant& value)
{
    const int type = value.metaType().id();
    if (type == QMetaType::QString)
        return value.toString();
    if (type == QMetaType::QStringList) // an untagged hand-written value with commas
        return value.toStringList().join(QStringLiteral(", "));
    return std::nullopt;
}

} // namespace

struct UserSettingsStore::Impl
{
    std::unique_ptr<QSettings> settings;
    bool usable = false;
};

UserSettingsStore::UserSettingsStore() : d(std::make_unique<Impl>())
{
    const QString folder = folderOverride().value();
    if (folder.isEmpty()) {
        d->settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                  kOrganization, kApplication);
    } else {
        // The same layout as the default store, under the given folder. A file name is used
        // rather than QSettings::setPath, which would move every other QSettings user too.
        d->settings = std::make_unique<QSettings>(folder + QLatin1Char('/') + kOrganization +
                                                      QLatin1Char('/') + kApplication +
                                                      QStringLiteral(".conf"),
                                                  QSettings::NativeFormat);
    }
    d->usable = d->settings->status() == QSettings::NoError && d->settings->isWritable();
}

UserSettingsStore::~UserSettingsStore() = default;

bool UserSettingsStore::isUsable() const
{
    return d->usable;
}

bool UserSettingsStore::contains(const QString& name) const
{
    return d->usable && d->settings->contains(name);
}

std::optional<QString> UserSettingsStore::readText(const QString& name) const
{
    if (!d->usable)
        return std::nullopt;
    const std::optional<QString> raw = storedText(d->settings->value(name));
    if (!raw || raw->startsWith(kIntegerTag))
        return std::nullopt;
    if (raw->startsWith(kTextTag))
        return raw->mid(kTextTag.size());
    return raw;
}

std::optional<int> UserSettingsStore::readInteger(const QString& name) const
{
    if (!d->usable)
        return std::nullopt;
    const std::optional<QString> raw = storedText(d->settings->value(name));
    if (!raw || !raw->startsWith(kIntegerTag))
        return std::nullopt;
    bool ok = false;
    const int value = QStringView(*raw).mid(kIntegerTag.size()).toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

std::optional<QByteArray> UserSettingsStore::readBytes(const QString& name) const
{
    if (!d->usable)
        return std::nullopt;
    const QVariant value = d->settings->value(name);
    if (value.metaType().id() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

void UserSettingsStore::writeText(const QString& name, const QString& value)
{
    if (d->usable)
        d->settings->setValue(name, QString(kTextTag + value));
}

void UserSettingsStore::writeInteger(const QString& name, int value)
{
    if (d->usable)
        d->settings->setValue(name, QString(kIntegerTag + QString::number(value)));
}

void UserSettingsStore::writeBytes(const QString& name, const QByteArray& value)
{
    if (d->usable)
        d->settings->setValue(name, value);
}

void UserSettingsStore::remove(const QString& name)
{
    if (d->usable)
        d->settings->remove(name);
}

void UserSettingsStore::sync()
{
    if (!d->usable)
        return;
    d->settings->sync();
    if (d->settings->status() != QSettings::NoError)
        d->usable = false;
}

void UserSettingsStore::setFolderForTesting(const QString& folder)
{
    folderOverride().set(folder);
}

} // namespace zeltor::os
