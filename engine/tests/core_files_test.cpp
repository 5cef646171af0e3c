// Real files through the real decoders: readings to the end and again after a
// rewind, and loops captured from the output with SDL's disk driver.
#include "core_test_support.h"
#include "engine_loop.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kMusicPlayFlags = BASS_MUSIC_RAMPS | BASS_MUSIC_POSRESET | BASS_MUSIC_PRESCAN;

using testsupport::Fixture;

// Rate of the file as the fixture's name tells it; music renders at 44,100 Hz.
int rateOf(const Fixture& f) {
    if (f.Music())
        return 44100;
    for (const auto& [token, rate] :
         {std::pair{"_8k", 8000}, {"_11k", 11025}, {"_22k", 22050}, {"_44k", 44100}, {"_48k", 48000}, {"_96k", 96000}})
        if (f.name.find(token) != std::string::npos)
            return rate;
    return 0;
}

std::uint32_t openFile(const Fixture& f, bool decode) {
    const std::string& path = f.path;
    if (!f.Music())
        return BASS_StreamCreateFile(0, path.c_str(), 0, 0, decode ? BASS_STREAM_DECODE : 0);
    // Prescan: music is read to its exact end, which these tests compare with the length.
    return BASS_MusicLoad(0, path.c_str(), 0, 0, decode ? BASS_MUSIC_DECODE | BASS_MUSIC_PRESCAN : kMusicPlayFlags, 0);
}

// End sync of the marker: starts the channel passed as `user`, which the mixer
// then begins exactly at the next block boundary.
void StartNext(HSYNC, HCHANNEL, uint32_t, uint32_t user) { BASS_ChannelPlay(user, 0); }

using testsupport::DiskCapture;
using testsupport::tempPath;

constexpr std::size_t kMarkerFrames = 1000;
constexpr std::size_t kBlockFrames = 256;  // the mixer's block

// Plays a known marker, then `ch` from the marker's end sync, for `seconds`;
// returns the capture and, in `start`, the capture frame where `ch` begins.
std::vector<std::int16_t> captureAfterMarker(DiskCapture& out, std::uint32_t ch, double seconds, long* start) {
    const std::uint32_t marker = testsupport::openSynthetic(
        {.rate = 44100, .channels = 2, .frames = kMarkerFrames, .sample = testsupport::noiseSample}, 0);
    BASS_ChannelSetSync(marker, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, StartNext, ch);
    const long before = out.capturedBytes();
    BASS_ChannelPlay(marker, 0);
    // Wait for what the device consumed, not for wall time: a busy machine
    // slows SDL's disk driver down.
    const long wanted = before + static_cast<long>((seconds + 0.2) * 44100) * 4;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(3 * seconds + 2);
    while (out.capturedBytes() < wanted && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    std::vector<std::int16_t> capture = out.capture();
    *start = -1;
    for (std::size_t k = 0; k + 64 <= capture.size() / 2; ++k) {
        bool match = true;
        for (std::size_t i = 0; i < 64 && match; ++i)
            match = capture[2 * (k + i)] == testsupport::noiseSample(i, 0) &&
                    capture[2 * (k + i) + 1] == testsupport::noiseSample(i, 1);
        if (match) {
            const std::size_t blocks = (kMarkerFrames + kBlockFrames - 1) / kBlockFrames;
            *start = static_cast<long>(k + blocks * kBlockFrames);
            break;
        }
    }
    return capture;
}

}  // namespace

