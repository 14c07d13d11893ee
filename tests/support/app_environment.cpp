#include "tests/support/app_environment.h"

#include "platform/os/app_paths.h"
#include "platform/os/secret.h"
#include "platform/os/user_settings.h"
#include "src/core/settings.h"

namespace zeltor::test {

AppEnvironment::AppEnvironment(const QLocale& locale)
    : locale_(locale), boxesScope_(&boxes)
{
    os::setExecutablePathForTesting(exePath());
    os::UserSettingsStore::setFolderForTesting(dir.makeDir(QStringLiteral("user-settings")));
    os::setSecretKeyFileForTesting(dir.filePath(QStringLiteral("secret.key")),
                                   QStringLiteral("00112233445566778899aabbccddeeff"));
    settings() = ProgramSettings();
}

AppEnvironment::~AppEnvironment()
{
    settings() = ProgramSettings();
    os::setSecretKeyFileForTesting({}, {});
    os::UserSettingsStore::setFolderForTesting({});
    os::setExecutablePathForTesting({});
}

} // namespace zeltor::test
