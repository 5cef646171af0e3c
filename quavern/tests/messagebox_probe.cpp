// Shows the toolkit's error message box with the text given as the first
// argument, as the program does at a failed start: the test compares the
// program's box with this one to see that it carries the expected text.
#include <string>

#include "toolkit.h"

int main(int argc, char** argv) {
    TApplication::InitializeArgs(&argc, argv);
    TApplication App;
    App.Initialize();
    const std::string Text = argc > 1 ? argv[1] : "";
    MessageBoxA(nullptr, Text.c_str(), nullptr, MB_ICONERROR);
    return 0;
}
