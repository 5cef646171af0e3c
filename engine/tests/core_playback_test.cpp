// Playing channels through the real output path, captured with SDL's disk
// driver: the end sync loops seamlessly, the mixer never spins, and the heard
// position follows the sound.
#include "core_test_support.h"
#include "engine_loop.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <soxr.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using testsupport::openSynthetic;
using testsupport::SyntheticParams;
using namespace std::chrono_literals;

namespace {

using testsupport::g_loopSyncs;
using testsupport::LoopToStart;

std::atomic<int> g_syncs{0};

void CountOnly(HSYNC, HCHANNEL, uint32_t, uint32_t) { g_syncs.fetch_add(1); }

using testsupport::DiskCapture;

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

// A 44,100 Hz stereo noise source of `period` frames, read in chunks of up
// to 700 frames, and its samples as the output writes them.
SyntheticParams noiseLoopParams(std::size_t period) {
    return {.rate = 44100, .channels = 2, .frames = period, .maxChunk = 700, .sample = testsupport::noiseSample};
}
std::vector<std::int16_t> noiseLoopSamples(std::size_t period) {
    std::vector<std::int16_t> source(period * 2);
    for (std::size_t f = 0; f < period; ++f)
        for (int c = 0; c < 2; ++c)
            source[2 * f + static_cast<std::size_t>(c)] = testsupport::noiseSample(f, c);
    return source;
}

// Plays `params`' source, looped by the end sync; the channel, or 0 when it
// does not open or play.
std::uint32_t playLooped(const SyntheticParams& params) {
    const std::uint32_t ch = openSynthetic(params, 0);
    if (ch == 0 || BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, LoopToStart, 0) == 0 ||
        BASS_ChannelPlay(ch, 0) != 1)
        return 0;
    return ch;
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

// What the output makes of a mono source at `rate` played `repeats` times in a
// row and ended, up to `maxFrames` frames: one libsoxr resampler, made as the
// engine makes its own (high quality, float), fed the whole sequence and then
// flushed to its last frame; stereo s16 as the output writes it. Each output
// frame depends on some hundred source frames around it (at any rate), so a
// loop's reference needs that many more after what is compared.
std::vector<std::int16_t> resampledOnce(int rate, const std::vector<std::int16_t>& source, std::size_t repeats,
                                        std::size_t maxFrames = SIZE_MAX) {
    std::vector<float> in;
    for (std::size_t r = 0; r < repeats; ++r)
        for (const std::int16_t s : source) {
            in.push_back(static_cast<float>(s) * (1.0f / 32768.0f));
            in.push_back(static_cast<float>(s) * (1.0f / 32768.0f));
        }
    const std::size_t inFrames = in.size() / 2;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t soxr = soxr_create(rate, 44100, 2, &error, &io, &quality, nullptr);
    if (error)
        return {};
    std::vector<float> out(2 * std::min(maxFrames, inFrames * 44100 / static_cast<std::size_t>(rate) + 44100));
    std::size_t written = 0;
    std::size_t fed = 0;
    while (written < out.size() / 2) {
        std::size_t used = 0;
        std::size_t done = 0;
        const bool flushing = fed == inFrames;
        soxr_process(soxr, flushing ? nullptr : in.data() + 2 * fed, inFrames - fed, flushing ? nullptr : &used,
                     out.data() + 2 * written, out.size() / 2 - written, &done);
        fed += used;
        written += done;
        if (flushing && done == 0)
            break;
    }
    soxr_delete(soxr);
    std::vector<std::int16_t> result(2 * written);
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<std::int16_t>(std::clamp(std::nearbyint(out[i] * 32768.0f), -32768.0f, 32767.0f));
    return result;
}

// First frame of `capture` from which `reference`'s first `frames` frames
// follow within one step of rounding (the two resamplers are fed in pieces of
// different sizes); -1 if none.
long findNear(const std::vector<std::int16_t>& capture, const std::vector<std::int16_t>& reference,
              std::size_t frames) {
    const std::size_t n = capture.size() / 2;
    for (std::size_t k = 0; k + frames <= n; ++k) {
        bool match = true;
        for (std::size_t i = 0; i < 2 * frames && match; ++i)
            match = std::abs(capture[2 * k + i] - reference[i]) <= 1;
        if (match)
            return static_cast<long>(k);
    }
    return -1;
}

// The first frame from `start` on where `capture` and `reference` differ by
// more than rounding, over `frames` frames; -1 if none.
long firstMismatch(const std::vector<std::int16_t>& capture, std::size_t start,
                   const std::vector<std::int16_t>& reference, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = 2 * (start + i);
        if (at + 1 >= capture.size() || 2 * i + 1 >= reference.size())
            return static_cast<long>(i);
        if (std::abs(capture[at] - reference[2 * i]) > 1 || std::abs(capture[at + 1] - reference[2 * i + 1]) > 1)
            return static_cast<long>(i);
    }
    return -1;
}

