// Decoding channels that have later stretches read by workers: every
// reading, position and end is the one a single sequential decode gives,
// whatever the workers do.
#include "core_test_support.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

using testsupport::SyntheticParams;
using testsupport::TempDir;

// What a scan sees at each step: the reading, then the position and whether
// data remains, as the player's scan asks them.
struct Step {
    std::uint32_t level;
    std::uint64_t position;
    std::uint32_t active;
    bool operator==(const Step&) const = default;
};

std::vector<Step> scan(HSTREAM stream, std::size_t maxSteps = SIZE_MAX) {
    std::vector<Step> steps;
    while (steps.size() < maxSteps) {
        const std::uint32_t level = BASS_ChannelGetLevel(stream);
        steps.push_back({level, BASS_ChannelGetPosition(stream, BASS_POS_BYTE), BASS_ChannelIsActive(stream)});
        if (level == 0xFFFFFFFFu && steps.back().active != BASS_ACTIVE_PLAYING)
            break;
    }
    return steps;
}

// The index of the first step that differs, or -1.
long firstDifference(const std::vector<Step>& a, const std::vector<Step>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (!(a[i] == b[i])) {
            ADD_FAILURE() << "step " << i << " of " << a.size() << "/" << b.size() << ": level " << a[i].level << "/"
                          << b[i].level << ", position " << a[i].position << "/" << b[i].position << ", active "
                          << a[i].active << "/" << b[i].active;
            return static_cast<long>(i);
        }
    return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

// Files of 31 s: long enough for two stretches made by a worker,
// from reading 500 (10 s) and 1000 on.
constexpr std::uint64_t kSeconds = 31;
constexpr std::uint64_t kFirstAheadReading = 500;

class DecodeAheadTest : public ::testing::Test {
protected:
    // Unless a test says otherwise, the reader lets a worker begin
    // each of its stretches first: what comes from where is then fixed. Two
    // cores, whatever the machine: one thread reads ahead.
    void SetUp() override {
        engine::setDecodeAheadReaderWaitsForTesting(true);
        engine::setDecodeAheadFreeCoresForTesting(2);
    }
    void TearDown() override {
        engine::setDecodeAheadForTesting(true);
        engine::setDecodeAheadReaderWaitsForTesting(false);
        engine::setDecodeAheadFreeCoresForTesting(0);
        engine::setBeforeReadAheadOpenHookForTesting(nullptr);
    }

    // Readings that carried a level.
    static std::uint64_t levelCount(const std::vector<Step>& steps) {
        return static_cast<std::uint64_t>(
            std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.level != 0xFFFFFFFFu; }));
    }

    // The steps of a scan through a channel made by `open`, with the second
    // thread allowed or not; `taken` gets the readings it contributed.
    static std::vector<Step> scanWith(bool ahead, const std::function<HSTREAM()>& open,
                                      std::uint64_t* taken = nullptr) {
        engine::setDecodeAheadForTesting(ahead);
        const std::uint64_t before = engine::decodeAheadReadingsForTesting();
        const HSTREAM stream = open();
        EXPECT_NE(stream, 0u);
        std::vector<Step> steps = scan(stream);
        BASS_StreamFree(stream);
        if (taken)
            *taken = engine::decodeAheadReadingsForTesting() - before;
        engine::setDecodeAheadForTesting(true);
        return steps;
    }
};

SyntheticParams noise(std::uint64_t frames, int rate = 44100, int channels = 2) {
    return SyntheticParams{.rate = rate,
                           .channels = channels,
                           .frames = frames,
                           .sample = testsupport::noiseSample,
                           .entersMidStream = true};
}

HSTREAM openNoise(const SyntheticParams& params, std::function<SyntheticParams()> second = nullptr) {
    if (!second)
        second = [params] { return params; };
    return engine::adoptDecoderForTesting(
        std::make_unique<testsupport::SyntheticDecoder>(params), BASS_STREAM_DECODE,
        [second] { return std::make_unique<testsupport::SyntheticDecoder>(second()); });
}

