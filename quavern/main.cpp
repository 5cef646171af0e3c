// Program entry: build the window, run the event loop, then end cleanly.
#include "player.h"
#include "toolkit.h"

int main(int argc, char** argv) {
    TApplication::InitializeArgs(&argc, argv);
    {
        TApplication App;  // becomes Application; owns and finally deletes Form1
        Application->Initialize();
        Application->CreateForm(&Form1);
        Application->Run();
        // The scan thread runs an operation of Form1 and reads the level
        // arrays: it is stopped and awaited here, before the application
        // deletes the window.
        EndRun();
    }
    Form1 = nullptr;
    return 0;
}
