// Application, form, paint box and timer on the offscreen platform.
#include "toolkit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cmath>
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

// A termination asked for in FormCreate, before the loop, ends Run at once
// and nothing is ever shown.
TEST(Application, TerminateBeforeRunEndsRunAtOnce)
{
    ASSERT_NE(Application, nullptr);
    TApplication app;  // a second application object; Qt's stays the one from main
    UseApplication use(&app);
    TTestForm::terminateInCreate = true;
    TTestForm* form = nullptr;
    app.CreateForm(&form);
    TTestForm::terminateInCreate = false;
    ASSERT_TRUE(form->created);
    EXPECT_TRUE(app.Terminated());

    // A safety net: should Run wrongly enter the loop, this ends it.
    bool loopRan = false;
    QTimer::singleShot(2000, [&] {
        loopRan = true;
        QCoreApplication::exit(1);
    });
    app.Run();
    EXPECT_FALSE(loopRan) << "Run entered the event loop";
    EXPECT_FALSE(form->Handle()->isVisible());
}

TEST(Application, ClosingTheMainFormEndsRunAndAsksFirst)
{
    TApplication app;
    UseApplication use(&app);
    TTestForm* form = nullptr;
    app.CreateForm(&form);
    int queries = 0;
    form->OnCloseQuery = [&](TObject*, bool& canClose) {
        ++queries;
        canClose = queries > 1;  // the first close is refused
    };
    QTimer::singleShot(50, [&] {
        EXPECT_TRUE(form->Handle()->isVisible());
        form->Handle()->close();
        EXPECT_TRUE(form->Handle()->isVisible()) << "a refused close keeps the window";
        form->Handle()->close();
    });
    // A safety net, far beyond any delay of a busy machine: the close must end the loop.
    bool safetyNet = false;
    QTimer::singleShot(30000, [&] {
        safetyNet = true;
        QCoreApplication::exit(1);
    });
    app.Run();
    EXPECT_FALSE(safetyNet) << "closing the main form did not end the loop";
    EXPECT_EQ(queries, 2);
    EXPECT_TRUE(app.Terminated());
}

TEST(Form, KeysArriveAsVirtualKeyCodesAndEscapeCanEndTheLoop)
{
    TApplication app;
    UseApplication use(&app);
    TTestForm* form = nullptr;
    app.CreateForm(&form);
    std::vector<WORD> keys;
    std::vector<TShiftState> shifts;
    form->OnKeyDown = [&](TObject* sender, WORD& key, TShiftState shift) {
        EXPECT_EQ(sender, form);
        keys.push_back(key);
        shifts.push_back(shift);
        if (key == 27)
            Application->Terminate();
    };
    QTimer::singleShot(50, [&] {
        QWidget* w = form->Handle();
        QTest::keyClick(w, Qt::Key_A);
        QTest::keyClick(w, Qt::Key_Return);
        QTest::keyClick(w, Qt::Key_Space);
        QTest::keyClick(w, Qt::Key_5, Qt::ShiftModifier);
        QTest::keyClick(w, Qt::Key_Left);
        QTest::keyClick(w, Qt::Key_Down);
        QTest::keyClick(w, Qt::Key_F1);
        QTest::keyClick(w, Qt::Key_Escape);
    });
    QTimer::singleShot(3000, [] { QCoreApplication::exit(1); });
    app.Run();
    // Shift itself arrives too (16): a handler sees every key that goes down, modifiers included.
    EXPECT_EQ(keys, (std::vector<WORD>{'A', 13, 32, 16, '5', 37, 40, 112, 27}));
    ASSERT_EQ(shifts.size(), 9u);
    EXPECT_EQ(shifts[4], TShiftState(ssShift));
    EXPECT_EQ(shifts[0], 0u);
}

