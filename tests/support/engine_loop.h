// For tests of the engine: the end sync that loops a channel, as the program
// sets it, every level of a channel read as the scan reads them, the wait on
// state, and captures retried while the machine is too busy to keep the output
// fed.
#pragma once

#include "engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace testsupport {

// How often LoopToStart has run; tests reset it before they play.
inline std::atomic<int> g_loopSyncs{0};

// End sync (mix time): rewinds the channel, so that the next block goes on with
// its start. A second try covers a position call that fails once.
inline void LoopToStart(HSYNC, HCHANNEL channel, uint32_t, uint32_t) {
    g_loopSyncs.fetch_add(1);
    if (!BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE))
        BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE);
}

// Every level of a decoding channel from where it stands to its end, one
// 20 ms reading per call as the scan makes them. The cap, hours of sound, only
// keeps a channel that never ends from hanging the test.
inline constexpr std::size_t kMaxLevels = 1000000;
inline std::vector<std::uint32_t> ReadEveryLevel(HCHANNEL channel) {
    std::vector<std::uint32_t> levels;
    while (BASS_ChannelIsActive(channel) == BASS_ACTIVE_PLAYING && levels.size() < kMaxLevels)
        levels.push_back(BASS_ChannelGetLevel(channel));
    return levels;
}

// Waits until `done()` holds, checking every 2 ms; false once `bound` has
// passed. The bound only keeps a broken engine from hanging the run: tests
// wait for the state they judge, never for a time a busy machine may miss.
template <class Pred>
bool WaitFor(Pred&& done, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline constexpr int kCaptureAttempts = 3;

// A capture made while the output ran dry says nothing about gaps. Runs
// `attempt(bool* starved)`, which captures and sets *starved when the output
// ran dry meanwhile, until one attempt was fed all along, kCaptureAttempts
// times at most. Fails when every attempt starved, or when one ended in a
// fatal failure (reported already; the caller should not go on).
template <class Attempt>
::testing::AssertionResult CaptureUntilFed(Attempt&& attempt) {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    auto fatalFailures = [result] {
        int n = 0;
        for (int i = 0; i < result->total_part_count(); ++i)
            n += result->GetTestPartResult(i).fatally_failed() ? 1 : 0;
        return n;
    };
    const int fatalBefore = fatalFailures();
    for (int i = 0; i < kCaptureAttempts; ++i) {
        bool starved = false;
        attempt(&starved);
        if (fatalFailures() != fatalBefore)
            return ::testing::AssertionFailure() << "a capture attempt failed";
        if (!starved)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the machine starved the output in every one of " << kCaptureAttempts
                                         << " captures";
}

}  // namespace testsupport