// Lengths on and off the 20 ms grid, at rates whose 20 ms is and is not a
// whole number of frames: the last reading and the end are the same. With
// the reader waiting, every reading from the first stretch on comes from the
// workers; left to the scheduler, some do, and they are the same.
TEST_F(DecodeAheadTest, ReadingsMadeAheadAreTheSequentialOnes) {
    const struct {
        int rate;
        int channels;
        std::uint64_t frames;
    } cases[] = {
        {.rate = 44100, .channels = 2, .frames = 44100 * kSeconds},
        {.rate = 44100, .channels = 2, .frames = 44100 * kSeconds + 1},
        {.rate = 44100, .channels = 2, .frames = 44100 * kSeconds - 1},
        {.rate = 11025, .channels = 1, .frames = 11025 * kSeconds + 77},
        {.rate = 48000, .channels = 6, .frames = 48000 * kSeconds + 959},
    };
    for (const bool readerWaits : {true, false}) {
        engine::setDecodeAheadReaderWaitsForTesting(readerWaits);
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.frames
                                              << " frames, reader waits: " << readerWaits);
            const SyntheticParams params = noise(c.frames, c.rate, c.channels);
            std::uint64_t taken = 0;
            const auto plain = scanWith(false, [&] { return openNoise(params); });
            const auto ahead = scanWith(
                true, [&] { return openNoise(params); }, &taken);
            EXPECT_EQ(firstDifference(plain, ahead), -1);
            if (readerWaits) {
                EXPECT_EQ(taken, levelCount(plain) - kFirstAheadReading);
            }
        }
    }
}

// The workers' decoders disagree in the half second before each of
// their stretches, where the two are compared (as a decoder whose entry rounds
// differently would): the reader does not take over.
TEST_F(DecodeAheadTest, AnEntryThatDiffersIsNotTakenOver) {
    const std::uint64_t frames = 44100 * kSeconds;
    const SyntheticParams params = noise(frames);
    SyntheticParams differs = params;
    differs.sample = [](std::uint64_t frame, int channel) {
        const std::int16_t s = testsupport::noiseSample(frame, channel);
        // Ten samples a second, one step off, from 5 s on.
        return static_cast<std::int16_t>(frame > 44100 * 5 && frame % 4410 == 7 ? s ^ 1 : s);
    };
    std::uint64_t taken = 0;
    const auto plain = scanWith(false, [&] { return openNoise(params); });
    const auto checked = scanWith(
        true, [&] { return openNoise(params, [differs] { return differs; }); }, &taken);
    EXPECT_EQ(firstDifference(plain, checked), -1);
    EXPECT_EQ(taken, 0u);
}

// A decoder that asks for a warm-up after entering gets it: its check comes
// out right and its stretches are taken over. One that needs more than the
// longest warm-up given is refused at the check. Either way, the readings
// are the sequential ones.
TEST_F(DecodeAheadTest, AnEntryIsWarmedUpAsItsDecoderAsks) {
    const struct {
        double warmUpSeconds;
        bool takenOver;
    } cases[] = {{0.3, true}, {1.0, true}, {1.3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warmUpSeconds);
        SyntheticParams params = noise(44100 * kSeconds);
        params.warmUpFrames = static_cast<std::uint64_t>(44100 * c.warmUpSeconds);
        std::uint64_t taken = 0;
        const auto plain = scanWith(false, [&] { return openNoise(params); });
        const auto ahead = scanWith(
            true, [&] { return openNoise(params); }, &taken);
        EXPECT_EQ(firstDifference(plain, ahead), -1);
        EXPECT_EQ(taken, c.takenOver ? levelCount(plain) - kFirstAheadReading : 0u);
    }
}

