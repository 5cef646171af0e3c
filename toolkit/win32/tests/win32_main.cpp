// GoogleTest main with the application object: the message windows, COM for
// the file dialog. Runs under ctest (under Wine on Linux).
#include "toolkit.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TApplication app;
    app.Initialize();
    return RUN_ALL_TESTS();
}
