// Decoding channels: 20 ms level readings, the end of data, rewinding, byte
// conversions, handles, and the engine's lifetime (Init/Free).
#include "core_test_support.h"
#include "engine_loop.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

using testsupport::openSynthetic;
using testsupport::SyntheticParams;

namespace {

// Checks decoding channels against synthetic sources whose samples are a function of frame and
// channel, so the expected value of a reading can be worked out here without the engine's
// decoding. The level tests open a channel, read it forward step by step and compare reading,
// position and activity with their own count of frames. The handle and lifetime tests share one
// table of expected failures for dead handles. The lifetime tests need the engine uninitialised
// when they start, and free it again at their end, so that the next BASS_Init can succeed.
constexpr std::uint32_t kError32 = 0xFFFFFFFFu;
constexpr std::uint64_t kError64 = ~std::uint64_t{0};

// Independent reference: the reading of frames [from, to) of a synthetic source.
std::uint32_t expectedLevel(const SyntheticParams& params, std::uint64_t from, std::uint64_t to) {
    // Samples are interleaved frame by frame, channel 0 first. The caller clamps `to` to the
    // source's end, as this loop would go on generating samples past it.
    std::vector<std::int16_t> samples;
    for (std::uint64_t f = from; f < to; ++f)
        for (int c = 0; c < params.channels; ++c)
            samples.push_back(params.sample(f, c));
    return testsupport::PeakReading(samples.data(), static_cast<std::size_t>(to - from), params.channels);
}

// One row of the table: the name goes into the failure trace, the parameters both open the channel
// and feed expectedLevel, so the two cannot drift apart.
struct LevelCase {
    const char* name;
    SyntheticParams params;
};

std::vector<LevelCase> levelCases() {
    // Channel c peaks only in its own stretch of 500 frames.
    const auto ownStretch = [](std::uint64_t f, int c) {
        // Frame 1200 lies in stretch 2, so channel 2 gives 3000 and every other channel its own
        // index. A channel counted on the wrong side therefore changes a reading.
        return static_cast<std::int16_t>((f / 500) % 6 == static_cast<std::uint64_t>(c) ? 1000 * (c + 1) : c);
    };
    // The left side alternates 0 and -32768, whose magnitude does not fit a signed 16-bit value;
    // the right side holds 32767.
    const auto fullScale = [](std::uint64_t f, int c) {
        return static_cast<std::int16_t>(c == 0 ? (f % 2 ? -32768 : 0) : 32767);
    };
    // At 11,025 Hz a reading is 220 frames. Quiet, with one loud sample a
    // reading on each side, which walks through every place in the reading
    // from one reading to the next (the last ones too): the reading is that
    // sample, full-scale negative now and then.
    const auto walkingPeak = [](std::uint64_t f, int c) {
        const std::uint64_t reading = f / 220;
        // 7 and 220 share no factor, so the right side's place also visits all 220 places in 220
        // readings, in another order than the left: reading 0 has places 0 and 3, reading 1 has 1
        // and 10.
        const std::uint64_t place = c == 0 ? reading % 220 : (reading * 7 + 3) % 220;
        if (f % 220 != place)
            return static_cast<std::int16_t>(c - 1);
        // Every eleventh reading, from reading 0 on, is full scale, with opposite signs on the two
        // sides.
        if (reading % 11 == 0)
            return static_cast<std::int16_t>(c == 0 ? -32768 : 32767);
        // Stays within 1000 to 31999, far above the background of -1 or 0, and differs between
        // neighbours and sides: reading 1 gives 1331 left and 1428 right.
        const auto loud = static_cast<int>(1000 + (reading * 331 + static_cast<std::uint64_t>(c) * 97) % 31000);
        // Every third reading has a negative peak, so a reading that took the largest signed
        // sample instead of the largest magnitude would fail.
        return static_cast<std::int16_t>(reading % 3 == 0 ? -loud : loud);
    };
    // Lengths are chosen around the 20 ms step. 4447 frames at 44,100 Hz are five readings of 882
    // and one of 37, while 882 * 5 leaves no short one. The walking peak gets 221 readings, one
    // more than a full round of places.
    return {
        {"stereo 44.1k, last reading short", {.rate = 44100, .channels = 2, .frames = 44100 / 10 + 37}},
        {"mono 22.05k on both sides", {.rate = 22050, .channels = 1, .frames = 22050 / 5}},
        {"6 channels: 0, 2, 4 left; 1, 3, 5 right",
         {.rate = 48000, .channels = 6, .frames = 48000 / 7, .sample = ownStretch}},
        {"3 channels", {.rate = 8000, .channels = 3, .frames = 8000 / 3}},
        {"full scale is 32768", {.rate = 44100, .channels = 2, .frames = 2000, .sample = fullScale}},
        {"stereo, the peak at every place", {.rate = 11025, .channels = 2, .frames = 220 * 221, .sample = walkingPeak}},
        {"mono, the peak at every place", {.rate = 11025, .channels = 1, .frames = 220 * 221, .sample = walkingPeak}},
        {"exact multiple of 20 ms", {.rate = 44100, .channels = 2, .frames = 882 * 5}},
        {"decoder that returns short reads", {.rate = 44100, .channels = 2, .frames = 5000, .maxChunk = 100}},
        // The header claims more than decoding yields: the end is still found exactly.
        {"length estimate too long", {.rate = 44100, .channels = 2, .frames = 3000, .claimedFrames = 9000}},
    };
}

}  // namespace

