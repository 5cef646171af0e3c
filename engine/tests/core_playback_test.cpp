// Playing channels through the real output path, captured with SDL's disk
// driver: the end sync loops seamlessly, the mixer never spins, and the heard
// position follows the sound.
#include "core_test_support.h"
#include "engine_loop.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using coretest::openSynthetic;
using coretest::SyntheticParams;
using namespace std::chrono_literals;

namespace {

using testsupport::g_loopSyncs;
using testsupport::LoopToStart;

std::atomic<int> g_syncs{0};

void CountOnly(HSYNC, HCHANNEL, uint32_t, uint32_t) { g_syncs.fetch_add(1); }

using coretest::DiskCapture;

// First frame of `capture` from which `pattern`'s first frames follow; -1 if none.
long findStart(const std::vector<std::int16_t>& capture, const std::vector<std::int16_t>& pattern, std::size_t frames) {
    const std::size_t n = capture.size() / 2;
    for (std::size_t k = 0; k + frames <= n; ++k) {
        bool match = true;
        for (std::size_t i = 0; i < 2 * frames && match; ++i)
            match = capture[2 * k + i] == pattern[i];
        if (match)
            return static_cast<long>(k);
    }
    return -1;
}

double cpuSeconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto seconds = [](FILETIME t) {  // 100 ns units
        return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
#endif
}

// Upward zero crossings of the left channel, with sub-frame precision.
std::vector<double> upwardCrossings(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    std::vector<double> out;
    for (std::size_t i = from + 1; i < to; ++i) {
        const double a = s[2 * (i - 1)];
        const double b = s[2 * i];
        if (a < 0 && b >= 0)
            out.push_back(static_cast<double>(i - 1) + a / (a - b));
    }
    return out;
}

}  // namespace

// A 44,100 Hz 16-bit source looped by the end sync comes out bit-exact, period
// after period: no frame missing, repeated or altered at the seams.
TEST(CorePlayback, LoopAt44100IsBitExact) {
    const std::size_t period = 13230;  // 0.3 s
    SyntheticParams params{
        .rate = 44100, .channels = 2, .frames = period, .maxChunk = 700, .sample = coretest::noiseSample};
    std::vector<std::int16_t> source(period * 2);
    for (std::size_t f = 0; f < period; ++f)
        for (int c = 0; c < 2; ++c)
            source[2 * f + static_cast<std::size_t>(c)] = coretest::noiseSample(f, c);

    std::vector<std::int16_t> capture;
    ASSERT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) {
        DiskCapture out;
        ASSERT_TRUE(out.ok());
        g_loopSyncs = 0;
        const std::uint32_t ch = openSynthetic(params, 0);
        ASSERT_NE(ch, 0u);
        ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, LoopToStart, 0), 0u);
        ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
        std::this_thread::sleep_for(1600ms);
        capture = out.capture();
        *starved = out.starved();
    }));

    const long start = findStart(capture, source, 256);
    ASSERT_GE(start, 0) << "the source never reached the output";
    for (long i = 0; i < start; ++i)
        ASSERT_EQ(capture[2 * static_cast<std::size_t>(i)], 0) << "noise before the start";
    const std::size_t frames = capture.size() / 2 - static_cast<std::size_t>(start);
    ASSERT_GE(frames, 3 * period) << "fewer than three periods captured";
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = (static_cast<std::size_t>(start) + i) * 2;
        const std::size_t want = (i % period) * 2;
        ASSERT_TRUE(capture[at] == source[want] && capture[at + 1] == source[want + 1])
            << "period " << i / period << ", frame " << i % period;
    }
    EXPECT_GE(g_loopSyncs.load(), 3);
}

