// Entry point of every test executable: a Qt application object (so event loops, timers and
// sockets work) and GoogleTest. GUI tests get a QApplication on the offscreen platform.
#include <cstdlib>
#include <gtest/gtest.h>

#ifdef ZELTOR_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    // Tests must never need a display, whatever the caller's environment says.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
