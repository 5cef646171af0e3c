// Form, paint box and timer on Win32: keys as posted messages, the window's
// frame and client area, painting, timer messages that fall due while the
// thread is busy.
#include "application_test_support.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace toolkit_test;

// Keys come as the system's virtual-key codes; Alt with a key comes as a
// system key, with ssAlt; Escape can end the loop.
TEST(Form, KeysArriveAsVirtualKeyCodesAndEscapeCanEndTheLoop) {
    REQUIRE_WINDOWS();
    const KeysSeen seen = KeysSeenBy([](TForm& form) {
        HWND w = form.Handle();
        for (WPARAM key : {WPARAM('A'), WPARAM(VK_RETURN), WPARAM(VK_SPACE), WPARAM(VK_LEFT), WPARAM(VK_F1)})
            PostMessageW(w, WM_KEYDOWN, key, 1);
        PostMessageW(w, WM_SYSKEYDOWN, 'X', LPARAM(1) | (LPARAM(1) << 29));  // Alt+X
        PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 1);
        PostMessageW(w, WM_KEYDOWN, 'B', 1);  // after Escape: the loop has ended
    });
    EXPECT_EQ(seen.keys, (std::vector<WORD>{'A', 13, 32, 37, 112, 'X', 27}));
    ASSERT_EQ(seen.shifts.size(), 7u);
    EXPECT_EQ(seen.shifts[0], 0u);
    EXPECT_EQ(seen.shifts[5], TShiftState(ssAlt));
}

TEST(Form, DialogHasCaptionAndCloseBoxOnlyAndItsClientAreaWhereAsked) {
    REQUIRE_WINDOWS();
    TTestForm form(nullptr);
    SetUpProgramWindow(form);
    HWND w = form.Handle();
    ASSERT_NE(w, nullptr);
    const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU) << "the close box";
    EXPECT_FALSE(style & WS_THICKFRAME) << "not resizable";
    EXPECT_FALSE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_EQ(form.ClientWidth(), 600);
    EXPECT_EQ(form.ClientHeight(), 201);
    // This test program declares no scaling awareness: the system's pixels are
    // picture pixels.
    RECT client{};
    GetClientRect(w, &client);
    EXPECT_EQ(client.right, 600);
    EXPECT_EQ(client.bottom, 201);
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    EXPECT_EQ(origin.x, 100);
    EXPECT_EQ(origin.y, 100);
    wchar_t caption[32] = L"";
    GetWindowTextW(w, caption, 32);
    EXPECT_STREQ(caption, L"Quavern");
}

// The window class carries the program's icon (its icon resource 1; this
// test program carries the project's): the large image for Alt+Tab and the
// taskbar, the small one for the title bar, each at the system's size.
TEST(Form, WindowClassCarriesTheProgramsLargeAndSmallIcon) {
    REQUIRE_WINDOWS();
    TTestForm form(nullptr);
    HWND w = form.Handle();
    ASSERT_NE(w, nullptr);
    const struct {
        int index, widthMetric;
        const char* name;
    } icons[] = {{GCLP_HICON, SM_CXICON, "large"}, {GCLP_HICONSM, SM_CXSMICON, "small"}};
    for (const auto& c : icons) {
        SCOPED_TRACE(c.name);
        auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(w, c.index));
        ASSERT_NE(icon, nullptr);
        ICONINFO parts{};
        ASSERT_TRUE(GetIconInfo(icon, &parts));
        BITMAP bitmap{};
        GetObjectW(parts.hbmColor, sizeof(bitmap), &bitmap);
        EXPECT_EQ(bitmap.bmWidth, GetSystemMetrics(c.widthMetric));
        EXPECT_EQ(bitmap.bmBitsPixel, 32) << "the full-colour image, not a reduced one";
        DeleteObject(parts.hbmColor);
        DeleteObject(parts.hbmMask);
    }
}

// What the window shows, read back through WM_PRINTCLIENT (the same painting
// as WM_PAINT, into a bitmap of the test's): the form's colour where OnPaint
// draws nothing, the picture where it draws; Refresh paints before it returns.
TEST(PaintBox, CoversClientAreaAndRefreshPaintsAtOnce) {
    REQUIRE_WINDOWS();
    PaintBoxForm f;
    f.form.SetColor(clBtnFace);
    f.form.SetDoubleBuffered(true);
    f.drawPicture = false;
    EXPECT_EQ(f.box->Width(), 60);
    EXPECT_EQ(f.box->Height(), 21);

    TBitmap shown;
    shown.SetSize(60, 21);
    auto capture = [&] { SendMessageW(f.form.Handle(), WM_PRINTCLIENT, WPARAM(shown.Canvas()->Handle()), PRF_CLIENT); };
    capture();
    EXPECT_EQ(shown.Pixel(7, 3), clBtnFace);
    EXPECT_EQ(shown.Pixel(59, 20), clBtnFace);
    f.drawPicture = true;
    capture();
    for (int x = 0; x < 60; ++x)
        for (int y = 0; y < 21; ++y)
            ASSERT_EQ(shown.Pixel(x, y), x == 7 ? clLime : clBlack) << x << "," << y;

    f.form.Show();
    const int before = f.paints;
    f.box->Refresh();
    EXPECT_EQ(f.paints, before + 1) << "Refresh must paint before it returns";
}

// A main thread busy for the time of many ticks gets one tick afterwards,
// not a pile of them: the picture is drawn once, then at the pace again.
TEST(Timer, ABusyMainThreadGetsOneTickNotAPile) {
    TTimer timer(nullptr);
    int ticks = 0;
    timer.OnTimer = [&](TObject*) { ++ticks; };
    timer.SetInterval(20);
    timer.SetEnabled(true);
    Sleep(400);  // busy: some twenty ticks fall due meanwhile
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    EXPECT_LE(ticks, 2) << "the ticks that fell due while the thread was busy piled up";
    // And it goes on ticking.
    const int before = ticks;
    ProcessMessagesUntil([&] { return ticks >= before + 3; });
    EXPECT_GE(ticks, before + 3);
    timer.SetEnabled(false);
}

}  // namespace
