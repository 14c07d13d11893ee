/*
 * Exercises loading and saving of the program settings, which live in one object that settings()
 * hands out and LoadSettings refills. A typical test builds an AppEnvironment, seeds an INI file
 * or the per-user store, calls LoadSettings and then reads the shared object. The file comes
 * first; the store counts only when no file exists, and defaults fill whatever is left.
 * SaveSettings goes the other way, merging the dialog's values into the existing file and
 * protecting the password with a secret key. The order inside a test matters, since the shared
 * object and the secret key in force carry over from one step to the next.
 */
#include "platform/os/app_paths.h"
#include "platform/os/codepage.h"
#include "platform/os/ini_file.h"
#include "platform/os/secret.h"
#include "platform/os/user_settings.h"
#include "src/core/settings.h"
#include "tests/support/app_environment.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

using test::AppEnvironment;

TEST(Settings, SettingsFileIsTheExecutablePathWithIni)
{
    AppEnvironment env;
    // The file name is appended directly, so exeDir() has to end with a separator already.
    EXPECT_EQ(SettingsFileName(), env.exeDir() + QStringLiteral("zeltor.ini"));
    // The suffix is replaced, not extended: zeltor.bin gives zeltor.ini, not zeltor.bin.ini.
    os::setExecutablePathForTesting(QStringLiteral("/opt/app/zeltor.bin"));
    EXPECT_EQ(SettingsFileName(), QStringLiteral("/opt/app/zeltor.ini"));
}

TEST(Settings, NothingStoredGivesDefaultsAndFilesBesideTheExecutable)
{
    AppEnvironment env;
    // A leftover value is planted first, so the empty ConfigDir below proves that a load resets
    // fields it finds no value for instead of keeping the old ones.
    settings().ConfigDir = QStringLiteral("/somewhere");
    LoadSettings();
    const ProgramSettings& s = settings();
    EXPECT_TRUE(s.ConfigDir.isEmpty());
    EXPECT_TRUE(s.TmpDir.isEmpty());
    EXPECT_FALSE(s.SendEmail);
    EXPECT_FALSE(s.AutoRestore);
    EXPECT_EQ(s.DefaultLoginUser, QStringLiteral("AXJZPP_YM_NQWW"));
    EXPECT_TRUE(s.DefaultLoginPassword.isEmpty());
    // Only the lengths of these two built-in values are pinned here. The 16 bytes match the 32 hex
    // digits that a LoginKey in the file has to supply.
    EXPECT_EQ(s.LoginKey.size(), 16);
    EXPECT_EQ(s.BackupTablePassword.size(), 38);
    EXPECT_EQ(ConfigFilePath(QStringLiteral("Rodarari.ini")),
              env.exeDir() + QStringLiteral("Rodarari.ini"));

    // Changed in the shared object without a reload: ConfigFilePath looks at the current ConfigDir
    // on each call, and the executable's folder is used only while it is empty.
    settings().ConfigDir = QStringLiteral("/cfg");
    EXPECT_EQ(ConfigFilePath(QStringLiteral("ZeltorLog.txt")),
              QStringLiteral("/cfg/ZeltorLog.txt"));
    settings().ConfigDir = QStringLiteral("/cfg/"); // joined as they stand
    EXPECT_EQ(ConfigFilePath(QStringLiteral("ZeltorLog.txt")),
              QStringLiteral("/cfg//ZeltorLog.txt"));
}

TEST(Settings, TheFileAloneCountsWhenItExists)
{
    AppEnvironment env;
    {
        // The store lives in its own scope and is synced, so its values are written out before
        // LoadSettings runs.
        os::UserSettingsStore store;
        store.writeText(QStringLiteral("SMTP"), QStringLiteral("mail.example"));
        store.writeInteger(QStringLiteral("SendEmail"), 1);
        store.sync();
    }
    // The file has a single key. The two sources are not merged key by key, so SMTP and SendEmail
    // must come out as defaults although the store holds values for both.
    env.dir.writeFile(QStringLiteral("zeltor.ini"), "[MAIN]\r\nAutoRestore=1\r\n");
    LoadSettings();
    EXPECT_TRUE(settings().AutoRestore);
    EXPECT_TRUE(settings().AutoRestoreFromDirectory.isEmpty());
    EXPECT_TRUE(settings().SMTP.isEmpty());
    EXPECT_FALSE(settings().SendEmail);
}