// A worker stops short (a read error in its copy of the file), or
// cannot open the file at all: the reader decodes on by itself from where it
// is, and nothing is lost or repeated.
TEST_F(DecodeAheadTest, ASecondThreadThatFailsLeavesTheReaderToDecodeOn) {
    const std::uint64_t frames = 44100 * kSeconds;
    const SyntheticParams params = noise(frames);
    const auto plain = scanWith(false, [&] { return openNoise(params); });

    SyntheticParams shortOne = params;
    shortOne.claimedFrames = frames;
    shortOne.frames = frames * 3 / 4;  // ends early: what a failed read does
    std::uint64_t taken = 0;
    const auto cut = scanWith(
        true, [&] { return openNoise(params, [shortOne] { return shortOne; }); }, &taken);
    EXPECT_EQ(firstDifference(plain, cut), -1);
    EXPECT_GT(taken, 0u);  // it was in use until it failed

    SyntheticParams otherLength = params;
    otherLength.frames = frames + 1;  // not the same file any more
    const auto refused = scanWith(
        true, [&] { return openNoise(params, [otherLength] { return otherLength; }); }, &taken);
    EXPECT_EQ(firstDifference(plain, refused), -1);
    EXPECT_EQ(taken, 0u);
}

// A rewind after the reader took over, and one before, read the file again
// from the start exactly as a channel without workers does.
TEST_F(DecodeAheadTest, RewindingMidScanReadsAsBefore) {
    const SyntheticParams params = noise(44100 * kSeconds);
    for (const std::size_t rewindAt : {std::size_t{10}, std::size_t{1050}}) {
        SCOPED_TRACE(rewindAt);
        auto run = [&](bool ahead) {
            engine::setDecodeAheadForTesting(ahead);
            const HSTREAM stream = openNoise(params);
            std::vector<Step> steps = scan(stream, rewindAt);
            EXPECT_TRUE(BASS_ChannelSetPosition(stream, 0, BASS_POS_BYTE));
            const std::vector<Step> rest = scan(stream);
            steps.insert(steps.end(), rest.begin(), rest.end());
            BASS_StreamFree(stream);
            return steps;
        };
        EXPECT_EQ(firstDifference(run(false), run(true)), -1);
    }
}

// A 4-minute file (12,000 readings) is cut in stretches of 15 s (750
// readings), the first of them the reader's, enough for eight threads; a
// 31-s one has two stretches and gets one thread however many cores there are.
constexpr std::uint64_t kLongSeconds = 240;
constexpr std::uint64_t kLongFirstAheadReading = 750;

// Counts the read-ahead threads that opened a decoder.
std::atomic<int> g_opens{0};
void CountOpen() { g_opens.fetch_add(1); }

// With as many threads as the cores allow (one core is the reader's, a short
// file gets fewer), every reading, position and end is the sequential one,
// and with the reader waiting every reading from the first stretch on comes
// from them.
TEST_F(DecodeAheadTest, ManyThreadsReadAsOneSequentialDecode) {
    const struct {
        std::uint64_t seconds;
        int cores;
        int threads;  // expected to open a decoder
        std::uint64_t firstAhead;
    } cases[] = {
        {.seconds = kLongSeconds, .cores = 1, .threads = 0, .firstAhead = 0},
        {.seconds = kLongSeconds, .cores = 2, .threads = 1, .firstAhead = kLongFirstAheadReading},
        {.seconds = kLongSeconds, .cores = 4, .threads = 3, .firstAhead = kLongFirstAheadReading},
        {.seconds = kLongSeconds, .cores = 8, .threads = 7, .firstAhead = kLongFirstAheadReading},
        // Sixteen stretches: no more than eight threads.
        {.seconds = kLongSeconds, .cores = 32, .threads = 8, .firstAhead = kLongFirstAheadReading},
        {.seconds = kSeconds, .cores = 8, .threads = 1, .firstAhead = kFirstAheadReading},
    };
    engine::setBeforeReadAheadOpenHookForTesting(&CountOpen);
    const SyntheticParams params = noise(44100 * kLongSeconds + 313);
    const auto plainLong = scanWith(false, [&] { return openNoise(params); });
    const SyntheticParams shortParams = noise(44100 * kSeconds);
    const auto plainShort = scanWith(false, [&] { return openNoise(shortParams); });
    for (const bool readerWaits : {true, false}) {
        engine::setDecodeAheadReaderWaitsForTesting(readerWaits);
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.seconds << " s, " << c.cores << " cores, reader waits: " << readerWaits);
            const bool isLong = c.seconds == kLongSeconds;
            const auto& plain = isLong ? plainLong : plainShort;
            engine::setDecodeAheadFreeCoresForTesting(c.cores);
            g_opens = 0;
            std::uint64_t taken = 0;
            const auto ahead = scanWith(
                true, [&] { return openNoise(isLong ? params : shortParams); }, &taken);
            EXPECT_EQ(firstDifference(plain, ahead), -1);
            EXPECT_EQ(g_opens.load(), c.threads);
            if (readerWaits) {
                EXPECT_EQ(taken, c.threads > 0 ? levelCount(plain) - c.firstAhead : 0u);
            }
        }
    }
}

