// Application, form, paint box and timer on Win32: the message loop driven by
// posted messages, the window's frame and client area, painting, timer
// messages that fall due while the thread is busy.
#include "application_test_support.h"
#include "toolkit.h"
#include "windows_available.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace toolkit_test;

TEST(Application, ClosingTheMainFormEndsRunAndAsksFirst)
{
    REQUIRE_WINDOWS();
    TestApplication test;
    TApplication& app = test.app;
    TTestForm* form = test.form;
    int queries = 0;
    form->OnCloseQuery = [&](TObject*, bool& canClose) {
        ++queries;
        canClose = queries > 1;  // the first close is refused
    };
    bool stillShownAfterRefusal = false;
    auto close = After(50, [&] {
        EXPECT_TRUE(IsWindowVisible(form->Handle()));
        SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
        stillShownAfterRefusal = IsWindowVisible(form->Handle());
        PostMessageW(form->Handle(), WM_CLOSE, 0, 0);  // as the close box does
    });
    // A safety net, far beyond any delay of a busy machine.
    bool safetyNet = false;
    auto net = After(30000, [&] {
        safetyNet = true;
        app.Terminate();
    });
    app.Run();
    EXPECT_FALSE(safetyNet) << "closing the main form did not end the loop";
    EXPECT_TRUE(stillShownAfterRefusal) << "a refused close keeps the window";
    EXPECT_EQ(queries, 2);
    EXPECT_TRUE(app.Terminated());
    EXPECT_FALSE(IsWindowVisible(form->Handle()));
}

// Keys come as the system's virtual-key codes; Alt with a key comes as a
// system key, with ssAlt; Escape can end the loop.
TEST(Form, KeysArriveAsVirtualKeyCodesAndEscapeCanEndTheLoop)
{
    REQUIRE_WINDOWS();
    TestApplication test;
    TApplication& app = test.app;
    TTestForm* form = test.form;
    std::vector<WORD> keys;
    std::vector<TShiftState> shifts;
    form->OnKeyDown = [&](TObject* sender, WORD& key, TShiftState shift) {
        EXPECT_EQ(sender, form);
        keys.push_back(key);
        shifts.push_back(shift);
        if (key == VK_ESCAPE)
            Application->Terminate();
    };
    auto press = After(50, [&] {
        HWND w = form->Handle();
        for (WPARAM key : {WPARAM('A'), WPARAM(VK_RETURN), WPARAM(VK_SPACE), WPARAM(VK_LEFT), WPARAM(VK_F1)})
            PostMessageW(w, WM_KEYDOWN, key, 1);
        PostMessageW(w, WM_SYSKEYDOWN, 'X', LPARAM(1) | (LPARAM(1) << 29));  // Alt+X
        PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 1);
        PostMessageW(w, WM_KEYDOWN, 'B', 1);  // after Escape: the loop has ended
    });
    auto net = After(30000, [&] { app.Terminate(); });
    app.Run();
    EXPECT_EQ(keys, (std::vector<WORD>{'A', 13, 32, 37, 112, 'X', 27}));
    ASSERT_EQ(shifts.size(), 7u);
    EXPECT_EQ(shifts[0], 0u);
    EXPECT_EQ(shifts[5], TShiftState(ssAlt));
}

TEST(Form, DialogHasCaptionAndCloseBoxOnlyAndItsClientAreaWhereAsked)
{
    REQUIRE_WINDOWS();
    TTestForm form(nullptr);
    form.SetBorderStyle(bsDialog);
    form.SetCaption("Quavern");
    form.SetClientHeight(201);
    form.SetClientWidth(600);
    form.SetTop(100);
    form.SetLeft(100);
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
TEST(Form, WindowClassCarriesTheProgramsLargeAndSmallIcon)
{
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
TEST(PaintBox, CoversClientAreaAndRefreshPaintsAtOnce)
{
    REQUIRE_WINDOWS();
    TTestForm form(nullptr);
    form.SetBorderStyle(bsDialog);
    form.SetColor(clBtnFace);
    form.SetDoubleBuffered(true);
    form.SetClientWidth(60);
    form.SetClientHeight(21);
    auto* box = new TPaintBox(&form);  // owned by the form
    box->SetAlign(alClient);
    EXPECT_EQ(box->Width(), 60);
    EXPECT_EQ(box->Height(), 21);

    TBitmap picture;
    DrawLimeColumnPicture(picture);
    bool drawPicture = false;
    int paints = 0;
    box->OnPaint = [&](TObject*) {
        ++paints;
        if (drawPicture)
            box->Canvas()->Draw(0, 0, &picture);
    };

    TBitmap shown;
    shown.SetSize(60, 21);
    auto capture = [&] { SendMessageW(form.Handle(), WM_PRINTCLIENT, WPARAM(shown.Canvas()->Handle()), PRF_CLIENT); };
    capture();
    EXPECT_EQ(shown.Pixel(7, 3), clBtnFace);
    EXPECT_EQ(shown.Pixel(59, 20), clBtnFace);
    drawPicture = true;
    capture();
    for (int x = 0; x < 60; ++x)
        for (int y = 0; y < 21; ++y)
            ASSERT_EQ(shown.Pixel(x, y), x == 7 ? clLime : clBlack) << x << "," << y;

    form.Show();
    const int before = paints;
    box->Refresh();
    EXPECT_EQ(paints, before + 1) << "Refresh must paint before it returns";
}

// A main thread busy for the time of many ticks gets one tick afterwards,
// not a pile of them: the picture is drawn once, then at the pace again.
TEST(Timer, ABusyMainThreadGetsOneTickNotAPile)
{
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