// Other rates go through the resampler, whose state runs on across the seam: a
// sine with whole cycles per period comes out as one unbroken sine.
TEST(CorePlayback, ResampledLoopHasNoGap) {
    struct Case {
        int rate;
        std::size_t period;  // frames, 100 cycles
    };
    for (const Case c : {Case{22050, 5500}, Case{48000, 6000}}) {
        SCOPED_TRACE(c.rate);
        const double cycles = 100;
        const double outPeriod = 44100.0 * static_cast<double>(c.period) / (cycles * c.rate);  // frames per cycle
        SyntheticParams params{
            .rate = c.rate, .channels = 1, .frames = c.period, .sample = [c, cycles](std::uint64_t f, int) {
                const double phase = 2 * M_PI * cycles * static_cast<double>(f) / static_cast<double>(c.period);
                return static_cast<std::int16_t>(std::lrint(16000 * std::sin(phase)));
            }};
        std::vector<std::int16_t> capture;
        ASSERT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) {
            DiskCapture out;
            ASSERT_TRUE(out.ok());
            const std::uint32_t ch = openSynthetic(params, 0);
            ASSERT_NE(ch, 0u);
            ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, LoopToStart, 0), 0u);
            ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
            // About a second of sound (four periods and more), however long
            // a busy machine takes to make it.
            const long wanted = 44100L * 4;
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (out.capturedBytes() < wanted && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            capture = out.capture();
            *starved = out.starved();
        }));

        std::size_t first = 0;
        std::size_t last = 0;
        for (std::size_t i = 0; i < capture.size() / 2; ++i) {
            if (std::abs(capture[2 * i]) > 200) {
                if (first == 0)
                    first = i;
                last = i;
            }
        }
        ASSERT_GT(last, first + 3 * c.period * 44100 / static_cast<std::size_t>(c.rate)) << "fewer than three periods";
        const std::vector<double> crossings = upwardCrossings(capture, first + 200, last - 200);
        ASSERT_GT(crossings.size(), 100u);
        double worst = 0;
        for (std::size_t i = 1; i < crossings.size(); ++i)
            worst = std::max(worst, std::abs(crossings[i] - crossings[i - 1] - outPeriod));
        // A frame lost, repeated or a silent gap anywhere shifts a crossing by a frame or more.
        EXPECT_LT(worst, 0.1) << "cycle length off by " << worst << " frames";
        // Left and right carry the same mono source.
        for (std::size_t i = first; i < last; ++i)
            ASSERT_EQ(capture[2 * i], capture[2 * i + 1]);
    }
}

// A loop that yields no data at all (the decoder returns nothing after the
// seek) must not spin the mixer: at most one sync per mixed block, then silence.
TEST(CorePlayback, EmptyLoopDoesNotSpin) {
    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    g_loopSyncs = 0;
    SyntheticParams params{.rate = 44100, .channels = 2, .frames = 2000, .silentAfterSeek = true};
    const std::uint32_t ch = openSynthetic(params, 0);
    ASSERT_NE(ch, 0u);
    ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, LoopToStart, 0), 0u);
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
    std::this_thread::sleep_for(1000ms);
    const double cpu = cpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_EQ(BASS_ChannelIsActive(ch), BASS_ACTIVE_PLAYING) << "the sync keeps repositioning it";
    EXPECT_GT(g_loopSyncs.load(), 0);
    // 256-frame blocks paced by the device: about 172 a second, plus the
    // ring's fill (64 blocks).
    EXPECT_LT(g_loopSyncs.load(), static_cast<int>(wall * 44100 / 256) + 80);
    EXPECT_LT(cpu, 0.25 * wall);
    EXPECT_EQ(BASS_Free(), 1);
}