#ifdef __linux__
// Without the test's count, the threads follow the cores the process may run
// on (its affinity), not the machine's: pinned to two cores, one thread;
// to one, none.
TEST_F(DecodeAheadTest, TheThreadsFollowTheAffinity) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c)
        if (CPU_ISSET(c, &saved))
            cores.push_back(c);
    if (cores.size() < 2)
        GTEST_SKIP() << "the process may run on one core only";
    engine::setDecodeAheadFreeCoresForTesting(0);
    engine::setBeforeReadAheadOpenHookForTesting(&CountOpen);
    const SyntheticParams params = noise(44100 * kLongSeconds);
    for (const std::size_t pinned : {std::size_t{2}, std::size_t{1}}) {
        SCOPED_TRACE(pinned);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < pinned; ++i)
            CPU_SET(cores[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        g_opens = 0;
        const HSTREAM stream = openNoise(params);
        BASS_StreamFree(stream);
        EXPECT_EQ(g_opens.load(), static_cast<int>(pinned) - 1);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}
#endif

// Some of the threads' decoders disagree with the reader's everywhere (their
// entries round differently): the stretches they make are refused at their
// check, the reader decodes those itself and takes the others' over, and
// the readings are the sequential ones. Where all disagree, none is taken.
TEST_F(DecodeAheadTest, StretchesThatFailTheirCheckAreReadByTheReader) {
    const SyntheticParams params = noise(44100 * kLongSeconds);
    SyntheticParams differs = params;
    differs.sample = [](std::uint64_t frame, int channel) {
        const std::int16_t s = testsupport::noiseSample(frame, channel);
        return static_cast<std::int16_t>(frame % 4410 == 7 ? s ^ 1 : s);
    };
    const auto plain = scanWith(false, [&] { return openNoise(params); });
    engine::setDecodeAheadFreeCoresForTesting(8);
    for (const bool readerWaits : {true, false}) {
        engine::setDecodeAheadReaderWaitsForTesting(readerWaits);
        for (const int everyNth : {2, 1}) {
            SCOPED_TRACE(::testing::Message() << "every " << everyNth << " disagrees, reader waits: " << readerWaits);
            auto opens = std::make_shared<std::atomic<int>>(0);
            std::uint64_t taken = 0;
            const auto mixed = scanWith(
                true,
                [&] {
                    return openNoise(params, [=] { return opens->fetch_add(1) % everyNth == 0 ? differs : params; });
                },
                &taken);
            EXPECT_EQ(firstDifference(plain, mixed), -1);
            EXPECT_EQ(opens->load(), 7);
            // Which stretches the disagreeing threads make is the scheduler's choice.
            if (everyNth == 1) {
                EXPECT_EQ(taken, 0u);
            }
        }
    }
}

// Freeing the channel while the workers decode, and while the reader
// waits for it, ends both; nothing hangs (the test would time out).
TEST_F(DecodeAheadTest, FreeingMidScanEndsTheSecondThread) {
    const struct {
        int cores;
        std::uint64_t seconds;
        std::uint64_t firstAhead;
    } files[] = {{2, kSeconds, kFirstAheadReading}, {8, kLongSeconds, kLongFirstAheadReading}};
    for (const auto& f : files) {
        SyntheticParams slow = noise(44100 * f.seconds);
        slow.sample = [](std::uint64_t frame, int channel) {
            if (frame % 44100 == 0 && channel == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return testsupport::noiseSample(frame, channel);
        };
        const SyntheticParams fast = noise(44100 * f.seconds);
        engine::setDecodeAheadFreeCoresForTesting(f.cores);
        // Freed right away, and freed once the reader has taken over and waits.
        for (const std::size_t readings : {std::size_t{0}, static_cast<std::size_t>(f.firstAhead + 5)}) {
            SCOPED_TRACE(::testing::Message() << f.cores << " cores, freed after " << readings);
            const HSTREAM stream = openNoise(fast, [slow] { return slow; });
            std::thread freer;
            if (readings > 0) {
                scan(stream, readings - 3);
                // The next readings wait for the slow threads; free from another.
                freer = std::thread([stream] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    BASS_StreamFree(stream);
                });
                scan(stream);
                freer.join();
            } else {
                EXPECT_TRUE(BASS_StreamFree(stream));
            }
            EXPECT_EQ(BASS_ChannelGetLevel(stream), 0xFFFFFFFFu);
        }
    }
}

// ---------------------------------------------------------------------------
// Real files of every family that may be read ahead, and of those that may not.

// Something like music: chords whose notes change every half second,
// a swelling envelope and a little noise, different on the two sides; loud
// and quiet stretches, so that peaks do not all sit at full scale.
std::vector<std::int16_t> musicLike(int rate, int channels, double seconds) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const int step = static_cast<int>(t * 2);
        const double envelope = 0.15 + 0.8 * std::fabs(std::sin(t * 0.7));
        for (int c = 0; c < channels; ++c) {
            double v = 0;
            for (int k = 0; k < 3; ++k) {
                const double f = 110.0 * std::pow(2.0, ((step * (5 + c) + k * 4) % 24) / 12.0);
                v += std::sin(2 * M_PI * f * t + c) / 3;
            }
            seed = seed * 1664525u + 1013904223u;
            v = v * envelope + ((seed >> 16) / 65536.0 - 0.5) * 0.05;
            out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<std::int16_t>(std::lrint(std::clamp(v, -1.0, 1.0) * 30000));
        }
    }
    return out;
}

