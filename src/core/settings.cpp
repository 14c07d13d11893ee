#include "src/core/settings.h"

#include "platform/os/app_paths.h"
#include "platform/os/ini_file.h"
#include "platform/os/secret.h"
#include "platform/os/user_settings.h"
#include "src/core/file_faults.h"

#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>

namespace zeltor {

namespace {

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// The eleven settings of the dialog: the one place that ties their keys to their fields, for
// reading and for writing. Each has a text field or a Boolean one.
struct DialogSetting
{
    const char* key;
    QString ProgramSettings::*text;
    bool ProgramSettings::*flag;
};
constexpr DialogSetting kDialogSettings[] = {
    {"TmpDir", &ProgramSettings::TmpDir, nullptr},
    {"ConfigDir", &ProgramSettings::ConfigDir, nullptr},
    {"SendEmail", nullptr, &ProgramSettings::SendEmail},
    {"SMTP", &ProgramSettings::SMTP, nullptr},
    {"EFrom", &ProgramSettings::EFrom, nullptr},
    {"ETo", &ProgramSettings::ETo, nullptr},
    {"EUserName", &ProgramSettings::EUserName, nullptr},
    {"EPassword", &ProgramSettings::EPassword, nullptr},
    {"AutoRestore", nullptr, &ProgramSettings::AutoRestore},
    {"AutoRestoreFromDirectory", &ProgramSettings::AutoRestoreFromDirectory, nullptr},
    {"AutoRestoreMoveDirectory", &ProgramSettings::AutoRestoreMoveDirectory, nullptr},
};

constexpr bool matchesSettingKeys()
{
    if (std::size(kDialogSettings) != std::size(kSettingKeys))
        return false;
    for (size_t i = 0; i < std::size(kDialogSettings); ++i) {
        if (std::string_view(kDialogSettings[i].key) != std::string_view(kSettingKeys[i]))
            return false;
    }
    return true;
}
static_assert(matchesSettingKeys(), "kSettingKeys and kDialogSettings must list the same keys");

// A key of 32 hexadecimal digits; anything else keeps the default.
QByteArray parseLoginKey(const QString& text, const QByteArray& fallback)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() != 32)
        return fallback;
    for (QChar c : trimmed) {
        const bool hex =
            (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex)
            return fallback;
    }
    return QByteArray::fromHex(trimmed.toLatin1());
}

// Reads one setting source through three small accessors so the file and the store share the
// mapping of keys to fields.
struct Source
{
    std::function<std::optional<QString>(const QString&)> text;
    std::function<std::optional<bool>(const QString&)> boolean;
};

void readFrom(const Source& src, ProgramSettings& s)
{
    auto text = [&](const char* name, QString& field, const QString& def = {}) {
        field = src.text(key(name)).value_or(def);
    };
    auto boolean = [&](const char* name, bool& field) {
        field = src.boolean(key(name)).value_or(false);
    };
    for (const DialogSetting& setting : kDialogSettings) {
        if (setting.text)
            text(setting.key, s.*setting.text);
        else
            boolean(setting.key, s.*setting.flag);
    }
    s.EPassword = os::unprotectSecret(s.EPassword);

    text("DefaultLoginUser", s.DefaultLoginUser, ProgramSettings::defaultLoginUser());
    text("DefaultLoginPassword", s.DefaultLoginPassword);
    s.DefaultLoginPassword = os::unprotectSecret(s.DefaultLoginPassword);
    s.LoginKey = parseLoginKey(src.text(key("LoginKey")).value_or(QString()),
                               ProgramSettings::defaultLoginKey());
    text("BackupTablePassword", s.BackupTablePassword,
         ProgramSettings::defaultBackupTablePassword());
    s.BackupTablePassword = os::unprotectSecret(s.BackupTablePassword);
    text("LogViewer", s.LogViewer);
    text("DiscoveryAddresses", s.DiscoveryAddresses, ProgramSettings::defaultDiscoveryAddresses());
    boolean("TlsRequire", s.TlsRequire);
    text("TlsCaFile", s.TlsCaFile);
    s.TlsCaFile = s.TlsCaFile.trimmed();
    text("TlsPinnedSha256", s.TlsPinnedSha256);
    s.TlsPinnedSha256 = s.TlsPinnedSha256.trimmed();
    QString threads;
    text("ZipThreads", threads);
    s.ZipThreads = std::max(0, threads.trimmed().toInt());
    s.VerifyAfterBackup = src.boolean(key("VerifyAfterBackup")).value_or(true);
    QString connectTimeout;
    text("ConnectTimeout", connectTimeout);
    const int seconds = connectTimeout.trimmed().toInt();
    s.ConnectTimeout = seconds > 0 ? seconds : 30;
    QString alarmDays;
    text("AlarmAfterDays", alarmDays);
    bool isNumber = false;
    const int days = alarmDays.trimmed().toInt(&isNumber);
    s.AlarmAfterDays = isNumber && days >= 0 ? days : 2;
    text("MetricsFile", s.MetricsFile);
    s.MetricsFile = s.MetricsFile.trimmed();
}

QString& settingsFault()
{
    static QString fault;
    return fault;
}