// Without a sync, or with one that does not reposition, a channel stops at its end.
TEST(CorePlayback, StopsAtTheEndWithoutRepositioning) {
    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    g_syncs = 0;
    const std::uint32_t plain = openSynthetic({.rate = 44100, .channels = 2, .frames = 4410}, 0);
    // Longer than the output's ring (0.6 s against 0.37 s), so its end is mixed
    // only about 0.2 s after it starts: the second Play below finds it still
    // playing, rather than restarting it at its end, even on a slow machine.
    const std::uint32_t counted = openSynthetic({.rate = 22050, .channels = 1, .frames = 13230}, 0);
    ASSERT_NE(plain, 0u);
    ASSERT_NE(counted, 0u);
    ASSERT_NE(BASS_ChannelSetSync(counted, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, CountOnly, 0), 0u);
    ASSERT_EQ(BASS_ChannelPlay(plain, 0), 1);
    ASSERT_EQ(BASS_ChannelPlay(counted, 0), 1);
    EXPECT_EQ(BASS_ChannelPlay(counted, 0), 1) << "playing again while playing is fine";
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(BASS_ChannelIsActive(plain), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelIsActive(counted), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(g_syncs.load(), 1);
    EXPECT_EQ(BASS_ChannelGetPosition(plain, BASS_POS_BYTE), 4410u * 4);

    // Rewound and played again, it plays and ends once more.
    ASSERT_EQ(BASS_ChannelSetPosition(counted, 0, BASS_POS_BYTE), 1);
    ASSERT_EQ(BASS_ChannelPlay(counted, 0), 1);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(g_syncs.load(), 2);
    EXPECT_EQ(BASS_Free(), 1);
}

// The heard position stays within the file, returns near the start just after
// each seam, and advances at the pace the device consumes frames (the disk
// driver's file grows at that pace; SDL's own pacing is a little slower than
// real time with these drivers).
TEST(CorePlayback, HeardPositionFollowsTheSound) {
    for (const int rate : {44100, 22050}) {
        SCOPED_TRACE(rate);
        DiskCapture out;
        ASSERT_TRUE(out.ok());
        const std::uint64_t lengthFrames = static_cast<std::uint64_t>(rate) / 2;  // 0.5 s
        const std::uint32_t ch = openSynthetic({.rate = rate, .channels = 2, .frames = lengthFrames}, 0);
        ASSERT_NE(ch, 0u);
        const std::uint64_t length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
        ASSERT_EQ(length, lengthFrames * 4);
        ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, LoopToStart, 0), 0u);
        ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);

        struct Sample {
            double seconds;
            std::uint64_t pos;
            double deviceFrames;
        };
        // Polled until the device has taken 1.8 s of sound, however long a
        // busy machine takes for it.
        const auto t0 = std::chrono::steady_clock::now();
        const double wantedFrames = 1.8 * 44100;
        std::vector<Sample> samples;
        while ((samples.empty() || samples.back().deviceFrames < wantedFrames) &&
               std::chrono::steady_clock::now() - t0 < 60s) {
            const std::uint64_t pos = BASS_ChannelGetPosition(ch, BASS_POS_BYTE);
            samples.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), pos,
                               static_cast<double>(out.capturedBytes()) / 4});
            std::this_thread::sleep_for(2ms);
        }
        out.capture();

        int wraps = 0;
        std::uint64_t unwrapped = 0;  // bytes heard from the first sample past 0.3 s to the last
        std::size_t firstPaced = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::uint64_t pos = samples[i].pos;
            ASSERT_LE(pos, length) << "at " << samples[i].seconds << " s";
            ASSERT_EQ(pos % 4, 0u);
            if (i == 0)
                continue;
            const std::uint64_t prev = samples[i - 1].pos;
            if (pos + length / 2 < prev) {
                ++wraps;
                // Just after a seam: no further in than the time since the
                // last poll (about 2 ms, more on a busy machine), and 50 ms.
                const double since = samples[i].seconds - samples[i - 1].seconds;
                EXPECT_LT(static_cast<double>(pos), rate * 4 * (since + 0.05)) << "at " << samples[i].seconds << " s";
            } else {
                EXPECT_GE(pos + static_cast<std::uint64_t>(rate) * 4 / 100, prev) << "went back at " << samples[i].seconds << " s";
            }
            if (samples[i].seconds >= 0.3) {
                if (firstPaced == 0) {
                    firstPaced = i;
                    continue;
                }
                unwrapped += pos >= prev ? pos - prev : pos + length - prev;
            }
        }
        EXPECT_GE(wraps, 2);
        ASSERT_GT(firstPaced, 0u);
        const double heardOutputFrames = static_cast<double>(unwrapped) / 4 * 44100 / rate;
        const double consumed = samples.back().deviceFrames - samples[firstPaced].deviceFrames;
        EXPECT_NEAR(heardOutputFrames / consumed, 1.0, 0.05);
        // The driver is paced: never much faster than real time (a busy
        // machine can only make it slower).
        const double wall = samples.back().seconds - samples[firstPaced].seconds;
        EXPECT_LT(consumed / (wall * 44100), 1.25) << "the driver is not paced";
    }
}

