// Application, form, paint box and timer on Win32: the message loop driven by
// posted messages, the window's frame and client area, painting.
#include "toolkit.h"
#include "windows_available.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Makes a test's own application object the global one for its duration.
class UseApplication {
public:
    explicit UseApplication(TApplication* app) : m_previous(Application) { Application = app; }
    ~UseApplication() { Application = m_previous; }

private:
    TApplication* m_previous;
};

class TTestForm : public TForm {
public:
    explicit TTestForm(TComponent* owner) : TForm(owner)
    {
        OnCreate = [this](TObject*) {
            created = true;
            if (terminateInCreate)
                Application->Terminate();
        };
    }
    static inline bool terminateInCreate = false;
    bool created = false;
};

// Runs action once on the main thread, from the message loop, after delayMs.
std::unique_ptr<TTimer> After(unsigned delayMs, std::function<void()> action)
{
    auto timer = std::make_unique<TTimer>(nullptr);
    TTimer* t = timer.get();
    timer->OnTimer = [t, action](TObject*) {
        t->SetEnabled(false);
        action();
    };
    timer->SetInterval(delayMs);
    timer->SetEnabled(true);
    return timer;
}

TEST(Application, TerminateBeforeRunEndsRunAtOnce)
{
    TApplication app;
    app.Initialize();
    UseApplication use(&app);
    TTestForm::terminateInCreate = true;
    TTestForm* form = nullptr;
    app.CreateForm(&form);
    TTestForm::terminateInCreate = false;
    ASSERT_TRUE(form->created);
    EXPECT_TRUE(app.Terminated());
    bool loopRan = false;
    auto safetyNet = After(2000, [&] {
        loopRan = true;
        PostQuitMessage(1);
    });
    app.Run();
    EXPECT_FALSE(loopRan) << "Run entered the message loop";
    EXPECT_FALSE(IsWindowVisible(form->Handle()));
}

TEST(Application, ClosingTheMainFormEndsRunAndAsksFirst)
{
    REQUIRE_WINDOWS();
    TApplication app;
    app.Initialize();
    UseApplication use(&app);
    TTestForm* form = nullptr;
    app.CreateForm(&form);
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
    TApplication app;
    app.Initialize();
    UseApplication use(&app);
    TTestForm* form = nullptr;
    app.CreateForm(&form);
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
    picture.SetSize(60, 21);
    picture.Canvas()->Brush()->Color = clBlack;
    picture.Canvas()->FillRect(Rect(0, 0, 60, 21));
    picture.Canvas()->Pen()->Color = clLime;
    picture.Canvas()->MoveTo(7, 0);
    picture.Canvas()->LineTo(7, 21);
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

TEST(Timer, TicksAtItsIntervalUntilDisabled)
{
    TTimer timer(nullptr);
    int ticks = 0;
    std::vector<std::chrono::steady_clock::time_point> times;
    const auto start = std::chrono::steady_clock::now();
    timer.OnTimer = [&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        times.push_back(std::chrono::steady_clock::now());
        if (++ticks == 10)
            timer.SetEnabled(false);
    };
    timer.SetInterval(20);
    EXPECT_FALSE(timer.Enabled());
    timer.SetEnabled(true);
    EXPECT_TRUE(timer.Enabled());
    // Until the tenth tick and 100 ms more; a bound only a timer that stopped
    // ticking reaches.
    MSG msg;
    auto waitUntil = [&](auto done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    };
    waitUntil([&] { return ticks >= 10; });
    const auto after = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    waitUntil([&] { return std::chrono::steady_clock::now() >= after; });
    EXPECT_EQ(ticks, 10) << "no tick after it was disabled";
    EXPECT_FALSE(timer.Enabled());
    ASSERT_EQ(times.size(), 10u);
    // 10 ticks of 20 ms never come in less than 200 ms (less 5 ms of clock
    // granularity). How close to 20 ms they come is measured, not tested.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times.back() - start).count(), 195);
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
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ticks < before + 3 && std::chrono::steady_clock::now() < limit) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
    EXPECT_GE(ticks, before + 3);
    timer.SetEnabled(false);
}

}  // namespace
