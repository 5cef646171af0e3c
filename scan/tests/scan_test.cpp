// The scan loop against a scripted engine: every reading, position and end
// state comes from a table, so each rule of the loop shows in the stored
// elements.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_engine.h"
#include "reference.h"
#include "scan.h"

namespace {

constexpr std::uint32_t Failed = 0xFFFFFFFFu;
constexpr std::int16_t U = -1;  // an element the scan never wrote

constexpr std::uint32_t Lv(std::uint32_t Left, std::uint32_t Right) { return (Right << 16) | Left; }

using TElement = std::pair<std::int16_t, std::int16_t>;  // left, right

// Arrays of Length elements plus one guard element behind them, all preset to
// U so that each store shows.
struct TLevels {
    explicit TLevels(std::uint32_t Length)
        : Length(Length),
          Left(new std::atomic<std::int16_t>[Length + 1]),
          Right(new std::atomic<std::int16_t>[Length + 1]) {
        for (std::uint32_t i = 0; i <= Length; ++i) {
            Left[i].store(U);
            Right[i].store(U);
        }
    }
    std::vector<TElement> Elements() const {
        std::vector<TElement> Out;
        for (std::uint32_t i = 0; i < Length; ++i)
            Out.emplace_back(Left[i].load(), Right[i].load());
        return Out;
    }
    TElement Guard() const { return {Left[Length].load(), Right[Length].load()}; }

    std::uint32_t Length;
    std::unique_ptr<std::atomic<std::int16_t>[]> Left;
    std::unique_ptr<std::atomic<std::int16_t>[]> Right;
};

std::string Show(const std::vector<TElement>& Elements) {
    std::ostringstream Out;
    for (const auto& [L, R] : Elements)
        Out << '(' << L << ',' << R << ')';
    return Out.str();
}

struct TScanCase {
    const char* Name;
    HCHANNEL Handle;  // what the scan is given; the script answers for handle 1
    std::vector<TFakeReading> Readings;
    bool StopBeforeStart;
    std::size_t StopAtReading;   // sets StopScan inside that reading; 0: never
    std::size_t ClearAtReading;  // clears BytesPerColumn inside that reading; 0: never
    std::vector<TElement> Expected;
    std::size_t LevelCalls;
    std::size_t PositionCalls;
};

// Six columns of 100 bytes each.
constexpr std::uint32_t Length = 6;
constexpr std::uint32_t ColumnBytes = 100;

const std::vector<TScanCase> Cases = {
    {"a jump of several columns stores one element",
     1,
     {{Lv(10, 20), 1, 50}, {Lv(30, 5), 1, 150}, {Lv(7, 8), 1, 550}, {Lv(9, 9), 1, 560}, {Lv(1, 2), 0, 600}},
     false,
     0,
     0,
     {{U, U}, {30, 20}, {7, 8}, {9, 9}, {U, U}, {U, U}},
     5,
     4},
    {"maxima since the last element, the advancing pass included; then from 0",
     1,
     {{Lv(100, 200), 1, 10}, {Lv(300, 50), 1, 60}, {Lv(150, 400), 1, 120}, {Lv(10, 20), 1, 220}, {Lv(0, 0), 0, 230}},
     false,
     0,
     0,
     {{U, U}, {300, 400}, {10, 20}, {0, 0}, {U, U}, {U, U}},
     5,
     4},
    {"the end of data stores one last element",
     1,
     {{Lv(5, 6), 1, 40}, {Lv(7, 3), 0, 80}},
     false,
     0,
     0,
     {{U, U}, {7, 6}, {U, U}, {U, U}, {U, U}, {U, U}},
     2,
     1},
    {"reaching the last column ends the scan without writing past the array",
     1,
     {{Lv(1, 1), 1, 100},
      {Lv(2, 2), 1, 200},
      {Lv(3, 3), 1, 300},
      {Lv(4, 4), 1, 400},
      {Lv(5, 5), 1, 500},
      {Lv(6, 6), 1, 600},
      {Lv(7, 7), 1, 650}},
     false,
     0,
     0,
     {{U, U}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}},
     6,
     6},
    {"a jump past the last column stores that pass's element and ends",
     1,
     {{Lv(1, 1), 1, 100}, {Lv(2, 2), 1, 900}, {Lv(3, 3), 1, 950}},
     false,
     0,
     0,
     {{U, U}, {1, 1}, {2, 2}, {U, U}, {U, U}, {U, U}},
     2,
     2},
    {"StopScan set before the first pass: no reading at all",
     1,
     {{Lv(1, 1), 1, 100}},
     true,
     0,
     0,
     {{U, U}, {U, U}, {U, U}, {U, U}, {U, U}, {U, U}},
     0,
     0},
    {"StopScan set during a pass: that pass completes, no further pass",
     1,
     {{Lv(1, 1), 1, 100}, {Lv(2, 2), 1, 200}, {Lv(3, 3), 1, 300}},
     false,
     2,
     0,
     {{U, U}, {1, 1}, {2, 2}, {U, U}, {U, U}, {U, U}},
     2,
     2},
    {"BytesPerColumn cleared mid-scan: that pass neither divides nor stores",
     1,
     {{Lv(1, 1), 1, 100}, {Lv(2, 2), 1, 200}, {Lv(3, 3), 1, 300}},
     false,
     0,
     2,
     {{U, U}, {1, 1}, {U, U}, {U, U}, {U, U}, {U, U}},
     2,
     1},
    {"a failed reading adds nothing to the peaks, yet its pass still advances",
     1,
     {{Lv(100, 200), 1, 50}, {Failed, 1, 150}, {Lv(3, 4), 1, 250}, {Failed, 0, 250}},
     false,
     0,
     0,
     {{U, U}, {100, 200}, {3, 4}, {0, 0}, {U, U}, {U, U}},
     4,
     3},
    {"full scale 32768 is stored as 32767",
     1,
     {{Lv(32768, 1), 1, 100}, {Lv(2, 32768), 1, 200}, {Lv(32768, 32768), 0, 200}},
     false,
     0,
     0,
     {{U, U}, {32767, 1}, {2, 32767}, {32767, 32767}, {U, U}, {U, U}},
     3,
     2},
    {"a 0 handle stores one element of silence and ends",
     0,
     {{Lv(9, 9), 1, 100}},
     false,
     0,
     0,
     {{U, U}, {0, 0}, {U, U}, {U, U}, {U, U}, {U, U}},
     1,
     0},
};