// Walks each case to its end with its own frame count `pos`, which never comes from the engine, so
// a wrong position cannot hide a wrong reading.
TEST(CoreLevels, ReadingsFollowTheRules) {
    for (const LevelCase& c : levelCases()) {
        SCOPED_TRACE(c.name);
        const std::uint32_t ch = openSynthetic(c.params, BASS_STREAM_DECODE);
        ASSERT_NE(ch, 0u);
        const std::uint64_t bytesPerFrame = static_cast<std::uint64_t>(c.params.channels) * 2;
        const std::int64_t stepBytes = BASS_ChannelSeconds2Bytes(ch, 0.02);
        // The division comes before the multiplication, so a step is whole frames: 11,025 Hz gives
        // 220 frames, not 220.5.
        ASSERT_EQ(stepBytes, static_cast<std::int64_t>(c.params.rate / 50 * static_cast<int>(bytesPerFrame)));
        const std::uint64_t step = static_cast<std::uint64_t>(stepBytes) / bytesPerFrame;

        std::uint64_t pos = 0;
        while (pos < c.params.frames) {
            ASSERT_EQ(BASS_ChannelIsActive(ch), BASS_ACTIVE_PLAYING) << "at frame " << pos;
            // The last reading covers just what is left: with 4447 frames it runs from 4410 to
            // 4447.
            const std::uint64_t end = std::min(pos + step, c.params.frames);
            ASSERT_EQ(BASS_ChannelGetLevel(ch), expectedLevel(c.params, pos, end)) << "at frame " << pos;
            pos = end;
            // Checked after the reading, because it is the reading that moves the channel on, by
            // the frames it took.
            ASSERT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), pos * bytesPerFrame);
        }
        // The reading that took the last data has been made: inactive at once.
        EXPECT_EQ(BASS_ChannelIsActive(ch), BASS_ACTIVE_STOPPED);
        // Asked twice, since the end must be a lasting state; the position below must not have
        // moved either.
        EXPECT_EQ(BASS_ChannelGetLevel(ch), kError32);
        EXPECT_EQ(BASS_ChannelGetLevel(ch), kError32);
        EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), c.params.frames * bytesPerFrame);
        EXPECT_EQ(BASS_StreamFree(ch), 1);
    }
}

TEST(CoreLevels, FullScaleReading) {
    SyntheticParams params{.rate = 44100, .channels = 2, .frames = 1000, .sample = [](std::uint64_t, int c) {
                               return static_cast<std::int16_t>(c == 0 ? -32768 : 32767);
                           }};
    const std::uint32_t ch = openSynthetic(params, BASS_STREAM_DECODE);
    ASSERT_NE(ch, 0u);
    // The left side is in the low 16 bits and the right in the high 16, which makes 0x7FFF8000
    // here.
    EXPECT_EQ(BASS_ChannelGetLevel(ch), 32768u | (32767u << 16));
    BASS_StreamFree(ch);
}

