// Tracker modules through the music opener.
#include "decoders_support.h"

#include <gtest/gtest.h>
#include <libopenmpt/libopenmpt.h>

#include <algorithm>

namespace {

std::vector<std::int16_t> readFrames(engine::Decoder& decoder, std::size_t frames) {
    std::vector<std::int16_t> out(frames * 2);
    std::size_t done = 0;
    while (done < frames) {
        std::size_t n = decoder.read(out.data() + done * 2, std::min<std::size_t>(frames - done, 1024));
        if (n == 0)
            break;
        done += n;
    }
    out.resize(done * 2);
    return out;
}

// Ramps, position reset and the exact length, as the player asks to play.
const engine::MusicOptions kPlayerOptions{true, true, true};
// The same without the exact length, so that a render differs only by how its
// end is found. (The level scan's decoding channel asks for none of the three.)
const engine::MusicOptions kUncountedOptions{true, true, false};

// Frames libopenmpt itself renders for the file before the song stops.
std::uint64_t libraryRenderedFrames(const std::string& path) {
    std::vector<unsigned char> data = testsupport::readBytes(path);
    const openmpt_module_initial_ctl ctls[] = {{"play.at_end", "stop"}, {nullptr, nullptr}};
    openmpt_module* mod =
        openmpt_module_create_from_memory2(data.data(), data.size(), openmpt_log_func_silent, nullptr,
                                           openmpt_error_func_ignore, nullptr, nullptr, nullptr, ctls);
    if (!mod)
        return 0;
    std::vector<std::int16_t> buffer(2 * 4096);
    std::uint64_t total = 0;
    while (std::size_t n = openmpt_module_read_interleaved_stereo(mod, 44100, 4096, buffer.data()))
        total += n;
    openmpt_module_destroy(mod);
    return total;
}

// Every module fixture opens as music at 44,100 Hz stereo; with the exact
// count its length is what the library renders before the song stops; the
// samples agree with ffmpeg's decode per 20 ms; two renders are identical (no
// random dither). Without the count, the same render ends at the song's real
// end, at most 1% before the length and never past it.
TEST(DecoderMusic, FixturesOpenAndRenderDeterministically) {
    int modules = 0;
    for (const testsupport::Fixture& f : testsupport::Fixtures()) {
        if (!f.Music())
            continue;
        SCOPED_TRACE(f.name);
        ++modules;
        engine::OpenError error = engine::OpenError::None;
        auto first = engine::openMusicDecoder(f.path.c_str(), kPlayerOptions, &error);
        ASSERT_TRUE(first) << "open error " << int(error);
        EXPECT_EQ(first->format().rate, 44100);
        EXPECT_EQ(first->format().channels, 2);
        ASSERT_GT(first->lengthFrames(), 0u);
        std::vector<std::int16_t> a = testsupport::decodeAll(*first, 1111);
        EXPECT_EQ(a.size(), first->lengthFrames() * 2);
        EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](std::int16_t s) { return s != 0; })) << "all silent";
        EXPECT_EQ(first->lengthFrames(), libraryRenderedFrames(f.path));

        // ffmpeg fades out past the song's end: compare what both hold.
        std::vector<std::int16_t> theirs = testsupport::DecodeModuleWithFfmpeg(f.path).samples;
        ASSERT_GE(theirs.size(), a.size());
        theirs.resize(a.size());
        std::vector<int> ours = testsupport::peaks(a, 2, 882);
        std::vector<int> ref = testsupport::peaks(theirs, 2, 882);
        for (std::size_t i = 0; i < ours.size(); ++i)
            ASSERT_NEAR(ours[i], ref[i], 2) << "20 ms stretch " << i / 2 << " channel " << i % 2;

        // Back to the start after the end: the song's initial state again.
        ASSERT_TRUE(first->seek(0));
        std::vector<std::int16_t> again = readFrames(*first, 44100);
        EXPECT_TRUE(std::equal(again.begin(), again.end(), a.begin())) << "rewind to 0 renders another start";

        auto second = engine::openMusicDecoder(f.path.c_str(), kPlayerOptions);
        ASSERT_TRUE(second);
        EXPECT_TRUE(testsupport::decodeAll(*second, 4096) == a) << "two renders differ";

        // Without the count: the whole song, whatever its duration estimate
        // says (it_tail.it's falls 39 ms short of what the library renders), and a
        // length that bounds it without being far off.
        auto scan = engine::openMusicDecoder(f.path.c_str(), kUncountedOptions);
        ASSERT_TRUE(scan);
        const std::uint64_t bound = scan->lengthFrames();
        std::vector<std::int16_t> b = testsupport::decodeAll(*scan, 1111);
        EXPECT_EQ(b.size(), a.size()) << "ends elsewhere than the song";
        EXPECT_GE(bound, first->lengthFrames()) << "length less than what decoding yields";
        EXPECT_LE(bound, first->lengthFrames() * 102 / 100 + 2 * 44100) << "length far past the song";
        EXPECT_TRUE(b == a) << "renders differently without the count";
        EXPECT_EQ(scan->read(b.data(), 1), 0u) << "reads past the end";
    }
    EXPECT_GT(modules, 0);
}