TEST(ScanLevels, ScriptedEngine) {
    for (const TScanCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLevels Levels(Length);
        std::atomic<std::uint32_t> BytesPerColumn{ColumnBytes};
        std::atomic<bool> StopScan{Case.StopBeforeStart};

        TFakeChannel Channel;
        Channel.Handle = 1;
        Channel.Readings = Case.Readings;
        Channel.OnReading = [&](std::size_t Reading) {
            if (Reading == Case.StopAtReading)
                StopScan.store(true);
            if (Reading == Case.ClearAtReading)
                BytesPerColumn.store(0);
        };
        FakeEngineLoad(std::move(Channel));

        ScanLevels(Case.Handle, TScanTarget{Levels.Left.get(), Levels.Right.get(), Length, &BytesPerColumn, &StopScan});

        EXPECT_EQ(Show(Levels.Elements()), Show(Case.Expected));
        EXPECT_EQ(Levels.Guard(), TElement(U, U)) << "element " << Length << " was written";
        EXPECT_EQ(FakeEngineRecord().LevelCalls, Case.LevelCalls);
        EXPECT_EQ(FakeEngineRecord().PositionCalls, Case.PositionCalls);
        EXPECT_EQ(FakeEngineRecord().Freed, std::vector<HCHANNEL>{Case.Handle})
            << "the channel is freed once, at the end";
    }
}

// The program's display: a file of exactly as many columns as it is wide fills
// elements 1..599 (one per advance), and the pass that reaches column 600 ends the scan.
TEST(ScanLevels, FullWidthFile) {
    constexpr auto Width = static_cast<std::uint32_t>(testsupport::kDisplayWidth);
    TLevels Levels(Width);
    std::atomic<std::uint32_t> BytesPerColumn{4};
    std::atomic<bool> StopScan{false};
    TFakeChannel Channel;
    for (std::uint32_t i = 1; i <= 650; ++i)
        Channel.Readings.push_back({Lv(i, 1000 + i), 1, 4ull * i});
    FakeEngineLoad(std::move(Channel));

    ScanLevels(1, TScanTarget{Levels.Left.get(), Levels.Right.get(), Width, &BytesPerColumn, &StopScan});

    const auto Elements = Levels.Elements();
    EXPECT_EQ(Elements[0], TElement(U, U));
    for (std::uint32_t i = 1; i < Width; ++i)
        ASSERT_EQ(Elements[i], TElement(i, 1000 + i)) << "element " << i;
    EXPECT_EQ(Levels.Guard(), TElement(U, U));
    EXPECT_EQ(FakeEngineRecord().LevelCalls, Width);
}

// The main thread stops a running scan, as closing the window does, while it
// reads the arrays as a tick would.
TEST(ScanLevels, StopFromAnotherThread) {
    TLevels Levels(Length);
    std::atomic<std::uint32_t> BytesPerColumn{1u << 30};  // never advances: the scan runs until stopped
    std::atomic<bool> StopScan{false};
    std::atomic<std::size_t> Taken{0};
    TFakeChannel Channel;
    Channel.Readings = {{Lv(1, 1), 1, 10}};
    Channel.RepeatLast = true;
    Channel.OnReading = [&](std::size_t Reading) { Taken.store(Reading); };
    FakeEngineLoad(std::move(Channel));

    std::thread Scan([&] {
        ScanLevels(1, TScanTarget{Levels.Left.get(), Levels.Right.get(), Length, &BytesPerColumn, &StopScan});
    });
    while (Taken.load() < 1000) {
        for (std::uint32_t i = 0; i < Length; ++i)
            (void)Levels.Left[i].load(std::memory_order_relaxed);
        std::this_thread::yield();
    }
    StopScan.store(true);
    const std::size_t TakenAtStop = Taken.load();
    Scan.join();
    // The pass under way when the flag was set ends, and no other begins.
    EXPECT_LE(Taken.load(), TakenAtStop + 1);
    EXPECT_EQ(FakeEngineRecord().Freed, std::vector<HCHANNEL>{1});
}

}  // namespace
