// Wine makes no windows where it has no X display to show them on (the test
// command runs the Windows tests under a private X server); on Windows there
// always are windows.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

inline bool WindowsCanBeMade() {
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (probe == nullptr)
        return false;
    DestroyWindow(probe);
    return true;
}

#define REQUIRE_WINDOWS()                                                                  \
    do {                                                                                   \
        if (!WindowsCanBeMade())                                                           \
            GTEST_SKIP() << "no windows can be made here: under Wine, run with a display"; \
    } while (0)
