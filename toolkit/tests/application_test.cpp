// The application's run and the timer as every backend must show them, through
// toolkit.h alone (and the support's few lines per backend). How each system
// delivers keys, frames a window or paints is tested beside its backend.
#include "application_test_support.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace toolkit_test;

// A termination asked for in FormCreate, before the loop, ends Run at once
// and nothing is ever shown.
TEST(Application, TerminateBeforeRunEndsRunAtOnce) {
    ASSERT_NE(Application, nullptr);
    TTestForm::terminateInCreate = true;
    TestApplication test;  // a second application object; main()'s stays the system's
    TTestForm::terminateInCreate = false;
    ASSERT_TRUE(test.form->created);
    EXPECT_TRUE(test.app.Terminated());

    // A safety net: should Run wrongly enter the loop, this ends it.
    bool loopRan = false;
    auto safetyNet = After(2000, [&] {
        loopRan = true;
        test.app.Terminate();
    });
    test.app.Run();
    EXPECT_FALSE(loopRan) << "Run entered the event loop";
    EXPECT_FALSE(IsShown(*test.form));
}

TEST(Application, ClosingTheMainFormEndsRunAndAsksFirst) {
    REQUIRE_WINDOWS();
    TestApplication test;
    TApplication& app = test.app;
    TTestForm* form = test.form;
    int queries = 0;
    form->OnCloseQuery = [&](TObject*, bool& canClose) {
        ++queries;
        canClose = queries > 1;  // the first close is refused
    };
    bool shownBeforeClose = false;
    bool stillShownAfterRefusal = false;
    auto close = After(50, [&] {
        shownBeforeClose = IsShown(*form);
        AskToCloseNow(*form);
        stillShownAfterRefusal = IsShown(*form);
        ClickCloseBox(*form);
    });
    // A safety net, far beyond any delay of a busy machine: the close must end the loop.
    bool safetyNet = false;
    auto net = After(30000, [&] {
        safetyNet = true;
        app.Terminate();
    });
    app.Run();
    EXPECT_FALSE(safetyNet) << "closing the main form did not end the loop";
    EXPECT_TRUE(shownBeforeClose);
    EXPECT_TRUE(stillShownAfterRefusal) << "a refused close keeps the window";
    EXPECT_EQ(queries, 2);
    EXPECT_TRUE(app.Terminated());
    EXPECT_FALSE(IsShown(*form));
}

TEST(Timer, TicksAtItsIntervalUntilDisabled) {
    using Clock = std::chrono::steady_clock;
    TTimer timer(nullptr);
    int ticks = 0;
    std::vector<Clock::time_point> times;
    const auto start = Clock::now();
    timer.OnTimer = [&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        times.push_back(Clock::now());
        if (++ticks == 10)
            timer.SetEnabled(false);
    };
    timer.SetInterval(20);
    EXPECT_FALSE(timer.Enabled());
    timer.SetEnabled(true);
    EXPECT_TRUE(timer.Enabled());
    // Until the tenth tick and 100 ms more; a bound only a timer that stopped
    // ticking reaches.
    ProcessMessagesUntil([&] { return ticks >= 10; });
    const auto after = Clock::now() + std::chrono::milliseconds(100);
    ProcessMessagesUntil([&] { return Clock::now() >= after; });
    EXPECT_EQ(ticks, 10) << "no tick after it was disabled";
    EXPECT_FALSE(timer.Enabled());
    ASSERT_EQ(times.size(), 10u);
    // 10 ticks of 20 ms never come in less than 200 ms (less 5 ms of clock
    // granularity). How close to 20 ms they come on a busy machine is a
    // measurement, not a test: the marker's pace in the end-to-end tests.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times.back() - start).count(), 195);
}

}  // namespace