// Reads the settings file into ini; empty when it could be read and is sound, else the sentence
// that says what is wrong (see LoadSettings).
QString readSettingsFile(const QString& file, os::IniFile& ini)
{
    const QString what = QStringLiteral("Soubor nastavení");
    QString error;
    if (!ini.load(file, &error))
        return unreadableFileText(what, file, error);
    FileFaults faults;
    using Kind = os::IniFile::Note::Kind;
    for (const os::IniFile::Note& note : ini.notes()) {
        // Notes by hand and a section given twice are harmless; a key given twice is not: which
        // of its values counts would not be what the reader of the file expects.
        if (note.kind == Kind::Foreign || note.kind == Kind::RepeatedSection)
            continue;
        if (note.kind == Kind::RepeatedKey &&
            note.section.compare(key(kSettingsSection), Qt::CaseInsensitive) != 0)
            continue;
        faults.add(note);
    }
    return faults.isEmpty() ? QString() : damagedFileText(what, file, faults);
}

} // namespace

QString ProgramSettings::defaultLoginUser()
{
    return QStringLiteral("AXJZPP_YM_NQWW");
}

QByteArray ProgramSettings::defaultLoginKey()
{
    return QByteArray::fromHex("E4AABC189D38691AB93446E4874C9514");
}

QString ProgramSettings::defaultBackupTablePassword()
{
    return QStringLiteral("{8FD1D094-3952-4800-9483-1F6BE1875867}");
}

QString ProgramSettings::defaultDiscoveryAddresses()
{
    return QStringLiteral("127.0.0.1");
}

QStringList ProgramSettings::discoveryAddressList() const
{
    QStringList out;
    for (const QString& item : DiscoveryAddresses.split(QLatin1Char(','))) {
        const QString address = item.trimmed();
        if (!address.isEmpty())
            out.append(address);
    }
    return out;
}

ProgramSettings& settings()
{
    static ProgramSettings values;
    return values;
}

QString SettingsFileName()
{
    return os::withExtension(os::executablePath(), QStringLiteral(".ini"));
}

bool LoadSettings(QString* error)
{
    ProgramSettings loaded;
    QString fault;
    const QString file = SettingsFileName();
    if (QFileInfo::exists(file)) {
        os::IniFile ini;
        // A file that cannot be read or is damaged leaves its readable lines in force and the
        // fault, which stops every run, on record.
        fault = readSettingsFile(file, ini);
        const QString section = key(kSettingsSection);
        Source src{[&](const QString& name) -> std::optional<QString> {
                       if (!ini.hasKey(section, name))
                           return std::nullopt;
                       return ini.readString(section, name);
                   },
                   [&](const QString& name) -> std::optional<bool> {
                       if (!ini.hasKey(section, name))
                           return std::nullopt;
                       const auto value = os::parseIniInteger(ini.readString(section, name));
                       if (!value)
                           return std::nullopt;
                       return *value != 0;
                   }};
        readFrom(src, loaded);
    } else {
        // Values of the wrong kind (a number where a text belongs or the reverse) are taken as
        // missing, so start-up always completes.
        os::UserSettingsStore store;
        Source src{[&](const QString& name) { return store.readText(name); },
                   [&](const QString& name) -> std::optional<bool> {
                       const auto value = store.readInteger(name);
                       if (!value)
                           return std::nullopt;
                       return *value != 0;
                   }};
        readFrom(src, loaded);
    }
    settings() = loaded;
    settingsFault() = fault;
    if (error)
        *error = fault;
    return fault.isEmpty();
}

QString SettingsFileFault()
{
    return settingsFault();
}

bool SaveSettings(const ProgramSettings& values, QString* error)
{
    const auto fail = [&](const QString& message) {
        if (error)
            *error = message + QStringLiteral(" Nastavení nebylo uloženo.");
        return false;
    };
    // The password is stored only protected. Without a key there is no protected form, and
    // writing the empty result would silently lose the password, so nothing is written.
    QString storedPassword;
    if (!values.EPassword.isEmpty()) {
        storedPassword = os::protectSecret(values.EPassword);
        if (storedPassword.isEmpty())
            return fail(QStringLiteral("Heslo nelze uložit chráněné: klíč pro ochranu hesel "
                                       "není k dispozici."));
    }

    const QString file = SettingsFileName();
    os::IniFile ini;
    // Keep the file's other keys: never replace what we cannot read, nor a damaged file (its
    // damaged lines would be dropped or written back as read).
    if (const QString fault = readSettingsFile(file, ini); !fault.isEmpty())
        return fail(fault);
    QString reason;
    const QString section = key(kSettingsSection);
    for (const DialogSetting& setting : kDialogSettings) {
        if (setting.flag)
            ini.writeBool(section, key(setting.key), values.*setting.flag);
        else if (setting.text == &ProgramSettings::EPassword)
            ini.writeString(section, key(setting.key), storedPassword);
        else
            ini.writeString(section, key(setting.key), values.*setting.text);
    }
    if (!ini.save(file, &reason, os::FileAccess::Private))
        return fail(QStringLiteral("Soubor nastavení ") + file + QStringLiteral(" nelze uložit: ") +
                    reason + QLatin1Char('.'));
    return true;
}

QString ConfigFilePath(const QString& fileName)
{
    const QString& dir = settings().ConfigDir;
    if (!dir.isEmpty())
        return dir + QLatin1Char('/') + fileName;
    return os::executableDir() + fileName;
}

} // namespace zeltor