// A source that is not periodic within its length: a frame lost or repeated
// anywhere changes what follows.
std::int16_t lowRateSample(std::uint64_t frame) {
    return static_cast<std::int16_t>(testsupport::noiseSample(frame, 0) / 2);
}

// Threads of this process, where the system lists them (0 elsewhere).
std::size_t threadCount() {
#ifdef __linux__
    std::error_code error;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++n;
    return n;
#else
    return 0;
#endif
}

}  // namespace

// A 44,100 Hz 16-bit source looped by the end sync comes out bit-exact, period
// after period: no frame missing, repeated or altered at the seams.
TEST(CorePlayback, LoopAt44100IsBitExact) {
    const std::size_t period = 13230;  // 0.3 s
    const SyntheticParams params = noiseLoopParams(period);
    const std::vector<std::int16_t> source = noiseLoopSamples(period);

    std::vector<std::int16_t> capture;
    ASSERT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) {
        DiskCapture out;
        ASSERT_TRUE(out.ok());
        g_loopSyncs = 0;
        const std::uint32_t ch = playLooped(params);
        ASSERT_NE(ch, 0u);
        // Four periods and half a second for the start reach the device.
        const long wanted = static_cast<long>(4 * (4 * period + 22050));
        EXPECT_TRUE(testsupport::WaitFor([&] { return out.capturedBytes() >= wanted; })) << "the output stalled";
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

// Where the output leads with silence (WASAPI's start; here on the disk
// driver through the test switch), the lead is three device buffers of
// silence, the sound follows it from its first frame bit-exact, and the heard
// position does not count the lead as sound: it never runs ahead of the sound
// the device was handed after it.
//
// SDL opens a device paused and its thread plays silence of its own for every
// buffer it runs before the engine starts the device, a moment later: whole
// buffers, more of them the slower the machine (one in most starts under
// ThreadSanitizer). That silence is SDL's start latency, not the lead, and
// nothing in the capture tells the two apart: the sound may come whole
// buffers after the lead, never earlier. Only a start with none of SDL's own
// shows the lead's length alone, so the test tries a few starts for one.
TEST(CorePlayback, LeadOfSilenceComesBeforeTheWholeSound) {
    const std::size_t period = 13230;  // 0.3 s
    const SyntheticParams params = noiseLoopParams(period);
    const std::vector<std::int16_t> source = noiseLoopSamples(period);
    constexpr long kBuffer = 2048;  // the disk driver grants the 2048 frames asked
    constexpr long kLead = 3 * kBuffer;
    constexpr int kStarts = 4;

    engine::setOutputLeadOnEveryDriverForTesting(true);
    struct Reset {
        ~Reset() { engine::setOutputLeadOnEveryDriverForTesting(false); }
    } reset;
    struct Reading {
        long heard;   // frames of sound, by the position read first
        long handed;  // frames the device had been handed then
    };
    std::vector<Reading> readings;
    readings.reserve(1 << 16);
    bool leadAlone = false;
    for (int attempt = 0; attempt < kStarts && !leadAlone; ++attempt) {
        std::vector<std::int16_t> capture;
        ASSERT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) {
            DiskCapture out;
            ASSERT_TRUE(out.ok());
            readings.clear();
            const std::uint32_t ch = playLooped(params);
            ASSERT_NE(ch, 0u);
            // Past the first seam, however much silence came first.
            const auto t0 = std::chrono::steady_clock::now();
            for (;;) {
                const auto heard = static_cast<long>(BASS_ChannelGetPosition(ch, BASS_POS_BYTE) / 4);
                const long handed = out.capturedBytes() / 4;
                if (handed >= kLead + 8 * kBuffer + static_cast<long>(period) ||
                    std::chrono::steady_clock::now() - t0 > 60s)
                    break;
                if (readings.size() < readings.capacity())
                    readings.push_back({heard, handed});
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(testsupport::WaitFor([&] {
                return out.capturedBytes() >= 4 * (kLead + 8 * kBuffer + 2 * static_cast<long>(period));
            })) << "the output stalled";
            capture = out.capture();
            *starved = out.starved();
        }));

        const long sound = findStart(capture, source, 256);
        ASSERT_GE(sound, 0) << "the source never reached the output";
        ASSERT_GE(sound, kLead) << "sound within the lead, at frame " << sound;
        ASSERT_EQ((sound - kLead) % kBuffer, 0) << "the sound began " << sound << " frames in, within a buffer";
        for (long i = 0; i < sound; ++i)
            ASSERT_EQ(capture[2 * static_cast<std::size_t>(i)], 0) << "sound before its start, at frame " << i;
        ASSERT_GE(capture.size() / 2, static_cast<std::size_t>(sound) + 2 * period);
        for (std::size_t i = 0; i < 2 * period; ++i) {
            const std::size_t at = 2 * (static_cast<std::size_t>(sound) + i);
            ASSERT_TRUE(capture[at] == source[2 * (i % period)] && capture[at + 1] == source[2 * (i % period) + 1])
                << "the sound after the lead differs at its frame " << i;
        }
        for (const Reading& r : readings)
            ASSERT_LE(r.heard, std::max(0L, r.handed - sound))
                << "the position was ahead of the sound with " << r.handed << " frames handed to the device";
        leadAlone = sound == kLead;
    }
    if (!leadAlone)
        std::cout << "SDL played silence of its own ahead of the lead in each of " << kStarts
                  << " starts: the lead's length was seen only with it\n";
}

