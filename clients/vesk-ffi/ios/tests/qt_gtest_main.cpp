// GoogleTest's main with a Qt application object, so that event loops, queued calls to the main
// thread and the keychain's jobs work in tests. Built with ORV_TEST_GUI for tests that need the
// GUI application (the clipboard, the screens).
#include <gtest/gtest.h>

#ifdef ORV_TEST_GUI
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifdef ORV_TEST_GUI
    // The screens' tests run offscreen, also when test discovery runs them.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