TEST(Form, DialogHasFixedClientSizeAndNoMinMaxBox)
{
    TTestForm form(nullptr);
    form.SetBorderStyle(bsDialog);
    form.SetCaption("Quavern");
    form.SetClientHeight(201);
    form.SetClientWidth(600);
    form.SetTop(100);
    form.SetLeft(100);
    QWidget* w = form.Handle();
    EXPECT_EQ(form.ClientWidth(), 600);
    EXPECT_EQ(form.ClientHeight(), 201);
    EXPECT_EQ(w->minimumSize(), QSize(600, 201));
    EXPECT_EQ(w->maximumSize(), QSize(600, 201));
    EXPECT_EQ(w->geometry(), QRect(100, 100, 600, 201));
    EXPECT_EQ(w->windowTitle(), "Quavern");
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
}

// The paint box covers the client area before the window is shown (the
// program sizes its bitmap from it), and Refresh paints through OnPaint at once.
TEST(PaintBox, CoversClientAreaAndRefreshPaintsAtOnce)
{
    TTestForm form(nullptr);
    form.SetBorderStyle(bsDialog);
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
    int paints = 0;
    box->OnPaint = [&](TObject*) {
        ++paints;
        box->Canvas()->Draw(0, 0, &picture);
    };
    form.Show();
    QTest::qWait(20);
    const int before = paints;
    box->Refresh();
    EXPECT_EQ(paints, before + 1) << "Refresh must paint before it returns";

    const QImage shown = form.Handle()->grab().toImage();
    const qreal scale = shown.devicePixelRatio();
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
        EXPECT_DOUBLE_EQ(scale, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
    }
    ASSERT_EQ(shown.width(), qRound(60 * scale));
    // Each picture pixel becomes whole device pixels of its own colour: no
    // smoothing into neighbours, at any scale factor. The one-pixel line is a
    // run of whole device columns, lime from top to bottom.
    std::vector<int> limeColumns;
    for (int x = 0; x < shown.width(); ++x) {
        int lime = 0;
        for (int y = 0; y < shown.height(); ++y) {
            const QRgb device = shown.pixel(x, y) & 0xFFFFFF;
            ASSERT_TRUE(device == 0x000000 || device == 0x00FF00) << x << "," << y << " " << std::hex << device;
            lime += device == 0x00FF00;
        }
        if (lime > 0) {
            EXPECT_EQ(lime, shown.height()) << "column " << x;
            limeColumns.push_back(x);
        }
    }
    ASSERT_FALSE(limeColumns.empty());
    EXPECT_GE(int(limeColumns.size()), int(std::floor(scale)));
    EXPECT_LE(int(limeColumns.size()), int(std::ceil(scale)));
    EXPECT_EQ(limeColumns.back() - limeColumns.front() + 1, int(limeColumns.size()));
    EXPECT_NEAR(limeColumns.front(), 7 * scale, 1.0);
}

TEST(Timer, TicksAtItsIntervalUntilDisabled)
{
    TTimer timer(nullptr);
    int ticks = 0;
    QElapsedTimer clock;
    std::vector<qint64> times;
    timer.OnTimer = [&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        times.push_back(clock.elapsed());
        if (++ticks == 10)
            timer.SetEnabled(false);
    };
    timer.SetInterval(20);
    EXPECT_FALSE(timer.Enabled());
    clock.start();
    timer.SetEnabled(true);
    EXPECT_TRUE(timer.Enabled());
    // Until the tenth tick; a bound only a timer that stopped ticking reaches.
    for (int waited = 0; ticks < 10 && waited < 30000; waited += 50)
        QTest::qWait(50);
    QTest::qWait(100);
    EXPECT_EQ(ticks, 10) << "no tick after it was disabled";
    EXPECT_FALSE(timer.Enabled());
    ASSERT_EQ(times.size(), 10u);
    // 10 ticks of 20 ms never come in less than 200 ms (less 5 ms of clock
    // granularity). How close to 20 ms they come on a busy machine is a
    // measurement, not a test: the marker's pace in the end-to-end tests.
    EXPECT_GE(times.back(), 195);
}

}  // namespace