// A FLAC stream with variable block sizes (encoders make fixed ones): frames
// numbered by their first sample, of sizes from 193 to 4608, each channel
// stored verbatim. 16-bit stereo or mono.
class FlacWriter {
public:
    static bool write(const std::string& path, int rate, int channels, const std::vector<std::int16_t>& samples) {
        const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
        FlacWriter w;
        w.bytes("fLaC", 4);
        w.put(0x80);  // last metadata block, STREAMINFO
        w.bits(34, 24);
        static constexpr unsigned kSizes[] = {1152, 4096, 576, 2304, 193, 4608, 1024};
        w.bits(193, 16);
        w.bits(4608, 16);
        w.bits(0, 24);
        w.bits(0, 24);
        w.bits(static_cast<std::uint64_t>(rate), 20);
        w.bits(static_cast<std::uint64_t>(channels - 1), 3);
        w.bits(15, 5);
        w.bits(frames, 36);
        for (int i = 0; i < 16; ++i)
            w.put(0);  // no MD5
        std::size_t at = 0;
        for (std::size_t n = 0; at < frames; ++n) {
            const std::size_t size = std::min<std::size_t>(kSizes[n % std::size(kSizes)], frames - at);
            const std::size_t start = w.m_out.size();
            w.bits(0x3FFE, 14);  // sync
            w.bits(0, 1);
            w.bits(1, 1);  // variable block size: the header carries the sample number
            w.bits(7, 4);  // block size - 1 in 16 bits at the end of the header
            w.bits(0, 4);  // sample rate from STREAMINFO
            w.bits(static_cast<std::uint64_t>(channels - 1), 4);  // independent channels
            w.bits(4, 3);                                         // 16 bits a sample
            w.bits(0, 1);
            w.utf8(at);
            w.bits(size - 1, 16);
            w.put(crc8(w.m_out.data() + start, w.m_out.size() - start));
            for (int c = 0; c < channels; ++c) {
                w.bits(0, 1);
                w.bits(1, 6);  // VERBATIM
                w.bits(0, 1);
                for (std::size_t i = 0; i < size; ++i)
                    w.bits(static_cast<std::uint16_t>(
                               samples[(at + i) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)]),
                           16);
            }
            const std::uint16_t crc = crc16(w.m_out.data() + start, w.m_out.size() - start);
            w.bits(crc, 16);
            at += size;
        }
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(w.m_out.data()), static_cast<std::streamsize>(w.m_out.size()));
        return static_cast<bool>(file);
    }

