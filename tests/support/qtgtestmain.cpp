#include <QApplication>
#include <gtest/gtest.h>

// Qt's platform plug-ins keep a few allocations until the process ends; they are not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libdbus-1.so\nleak:libfontconfig.so\n";
}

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