// The music opener takes modules only: no stream fixture opens as music.
TEST(DecoderMusic, StreamsAreNotMusic) {
    for (const testsupport::Fixture& f : testsupport::Fixtures()) {
        if (f.Music())
            continue;
        SCOPED_TRACE(f.name);
        engine::OpenError error = engine::OpenError::None;
        EXPECT_FALSE(engine::openMusicDecoder(f.path.c_str(), kPlayerOptions, &error));
        EXPECT_EQ(error, engine::OpenError::NotAudio);
    }
}

// Rewinding to 0 restarts the song in its initial state: after the second
// pattern has changed the speed, the start renders exactly as the first time.
TEST(DecoderMusic, RewindRestartsSong) {
    testsupport::TempDir dir;
    const std::string path = dir.File("restart.mod");
    testsupport::writeBytes(path, testsupport::makeMod(4));
    for (const engine::MusicOptions options : {engine::MusicOptions{true, true}, engine::MusicOptions{false, true},
                                               engine::MusicOptions{true, false}, engine::MusicOptions{false, false}}) {
        SCOPED_TRACE(std::string(options.ramps ? "ramps" : "no ramps") + (options.posReset ? ", reset" : ", no reset"));
        auto decoder = engine::openMusicDecoder(path.c_str(), options);
        ASSERT_TRUE(decoder);
        const std::size_t startFrames = 44100;
        ASSERT_GT(decoder->lengthFrames(), 3 * startFrames);
        std::vector<std::int16_t> start = readFrames(*decoder, startFrames);
        readFrames(*decoder, std::size_t(decoder->lengthFrames()) - 2 * startFrames);
        ASSERT_TRUE(decoder->seek(0));
        EXPECT_TRUE(readFrames(*decoder, startFrames) == start);
        // After the end, too.
        testsupport::decodeAll(*decoder);
        ASSERT_TRUE(decoder->seek(0));
        EXPECT_TRUE(readFrames(*decoder, startFrames) == start);
    }
}

// The song is one pattern at speed 6, then three at speed 3: the length
// follows it, counted in whole frames per tick as the renderer makes them.
// Without the count the length bounds the song's duration, and reading stops
// at the same real end, with no silence after it.
TEST(DecoderMusic, LengthFollowsTheSong) {
    testsupport::TempDir dir;
    const std::string path = dir.File("song.mod");
    testsupport::writeBytes(path, testsupport::makeMod(4, 120));
    // 120 BPM: a tick is 918.75 frames at 44,100 Hz, rendered as 918 (the very
    // first tick, before the tempo command, at 125 BPM); 64 rows a pattern. The
    // song's duration in seconds counts every tick at 918.75 frames.
    const std::uint64_t ticks = 64 * (6 + 3 + 3 + 3);
    const std::uint64_t rendered = 918 * (ticks - 1) + 882;
    const std::uint64_t duration = (3675 * ticks + 3) / 4;  // 918.75 a tick, rounded up

    auto exact = engine::openMusicDecoder(path.c_str(), kPlayerOptions);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->lengthFrames(), rendered);
    EXPECT_EQ(exact->lengthFrames(), libraryRenderedFrames(path));
    EXPECT_EQ(testsupport::decodeAll(*exact).size(), exact->lengthFrames() * 2);

    auto bounded = engine::openMusicDecoder(path.c_str(), kUncountedOptions);
    ASSERT_TRUE(bounded);
    EXPECT_GE(bounded->lengthFrames(), std::max(rendered, duration));
    std::vector<std::int16_t> all = testsupport::decodeAll(*bounded);
    EXPECT_EQ(all.size(), rendered * 2);
    // Seeking between the real end and the bound leaves nothing to read.
    ASSERT_TRUE(bounded->seek(rendered + 10));
    EXPECT_EQ(testsupport::decodeAll(*bounded).size(), 0u);
    ASSERT_TRUE(bounded->seek(0));
    EXPECT_TRUE(testsupport::decodeAll(*bounded) == all);
}

// A song of eight and a half minutes, at a tempo whose ticks are not whole
// frames (121 BPM: 911.16 at 44,100 Hz): the exact length is what the library
// renders, however long the song.
TEST(DecoderMusic, LongSongsHaveTheirExactLength) {
    testsupport::TempDir dir;
    const std::string path = dir.File("long.mod");
    testsupport::writeBytes(path, testsupport::makeMod(127, 121));
    auto exact = engine::openMusicDecoder(path.c_str(), kPlayerOptions);
    ASSERT_TRUE(exact);
    EXPECT_GT(exact->lengthFrames(), 8u * 60 * 44100);
    EXPECT_EQ(exact->lengthFrames(), libraryRenderedFrames(path));
}

// Volume ramping is the caller's choice: abrupt volume steps render differently.
TEST(DecoderMusic, RampOptionChangesRender) {
    testsupport::TempDir dir;
    const std::string path = dir.File("ramps.mod");
    testsupport::writeBytes(path, testsupport::makeMod(2));
    auto with = engine::openMusicDecoder(path.c_str(), engine::MusicOptions{true, true});
    auto without = engine::openMusicDecoder(path.c_str(), engine::MusicOptions{false, true});
    ASSERT_TRUE(with && without);
    EXPECT_FALSE(testsupport::decodeAll(*with) == testsupport::decodeAll(*without));
}

}  // namespace
