// GoogleTest's main with a Qt application object, so that event loops, queued calls to the main
// thread and the keychain's jobs work in tests.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