private:
    void put(std::uint8_t b) { m_out.push_back(b); }
    // A byte at a time: GCC 12 takes vector::insert from a literal, inlined in
    // the sanitizer builds, for an overflow (-Wstringop-overflow).
    void bytes(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            put(static_cast<std::uint8_t>(s[i]));
    }
    // Whole bytes only: every field sequence written here ends on one.
    void bits(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            m_acc = static_cast<std::uint8_t>((m_acc << 1) | ((value >> i) & 1));
            if (++m_fill == 8) {
                put(m_acc);
                m_fill = 0;
                m_acc = 0;
            }
        }
    }
    // FLAC's UTF-8-like coding of a sample number (up to 36 bits).
    void utf8(std::uint64_t v) {
        if (v < 0x80) {
            bits(v, 8);
            return;
        }
        int extra = 1;
        while (v >= (1ull << (6 * extra + 6 - extra)))
            ++extra;
        const std::uint64_t lead = (0xFF00u >> (extra + 1)) & 0xFF;
        bits(lead | (v >> (6 * extra)), 8);
        for (int i = extra - 1; i >= 0; --i)
            bits(0x80 | ((v >> (6 * i)) & 0x3F), 8);
    }
    static std::uint8_t crc8(const std::uint8_t* p, std::size_t n) {
        std::uint8_t crc = 0;
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int b = 0; b < 8; ++b)
                crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc;
    }
    static std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
        std::uint16_t crc = 0;
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= static_cast<std::uint16_t>(p[i] << 8);
            for (int b = 0; b < 8; ++b)
                crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
        }
        return crc;
    }

    std::vector<std::uint8_t> m_out;
    std::uint8_t m_acc = 0;
    int m_fill = 0;
};

class DecodeAheadFilesTest : public DecodeAheadTest {
protected:
    static void SetUpTestSuite() {
        s_temp = std::make_unique<TempDir>("quavern-ahead");
        s_dir = s_temp->Path();
        s_source = musicLike(44100, 2, kSeconds);
        s_ok = testsupport::writeWav(s_dir + "/source.wav", 44100, 2, s_source) &&
               FlacWriter::write(s_dir + "/variable.flac", 44100, 2, s_source);
    }
    static void TearDownTestSuite() { s_temp.reset(); }

    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

    static inline std::unique_ptr<TempDir> s_temp;
    static inline std::string s_dir;
    static inline std::vector<std::int16_t> s_source;
    static inline bool s_ok = false;
};

