#include <QApplication>
#include <gtest/gtest.h>

// Tests that touch signals, timers or widgets need an application object; the
// offscreen platform keeps them independent of any display.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