// Files of a few frames loop many times within one mixing block (256 frames):
// the sound is the file repeated sample for sample, and the heard position
// stays inside the file and keeps moving through it.
TEST(CorePlayback, VeryShortFilesLoopSampleForSample) {
    struct Case {
        int rate;
        std::uint64_t frames;
        bool wav;  // a real WAV file through the stream opener
    };
    const std::string wavPath = coretest::tempPath("one_frame.wav");
    for (const Case c : {Case{44100, 1, false}, Case{44100, 2, false}, Case{44100, 3, false}, Case{44100, 16, false},
                         Case{44100, 17, false}, Case{22050, 1, false}, Case{22050, 17, false}, Case{44100, 1, true}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate << " Hz" << (c.wav ? " from a WAV file" : ""));
        const SyntheticParams params{
            .rate = c.rate, .channels = 2, .frames = c.frames, .sample = coretest::noiseSample};
        const std::uint64_t length = c.frames * 4;
        if (c.wav) {
            std::vector<std::int16_t> samples;
            for (std::uint64_t f = 0; f < c.frames; ++f)
                for (int ch = 0; ch < 2; ++ch)
                    samples.push_back(coretest::noiseSample(f, ch));
            ASSERT_TRUE(coretest::writeWav(wavPath, c.rate, 2, samples));
        }
        std::vector<std::uint64_t> positions;
        std::vector<std::int16_t> capture;
        ASSERT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) {
            DiskCapture out;
            ASSERT_TRUE(out.ok());
            const std::uint32_t ch = c.wav ? BASS_StreamCreateFile(0, wavPath.c_str(), 0, 0, 0) : openSynthetic(params, 0);
            ASSERT_NE(ch, 0u);
            ASSERT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), length);
            ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, LoopToStart, 0), 0u);
            ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
            positions.clear();
            const auto t0 = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - t0 < 1000ms) {
                positions.push_back(BASS_ChannelGetPosition(ch, BASS_POS_BYTE));
                std::this_thread::sleep_for(1ms);
            }
            capture = out.capture();
            *starved = out.starved();
        }));

        std::vector<bool> seen(c.frames, false);
        for (const std::uint64_t pos : positions) {
            ASSERT_LT(pos, length);
            ASSERT_EQ(pos % 4, 0u);
            seen[pos / 4] = true;
        }
        // Polled at times unrelated to the period, a moving position takes every value.
        for (std::uint64_t f = 0; f < c.frames; ++f)
            EXPECT_TRUE(seen[f]) << "position of frame " << f << " never reported";

        if (c.rate != 44100)
            continue;
        std::vector<std::int16_t> repeated;
        for (std::uint64_t f = 0; f < 64; ++f)
            for (int ch = 0; ch < 2; ++ch)
                repeated.push_back(coretest::noiseSample(f % c.frames, ch));
        const long start = findStart(capture, repeated, 64);
        ASSERT_GE(start, 0) << "the source never reached the output";
        for (long i = 0; i < 2 * start; ++i)
            ASSERT_EQ(capture[static_cast<std::size_t>(i)], 0) << "noise before the start";
        const std::size_t frames = capture.size() / 2 - static_cast<std::size_t>(start);
        ASSERT_GE(frames, 44100u / 2) << "less than half a second captured";
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t at = (static_cast<std::size_t>(start) + i) * 2;
            const std::size_t want = i % c.frames * 2;
            ASSERT_TRUE(capture[at] == repeated[want] && capture[at + 1] == repeated[want + 1]) << "frame " << i;
        }
    }
    std::remove(wavPath.c_str());
}

namespace {

// First frame of the capture that is not silent, and the frame after the last.
std::size_t firstNonSilent(const std::vector<std::int16_t>& s) {
    for (std::size_t i = 0; i < s.size() / 2; ++i)
        if (s[2 * i] != 0 || s[2 * i + 1] != 0)
            return i;
    return s.size() / 2;
}

struct DevicePoll {
    std::uint64_t frame;    // BASS_ChannelGetPosition, frames
    bool active;            // BASS_ChannelIsActive
    std::size_t delivered;  // frames the device had been handed then
    double seconds;
};

// Polls a channel every 2 ms until it stops (or a minute, against a hang).
std::vector<DevicePoll> pollUntilStopped(std::uint32_t ch, const DiskCapture& out) {
    std::vector<DevicePoll> polls;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 60s) {
        const std::size_t delivered = static_cast<std::size_t>(out.capturedBytes()) / 4;
        const std::uint64_t pos = BASS_ChannelGetPosition(ch, BASS_POS_BYTE) / 4;
        const bool active = BASS_ChannelIsActive(ch) == BASS_ACTIVE_PLAYING;
        polls.push_back({pos, active, delivered,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()});
        if (!active)
            break;
        std::this_thread::sleep_for(2ms);
    }
    return polls;
}

}  // namespace

// A channel that is not looped stays playing until its end is heard: when it
// says stopped, the device has been handed its last frame, and its position
// is the end; before, the position is short of it.
TEST(CorePlayback, EndIsReportedOnceTheDeviceHasIt) {
    const std::uint64_t length = 44100;
    // Not retried when the machine starves the output: a gap changes nothing here.
    DiskCapture out;
    ASSERT_TRUE(out.ok());
    const std::uint32_t ch =
        openSynthetic({.rate = 44100, .channels = 2, .frames = length, .sample = coretest::noiseSample}, 0);
    ASSERT_NE(ch, 0u);
    ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
    const std::vector<DevicePoll> polls = pollUntilStopped(ch, out);
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), length * 4);
    // A second more of the device, so that the capture holds the end.
    const long more = out.capturedBytes() + 4 * 44100;
    const auto t0 = std::chrono::steady_clock::now();
    while (out.capturedBytes() < more && std::chrono::steady_clock::now() - t0 < 60s)
        std::this_thread::sleep_for(10ms);
    const std::vector<std::int16_t> capture = out.capture();
    ASSERT_FALSE(polls.back().active) << "never stopped";
    const std::size_t end = firstNonSilent(capture) + length;
    ASSERT_LE(end, capture.size() / 2);
    for (std::size_t i = 0; i + 1 < polls.size(); ++i)
        EXPECT_LT(polls[i].frame, length) << "at the end while still playing, at " << polls[i].seconds << " s";
    EXPECT_GE(polls.back().delivered, end) << "stopped " << static_cast<double>(end - polls.back().delivered) / 44100
                                           << " s before the device had the end";
}

