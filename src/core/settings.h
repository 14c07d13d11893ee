// The program settings: process-wide values that steer where the program keeps its files,
// whether and how it mails the outcome of unattended backups, and the automatic restore from a
// watched folder. LoadSettings() fills them from the settings file beside the executable
// (section "MAIN") or, when that file does not exist, from the user settings store;
// SaveSettings() writes the ones the settings dialog edits back into that file. Every consumer
// reads the current value when it needs it, so a reload takes effect at the next use.
//
// Besides the eleven settings the dialog edits, the same places hold the values that would
// otherwise be built into the program: the default login, the key of stored logins and the
// table password of backup copies. They keep their long-standing defaults when not configured.
//
// EPassword (and the default login password) are secrets: in the file they may be stored
// protected (platform/os/secret.h) or plain; in memory they are always plain and are never
// logged.
//
// Main thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace zeltor {

struct ProgramSettings
{
    QString ConfigDir;
    QString TmpDir;
    bool SendEmail = false;
    QString SMTP;
    QString EFrom;
    QString ETo;
    QString EUserName;
    QString EPassword;
    bool AutoRestore = false;
    QString AutoRestoreFromDirectory;
    QString AutoRestoreMoveDirectory;

    // Built-in values moved to settings (keys "DefaultLoginUser", "DefaultLoginPassword",
    // "LoginKey" as 32 hexadecimal digits, "BackupTablePassword"; never written by the dialog).
    QString DefaultLoginUser = defaultLoginUser();
    QString DefaultLoginPassword;
    QByteArray LoginKey = defaultLoginKey();
    QString BackupTablePassword = defaultBackupTablePassword();

    // The command that shows the log's viewing copy (key "LogViewer"); empty: the desktop's
    // default viewer for text files.
    QString LogViewer;

    // Where the TCP/IP server discovery sends its query (key "DiscoveryAddresses"): addresses
    // separated by commas, broadcast addresses allowed. The default asks this computer only, so
    // nothing leaves the machine unless someone configures it.
    QString DiscoveryAddresses = defaultDiscoveryAddresses();
    // DiscoveryAddresses split at the commas, each trimmed, empty items left out.
    QStringList discoveryAddressList() const;

    // TLS to database servers over TCP/IP (keys "TlsRequire", "TlsCaFile", "TlsPinnedSha256";
    // never written by the dialog): speak TLS, trusting the CA certificates in the PEM file or
    // the server certificate whose SHA-256 fingerprint is given (64 hexadecimal digits, colons
    // allowed), or the system's CA store when neither is given. Any of the three turns TLS on;
    // none: plain TCP.
    bool TlsRequire = false;
    QString TlsCaFile;
    QString TlsPinnedSha256;

    // Threads that compress a backup and extract a restore (key "ZipThreads"; never written by
    // the dialog): 0 or missing is one per core; a lower number leaves cores to other work.
    int ZipThreads = 0;
    // Seconds a run's connection attempt (connect, greeting, login, alias check, opening the
    // database) may take in all before it gives up (key "ConnectTimeout"; never written by the
    // dialog; missing or not a number above 0: 30).
    int ConnectTimeout = 30;
    // Check every backup archive against its manifest before it replaces the old one (key
    // "VerifyAfterBackup", 1 or missing: on; never written by the dialog).
    bool VerifyAfterBackup = true;

    // Days without a successful backup after which an active job raises the stale-backup alarm
    // (key "AlarmAfterDays"; never written by the dialog): 0 switches the alarm off; a value that
    // is not a whole number of at least 0 keeps the default.
    int AlarmAfterDays = 2;

    // The metrics file for monitoring (key "MetricsFile"; never written by the dialog): when set,
    // every backup run rewrites it after recording its outcome (see src/core/metrics.h). Empty:
    // no metrics file.
    QString MetricsFile;

    static QString defaultLoginUser();
    static QByteArray defaultLoginKey(); // 16 bytes
    static QString defaultBackupTablePassword();
    static QString defaultDiscoveryAddresses();
};

// The eleven keys the settings dialog writes, in the order it writes them.
inline constexpr const char* kSettingKeys[] = {"TmpDir",
                                               "ConfigDir",
                                               "SendEmail",
                                               "SMTP",
                                               "EFrom",
                                               "ETo",
                                               "EUserName",
                                               "EPassword",
                                               "AutoRestore",
                                               "AutoRestoreFromDirectory",
                                               "AutoRestoreMoveDirectory"};

// The settings section of the settings file.
inline constexpr const char* kSettingsSection = "MAIN";

// The process-wide settings (defaults until LoadSettings runs).
ProgramSettings& settings();

// The settings file: the executable's path with its extension replaced by ".ini" (".ini"
// appended when the name has none).
QString SettingsFileName();

// Reads all settings from the settings file when it exists, else from the user settings store,
// replacing the in-memory values. Never creates the settings file (its existence switches the
// store off). A store that cannot be read gives the defaults.
//
// A settings file that exists but cannot be read or is damaged is never taken for the defaults:
// LoadSettings returns false with *error (and SettingsFileFault()) naming the file and the
// problem. Damaged means a line that is no text (NUL or other control characters, bytes
// without a character), a line in another code page than the rest, a last line without its
// line end (a cut-off file), or a key of section MAIN given twice. The values of the lines that
// could be read are then in force for what needs them to start (where the job file and the log
// are), but no backup or restore may start (the callers refuse them while the fault stands).
bool LoadSettings(QString* error = nullptr);

// Why the settings file could not be taken at the last LoadSettings, as a sentence for the user
// ("Soubor nastavení <path> je poškozený: řádek 3: ..."); empty when it was read, or when there
// is no settings file.
QString SettingsFileFault();

// Writes the eleven settings of values into section "MAIN" of the settings file (creating it),
// in the order of kSettingKeys: texts as they stand, Booleans as "1" or "0", EPassword only in
// its protected form (an empty password stays empty). The rest of the file stays as it was:
// other keys and sections, comments and lines outside sections. The file holds the password, so
// it is written for its owner only. The in-memory settings are not changed (LoadSettings does
// that). False, with *error set to the message for the user (ending "Nastavení nebylo
// uloženo."), when the password cannot be protected (nothing is written), when the existing file
// cannot be read or is damaged as LoadSettings judges it (it is never replaced then: it must be
// mended by hand) or when the file cannot be written (the old one is unchanged).
bool SaveSettings(const ProgramSettings& values, QString* error = nullptr);

// The location rule of the job file and the log: ConfigDir, "/" and the name, joined as they
// stand, when ConfigDir is not empty; otherwise the executable's folder and the name.
QString ConfigFilePath(const QString& fileName);

} // namespace zeltor
