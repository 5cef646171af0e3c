// Streams against an independent decode by ffmpeg: format, exact length, samples.
#include "decoders_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

using dtest::Fixture;

// Format the fixture's name promises: "..._44k_stereo...", "..._8k_short" etc.
engine::AudioFormat formatFromName(const std::string& name)
{
    engine::AudioFormat f;
    std::smatch m;
    if (std::regex_search(name, m, std::regex("_(\\d+)k_"))) {
        int k = std::stoi(m[1]);
        f.rate = k == 44 ? 44100 : k == 22 ? 22050 : k == 11 ? 11025 : k * 1000;
    }
    f.channels = name.find("mono") != std::string::npos ? 1 : name.find("6ch") != std::string::npos ? 6 : 2;
    return f;
}

enum class Compare { Exact, OneStep, Peaks };

Compare compareFor(const Fixture& f)
{
    if (f.family == "wav" || f.family == "aiff" || f.family == "flac") {
        // ffmpeg truncates wide integers to 16 bits; the engine rounds.
        return f.name.find("s24") != std::string::npos ? Compare::OneStep : Compare::Exact;
    }
    return Compare::Peaks;
}

std::vector<Fixture> streamFixtures()
{
    std::vector<Fixture> out;
    for (const Fixture& f : dtest::fixtures())
        if (!dtest::isMusicFamily(f.family)) out.push_back(f);
    return out;
}

TEST(DecoderStreams, FixtureListIsPresent)
{
    ASSERT_FALSE(streamFixtures().empty()) << "no stream fixtures in " << QUAVERN_FIXTURE_DIR;
}

// Every stream fixture: the promised format, the exact length of an independent
// decode, the same samples (exact for PCM, per-20 ms peaks for lossy codecs), and
// a rewind that reproduces them bit for bit.
TEST(DecoderStreams, MatchIndependentDecode)
{
    for (const Fixture& f : streamFixtures()) {
        SCOPED_TRACE(f.name);
        engine::OpenError error = engine::OpenError::None;
        auto decoder = engine::openStreamDecoder(f.path.c_str(), &error);
        ASSERT_TRUE(decoder) << "open error " << int(error);
        const engine::AudioFormat format = decoder->format();
        const engine::AudioFormat expected = formatFromName(f.name);
        EXPECT_EQ(format.rate, expected.rate);
        EXPECT_EQ(format.channels, expected.channels);

        // Odd block size: reads that do not line up with codec frames.
        std::vector<std::int16_t> ours = dtest::decodeAll(*decoder, 997);
        ASSERT_EQ(ours.size(), decoder->lengthFrames() * std::size_t(format.channels));

        std::vector<std::int16_t> theirs;
        ASSERT_TRUE(dtest::ffmpegDecode(f.path, format, &theirs));
        ASSERT_EQ(ours.size() / std::size_t(format.channels), theirs.size() / std::size_t(format.channels))
            << "length in frames differs from ffmpeg";

        switch (compareFor(f)) {
        case Compare::Exact:
            EXPECT_TRUE(ours == theirs) << "samples differ";
            break;
        case Compare::OneStep: {
            int worst = 0;
            for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
            EXPECT_LE(worst, 1);
            break;
        }
        case Compare::Peaks: {
            const std::size_t stretch = std::size_t(format.rate) / 50;  // 20 ms
            std::vector<int> a = dtest::peaks(ours, format.channels, stretch);
            std::vector<int> b = dtest::peaks(theirs, format.channels, stretch);
            ASSERT_EQ(a.size(), b.size());
            // Lossy decoders differ in their last bits; a wrong offset or a lost
            // frame shows as a difference of a large fraction of full scale.
            for (std::size_t i = 0; i < a.size(); ++i)
                ASSERT_NEAR(a[i], b[i], 40 + std::max(a[i], b[i]) / 50) << "20 ms stretch " << i / std::size_t(format.channels)
                                                                       << " channel " << i % std::size_t(format.channels);
            break;
        }
        }

        ASSERT_TRUE(decoder->seek(0));
        EXPECT_TRUE(dtest::decodeAll(*decoder, 4410) == ours) << "rewind gives other samples";
    }
}

// Reading past the end yields nothing more; the end itself is a valid position.
TEST(DecoderStreams, EndIsExact)
{
    for (const Fixture& f : streamFixtures()) {
        SCOPED_TRACE(f.name);
        auto decoder = engine::openStreamDecoder(f.path.c_str());
        ASSERT_TRUE(decoder);
        const std::uint64_t length = decoder->lengthFrames();
        const std::size_t channels = std::size_t(decoder->format().channels);
        std::vector<std::int16_t> all = dtest::decodeAll(*decoder);
        std::vector<std::int16_t> buffer(64 * channels);
        EXPECT_EQ(decoder->read(buffer.data(), 64), 0u);
        EXPECT_FALSE(decoder->seek(length + 1));
        ASSERT_TRUE(decoder->seek(length));
        EXPECT_EQ(decoder->read(buffer.data(), 64), 0u);
        // A seek into the middle continues with the same samples as a read from 0.
        const std::uint64_t middle = length / 2;
        ASSERT_TRUE(decoder->seek(middle));
        std::size_t n = decoder->read(buffer.data(), 64);
        ASSERT_EQ(n, std::min<std::size_t>(64, length - middle));
        if (f.family == "wav" || f.family == "aiff" || f.family == "flac") {
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + std::ptrdiff_t(n * channels),
                                   all.begin() + std::ptrdiff_t(middle * channels)));
        }
    }
}

// Modules are music, never streams.
TEST(DecoderStreams, ModulesAreRefused)
{
    int modules = 0;
    for (const Fixture& f : dtest::fixtures()) {
        if (!dtest::isMusicFamily(f.family)) continue;
        SCOPED_TRACE(f.name);
        ++modules;
        engine::OpenError error = engine::OpenError::None;
        EXPECT_FALSE(engine::openStreamDecoder(f.path.c_str(), &error));
        EXPECT_EQ(error, engine::OpenError::NotAudio);
    }
    EXPECT_GT(modules, 0);
}

}  // namespace
