// What the application, form and timer tests of every backend use: a test's
// own application object, a form that notes its creation, actions run later
// from the event loop, the event loop turned by hand, a form's keys recorded,
// the program's dialog form, a form with a paint box and the one-line picture.
// The few lines that differ per backend (is a window shown, closing it,
// turning the loop, can windows be made at all) are here too, so that a test
// using them runs on both unchanged.
#pragma once

#include "toolkit.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "win32/tests/windows_available.h"
#else
#include <QTest>
#include <QWidget>

// Qt's offscreen platform always makes windows.
#define REQUIRE_WINDOWS() \
    do {                  \
    } while (0)
#endif

namespace toolkit_test {

// Makes a test's own application object the global one for its duration.
class UseApplication {
public:
    explicit UseApplication(TApplication* app) : m_previous(Application) { Application = app; }
    ~UseApplication() { Application = m_previous; }
    UseApplication(const UseApplication&) = delete;
    UseApplication& operator=(const UseApplication&) = delete;

private:
    TApplication* m_previous;
};

class TTestForm : public TForm {
public:
    explicit TTestForm(TComponent* owner) : TForm(owner) {
        OnCreate = [this](TObject*) {
            created = true;
            if (terminateInCreate)
                Application->Terminate();
        };
    }
    static inline bool terminateInCreate = false;
    bool created = false;
};

// An application of the test's own, global while it lives, with a TTestForm
// as its main form. Members in this order: the global is restored before the
// application (and with it the form) goes.
struct TestApplication {
    TApplication app;
    UseApplication use{&app};
    TTestForm* form = nullptr;

    TestApplication() {
        app.Initialize();  // on Qt: the one from main() stays; nothing to do
        app.CreateForm(&form);
    }
};

// Runs action once on the main thread, from the event loop, after delayMs.
// The timer is the caller's: when it goes before firing, action never runs.
inline std::unique_ptr<TTimer> After(unsigned delayMs, std::function<void()> action) {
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

// Turns the event loop on this thread until done() holds or limit has passed.
// The limit is a net for a broken event source, far beyond any busy machine's
// delay, never the measure of a test.
inline void ProcessMessagesUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
#ifdef _WIN32
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
#else
        QTest::qWait(10);
#endif
    }
}

inline bool IsShown(const TForm& form) {
#ifdef _WIN32
    return IsWindowVisible(form.Handle());
#else
    return form.Handle()->isVisible();
#endif
}

// Asks the form to close and returns once it has been asked (OnCloseQuery has run).
inline void AskToCloseNow(TForm& form) {
#ifdef _WIN32
    SendMessageW(form.Handle(), WM_CLOSE, 0, 0);
#else
    form.Handle()->close();
#endif
}

// Asks the form to close as its close box does.
inline void ClickCloseBox(TForm& form) {
#ifdef _WIN32
    PostMessageW(form.Handle(), WM_CLOSE, 0, 0);  // handled by the loop, later
#else
    form.Handle()->close();
#endif
}

// What a main form's OnKeyDown saw while `press`, run from the event loop,
// sent it keys. The form ends the loop at Escape, as the program does.
struct KeysSeen {
    std::vector<WORD> keys;
    std::vector<TShiftState> shifts;
};

inline KeysSeen KeysSeenBy(const std::function<void(TForm&)>& press) {
    TestApplication test;
    TTestForm* form = test.form;
    KeysSeen seen;
    form->OnKeyDown = [&](TObject* sender, WORD& key, TShiftState shift) {
        EXPECT_EQ(sender, form);
        seen.keys.push_back(key);
        seen.shifts.push_back(shift);
        if (key == 27)  // Escape
            Application->Terminate();
    };
    auto pressLater = After(50, [&] { press(*form); });
    // A safety net, far beyond any delay of a busy machine: the loop ends at Escape.
    auto net = After(30000, [&] { test.app.Terminate(); });
    test.app.Run();
    return seen;
}

// The program's window as it sets it up: a dialog's frame, its caption, a
// client area of 600 x 201 at (100, 100).
inline void SetUpProgramWindow(TForm& form) {
    form.SetBorderStyle(bsDialog);
    form.SetCaption("Quavern");
    form.SetClientHeight(201);
    form.SetClientWidth(600);
    form.SetTop(100);
    form.SetLeft(100);
}

// 60 x 21 picture pixels: black, with one lime column at x = 7, top to bottom.
// A single column shows any smoothing into its neighbours and any shift.
inline void DrawLimeColumnPicture(TBitmap& picture) {
    picture.SetSize(60, 21);
    picture.Canvas()->Brush()->Color = clBlack;
    picture.Canvas()->FillRect(Rect(0, 0, 60, 21));
    picture.Canvas()->Pen()->Color = clLime;
    picture.Canvas()->MoveTo(7, 0);
    picture.Canvas()->LineTo(7, 21);
}

// A 60 x 21 dialog form whose client area is one paint box. The box's OnPaint
// counts its calls and, while drawPicture is set, draws the lime-column picture.
struct PaintBoxForm {
    TTestForm form{nullptr};
    TPaintBox* box = nullptr;  // owned by the form
    TBitmap picture;
    bool drawPicture = true;
    int paints = 0;

    PaintBoxForm() {
        form.SetBorderStyle(bsDialog);
        form.SetClientWidth(60);
        form.SetClientHeight(21);
        box = new TPaintBox(&form);
        box->SetAlign(alClient);
        DrawLimeColumnPicture(picture);
        box->OnPaint = [this](TObject*) {
            ++paints;
            if (drawPicture)
                box->Canvas()->Draw(0, 0, &picture);
        };
    }
};

}  // namespace toolkit_test