TEST(Settings, FileValuesBooleansAndPasswords)
{
    AppEnvironment env;
    // Protected under the key in force now. The same text is used again at the end of the test,
    // after the key has been switched, so it has to be made before that.
    const QString protectedPassword = os::protectSecret(QStringLiteral("tajné heslo"));
    ASSERT_TRUE(os::isProtectedSecret(protectedPassword));
    os::IniFile ini;
    const QString m = QStringLiteral("MAIN");
    ini.writeString(m, QStringLiteral("ConfigDir"), QStringLiteral("/srv/zálohy"));
    ini.writeString(m, QStringLiteral("SendEmail"), QStringLiteral("True")); // not a number
    // Numbers may be hexadecimal: 0x10 is 16, and a non-zero value reads as true. A decimal-only
    // parse would stop at the x and give 0, which is false.
    ini.writeString(m, QStringLiteral("AutoRestore"), QStringLiteral("0x10"));
    ini.writeString(m, QStringLiteral("EPassword"), protectedPassword);
    ini.writeString(m, QStringLiteral("DefaultLoginPassword"), QStringLiteral("plain"));
    ini.writeString(m, QStringLiteral("LoginKey"),
                    QStringLiteral("00112233445566778899AABBCCDDEEFF"));
    // The same IniFile object is edited and saved again further down, so keys that are not
    // rewritten keep the values set above.
    ASSERT_TRUE(ini.save(SettingsFileName()));
    LoadSettings();
    EXPECT_EQ(settings().ConfigDir, QStringLiteral("/srv/zálohy"));
    EXPECT_FALSE(settings().SendEmail);
    EXPECT_TRUE(settings().AutoRestore);
    EXPECT_EQ(settings().EPassword, QStringLiteral("tajné heslo"));
    EXPECT_EQ(settings().DefaultLoginPassword, QStringLiteral("plain"));
    EXPECT_EQ(settings().LoginKey.toHex().toUpper(),
              QByteArray("00112233445566778899AABBCCDDEEFF"));

    // A plain password still works; a protected one from another machine reads as empty; a
    // malformed login key keeps the built-in one.
    ini.writeString(m, QStringLiteral("EPassword"), QStringLiteral("plain-secret"));
    // The previous load put another key into the shared object. Expecting the default afterwards
    // shows that a malformed value falls back to the built-in key and not to the last good one.
    ini.writeString(m, QStringLiteral("LoginKey"), QStringLiteral("xyz"));
    ASSERT_TRUE(ini.save(SettingsFileName()));
    LoadSettings();
    EXPECT_EQ(settings().EPassword, QStringLiteral("plain-secret"));
    EXPECT_EQ(settings().LoginKey, ProgramSettings::defaultLoginKey());

    // Both the key file and the key text change, so the password protected at the start can no
    // longer be opened. The load still goes through; only this one field ends up empty.
    os::setSecretKeyFileForTesting(env.dir.filePath(QStringLiteral("secret.key")),
                                   QStringLiteral("ffeeddccbbaa99887766554433221100"));
    ini.writeString(m, QStringLiteral("EPassword"), protectedPassword);
    ASSERT_TRUE(ini.save(SettingsFileName()));
    LoadSettings();
    EXPECT_TRUE(settings().EPassword.isEmpty());
}

// With no settings file present, the values come from the per-user store. Each has to be of the
// kind its setting expects and is not converted: the text "1" does not switch AutoRestore on, and
// the integer 25 does not become the SMTP text "25".
TEST(Settings, UserStoreFallbackKeepsKindsAndIgnoresWrongOnes)
{
    AppEnvironment env;
    {
        os::UserSettingsStore store;
        store.writeText(QStringLiteral("TmpDir"), QStringLiteral("/var/tmp"));
        store.writeText(QStringLiteral("EPassword"), QStringLiteral("from-store"));
        // 7 must read as true, so the rule is non-zero and not equal to 1.
        store.writeInteger(QStringLiteral("SendEmail"), 7);
        store.writeText(QStringLiteral("AutoRestore"), QStringLiteral("1")); // wrong kind
        store.writeInteger(QStringLiteral("SMTP"), 25);                      // wrong kind
        store.sync();
    }
    LoadSettings();
    EXPECT_EQ(settings().TmpDir, QStringLiteral("/var/tmp"));
    EXPECT_EQ(settings().EPassword, QStringLiteral("from-store"));
    EXPECT_TRUE(settings().SendEmail);
    EXPECT_FALSE(settings().AutoRestore);
    EXPECT_TRUE(settings().SMTP.isEmpty());
}

