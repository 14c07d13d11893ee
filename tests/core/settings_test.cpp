#include "platform/os/app_paths.h"
#include "platform/os/ini_file.h"
#include "platform/os/secret.h"
#include "platform/os/user_settings.h"
#include "src/core/settings.h"
#include "tests/support/app_environment.h"

#include <gtest/gtest.h>

namespace zeltor {
namespace {

using test::AppEnvironment;

TEST(Settings, SettingsFileIsTheExecutablePathWithIni)
{
    AppEnvironment env;
    EXPECT_EQ(SettingsFileName(), env.exeDir() + QStringLiteral("zeltor.ini"));
    os::setExecutablePathForTesting(QStringLiteral("/opt/app/zeltor.bin"));
    EXPECT_EQ(SettingsFileName(), QStringLiteral("/opt/app/zeltor.ini"));
}

TEST(Settings, NothingStoredGivesDefaultsAndFilesBesideTheExecutable)
{
    AppEnvironment env;
    settings().ConfigDir = QStringLiteral("/somewhere");
    LoadSettings();
    const ProgramSettings& s = settings();
    EXPECT_TRUE(s.ConfigDir.isEmpty());
    EXPECT_TRUE(s.TmpDir.isEmpty());
    EXPECT_FALSE(s.SendEmail);
    EXPECT_FALSE(s.AutoRestore);
    EXPECT_EQ(s.DefaultLoginUser, QStringLiteral("AXJZPP_YM_NQWW"));
    EXPECT_TRUE(s.DefaultLoginPassword.isEmpty());
    EXPECT_EQ(s.LoginKey.size(), 16);
    EXPECT_EQ(s.BackupTablePassword.size(), 38);
    EXPECT_EQ(ConfigFilePath(QStringLiteral("Rodarari.ini")),
              env.exeDir() + QStringLiteral("Rodarari.ini"));

    settings().ConfigDir = QStringLiteral("/cfg");
    EXPECT_EQ(ConfigFilePath(QStringLiteral("ZeltorLog.txt")), QStringLiteral("/cfg/ZeltorLog.txt"));
    settings().ConfigDir = QStringLiteral("/cfg/"); // joined as they stand
    EXPECT_EQ(ConfigFilePath(QStringLiteral("ZeltorLog.txt")), QStringLiteral("/cfg//ZeltorLog.txt"));
}

TEST(Settings, TheFileAloneCountsWhenItExists)
{
    AppEnvironment env;
    {
        os::UserSettingsStore store;
        store.writeText(QStringLiteral("SMTP"), QStringLiteral("mail.example"));
        store.writeInteger(QStringLiteral("SendEmail"), 1);
        store.sync();
    }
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
    const QString protectedPassword = os::protectSecret(QStringLiteral("tajné heslo"));
    ASSERT_TRUE(os::isProtectedSecret(protectedPassword));
    os::IniFile ini;
    const QString m = QStringLiteral("MAIN");
    ini.writeString(m, QStringLiteral("ConfigDir"), QStringLiteral("/srv/zálohy"));
    ini.writeString(m, QStringLiteral("SendEmail"), QStringLiteral("True")); // not a number
    ini.writeString(m, QStringLiteral("AutoRestore"), QStringLiteral("0x10"));
    ini.writeString(m, QStringLiteral("EPassword"), protectedPassword);
    ini.writeString(m, QStringLiteral("DefaultLoginPassword"), QStringLiteral("plain"));
    ini.writeString(m, QStringLiteral("LoginKey"), QStringLiteral("00112233445566778899AABBCCDDEEFF"));
    ASSERT_TRUE(ini.save(SettingsFileName()));
    LoadSettings();
    EXPECT_EQ(settings().ConfigDir, QStringLiteral("/srv/zálohy"));
    EXPECT_FALSE(settings().SendEmail);
    EXPECT_TRUE(settings().AutoRestore);
    EXPECT_EQ(settings().EPassword, QStringLiteral("tajné heslo"));
    EXPECT_EQ(settings().DefaultLoginPassword, QStringLiteral("plain"));
    EXPECT_EQ(settings().LoginKey.toHex().toUpper(), QByteArray("00112233445566778899AABBCCDDEEFF"));

    // A plain password still works; a protected one from another machine reads as empty; a
    // malformed login key keeps the built-in one.
    ini.writeString(m, QStringLiteral("EPassword"), QStringLiteral("plain-secret"));
    ini.writeString(m, QStringLiteral("LoginKey"), QStringLiteral("xyz"));
    ASSERT_TRUE(ini.save(SettingsFileName()));
    LoadSettings();
    EXPECT_EQ(settings().EPassword, QStringLiteral("plain-secret"));
    EXPECT_EQ(settings().LoginKey, ProgramSettings::defaultLoginKey());

    os::setSecretKeyFileForTesting(env.dir.filePath(QStringLiteral("secret.key")),
                                   QStringLiteral("ffeeddccbbaa99887766554433221100"));
    ini.writeString(m, QStringLiteral("EPassword"), protectedPassword);
    ASSERT_TRUE(ini.save(SettingsFileName()));
    LoadSettings();
    EXPECT_TRUE(settings().EPassword.isEmpty());
}

TEST(Settings, UserStoreFallbackKeepsKindsAndIgnoresWrongOnes)
{
    AppEnvironment env;
    {
        os::UserSettingsStore store;
        store.writeText(QStringLiteral("TmpDir"), QStringLiteral("/var/tmp"));
        store.writeText(QStringLiteral("EPassword"), QStringLiteral("from-store"));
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

} // namespace
} // namespace zeltor