// Init only checks that SDL's device opens, and leaves that device to close
// on a thread of its own. A Free before anything played, while that close is
// still under way, leaves nothing of the output behind: SDL's audio shut down
// (so the next Init starts it afresh) and no thread of the engine's running.
TEST(CorePlayback, FreeBeforeAnyPlayLeavesNothingRunning) {
    const std::string capture = testsupport::tempPath("unplayed.raw");
    testsupport::SetEnv("SDL_DISKAUDIOFILE", capture.c_str());
    for (const char* driver : {"dummy", "disk"}) {
        testsupport::SetEnv("SDL_AUDIODRIVER", driver);
        // A first round joins what earlier tests left to the next Init.
        ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1) << driver;
        ASSERT_EQ(BASS_Free(), 1) << driver;
        const std::size_t threads = threadCount();
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1) << driver << ", round " << round;
            ASSERT_EQ(BASS_Free(), 1) << driver << ", round " << round;
            EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << driver << ", round " << round;
            EXPECT_EQ(threadCount(), threads) << driver << ", round " << round;
        }
    }
    testsupport::SetEnv("SDL_AUDIODRIVER", "dummy");
    testsupport::UnsetEnv("SDL_DISKAUDIOFILE");
    std::remove(capture.c_str());
}

// Other rates go through the resampler, whose state runs on across the seam:
// the sound is the looped source resampled as one unbroken stream, at every
// rate down to 1 Hz, the lowest a file may have (where each frame makes a
// second of sound, far more than one mixing block or one pull of the source).
// Where the source is a sine with whole cycles per period, it also comes out
// as one unbroken sine, a check that owes nothing to the resampler.
TEST(CorePlayback, ResampledLoopHasNoGap) {
    struct Case {
        int rate;
        std::size_t period;  // frames
        double cycles;       // of a sine in a period; 0: a source with no cycles
    };
    for (const Case c : {Case{22050, 5500, 100}, Case{48000, 6000, 100}, Case{1000, 700, 0}, Case{300, 150, 0},
                         Case{20, 10, 0}, Case{1, 3, 0}}) {
        SCOPED_TRACE(c.rate);
        const double outPeriod = 44100.0 * static_cast<double>(c.period) / (c.cycles * c.rate);  // frames per cycle
        const auto sample = [c](std::uint64_t f, int) {
            if (c.cycles == 0)
                return lowRateSample(f);
            const double phase = 2 * M_PI * c.cycles * static_cast<double>(f) / static_cast<double>(c.period);
            return static_cast<std::int16_t>(std::lrint(16000 * std::sin(phase)));
        };
        SyntheticParams params{.rate = c.rate, .channels = 1, .frames = c.period, .sample = sample};
        // A second of sound and a period and a half at least (one seam and
        // most of the next period), however long a busy machine takes to make it.
        const std::size_t periodOut = c.period * 44100 / static_cast<std::size_t>(c.rate);
        const std::size_t compared = std::max<std::size_t>(44100, periodOut * 3 / 2);
        std::vector<std::int16_t> capture;
        ASSERT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) {
            DiskCapture out;
            ASSERT_TRUE(out.ok());
            const std::uint32_t ch = playLooped(params);
            ASSERT_NE(ch, 0u);
            // Beyond what is compared: the silence before the start.
            const long wanted = static_cast<long>(compared + 44100 / 2) * 4;
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (out.capturedBytes() < wanted && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            capture = out.capture();
            *starved = out.starved();
        }));

        std::vector<std::int16_t> source(c.period);
        for (std::size_t f = 0; f < c.period; ++f)
            source[f] = sample(f, 0);
        // Beyond what is compared: the source frames each compared frame
        // depends on, and the reference's own end, which is flushed.
        const std::size_t repeats = (compared / periodOut + 1) + 500 / c.period + 1;
        const std::vector<std::int16_t> reference = resampledOnce(c.rate, source, repeats, compared);
        ASSERT_GE(reference.size() / 2, compared);
        const long start = findNear(capture, reference, 64);
        ASSERT_GE(start, 0) << "the source never reached the output";
        const long mismatch = firstMismatch(capture, static_cast<std::size_t>(start), reference, compared);
        EXPECT_EQ(mismatch, -1) << "in period " << mismatch / static_cast<long>(periodOut) << ", output frame "
                                << mismatch % static_cast<long>(periodOut) << " of " << periodOut;
        if (c.cycles == 0)
            continue;

        const auto first = static_cast<std::size_t>(start);
        const std::size_t last = first + compared;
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