// Fills the eleven settings that a dialog save writes and leaves all others at their defaults. One
// boolean is true and the other false, so both written forms get checked, and the accented texts
// put the encoding to the test.
ProgramSettings dialogValues()
{
    ProgramSettings s;
    s.TmpDir = QStringLiteral("/tmp/zeltor");
    s.ConfigDir = QStringLiteral("/srv/zálohy");
    s.SendEmail = true;
    s.SMTP = QStringLiteral("mail.example.test:587");
    s.EFrom = QStringLiteral("Zálohy <backup@example.test>");
    s.ETo = QStringLiteral("admin@example.test");
    s.EUserName = QStringLiteral("backup");
    s.EPassword = QStringLiteral("tajné heslo");
    s.AutoRestore = false;
    s.AutoRestoreFromDirectory = QStringLiteral("/srv/in");
    s.AutoRestoreMoveDirectory = QStringLiteral("/srv/done");
    return s;
}

// QFile reports the owner's rights and the current user's rights as separate flags. The test runs
// as the file's owner, so both pairs show up, and an exact comparison needs both.
constexpr QFile::Permissions kOwnerOnly =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;

TEST(Settings, SaveWritesTheElevenKeysForTheOwnerOnly)
{
    AppEnvironment env;
    const ProgramSettings values = dialogValues();
    QString error;
    ASSERT_TRUE(SaveSettings(values, &error)) << error.toStdString();

    os::IniFile ini;
    // Read back from disk into a fresh object, so the checks see what was really written.
    ASSERT_TRUE(ini.load(SettingsFileName()));
    QStringList keys;
    for (const char* name : kSettingKeys)
        keys << QString::fromLatin1(name);
    // Compares the order as well as the names, and an extra key would fail it too: a new file gets
    // exactly the keys of kSettingKeys.
    EXPECT_EQ(ini.keyNames(QLatin1String(kSettingsSection)), keys);
    // Booleans have to be written as 1 and 0, because the load reads a word such as True as false.
    EXPECT_EQ(ini.readString(QStringLiteral("MAIN"), QStringLiteral("SendEmail")),
              QStringLiteral("1"));
    EXPECT_EQ(ini.readString(QStringLiteral("MAIN"), QStringLiteral("AutoRestore")),
              QStringLiteral("0"));
    EXPECT_TRUE(
        os::isProtectedSecret(ini.readString(QStringLiteral("MAIN"), QStringLiteral("EPassword"))));
    // Searches the raw bytes of the whole file, so the plain password may not turn up under
    // another key or in a comment either.
    EXPECT_FALSE(test::readFile(SettingsFileName()).contains("tajné"));
    EXPECT_EQ(QFile::permissions(SettingsFileName()), kOwnerOnly);

    // The round trip has to come before the key is switched below; afterwards the saved password
    // could not be opened.
    LoadSettings();
    test::expectSameDialogSettings(settings(), values);

    // Without a key the password has no protected form: nothing is written.
    const QByteArray before = test::readFile(SettingsFileName());
    // An ordinary file stands where a folder is needed, so blocker/secret.key can be neither read
    // nor created and no key is available.
    const QString blocker = env.dir.writeFile(QStringLiteral("blocker"), "x");
    os::setSecretKeyFileForTesting(blocker + QStringLiteral("/secret.key"),
                                   QStringLiteral("00112233445566778899aabbccddeeff"));
    // One unprotected value differs from the saved file, so even a partial write that left out
    // only the password would show in the byte comparison at the end.
    ProgramSettings changed = values;
    changed.SMTP = QStringLiteral("other.example.test");
    EXPECT_FALSE(SaveSettings(changed, &error));
    EXPECT_EQ(error, QStringLiteral("Heslo nelze uložit chráněné: klíč pro ochranu hesel není k "
                                    "dispozici. Nastavení nebylo uloženo."));
    EXPECT_EQ(test::readFile(SettingsFileName()), before);
}

