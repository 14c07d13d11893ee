/*
 * Sets up and undoes the process-wide state behind the test sandbox. The constructor points the
 * executable path, the user settings folder and the secret key file into one temporary folder and
 * resets the global settings; the destructor clears those overrides and resets the settings again.
 * Two sandboxes alive at once would overwrite each other's state.
 */
#include "tests/support/app_environment.h"

#include "platform/os/app_paths.h"
#include "platform/os/secret.h"
#include "platform/os/user_settings.h"
#include "src/core/settings.h"
#include "tests/support/tls_certificates.h"

#include <gtest/gtest.h>

namespace zeltor::test {

AppEnvironment::AppEnvironment(const QLocale& locale) : locale_(locale), boxesScope_(&boxes)
{
    os::setExecutablePathForTesting(exePath());
    os::UserSettingsStore::setFolderForTesting(dir.makeDir(QStringLiteral("user-settings")));
    os::setSecretKeyFileForTesting(dir.filePath(QStringLiteral("secret.key")),
                                   QStringLiteral("00112233445566778899aabbccddeeff"));
    // Has to come before TlsCaFile is set, since it overwrites the whole object.
    settings() = ProgramSettings();
    // Under the TLS switch the servers of the fixtures speak TLS only; the program trusts them.
    settings().TlsCaFile = testTlsClientOptions().CaFile;
}

AppEnvironment::~AppEnvironment()
{
    // Goes back to the defaults, not to the values from before the constructor. The temporary
    // folder still exists while this body runs.
    settings() = ProgramSettings();
    os::setSecretKeyFileForTesting({}, {});
    os::UserSettingsStore::setFolderForTesting({});
    os::setExecutablePathForTesting({});
}

void expectSameDialogSettings(const ProgramSettings& actual, const ProgramSettings& expected)
{
    EXPECT_EQ(actual.TmpDir, expected.TmpDir);
    EXPECT_EQ(actual.ConfigDir, expected.ConfigDir);
    EXPECT_EQ(actual.SendEmail, expected.SendEmail);
    EXPECT_EQ(actual.SMTP, expected.SMTP);
    EXPECT_EQ(actual.EFrom, expected.EFrom);
    EXPECT_EQ(actual.ETo, expected.ETo);
    EXPECT_EQ(actual.EUserName, expected.EUserName);
    EXPECT_EQ(actual.EPassword, expected.EPassword);
    EXPECT_EQ(actual.AutoRestore, expected.AutoRestore);
    EXPECT_EQ(actual.AutoRestoreFromDirectory, expected.AutoRestoreFromDirectory);
    EXPECT_EQ(actual.AutoRestoreMoveDirectory, expected.AutoRestoreMoveDirectory);
}

} // namespace zeltor::test