TEST(CoreLevels, RewindReproducesReadingsAndPositionsClamp) {
    SyntheticParams params{.rate = 44100, .channels = 2, .frames = 44100 / 4 + 11, .sample = testsupport::noiseSample};
    const std::uint32_t ch = openSynthetic(params, BASS_STREAM_DECODE);
    ASSERT_NE(ch, 0u);
    const std::vector<std::uint32_t> first = testsupport::ReadEveryLevel(ch);
    // Rounds up to count the short last reading: 11,036 frames make 12 readings of 882 and one of
    // 452.
    ASSERT_EQ(first.size(), (params.frames + 881) / 882);
    ASSERT_EQ(BASS_ChannelSetPosition(ch, 0, BASS_POS_BYTE), 1);
    EXPECT_EQ(BASS_ChannelIsActive(ch), BASS_ACTIVE_PLAYING);
    EXPECT_EQ(testsupport::ReadEveryLevel(ch), first);

    // A byte position inside a frame rounds down to the frame's start.
    ASSERT_EQ(BASS_ChannelSetPosition(ch, 882 * 4 * 3 + 3, BASS_POS_BYTE), 1);
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), 882u * 4 * 3);
    // Byte 10,584 is frame 2,646, the start of the fourth reading, so the seek must land on
    // exactly the same samples.
    EXPECT_EQ(BASS_ChannelGetLevel(ch), first[3]);

    // Past the end clamps to the end: nothing left to read.
    ASSERT_EQ(BASS_ChannelSetPosition(ch, 1u << 30, BASS_POS_BYTE), 1);
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), params.frames * 4);
    EXPECT_EQ(BASS_ChannelIsActive(ch), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelGetLevel(ch), kError32);
    EXPECT_EQ(BASS_ChannelSetPosition(ch, 0, 1 /* not bytes */), 0);
    BASS_StreamFree(ch);
}

TEST(CoreLevels, SecondsAndBytes) {
    struct Case {
        int rate;
        int channels;
        double seconds;
        std::int64_t bytes;
    };
    const Case cases[] =
        {
            {44100, 2, 0.02, 882 * 4},   {22050, 1, 0.02, 441 * 2},  {48000, 6, 0.02, 960 * 12},
            {8000, 2, 0.02, 160 * 4},    {44100, 2, 1.0, 44100 * 4}, {44100, 2, 0.0, 0},
            {44100, 1, 0.00003, 2},  // 1.32 frames: whole frames, truncated
            {96000, 2, 2.5, 240000 * 4},
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << ", " << c.seconds << " s");
        const std::uint32_t ch =
            openSynthetic({.rate = c.rate, .channels = c.channels, .frames = 1000}, BASS_STREAM_DECODE);
        ASSERT_NE(ch, 0u);
        EXPECT_EQ(BASS_ChannelSeconds2Bytes(ch, c.seconds), c.bytes);
        // Two seconds of 16-bit samples: rate * channels * 2 bytes, twice.
        EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(
                             ch, static_cast<std::uint64_t>(c.rate) * 4 * static_cast<std::uint64_t>(c.channels)),
                         2.0);
        // A negative time gives a negative result, the same sign that reports a dead handle below.
        EXPECT_LT(BASS_ChannelSeconds2Bytes(ch, -0.02), 0);
        EXPECT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), 1000u * 2 * static_cast<std::uint64_t>(c.channels));
        BASS_StreamFree(ch);
    }
    EXPECT_LT(BASS_ChannelSeconds2Bytes(0, 0.02), 0);
    EXPECT_LT(BASS_ChannelBytes2Seconds(0, 100), 0);
}

// Every call on a handle that is unknown or released fails without harm.
void expectDead(std::uint32_t ch) {
    EXPECT_EQ(BASS_ChannelGetLevel(ch), kError32);
    // Activity has no error value of its own: a dead handle looks like a stopped channel.
    EXPECT_EQ(BASS_ChannelIsActive(ch), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), kError64);
    EXPECT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), kError64);
    EXPECT_LT(BASS_ChannelSeconds2Bytes(ch, 0.02), 0);
    EXPECT_LT(BASS_ChannelBytes2Seconds(ch, 4), 0);
    EXPECT_EQ(BASS_ChannelSetPosition(ch, 0, BASS_POS_BYTE), 0);
    EXPECT_EQ(BASS_ChannelPlay(ch, 0), 0);
    // The callback is a valid one, so the handle alone can be the reason for the refusal.
    EXPECT_EQ(BASS_ChannelSetSync(
                  ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, [](HSYNC, HCHANNEL, uint32_t, uint32_t) {}, 0),
              0u);
    EXPECT_EQ(BASS_StreamFree(ch), 0);
}