// Readings run to the end exactly, and a rewind reproduces every one of them
// (deterministic decoding, music restarting in its initial state).
TEST(CoreFiles, ReadingsToTheEndAndAgainAfterRewind) {
    const std::vector<Fixture>& all = testsupport::Fixtures();
    ASSERT_GE(all.size(), 20u) << "fixtures missing";
    for (const Fixture& f : all) {
        SCOPED_TRACE(f.name);
        const std::uint32_t ch = openFile(f, true);
        ASSERT_NE(ch, 0u);
        const std::uint64_t length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
        const std::int64_t step = BASS_ChannelSeconds2Bytes(ch, 0.02);
        ASSERT_GT(step, 0);
        ASSERT_GT(length, 0u);
        const std::vector<std::uint32_t> first = testsupport::ReadEveryLevel(ch);
        EXPECT_EQ(first.size(), (length + static_cast<std::uint64_t>(step) - 1) / static_cast<std::uint64_t>(step));
        EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), length);
        EXPECT_EQ(BASS_ChannelGetLevel(ch), 0xFFFFFFFFu);
        ASSERT_EQ(BASS_ChannelSetPosition(ch, 0, BASS_POS_BYTE), 1);
        EXPECT_TRUE(testsupport::ReadEveryLevel(ch) == first) << "a rewind gave other readings";
        BASS_StreamFree(ch);
    }
}

// A 44,100 Hz 16-bit WAV looped by the end sync comes out bit-exact, period
// after period, through the real WAV decoder.
TEST(CoreFiles, LoopedWavIsBitExact) {
    const std::size_t period = 13230;  // 0.3 s
    std::vector<std::int16_t> source(period * 2);
    for (std::size_t f = 0; f < period; ++f)
        for (int c = 0; c < 2; ++c)
            source[2 * f + static_cast<std::size_t>(c)] = testsupport::noiseSample(f + 5000, c);
    const std::string wav = tempPath("loop.wav");
    ASSERT_TRUE(testsupport::writeWav(wav, 44100, 2, source));

    long start = -1;
    std::vector<std::int16_t> capture;
    ASSERT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) {
        DiskCapture out;
        ASSERT_TRUE(out.ok());
        const std::uint32_t ch = BASS_StreamCreateFile(0, wav.c_str(), 0, 0, 0);
        ASSERT_NE(ch, 0u);
        ASSERT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), period * 4);
        ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, testsupport::LoopToStart, 0), 0u);
        capture = captureAfterMarker(out, ch, 1.5, &start);
        *starved = out.starved();
    }));
    std::remove(wav.c_str());
    ASSERT_GE(start, 0) << "marker not found";
    const std::size_t frames = capture.size() / 2 - static_cast<std::size_t>(start);
    ASSERT_GE(frames, 3 * period);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = (static_cast<std::size_t>(start) + i) * 2;
        const std::size_t want = (i % period) * 2;
        ASSERT_TRUE(capture[at] == source[want] && capture[at + 1] == source[want + 1])
            << "period " << i / period << ", frame " << i % period;
    }
}