// A settings file edited by hand keeps its notes, its other keys and sections through a save,
// and stops being readable by others (it holds the protected password).
TEST(Settings, SaveKeepsCommentsForeignLinesAndOtherKeys)
{
    AppEnvironment env;
    // The second line is neither a comment nor a key and stands before any section, and one key in
    // [MAIN] is unknown to the program. All of it has to come through the save in place.
    const QString file =
        env.dir.writeFile(QStringLiteral("zeltor.ini"), "; Nastavení zálohování\r\n"
                                                        "ruční poznámka mimo sekce\r\n"
                                                        "\r\n"
                                                        "[MAIN]\r\n"
                                                        "# poštovní server\r\n"
                                                        "SMTP=old.example.test\r\n"
                                                        "DefaultLoginUser=operator\r\n"
                                                        "Neznámý=zůstane\r\n"
                                                        "\r\n"
                                                        "; jiná sekce\r\n"
                                                        "[Other]\r\n"
                                                        "x=1\r\n");
    // Starts out readable by group and others, so the check after the save shows that the rights
    // of an existing file are narrowed, not just those of a new one.
    ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther));
    QString error;
    ASSERT_TRUE(SaveSettings(dialogValues(), &error)) << error.toStdString();

    // A key already present is changed on its own line, as SMTP is, while DefaultLoginUser is not
    // one of the saved keys and stays. Missing keys are added after the last entry of [MAIN], so
    // TmpDir follows directly on the unknown key.
    const QByteArray saved = test::readFile(file);
    EXPECT_TRUE(saved.startsWith("; Nastavení zálohování\r\n"
                                 "ruční poznámka mimo sekce\r\n"
                                 "\r\n"
                                 "[MAIN]\r\n"
                                 "# poštovní server\r\n"
                                 "SMTP=mail.example.test:587\r\n"
                                 "DefaultLoginUser=operator\r\n"
                                 "Neznámý=zůstane\r\n"
                                 "TmpDir=/tmp/zeltor\r\n"))
        << saved.constData();
    // The added keys end before the blank line that separates the sections, which keeps the
    // comment above [Other] with its section. The writer also closes the file with a blank line
    // that the input did not have.
    EXPECT_TRUE(saved.endsWith("AutoRestoreMoveDirectory=/srv/done\r\n"
                               "\r\n"
                               "; jiná sekce\r\n"
                               "[Other]\r\n"
                               "x=1\r\n"
                               "\r\n"))
        << saved.constData();
    EXPECT_EQ(QFile::permissions(file), kOwnerOnly);

    LoadSettings();
    EXPECT_EQ(settings().DefaultLoginUser, QStringLiteral("operator"));
    EXPECT_EQ(settings().SMTP, QStringLiteral("mail.example.test:587"));
}