TEST(CoreHandles, NeverReusedAndDeadAfterFree) {
    expectDead(0);
    expectDead(0xFFFFFFFFu);
    std::set<std::uint32_t> seen;
    std::uint32_t last = 0;
    for (int i = 0; i < 50; ++i) {
        const std::uint32_t ch = openSynthetic({.rate = 44100, .channels = 2, .frames = 1000}, BASS_STREAM_DECODE);
        ASSERT_NE(ch, 0u);
        EXPECT_TRUE(seen.insert(ch).second);
        // Stronger than the set's check: handles keep growing even though the channel before was
        // freed.
        EXPECT_GT(ch, last);
        last = ch;
        EXPECT_EQ(BASS_StreamFree(ch), 1);
        expectDead(ch);
    }
}

TEST(CoreLifetime, InitFreeAndCallsAfterFree) {
    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    EXPECT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 0) << "second init without free";
    const std::uint32_t decode = openSynthetic({.rate = 44100, .channels = 2, .frames = 44100}, BASS_STREAM_DECODE);
    const std::uint32_t play = openSynthetic({.rate = 44100, .channels = 2, .frames = 44100}, 0);
    ASSERT_NE(decode, 0u);
    ASSERT_NE(play, 0u);
    EXPECT_EQ(BASS_ChannelPlay(decode, 0), 0) << "a decoding channel is never played";
    EXPECT_EQ(BASS_ChannelPlay(play, 0), 1);
    EXPECT_EQ(BASS_ChannelIsActive(play), BASS_ACTIVE_PLAYING);
    EXPECT_NE(BASS_ChannelGetLevel(decode), kError32);
    EXPECT_EQ(BASS_ChannelGetLevel(play), kError32) << "a playing channel has no readings";

    // Must release both kinds of channel, though neither was freed by its handle.
    EXPECT_EQ(BASS_Free(), 1);
    expectDead(decode);
    expectDead(play);
    EXPECT_EQ(BASS_Free(), 0) << "not initialised";
    // A channel to play needs the output.
    EXPECT_EQ(openSynthetic({.rate = 44100, .channels = 2, .frames = 1000}, 0), 0u);

    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    EXPECT_EQ(BASS_Free(), 1);
}

TEST(CoreLifetime, InitFailsWhenNoOutputOpens) {
    const char* saved = std::getenv("SDL_AUDIODRIVER");
    // Copied before the variable is changed, since the pointer from getenv may not outlive that.
    // If the variable was unset, it ends up as "dummy".
    const std::string restore = saved ? saved : "dummy";

    testsupport::SetEnv("SDL_AUDIODRIVER", "no-such-driver");
    // A failed init must leave nothing behind: were the engine still marked as initialised, the
    // last BASS_Init of this test would return 0.
    EXPECT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 0);

    // SDL's init succeeds, the device open fails.
    testsupport::SetEnv("SDL_AUDIODRIVER", "disk");
    testsupport::SetEnv("SDL_DISKAUDIOFILE", "/nonexistent-folder-for-quavern/out.raw");
    EXPECT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 0);
    testsupport::UnsetEnv("SDL_DISKAUDIOFILE");

    testsupport::SetEnv("SDL_AUDIODRIVER", restore.c_str());
    // The working driver is back by now, so the device number is what gets refused.
    EXPECT_EQ(BASS_Init(7, 44100, 0, nullptr, nullptr), 0) << "only the default device";
    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    EXPECT_EQ(BASS_Free(), 1);
}

TEST(CoreOpen, RefusesWhatTheProgramNeverUses) {
    const char* path = "whatever.wav";
    // Each call up to the last departs from the accepted arguments in one place: device, offset,
    // length or path. The last one has valid arguments and a file that does not exist.
    EXPECT_EQ(BASS_StreamCreateFile(1, path, 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_StreamCreateFile(0, path, 4, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_StreamCreateFile(0, path, 0, 4, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_StreamCreateFile(0, nullptr, 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_MusicLoad(1, path, 0, 0, BASS_MUSIC_DECODE, 0), 0u);
    EXPECT_EQ(BASS_MusicLoad(0, path, 0, 4, BASS_MUSIC_DECODE, 0), 0u);
    EXPECT_EQ(BASS_StreamCreateFile(0, "/nonexistent/file.wav", 0, 0, BASS_STREAM_DECODE), 0u);
}

// The shift drops the low half, so the test holds whatever that half contains.
TEST(CoreVersion, ReportsTheBuildsVersionWord) { EXPECT_EQ(BASS_GetVersion() >> 16, 0x0204u); }
