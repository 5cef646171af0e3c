// Shows the toolkit's message dialog with the text given as the first argument,
// as the program shows a fatal error. Built under the program's own name, so that
// the dialog's caption, and with it the dialog's size, is the same: the tests
// compare the program's dialog with this one, pixel for pixel, to read its text.
#include <string>

#include "toolkit.h"

int main(int argc, char** argv) {
    TApplication::InitializeArgs(&argc, argv);
    TApplication App;
    App.Initialize();
    ShowMessage(argc > 1 ? argv[1] : "");
    return 0;
}
