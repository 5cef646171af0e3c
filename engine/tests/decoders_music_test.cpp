// Tracker modules through the music opener.
#include "decoders_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

std::vector<std::int16_t> readFrames(engine::Decoder& decoder, std::size_t frames)
{
    std::vector<std::int16_t> out(frames * 2);
    std::size_t done = 0;
    while (done < frames) {
        std::size_t n = decoder.read(out.data() + done * 2, std::min<std::size_t>(frames - done, 1024));
        if (n == 0) break;
        done += n;
    }
    out.resize(done * 2);
    return out;
}

const engine::MusicOptions kPlayerOptions{true, true};  // ramps and position reset, as the player asks

// Every module fixture opens as music at 44,100 Hz stereo, renders exactly its
// length, and renders the same samples every time (no random dither).
TEST(DecoderMusic, FixturesOpenAndRenderDeterministically)
{
    int modules = 0;
    for (const dtest::Fixture& f : dtest::fixtures()) {
        if (!dtest::isMusicFamily(f.family)) continue;
        SCOPED_TRACE(f.name);
        ++modules;
        engine::OpenError error = engine::OpenError::None;
        auto first = engine::openMusicDecoder(f.path.c_str(), kPlayerOptions, &error);
        ASSERT_TRUE(first) << "open error " << int(error);
        EXPECT_EQ(first->format().rate, 44100);
        EXPECT_EQ(first->format().channels, 2);
        ASSERT_GT(first->lengthFrames(), 0u);
        std::vector<std::int16_t> a = dtest::decodeAll(*first, 1111);
        EXPECT_EQ(a.size(), first->lengthFrames() * 2);
        EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](std::int16_t s) { return s != 0; })) << "all silent";

        auto second = engine::openMusicDecoder(f.path.c_str(), kPlayerOptions);
        ASSERT_TRUE(second);
        EXPECT_TRUE(dtest::decodeAll(*second, 4096) == a) << "two renders differ";
    }
    EXPECT_GT(modules, 0);
}

// Rewinding to 0 restarts the song in its initial state: after the second
// pattern has changed the speed, the start renders exactly as the first time.
TEST(DecoderMusic, RewindRestartsSong)
{
    dtest::TempDir dir;
    const std::string path = dir.file("restart.mod");
    dtest::writeBytes(path, dtest::makeMod(4));
    for (bool ramps : {true, false}) {
        SCOPED_TRACE(ramps ? "ramps" : "no ramps");
        auto decoder = engine::openMusicDecoder(path.c_str(), engine::MusicOptions{ramps, true});
        ASSERT_TRUE(decoder);
        const std::size_t startFrames = 44100;
        ASSERT_GT(decoder->lengthFrames(), 3 * startFrames);
        std::vector<std::int16_t> start = readFrames(*decoder, startFrames);
        readFrames(*decoder, std::size_t(decoder->lengthFrames()) - 2 * startFrames);
        ASSERT_TRUE(decoder->seek(0));
        EXPECT_TRUE(readFrames(*decoder, startFrames) == start);
        // After the end, too.
        dtest::decodeAll(*decoder);
        ASSERT_TRUE(decoder->seek(0));
        EXPECT_TRUE(readFrames(*decoder, startFrames) == start);
    }
}

// The song is one pattern at speed 6, then three at speed 3: the length follows it.
TEST(DecoderMusic, LengthFollowsTheSong)
{
    dtest::TempDir dir;
    const std::string path = dir.file("song.mod");
    dtest::writeBytes(path, dtest::makeMod(4));
    auto decoder = engine::openMusicDecoder(path.c_str(), kPlayerOptions);
    ASSERT_TRUE(decoder);
    // 125 BPM: a tick is 882 frames at 44,100 Hz; 64 rows a pattern.
    const std::uint64_t expected = 882ull * 64 * (6 + 3 + 3 + 3);
    EXPECT_NEAR(double(decoder->lengthFrames()), double(expected), 882.0);
}

// Volume ramping is the caller's choice: abrupt volume steps render differently.
TEST(DecoderMusic, RampOptionChangesRender)
{
    dtest::TempDir dir;
    const std::string path = dir.file("ramps.mod");
    dtest::writeBytes(path, dtest::makeMod(2));
    auto with = engine::openMusicDecoder(path.c_str(), engine::MusicOptions{true, true});
    auto without = engine::openMusicDecoder(path.c_str(), engine::MusicOptions{false, true});
    ASSERT_TRUE(with && without);
    EXPECT_FALSE(dtest::decodeAll(*with) == dtest::decodeAll(*without));
}

}  // namespace