// Without a loop a file plays to its last frame at every rate: all that the
// resampler holds at the end is heard (at 1 Hz the last frame alone makes a
// second of sound, more than the mixer's buffer), then silence, and the
// channel stops.
TEST(CorePlayback, EveryRatePlaysToItsLastFrame) {
    struct Case {
        int rate;
        std::size_t frames;
    };
    for (const Case c :
         {Case{1, 2}, Case{20, 20}, Case{300, 300}, Case{1000, 3000}, Case{8000, 4000}, Case{96000, 48000}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate << " Hz");
        std::vector<std::int16_t> source(c.frames);
        for (std::size_t f = 0; f < c.frames; ++f)
            source[f] = lowRateSample(f);
        const std::vector<std::int16_t> reference = resampledOnce(c.rate, source, 1);
        const std::size_t referenceFrames = reference.size() / 2;
        ASSERT_GT(referenceFrames, 64u);
        std::vector<std::int16_t> capture;
        ASSERT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) {
            DiskCapture out;
            ASSERT_TRUE(out.ok());
            const std::uint64_t shortBefore = engine::outputShortBuffersForTesting();
            const std::uint32_t ch = openSynthetic({.rate = c.rate,
                                                    .channels = 1,
                                                    .frames = c.frames,
                                                    .sample = [](std::uint64_t f, int) { return lowRateSample(f); }},
                                                   0);
            ASSERT_NE(ch, 0u);
            ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (BASS_ChannelIsActive(ch) == BASS_ACTIVE_PLAYING && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ(BASS_ChannelIsActive(ch), BASS_ACTIVE_STOPPED);
            // Then until the device has taken what the output still held
            // (its ring of 16,384 frames and two device buffers), and more.
            const long wanted = out.capturedBytes() + (16384 + 3 * 2048) * 4;
            while (out.capturedBytes() < wanted && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            capture = out.capture();
            // The end of the sound is one short buffer; more is a starved output.
            *starved = engine::outputShortBuffersForTesting() - shortBefore > 1;
        }));
        const long start = findNear(capture, reference, 64);
        ASSERT_GE(start, 0) << "the source never reached the output";
        const auto first = static_cast<std::size_t>(start);
        EXPECT_EQ(firstMismatch(capture, first, reference, referenceFrames), -1) << "of " << referenceFrames;
        std::size_t heard = 0;  // frames of sound from the start, silence after the last one not counted
        for (std::size_t i = first; i < capture.size() / 2; ++i)
            if (capture[2 * i] != 0 || capture[2 * i + 1] != 0)
                heard = i - first + 1;
        EXPECT_EQ(heard, referenceFrames);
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
    auto bothStopped = [&] {
        return BASS_ChannelIsActive(plain) == BASS_ACTIVE_STOPPED &&
               BASS_ChannelIsActive(counted) == BASS_ACTIVE_STOPPED;
    };
    EXPECT_TRUE(testsupport::WaitFor(bothStopped)) << "still playing a minute after the end";
    EXPECT_EQ(BASS_ChannelIsActive(plain), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelIsActive(counted), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(g_syncs.load(), 1);
    EXPECT_EQ(BASS_ChannelGetPosition(plain, BASS_POS_BYTE), 4410u * 4);

    // Rewound and played again, it plays and ends once more.
    ASSERT_EQ(BASS_ChannelSetPosition(counted, 0, BASS_POS_BYTE), 1);
    ASSERT_EQ(BASS_ChannelPlay(counted, 0), 1);
    EXPECT_TRUE(testsupport::WaitFor([&] { return BASS_ChannelIsActive(counted) == BASS_ACTIVE_STOPPED; }));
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
                EXPECT_GE(pos + static_cast<std::uint64_t>(rate) * 4 / 100, prev)
                    << "went back at " << samples[i].seconds << " s";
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

// A ten-hour source at 44,100 Hz stereo, 6.35 GB of sound: more bytes than 32
// bits count, the case a 32-bit build gets wrong first. Its length, a
// position near its end and their seconds come whole through the engine's
// calls; played from half a second before its end it goes on bit-exact into
// its start, and the heard position reads past 4 GiB until the seam.
TEST(CorePlayback, TenHourSourceLoopsFromItsEnd) {
    constexpr std::uint64_t kFrames = 36000ull * 44100;
    constexpr std::size_t kHalf = 22050;  // frames: the tail played, and the head checked after it
    const std::uint64_t tailFrom = kFrames - kHalf;
    const SyntheticParams params{
        .rate = 44100, .channels = 2, .frames = kFrames, .maxChunk = 700, .sample = testsupport::noiseSample};
    std::vector<std::int16_t> tail(2 * kHalf), head(2 * kHalf);
    for (std::size_t f = 0; f < kHalf; ++f)
        for (int c = 0; c < 2; ++c) {
            tail[2 * f + std::size_t(c)] = testsupport::noiseSample(tailFrom + f, c);
            head[2 * f + std::size_t(c)] = testsupport::noiseSample(f, c);
        }

    std::vector<std::int16_t> capture;
    std::vector<std::uint64_t> heard;
    ASSERT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) {
        DiskCapture out;
        ASSERT_TRUE(out.ok());
        const std::uint32_t ch = openSynthetic(params, 0);
        ASSERT_NE(ch, 0u);
        ASSERT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), kFrames * 4);
        EXPECT_EQ(BASS_ChannelSeconds2Bytes(ch, 36000.0), static_cast<std::int64_t>(kFrames * 4));
        EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(ch, kFrames * 4), 36000.0);
        EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(ch, tailFrom * 4), 36000.0 - 0.5);
        // A byte inside the frame rounds down to the frame's start.
        ASSERT_EQ(BASS_ChannelSetPosition(ch, tailFrom * 4 + 3, BASS_POS_BYTE), 1);
        EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), tailFrom * 4);
        ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, LoopToStart, 0), 0u);
        ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
        // The tail, the head and half a second for the output's start.
        const long wanted = static_cast<long>(4 * 3 * kHalf);
        heard.clear();
        EXPECT_TRUE(testsupport::WaitFor([&] {
            heard.push_back(BASS_ChannelGetPosition(ch, BASS_POS_BYTE));
            return out.capturedBytes() >= wanted;
        })) << "the output stalled";
        capture = out.capture();
        *starved = out.starved();
    }));

    const long start = findStart(capture, tail, 256);
    ASSERT_GE(start, 0) << "the tail never reached the output";
    ASSERT_GE(capture.size() / 2, std::size_t(start) + 2 * kHalf) << "capture too short";
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), capture.begin() + 2 * start)) << "the tail is not whole";
    EXPECT_TRUE(std::equal(head.begin(), head.end(), capture.begin() + 2 * (start + long(kHalf))))
        << "the start does not follow the end";
    // Every heard position is in the tail or, after the seam, in the head.
    bool pastFourGiB = false;
    for (const std::uint64_t pos : heard) {
        EXPECT_TRUE(pos >= tailFrom * 4 ? pos <= kFrames * 4 : pos <= 4 * 2 * kHalf) << "heard at byte " << pos;
        pastFourGiB = pastFourGiB || pos > 0xFFFFFFFFull;
    }
    EXPECT_TRUE(pastFourGiB) << "no heard position in the tail";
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
    const std::string wavPath = testsupport::tempPath("one_frame.wav");
    for (const Case c : {Case{44100, 1, false}, Case{44100, 2, false}, Case{44100, 3, false}, Case{44100, 16, false},
                         Case{44100, 17, false}, Case{22050, 1, false}, Case{22050, 17, false}, Case{44100, 1, true}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate << " Hz"
                                        << (c.wav ? " from a WAV file" : ""));
        const SyntheticParams params{
            .rate = c.rate, .channels = 2, .frames = c.frames, .sample = testsupport::noiseSample};
        const std::uint64_t length = c.frames * 4;
        if (c.wav) {
            std::vector<std::int16_t> samples;
            for (std::uint64_t f = 0; f < c.frames; ++f)
                for (int ch = 0; ch < 2; ++ch)
                    samples.push_back(testsupport::noiseSample(f, ch));
            ASSERT_TRUE(testsupport::writeWav(wavPath, c.rate, 2, samples));
        }
        std::vector<std::uint64_t> positions;
        std::vector<std::int16_t> capture;
        ASSERT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) {
            DiskCapture out;
            ASSERT_TRUE(out.ok());
            const std::uint32_t ch =
                c.wav ? BASS_StreamCreateFile(0, wavPath.c_str(), 0, 0, 0) : openSynthetic(params, 0);
            ASSERT_NE(ch, 0u);
            ASSERT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), length);
            ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, LoopToStart, 0), 0u);
            ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
            positions.clear();
            // Polled until the device has taken a second and a half of sound
            // (half a second for the start), however long that takes.
            EXPECT_TRUE(testsupport::WaitFor([&] {
                positions.push_back(BASS_ChannelGetPosition(ch, BASS_POS_BYTE));
                return out.capturedBytes() >= 4 * (44100 + 22050);
            })) << "the output stalled";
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
                repeated.push_back(testsupport::noiseSample(f % c.frames, ch));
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
        polls.push_back(
            {pos, active, delivered, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()});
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
        openSynthetic({.rate = 44100, .channels = 2, .frames = length, .sample = testsupport::noiseSample}, 0);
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
                                            .sample = testsupport::noiseSample,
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
