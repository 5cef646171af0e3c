// GoogleTest main with a Qt application: the toolkit needs one for fonts,
// widgets and timers. Runs on Qt's offscreen platform under ctest.
#include "toolkit.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TApplication::InitializeArgs(&argc, argv);
    TApplication app;
    app.Initialize();
    return RUN_ALL_TESTS();
}