// Our variable-block FLAC is what it says: the engine reads back the very
// samples written, so a difference below is the workers' doing.
TEST_F(DecodeAheadFilesTest, TheVariableBlockSizeFlacHoldsTheSource) {
    ASSERT_TRUE(s_ok);
    engine::setDecodeAheadForTesting(false);
    const HSTREAM stream = BASS_StreamCreateFile(0, (s_dir + "/variable.flac").c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u);
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), s_source.size() * 2);
    const HSTREAM wav = BASS_StreamCreateFile(0, (s_dir + "/source.wav").c_str(), 0, 0, BASS_STREAM_DECODE);
    EXPECT_EQ(firstDifference(scan(stream), scan(wav)), -1);
    BASS_StreamFree(stream);
    BASS_StreamFree(wav);
}

TEST_F(DecodeAheadFilesTest, EveryFamilyReadsAsOneSequentialDecode) {
#ifdef _WIN32
    GTEST_SKIP() << "the encoders that make these files (flac, sox, lame, oggenc, opusenc) are the Linux build's; "
                    "the files written here above run on Windows too";
#endif
    ASSERT_TRUE(s_ok);
    const std::string src = s_dir + "/source.wav";
    const struct {
        const char* name;
        std::string command;  // makes s_dir/name from source.wav; empty: made above
        bool readAhead;       // expected to take readings from the workers
    } cases[] = {
        {.name = "source.wav", .command = "", .readAhead = true},
        {.name = "variable.flac", .command = "", .readAhead = true},
        {.name = "fixed.flac", .command = std::string(QUAVERN_FLAC) + " -s -f -o {out} {src}", .readAhead = true},
        {.name = "float.wav",
         .command = std::string(QUAVERN_SOX) + " {src} -e floating-point -b 32 {out}",
         .readAhead = true},
        {.name = "pcm.aiff", .command = std::string(QUAVERN_SOX) + " {src} {out}", .readAhead = true},
        // VBR with the bit reservoir in use across the split.
        {.name = "vbr.mp3", .command = std::string(QUAVERN_LAME) + " --quiet -V 2 {src} {out}", .readAhead = true},
        {.name = "cbr.mp3",
         .command = std::string(QUAVERN_LAME) + " --quiet -b 192 --cbr {src} {out}",
         .readAhead = true},
        {.name = "layer2.mp2", .command = std::string(QUAVERN_SOX) + " {src} -C 192 {out}", .readAhead = true},
        // Layer III of MPEG-2: read by one thread (an entry never gives its
        // very samples).
        {.name = "lsf.mp3",
         .command = std::string(QUAVERN_LAME) + " --quiet -m m --resample 22.05 -b 32 {src} {out}",
         .readAhead = false},
        // About four Ogg pages a second.
        {.name = "vorbis.ogg", .command = std::string(QUAVERN_OGGENC) + " -Q -q 4 -o {out} {src}", .readAhead = true},
        // CELT alone at the encoder's bitrate for a stereo source: its state
        // after an entry becomes the sequential decoder's.
        {.name = "opus.opus", .command = std::string(QUAVERN_OPUSENC) + " --quiet {src} {out}", .readAhead = true},
        // SILK's never surely does: read by one thread.
        {.name = "silk.opus",
         .command = std::string(QUAVERN_OPUSENC) + " --quiet --bitrate 12 {src} {out}",
         .readAhead = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = s_dir + "/" + c.name;
        if (!c.command.empty()) {
            std::string command = c.command;
            command.replace(command.find("{out}"), 5, out);
            command.replace(command.find("{src}"), 5, src);
            ASSERT_TRUE(run(command + " >/dev/null 2>&1")) << command;
        }
        auto open = [&] { return BASS_StreamCreateFile(0, out.c_str(), 0, 0, BASS_STREAM_DECODE); };
        std::uint64_t taken = 0;
        const auto plain = scanWith(false, open);
        const auto ahead = scanWith(true, open, &taken);
        ASSERT_GT(plain.size(), 2 * kFirstAheadReading);
        EXPECT_EQ(firstDifference(plain, ahead), -1);
        if (c.readAhead) {
            EXPECT_EQ(taken, levelCount(plain) - kFirstAheadReading);
        } else {
            EXPECT_EQ(taken, 0u);
        }
    }
}

// An MPEG entry that differs from the sequential decode may do so only now
// and then, after the half second compared before a stretch is taken.

// The scan with workers gives every reading of the plain one; the
// workers' stretches are all taken where the entry is exact, and none
// where it is not.
TEST_F(DecodeAheadTest, LongFilesReadAsOneSequentialDecode) {
#ifdef _WIN32
    GTEST_SKIP() << "the files are made by the Linux build's encoders";
#endif
    for (const auto& file : testsupport::AheadFiles()) {
        SCOPED_TRACE(file.name);
        const std::string path = file.Path();
        auto open = [&] { return BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE); };
        std::uint64_t taken = 0;
        const auto plain = scanWith(false, open);
        const auto ahead = scanWith(true, open, &taken);
        ASSERT_GT(plain.size(), 2 * kFirstAheadReading);
        EXPECT_EQ(firstDifference(plain, ahead), -1);
        EXPECT_EQ(taken, file.exact ? levelCount(plain) - kFirstAheadReading : 0u);
    }
}