// One read stalls for 1.5 s, longer than the output holds: through the gap
// the position stands still, it never goes back, and it is never further on
// than what the device has been handed.
TEST(CorePlayback, PositionStandsStillThroughAGap) {
    const std::uint64_t length = 3 * 44100;
    std::vector<DevicePoll> polls;
    std::vector<std::int16_t> capture;
    DiskCapture out;
    ASSERT_TRUE(out.ok());
    const std::uint32_t ch = openSynthetic({.rate = 44100,
                                            .channels = 2,
                                            .frames = length,
                                            .maxChunk = 1024,
                                            .sample = coretest::noiseSample,
                                            .stallAtFrame = 44100,
                                            .stallMs = 1500},
                                           0);
    ASSERT_NE(ch, 0u);
    ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
    polls = pollUntilStopped(ch, out);
    capture = out.capture();
    ASSERT_FALSE(polls.back().active) << "never stopped";

    // Source frames among the first n frames handed to the device.
    std::vector<std::size_t> sourceBefore(capture.size() / 2 + 1, 0);
    for (std::size_t i = 0; i < capture.size() / 2; ++i)
        sourceBefore[i + 1] = sourceBefore[i] + ((capture[2 * i] != 0 || capture[2 * i + 1] != 0) ? 1 : 0);
    double longestStill = 0;
    double stillSince = 0;
    for (std::size_t i = 0; i < polls.size(); ++i) {
        const DevicePoll& p = polls[i];
        ASSERT_LE(p.frame, sourceBefore[std::min(p.delivered, capture.size() / 2)])
            << "ahead of the device at " << p.seconds << " s";
        if (i == 0)
            continue;
        ASSERT_GE(p.frame, polls[i - 1].frame) << "went back at " << p.seconds << " s";
        if (p.frame != polls[i - 1].frame)
            stillSince = p.seconds;
        else if (p.frame > 0 && p.frame < length)
            longestStill = std::max(longestStill, p.seconds - stillSince);
    }
    EXPECT_GT(longestStill, 0.5) << "the position did not stand still through the gap";
}

namespace {

std::atomic<int> g_endSyncs{0};
void CountEnds(HSYNC, HCHANNEL, uint32_t, uint32_t) { g_endSyncs.fetch_add(1); }

// Restarts the channel the first time its data ends, as a caller does that
// restarts it right after its end sync.
std::atomic<int> g_restartsLeft{0};
void RestartAtTheEnd(std::uint32_t channel) {
    if (g_restartsLeft.fetch_sub(1) > 0) {
        EXPECT_EQ(BASS_ChannelPlay(channel, 1), 1);
    }
}

}  // namespace

// A restart that comes as the channel's data ends, after its end sync has
// run, plays the channel again from its start, through the resampler too: it
// is not lost to the channel's stopping.
TEST(CorePlayback, RestartAsTheDataEndsPlaysAgain) {
    for (const int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
        g_endSyncs = 0;
        g_restartsLeft = 1;
        engine::setChannelEndHookForTesting(RestartAtTheEnd);
        const std::uint64_t frames = static_cast<std::uint64_t>(rate) / 20;
        const std::uint32_t ch = openSynthetic({.rate = rate, .channels = 2, .frames = frames}, 0);
        ASSERT_NE(ch, 0u);
        ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, CountEnds, 0), 0u);
        ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
        const auto t0 = std::chrono::steady_clock::now();
        while (g_endSyncs.load() < 2 && std::chrono::steady_clock::now() - t0 < 30s)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(g_endSyncs.load(), 2) << "the restart was lost";
        while (BASS_ChannelIsActive(ch) == BASS_ACTIVE_PLAYING && std::chrono::steady_clock::now() - t0 < 30s)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), frames * 4);
        engine::setChannelEndHookForTesting(nullptr);
        EXPECT_EQ(BASS_Free(), 1);
    }
}
