// A sandbox for tests of the program layers: the executable "lives" in a temporary folder (so
// the settings file, job file and log land there), the user settings store and the secret key
// file are kept there too, message boxes are scripted, the locale is pinned (Czech by default),
// and the settings are reset to their defaults. Everything is restored when it goes away.
#pragma once

#include "platform/os/locale_formats.h"
#include "platform/ui/message_box.h"
#include "src/core/settings.h"
#include "tests/support/temp_dir.h"

#include <QLocale>

namespace zeltor::test {

class AppEnvironment
{
public:
    explicit AppEnvironment(const QLocale& locale = QLocale(QLocale::Czech,
                                                            QLocale::CzechRepublic));
    ~AppEnvironment();
    AppEnvironment(const AppEnvironment&) = delete;
    AppEnvironment& operator=(const AppEnvironment&) = delete;

    TempDir dir;
    ui::ScriptedMessageBoxes boxes;

    // The pretend executable's folder (with a trailing "/") and path.
    QString exeDir() const { return dir.pathWithSlash(); }
    QString exePath() const { return dir.filePath(QStringLiteral("zeltor")); }

private:
    os::ScopedLocale locale_;
    ui::ScopedMessageBoxes boxesScope_;
};

// Expects the eleven settings the settings dialog edits to be equal (the password in plain).
void expectSameDialogSettings(const ProgramSettings& actual, const ProgramSettings& expected);

} // namespace zeltor::test
