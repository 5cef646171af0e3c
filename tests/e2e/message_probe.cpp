// Shows one of the toolkit's message dialogs with the given text, as the program
// shows it: `message TEXT` as a fatal error is shown (ShowMessage), `error TEXT`
// as the failed start is (MessageBoxA: no owner, the default caption, the error
// icon). Built under the program's own name, so that a caption taken from it,
// and with it the dialog's size, is the same: the tests compare the program's
// dialog with this one, pixel for pixel, to read its text.
#include <string>

#include "toolkit.h"

int main(int argc, char** argv) {
    TApplication::InitializeArgs(&argc, argv);
    TApplication App;
    App.Initialize();
    const std::string Kind = argc > 1 ? argv[1] : "";
    const std::string Text = argc > 2 ? argv[2] : "";
    if (Kind == "message")
        ShowMessage(Text);
    else if (Kind == "error")
        MessageBoxA(nullptr, Text.c_str(), nullptr, MB_ICONERROR);
    else
        return 2;
    return 0;
}
