// Entry point of every test executable: a Qt application object (so event loops, timers and
// sockets work) and GoogleTest. GUI tests get a QApplication on the offscreen platform.
//
// Servers started by tests (in process or as nxserver children, which inherit the environment)
// register system-wide in a folder of this test run, never in the machine's /run; so does the
// single-instance lock of a program or guard started by a test that sets no folder of its own.
#include <QFile>
#include <QTemporaryDir>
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
    QTemporaryDir systemEndpoints;
    if (qEnvironmentVariableIsEmpty("ZELTOR_SYSTEM_ENDPOINT_FOLDER") && systemEndpoints.isValid())
        qputenv("ZELTOR_SYSTEM_ENDPOINT_FOLDER",
                QFile::encodeName(systemEndpoints.filePath(QStringLiteral("endpoints"))));
    if (qEnvironmentVariableIsEmpty("ZELTOR_INSTANCE_FOLDER") && systemEndpoints.isValid())
        qputenv("ZELTOR_INSTANCE_FOLDER",
                QFile::encodeName(systemEndpoints.filePath(QStringLiteral("instance"))));
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