// Where the hook below renames `from` over `to` (once), and whether it did.
std::string g_renameFrom;
std::string g_renameTo;
std::atomic<int> g_renames{0};
std::string g_renameError;  // why it could not, read after the scan

void RenameOverTheFile() {
    std::error_code error;
    std::filesystem::rename(g_renameFrom, g_renameTo, error);
    if (!error)
        g_renames.fetch_add(1);
    else
        g_renameError = error.message();
}

// Another file is renamed over the name after the channel opened it and
// before its workers open their own decoders: every reading is still the
// original file's. The other file differs from it only inside the stretches
// the workers make, where its entry check cannot see a difference.
TEST_F(DecodeAheadFilesTest, AFileRenamedOverTheNameIsNeverRead) {
    ASSERT_TRUE(s_ok);
    std::vector<std::int16_t> other = s_source;
    // 12-18 s and 22-29 s: inside the stretches from 10 s and 20 s on, clear
    // of the second before each, which is compared.
    for (const auto& [from, to] : {std::pair{12.0, 18.0}, std::pair{22.0, 29.0}})
        for (auto i = static_cast<std::size_t>(from * 44100) * 2; i < static_cast<std::size_t>(to * 44100) * 2; ++i)
            other[i] = static_cast<std::int16_t>(other[i] / 4);
    const std::string path = s_dir + "/replaced.wav";
    g_renameFrom = s_dir + "/other.wav";
    g_renameTo = path;
    ASSERT_TRUE(testsupport::writeWav(path, 44100, 2, s_source));
    ASSERT_TRUE(testsupport::writeWav(g_renameFrom, 44100, 2, other));
    auto open = [&] { return BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE); };
    const auto original = scanWith(false, open);

    g_renames = 0;
    engine::setBeforeReadAheadOpenHookForTesting(&RenameOverTheFile);
    std::uint64_t taken = 0;
    const auto ahead = scanWith(true, open, &taken);
    engine::setBeforeReadAheadOpenHookForTesting(nullptr);
    EXPECT_EQ(firstDifference(original, ahead), -1);
    // The workers made their stretches all the same, from the file it was given.
    EXPECT_EQ(taken, levelCount(original) - kFirstAheadReading);
#ifdef _WIN32
    // Windows (and Wine) refuse to replace a file that is open unless the
    // file system offers POSIX semantics for it: there the race cannot happen.
    if (g_renames.load() == 0)
        GTEST_SKIP() << "an open file cannot be renamed over here: " << g_renameError;
#endif
    ASSERT_EQ(g_renames.load(), 1) << "the other file could not be renamed over the name: " << g_renameError;
    // The name leads to the other file now, whose readings differ.
    EXPECT_NE(scanWith(false, open), original);
}

}  // namespace