// Every family loops with no gap. At 44,100 Hz the output is the decoded
// samples themselves, so the start of the second period must repeat the start
// of the first exactly, at exactly one file length; at other rates the
// resampler runs on across the seam and no silence appears there. Songs longer
// than a few seconds start one second before their end, and the song's start,
// captured first on its own, must follow that second at once.
// Sets `starved` when the machine starved the output during a capture.
void checkLoop(const Fixture& f, bool* starved) {
    *starved = false;
    const int rate = rateOf(f);
    ASSERT_GT(rate, 0);
    std::vector<std::int16_t> head;  // a music's first 0.3 s, for long songs
    const std::size_t check = 44100 * 3 / 10;
    {
        // Length first, from a decoding channel.
        const std::uint32_t probe = openFile(f, true);
        ASSERT_NE(probe, 0u);
        const std::uint64_t seconds = BASS_ChannelGetLength(probe, BASS_POS_BYTE) /
                                      static_cast<std::uint64_t>(BASS_ChannelSeconds2Bytes(probe, 1.0));
        BASS_StreamFree(probe);
        if (seconds >= 3) {
            ASSERT_TRUE(f.Music()) << "stream fixtures are short";
            DiskCapture first;
            ASSERT_TRUE(first.ok());
            long headStart = -1;
            const std::vector<std::int16_t> c = captureAfterMarker(first, openFile(f, false), 0.4, &headStart);
            ASSERT_GE(headStart, 0);
            ASSERT_GE(c.size() / 2, static_cast<std::size_t>(headStart) + check);
            if (first.starved()) {
                *starved = true;
                return;
            }
            head.assign(c.begin() + 2 * headStart, c.begin() + 2 * (headStart + static_cast<long>(check)));
        }
    }

    DiskCapture out;
    ASSERT_TRUE(out.ok());
    const std::uint32_t ch = openFile(f, false);
    ASSERT_NE(ch, 0u);
    const auto bytesPerFrame =
        static_cast<std::uint64_t>(BASS_ChannelSeconds2Bytes(ch, 1.0)) / static_cast<std::uint64_t>(rate);
    const std::uint64_t lengthFrames = BASS_ChannelGetLength(ch, BASS_POS_BYTE) / bytesPerFrame;
    ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, testsupport::LoopToStart, 0), 0u);
    std::uint64_t from = 0;
    if (!head.empty()) {
        from = lengthFrames - static_cast<std::uint64_t>(rate);
        ASSERT_EQ(BASS_ChannelSetPosition(ch, from * bytesPerFrame, BASS_POS_BYTE), 1);
    }
    const double outSeconds = static_cast<double>(lengthFrames - from) / rate;
    long start = -1;
    const std::vector<std::int16_t> capture = captureAfterMarker(out, ch, outSeconds + 0.45, &start);
    if (out.starved()) {
        *starved = true;
        return;
    }
    ASSERT_GE(start, 0) << "marker not found";
    const auto seam = static_cast<std::size_t>(start) + static_cast<std::size_t>(std::llround(outSeconds * 44100));
    ASSERT_GE(capture.size() / 2, seam + check) << "capture too short";

    if (!head.empty()) {
        // A music's seek may land on a row boundary: look for the head near the seam.
        bool found = false;
        for (std::size_t k = seam > 44100 / 2 ? seam - 44100 / 2 : 0; k + check <= capture.size() / 2 && !found; ++k)
            found = std::equal(head.begin(), head.end(), capture.begin() + static_cast<long>(2 * k));
        EXPECT_TRUE(found) << "the song's start did not follow its end";
        return;
    }
    if (rate == 44100) {
        for (std::size_t i = 0; i < check; ++i) {
            const std::size_t a = 2 * (static_cast<std::size_t>(start) + i);
            const std::size_t b = 2 * (seam + i);
            if (capture[a] != capture[b] || capture[a + 1] != capture[b + 1]) {
                ADD_FAILURE() << "frame " << i << " after the seam differs from the first period";
                return;
            }
        }
    }
    // No silence at the seam beyond what the file itself holds at its start
    // (layer I/II and some MP3 files begin with the decoder's delay).
    auto quiet = [&capture](std::size_t i) {
        return std::abs(capture[2 * i]) <= 4 && std::abs(capture[2 * i + 1]) <= 4;
    };
    std::size_t leading = 0;
    while (quiet(static_cast<std::size_t>(start) + leading) && leading < check)
        ++leading;
    std::size_t run = 0;
    std::size_t longest = 0;
    for (std::size_t i = seam - std::min<std::size_t>(seam - static_cast<std::size_t>(start), 4410); i < seam + check;
         ++i) {
        run = quiet(i) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LE(longest, leading + 16) << "a silent run of " << longest << " frames at the seam";
}

namespace testsupport {
// The name alone, in GoogleTest's listing and messages.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }
}  // namespace testsupport

// One case per fixture: each plays in real time, so side by side they take
// the time of the longest, and a failure names its file.
class CoreFilesLoop : public ::testing::TestWithParam<Fixture> {};

TEST_P(CoreFilesLoop, WithoutAGap) {
    EXPECT_TRUE(testsupport::CaptureUntilFed([&](bool* starved) { checkLoop(GetParam(), starved); }));
}

std::vector<Fixture> loopedFixtures() {
    std::vector<Fixture> looped;
    for (const Fixture& f : testsupport::Fixtures())
        if (f.name.find("silence") == std::string::npos)  // nothing to see
            looped.push_back(f);
    return looped;
}

// An empty list leaves the suite uninstantiated, which GoogleTest reports as a
// failure of its own; ReadingsToTheEndAndAgainAfterRewind says the list is missing.
INSTANTIATE_TEST_SUITE_P(EveryFamily, CoreFilesLoop, ::testing::ValuesIn(loopedFixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });
