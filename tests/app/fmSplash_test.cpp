// The splash window offscreen: "Startuji ..." in red, in the program's font.
#include "src/app/fmMain.h"
#include "src/app/fmSplash.h"
#include "src/app/program_font.h"
#include "tests/support/app_environment.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// Arial 8 pt, else Liberation Sans 8 pt, else the desktop's sans serif at 8 pt; the main window
// and the splash both show it.
TEST(SplashTest, StartujiIsRedInTheProgramsFont)
{
    test::AppEnvironment env;
    const QString family = QFontDatabase::hasFamily(QStringLiteral("Arial"))
                               ? QStringLiteral("Arial")
                           : QFontDatabase::hasFamily(QStringLiteral("Liberation Sans"))
                               ? QStringLiteral("Liberation Sans")
                               : QApplication::font().family();
    EXPECT_EQ(programFont().family(), family);
    EXPECT_EQ(programFont().pointSize(), 8);

    TfrmSplash splash;
    const auto* label = splash.findChild<QLabel*>(QStringLiteral("lblStart"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Startuji ..."));
    EXPECT_EQ(label->font().family(), family);
    EXPECT_EQ(label->font().pointSize(), 8);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::red));

    TfrmMain main(false);
    EXPECT_EQ(main.font().family(), family);
    EXPECT_EQ(main.font().pointSize(), 8);
}

} // namespace
} // namespace zeltor