// A settings file that exists but cannot be read or is damaged is never taken for the defaults
// (which would, for one, connect without TLS): LoadSettings says so, and nothing writes over it.
TEST(Settings, ADamagedSettingsFileIsAFaultNotTheDefaults)
{
    ASSERT_TRUE(os::setCodePageForTesting(QStringLiteral("UTF-8"))); // lines in UTF-8
    AppEnvironment env;
    const QByteArray good = "[MAIN]\r\nTlsRequire=1\r\nTlsCaFile=/etc/zeltor/ca.pem\r\n";
    const struct
    {
        const char* what;
        QByteArray bytes; // empty: a folder in the file's place
        // Part of the message expected after the file's path. The random bytes can fail at
        // different lines, so that case stops short of the number.
        QString says;
    } cases[] = {
        {"binary", test::randomBytes(2048), QStringLiteral(" je poškozený: řádek ")},
        {"a folder", {}, QStringLiteral(" nelze přečíst: Is a directory.")},
        {"a NUL in a line", QByteArray(good).replace("ca.pem", QByteArray("ca\0pem", 6)),
         QStringLiteral(" je poškozený: řádek 3: obsahuje bajty, které nejsou text.")},
        {"a key twice", good + "TlsRequire=0\r\n",
         QStringLiteral(" je poškozený: řádek 4: tento klíč už v sekci je.")},
        {"cut off", good.left(good.size() - 4),
         QStringLiteral(" je poškozený: řádek 3: nemá konec řádku")},
        {"a stray byte", "[MAIN]\r\nConfigDir=/srv/zálohy\r\nSMTP=po\xff\r\n",
         QStringLiteral(" je poškozený: řádek 3: není v kódování UTF-8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = SettingsFileName();
        // The previous case may have left either a file or a folder at this path, so both kinds of
        // removal are tried; the one that does not fit does nothing.
        QFile::remove(file);
        QDir(file).removeRecursively();
        if (c.bytes.isEmpty())
            env.dir.makeDir(QStringLiteral("zeltor.ini"));
        else
            env.dir.writeFile(QStringLiteral("zeltor.ini"), c.bytes);
        QString error;
        EXPECT_FALSE(LoadSettings(&error));
        // The fault outlives the call: SettingsFileFault repeats the message of the last load for
        // code that did not make that call.
        EXPECT_EQ(SettingsFileFault(), error);
        EXPECT_TRUE(error.startsWith(QStringLiteral("Soubor nastavení ") + file))
            << error.toStdString();
        EXPECT_TRUE(error.contains(c.says)) << error.toStdString();

        // The dialog's save refuses it: it is mended by hand.
        EXPECT_FALSE(SaveSettings(ProgramSettings{}, &error));
        EXPECT_TRUE(error.endsWith(QStringLiteral(" Nastavení nebylo uloženo.")))
            << error.toStdString();
        // The folder case has no content to compare; for the others the refused save must leave
        // the file byte for byte as it was.
        if (!c.bytes.isEmpty()) {
            EXPECT_EQ(test::readFile(file), c.bytes);
        }
    }

    // Mended, it is read again; no settings file at all is no fault either.
    QDir(SettingsFileName()).removeRecursively();
    env.dir.writeFile(QStringLiteral("zeltor.ini"), good);
    // A successful load also clears the remembered fault, so no restart is needed once the file is
    // mended.
    EXPECT_TRUE(LoadSettings());
    EXPECT_TRUE(SettingsFileFault().isEmpty());
    EXPECT_TRUE(settings().TlsRequire);
    EXPECT_EQ(settings().TlsCaFile, QStringLiteral("/etc/zeltor/ca.pem"));
    QFile::remove(SettingsFileName());
    EXPECT_TRUE(LoadSettings());
}

// The addresses the TCP/IP discovery asks: this computer only unless the file names others.
TEST(Settings, DiscoveryAddressesDefaultToLoopbackAndSplitAtCommas)
{
    AppEnvironment env;
    LoadSettings();
    EXPECT_EQ(settings().discoveryAddressList(), QStringList{QStringLiteral("127.0.0.1")});

    // Splitting at the commas gives four parts, two of them empty. Blanks around an address are
    // trimmed and empty parts dropped, which leaves two addresses in their original order.
    env.dir.writeFile(QStringLiteral("zeltor.ini"),
                      "[MAIN]\r\nDiscoveryAddresses= 127.0.0.2 ,,192.168.1.255,\r\n");
    LoadSettings();
    EXPECT_EQ(settings().discoveryAddressList(),
              (QStringList{QStringLiteral("127.0.0.2"), QStringLiteral("192.168.1.255")}));

    // A key that is present but empty differs from a missing one: it gives no addresses at all,
    // where a missing key gives loopback.
    env.dir.writeFile(QStringLiteral("zeltor.ini"), "[MAIN]\r\nDiscoveryAddresses=\r\n");
    LoadSettings();
    EXPECT_TRUE(settings().discoveryAddressList().isEmpty());
}

// Zero has to survive as a value of its own and not be taken for unset, because dueStaleAlarms
// raises no alarm at 0 days. A missing, negative or non-numeric value falls back to 2, and blanks
// around the number are ignored.
TEST(Settings, AlarmAfterDaysDefaultsToTwoAndTakesWholeNumbersFromZero)
{
    AppEnvironment env;
    const struct
    {
        QByteArray line;
        int expected;
    } cases[] = {
        {"", 2},
        {"AlarmAfterDays=0\r\n", 0},
        {"AlarmAfterDays= 5 \r\n", 5},
        {"AlarmAfterDays=-1\r\n", 2},
        {"AlarmAfterDays=dva\r\n", 2},
    };
    for (const auto& c : cases) {
        env.dir.writeFile(QStringLiteral("zeltor.ini"), "[MAIN]\r\n" + c.line);
        LoadSettings();
        EXPECT_EQ(settings().AlarmAfterDays, c.expected) << c.line.toStdString();
    }
}

TEST(Settings, MetricsFileIsOffByDefaultAndKeptThroughADialogSave)
{
    AppEnvironment env;
    LoadSettings();
    EXPECT_TRUE(settings().MetricsFile.isEmpty());

    // Blanks at both ends are trimmed, but the one inside the path is part of the name and stays.
    env.dir.writeFile(QStringLiteral("zeltor.ini"),
                      "[MAIN]\r\nMetricsFile= /var/lib/zeltor/m é.prom \r\n");
    LoadSettings();
    EXPECT_EQ(settings().MetricsFile, QStringLiteral("/var/lib/zeltor/m é.prom"));
    ProgramSettings edited = settings();
    edited.MetricsFile = QStringLiteral("/changed");
    // The save succeeds although the edited MetricsFile is not written: the key is not among the
    // saved ones, so its line in the file stays and the next load brings the old path back.
    ASSERT_TRUE(SaveSettings(edited));
    LoadSettings();
    EXPECT_EQ(settings().MetricsFile, QStringLiteral("/var/lib/zeltor/m é.prom"))
        << "the dialog never writes it";
}

} // namespace
} // namespace zeltor
