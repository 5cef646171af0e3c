// Streams against an independent decode by ffmpeg: format, exact length, samples.
#include "decode/probe.h"
#include "decoders_support.h"
#include "decode/fileio.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <regex>

namespace {

using testsupport::Fixture;

// Format the fixture's name promises: "..._44k_stereo...", "..._8k_short" etc.
engine::AudioFormat formatFromName(const std::string& name) {
    engine::AudioFormat f;
    std::smatch m;
    if (std::regex_search(name, m, std::regex("_(\\d+)k_"))) {
        int k = std::stoi(m[1]);
        f.rate = k == 44 ? 44100 : k == 22 ? 22050 : k == 11 ? 11025 : k * 1000;
    }
    f.channels = name.find("mono") != std::string::npos ? 1 : name.find("6ch") != std::string::npos ? 6 : 2;
    return f;
}

// Exact: ffmpeg's 16-bit samples. Rounded: sox's, which rounds wider samples
// to nearest (ffmpeg truncates them). Peaks: lossy codecs, per 20 ms.
enum class Compare { Exact, Rounded, Peaks };

// The strict MPEG probe's view of a file.
struct FileProbe {
    explicit FileProbe(const std::string& path) : m_file(engine::openRegularFile(path.c_str(), &sizeBytes, nullptr)) {
        ok = m_file.valid() && engine::probeMpeg(m_file.fd(), sizeBytes, &mpeg);
    }
    int fd() const { return m_file.fd(); }

    std::uint64_t sizeBytes = 0;  // declared before m_file, whose initialiser sets it
    bool ok = false;
    engine::MpegProbe mpeg;

private:
    engine::FileHandle m_file;
};

Compare compareFor(const Fixture& f) {
    // ffmpeg decodes a short last MS ADPCM block off by a few steps from the
    // format's arithmetic (its whole blocks agree with libsndfile and sox); sox
    // decodes it as we do.
    if (f.name.find("msadpcm") != std::string::npos)
        return Compare::Rounded;
    if (f.family == "wav" || f.family == "aiff" || f.family == "flac") {
        return f.name.find("s24") != std::string::npos ? Compare::Rounded : Compare::Exact;
    }
    return Compare::Peaks;
}

std::vector<Fixture> streamFixtures() {
    std::vector<Fixture> out;
    for (const Fixture& f : testsupport::Fixtures())
        if (!f.Music())
            out.push_back(f);
    return out;
}

TEST(DecoderStreams, FixtureListIsPresent) {
    ASSERT_FALSE(streamFixtures().empty()) << "no stream fixtures in " << testsupport::FixtureDir();
}

// Every stream fixture: the promised format, the exact length of an independent
// decode, the same samples (exact for PCM, per-20 ms peaks for lossy codecs), and
// a rewind that reproduces them bit for bit.
TEST(DecoderStreams, MatchIndependentDecode) {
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
        std::vector<std::int16_t> ours = testsupport::decodeAll(*decoder, 997);
        ASSERT_EQ(ours.size(), decoder->lengthFrames() * std::size_t(format.channels));

        const std::vector<std::int16_t> theirs =
            testsupport::DecodeWithFfmpeg(f.path, format.rate, format.channels).samples;
        ASSERT_EQ(ours.size() / std::size_t(format.channels), theirs.size() / std::size_t(format.channels))
            << "length in frames differs from ffmpeg";

        switch (compareFor(f)) {
            case Compare::Exact:
                EXPECT_TRUE(ours == theirs) << "samples differ";
                break;
            case Compare::Rounded: {
                const std::vector<std::int16_t> rounded = testsupport::DecodeWithSox(f.path);
                EXPECT_TRUE(ours == rounded) << "samples differ from the rounded decode";
                break;
            }
            case Compare::Peaks: {
                const std::size_t stretch = std::size_t(format.rate) / 50;  // 20 ms
                std::vector<int> a = testsupport::peaks(ours, format.channels, stretch);
                std::vector<int> b = testsupport::peaks(theirs, format.channels, stretch);
                ASSERT_EQ(a.size(), b.size());
                // Lossy decoders differ in their last bits; a wrong offset or a lost
                // frame shows as a difference of a large fraction of full scale.
                for (std::size_t i = 0; i < a.size(); ++i)
                    ASSERT_NEAR(a[i], b[i], 40 + std::max(a[i], b[i]) / 50)
                        << "20 ms stretch " << i / std::size_t(format.channels) << " channel "
                        << i % std::size_t(format.channels);
                break;
            }
        }

        ASSERT_TRUE(decoder->seek(0));
        EXPECT_TRUE(testsupport::decodeAll(*decoder, 4410) == ours) << "rewind gives other samples";
    }
}

// Byte offsets of the MPEG frames of `bytes`, walked header by header.
std::vector<std::size_t> mpegFrameOffsets(const std::vector<unsigned char>& bytes, std::size_t first) {
    std::vector<std::size_t> offsets;
    engine::MpegHeader h;
    for (std::size_t at = first; at + 4 <= bytes.size() && engine::parseMpegHeader(&bytes[at], &h); at += h.frameBytes)
        offsets.push_back(at);
    return offsets;
}

// MPEG files whose length cannot come from a tag: the untagged ones take the
// constant-bitrate shortcut only when it holds, and a scan otherwise. Each must
// match ffmpeg's decode in length exactly and per 20 ms in level.
TEST(DecoderStreams, UntaggedMpegLengths) {
    struct Derived {
        const char* name;
        const char* from;
        enum { DropTagFrame, JunkInMiddle } edit;
    };
    const Derived table[] = {
        {"vbr-untagged.mp3", "mp3_vbr_44k_stereo.mp3", Derived::DropTagFrame},     // VBR: scanned
        {"cbr-untagged.mp3", "mp3_cbr128_44k_stereo.mp3", Derived::DropTagFrame},  // CBR: from the size
        {"cbr-junk.mp2", "mp2_44k_stereo.mp2", Derived::JunkInMiddle},             // frames moved: scanned
    };
    testsupport::TempDir dir;
    for (const Derived& d : table) {
        SCOPED_TRACE(d.name);
        const Fixture* source = nullptr;
        for (const Fixture& f : testsupport::Fixtures())
            if (f.name == d.from)
                source = &f;
        ASSERT_TRUE(source);
        std::vector<unsigned char> bytes = testsupport::readBytes(source->path);
        const std::string path = dir.File(d.name);
        testsupport::writeBytes(path, bytes);
        FileProbe probe(path);
        ASSERT_TRUE(probe.ok);
        std::vector<std::size_t> frames = mpegFrameOffsets(bytes, probe.mpeg.firstFrameOffset);
        ASSERT_GT(frames.size(), 10u);
        if (d.edit == Derived::DropTagFrame) {
            ASSERT_TRUE(probe.mpeg.hasTag);
            bytes.erase(bytes.begin() + std::ptrdiff_t(frames[0]), bytes.begin() + std::ptrdiff_t(frames[1]));
        } else {
            bytes.insert(bytes.begin() + std::ptrdiff_t(frames[frames.size() / 2]), 300, 0);
        }
        testsupport::writeBytes(path, bytes);
        FileProbe edited(path);
        ASSERT_TRUE(edited.ok);
        const bool constantBitrate =
            d.edit == Derived::DropTagFrame && std::string(d.from).find("cbr") != std::string::npos;
        EXPECT_EQ(engine::countCbrFrames(edited.fd(), edited.sizeBytes, edited.mpeg) > 0, constantBitrate);

        auto decoder = engine::openStreamDecoder(path.c_str());
        ASSERT_TRUE(decoder);
        const engine::AudioFormat format = decoder->format();
        std::vector<std::int16_t> ours = testsupport::decodeAll(*decoder);
        const std::vector<std::int16_t> theirs =
            testsupport::DecodeWithFfmpeg(path, format.rate, format.channels).samples;
        ASSERT_EQ(ours.size(), theirs.size()) << "length in frames differs from ffmpeg";
        const std::size_t stretch = std::size_t(format.rate) / 50;
        std::vector<int> a = testsupport::peaks(ours, format.channels, stretch);
        std::vector<int> b = testsupport::peaks(theirs, format.channels, stretch);
        // Around the junk each decoder conceals the damage its own way.
        const std::size_t junkStretch = d.edit == Derived::JunkInMiddle ? frames.size() / 2 * 1152 / stretch : SIZE_MAX;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const std::size_t at = i / std::size_t(format.channels);
            if (at + 2 >= junkStretch && at <= junkStretch + 2)
                continue;
            ASSERT_NEAR(a[i], b[i], 40 + std::max(a[i], b[i]) / 50) << "20 ms stretch " << at;
        }
    }
}

// Reading past the end yields nothing more; the end itself is a valid position.
TEST(DecoderStreams, EndIsExact) {
    for (const Fixture& f : streamFixtures()) {
        SCOPED_TRACE(f.name);
        auto decoder = engine::openStreamDecoder(f.path.c_str());
        ASSERT_TRUE(decoder);
        const std::uint64_t length = decoder->lengthFrames();
        const std::size_t channels = std::size_t(decoder->format().channels);
        std::vector<std::int16_t> all = testsupport::decodeAll(*decoder);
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

// A seek gives the same samples wherever the decoder was before it: read
// from 0 for a while (MPEG synthesis runs through 16 rounding phases, one
// for every 32 samples, which a seek does not put back), or after a seek
// further on. Whole files, and reads that end mid-block, are decoded on both
// sides of the seek's target.
TEST(DecoderStreams, SeekGivesTheSameSamplesFromWhereverItStarts) {
    for (const Fixture& f : streamFixtures()) {
        SCOPED_TRACE(f.name);
        auto fresh = engine::openStreamDecoder(f.path.c_str());
        ASSERT_TRUE(fresh);
        const std::uint64_t length = fresh->lengthFrames();
        const std::size_t channels = std::size_t(fresh->format().channels);
        const std::uint64_t at = length / 3;
        const std::size_t span = std::size_t(std::min<std::uint64_t>(length - at, 8192));
        ASSERT_TRUE(fresh->seek(at));
        std::vector<std::int16_t> expected(span * channels);
        ASSERT_EQ(fresh->read(expected.data(), span), span);

        struct Before {
            std::uint64_t from;
            std::size_t frames;
        };
        const Before befores[] = {{0, 1}, {0, 1000}, {0, 1700}, {0, 2900}, {0, 4100}, {length * 2 / 3, 700}};
        for (const Before& b : befores) {
            SCOPED_TRACE("read " + std::to_string(b.frames) + " frames from " + std::to_string(b.from));
            auto decoder = engine::openStreamDecoder(f.path.c_str());
            ASSERT_TRUE(decoder);
            ASSERT_TRUE(decoder->seek(b.from));
            const std::size_t frames = std::size_t(std::min<std::uint64_t>(b.frames, length - b.from));
            std::vector<std::int16_t> scratch(frames * channels);
            ASSERT_EQ(decoder->read(scratch.data(), frames), frames);
            ASSERT_TRUE(decoder->seek(at));
            std::vector<std::int16_t> got(span * channels);
            ASSERT_EQ(decoder->read(got.data(), span), span);
            std::size_t differ = 0;
            for (std::size_t i = 0; i < got.size(); ++i)
                differ += got[i] != expected[i];
            EXPECT_EQ(differ, 0u) << "samples that differ from a seek from the start";
        }
    }
}

// An ID3v1 tag after the last frame (128 bytes from "TAG") is not audio: the
// file decodes to the same samples as without it, from the start and again
// after a rewind and a seek, whose reopen does not look at the file's end.
TEST(DecoderStreams, Id3v1TagAfterTheFramesIsNotAudio) {
    for (const Fixture& f : streamFixtures()) {
        if (f.family != "mp3" && f.family != "mp2" && f.family != "mp1")
            continue;
        SCOPED_TRACE(f.name);
        auto plain = engine::openStreamDecoder(f.path.c_str());
        ASSERT_TRUE(plain);
        const std::vector<std::int16_t> all = testsupport::decodeAll(*plain);
        std::vector<unsigned char> bytes = testsupport::readBytes(f.path);
        std::vector<unsigned char> tag(128, ' ');
        std::memcpy(tag.data(), "TAGA title that reads like nothing", 34);
        bytes.insert(bytes.end(), tag.begin(), tag.end());
        testsupport::TempDir dir;
        const std::string tagged = dir.File("tagged-" + f.name);
        testsupport::writeBytes(tagged, bytes);
        auto decoder = engine::openStreamDecoder(tagged.c_str());
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->lengthFrames(), plain->lengthFrames());
        EXPECT_TRUE(testsupport::decodeAll(*decoder) == all) << "from the start";
        const std::uint64_t middle = plain->lengthFrames() / 2;
        ASSERT_TRUE(decoder->seek(middle));
        const std::vector<std::int16_t> rest = testsupport::decodeAll(*decoder);
        ASSERT_TRUE(plain->seek(middle));
        EXPECT_TRUE(rest == testsupport::decodeAll(*plain)) << "after a seek to the middle";
        ASSERT_TRUE(decoder->seek(0));
        EXPECT_TRUE(testsupport::decodeAll(*decoder) == all) << "after a rewind";
    }
}

// An MPEG stream of more frames than 31 bits count, 25 hours at 24 kHz: one
// encoded minute 1,500 times over, so its length is the minute's 1,500 times,
// and past 2^31 frames (near its end and just past the mark) a seek reads
// what the minute holds there. Both are read from half a second ahead: at 8
// kbit/s a frame's bit reservoir reaches back further than a seek decodes
// ahead of its target, so the first frames after any seek come out damaged.
// Within one step then, since a copy's synthesis phase depends on the frames
// before it in the file; a wrong position differs by far more.
TEST(DecoderStreams, MpegPast2To31FramesKeepsItsLengthAndSeeks) {
    constexpr std::uint64_t kCopies = 1500;
    auto minute = engine::openStreamDecoder(testsupport::FixturePath("minute_24k_mono.mp3").c_str());
    auto whole = engine::openStreamDecoder(testsupport::FixturePath("long_25h_24k_mono.mp3").c_str());
    ASSERT_TRUE(minute);
    ASSERT_TRUE(whole) << "the 25-hour file does not open";
    const std::uint64_t m = minute->lengthFrames();
    ASSERT_EQ(whole->lengthFrames(), kCopies * m);
    ASSERT_GT(whole->lengthFrames(), std::uint64_t{1} << 31);
    constexpr std::size_t kSpan = 4800;     // 0.2 s
    constexpr std::size_t kWarmUp = 12000;  // 0.5 s
    auto readAt = [](engine::Decoder& decoder, std::uint64_t at) {
        std::vector<std::int16_t> samples(kWarmUp + kSpan);
        EXPECT_TRUE(decoder.seek(at - kWarmUp));
        std::size_t done = 0;
        while (done < samples.size()) {
            const std::size_t n = decoder.read(samples.data() + done, samples.size() - done);
            if (n == 0)
                break;
            done += n;
        }
        EXPECT_EQ(done, samples.size());
        return std::vector<std::int16_t>(samples.begin() + kWarmUp, samples.end());
    };
    for (const std::uint64_t at : {(std::uint64_t{1} << 31) + 4321, kCopies * m - kSpan}) {
        SCOPED_TRACE(at);
        const std::uint64_t inMinute = at % m;
        ASSERT_GE(inMinute, kWarmUp);
        const std::vector<std::int16_t> expected = readAt(*minute, inMinute);
        const std::vector<std::int16_t> got = readAt(*whole, at);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(),
                               [](std::int16_t a, std::int16_t b) { return std::abs(a - b) <= 1; }))
            << "not the minute's samples at frame " << inMinute;
    }
    std::vector<std::int16_t> more(64);
    EXPECT_EQ(whole->read(more.data(), 64), 0u) << "data after the end";
}

// Vorbis: the engine packs libvorbisfile's float output to 16 bits itself,
// several samples at a time, read in blocks that leave odd tails; every
// sample is the one libvorbisfile's own 16-bit read gives.
TEST(DecoderStreams, VorbisSamplesAreLibvorbisfilesOwn16Bit) {
    int files = 0;
    for (const Fixture& f : streamFixtures()) {
        if (f.family != "vorbis")
            continue;
        SCOPED_TRACE(f.name);
        ++files;
        OggVorbis_File vf;
        ASSERT_EQ(ov_fopen(f.path.c_str(), &vf), 0);
        std::vector<std::int16_t> expected;
        std::vector<std::int16_t> buffer(4096);
        int link = 0;
        long n = 0;
        while ((n = ov_read(&vf, reinterpret_cast<char*>(buffer.data()), int(buffer.size() * 2), 0, 2, 1, &link)) > 0)
            expected.insert(expected.end(), buffer.begin(), buffer.begin() + n / 2);
        ov_clear(&vf);
        for (const std::size_t block : {std::size_t{1000}, std::size_t{333}}) {
            auto decoder = engine::openStreamDecoder(f.path.c_str());
            ASSERT_TRUE(decoder);
            const std::vector<std::int16_t> all = testsupport::decodeAll(*decoder, block);
            ASSERT_EQ(all.size(), expected.size());
            EXPECT_TRUE(all == expected) << "blocks of " << block;
        }
    }
    EXPECT_GT(files, 0);
}

// Long MPEG and Opus files (31 s of pink noise, made by the fixtures' build);
// `exact`: the decoder says a second decoder of it, entered mid-stream, goes
// on with the sequential decode's samples. libmpg123's synthesis rounds by a
// phase that a seek does not reset, and layer III of MPEG-2 and 2.5 differs
// after an entry even in the right phase; Opus's SILK state does not come
// back to the sequential one, while CELT's does within its warm-up.
// The decoder itself, entered as a read-ahead worker enters it (a seek to a
// reading some way before the stretch, then its warm-up), at many places in
// turn and from the end backwards: from there on every sample is the
// sequential decode's, for seconds after the entry, not only for the half
// second the scan compares.
TEST(DecoderStreams, MidStreamEntriesGiveTheSequentialSamples) {
#ifdef _WIN32
    GTEST_SKIP() << "the files are made by the Linux build's encoders";
#endif
    for (const auto& file : testsupport::AheadFiles()) {
        SCOPED_TRACE(file.name);
        const std::string path = file.Path();
        engine::OpenError error = engine::OpenError::None;
        const auto sequential = engine::openStreamDecoder(path.c_str(), &error);
        const auto entered = engine::openStreamDecoder(path.c_str(), &error);
        ASSERT_TRUE(sequential && entered);
        EXPECT_EQ(entered->entersMidStreamExactly(), file.exact);
        if (!file.exact)
            continue;
        const auto channels = static_cast<std::size_t>(sequential->format().channels);
        const std::uint64_t length = sequential->lengthFrames();
        std::vector<std::int16_t> all(length * channels);
        std::uint64_t got = 0;
        while (got < length) {
            const std::size_t n = sequential->read(all.data() + got * channels, length - got);
            ASSERT_GT(n, 0u);
            got += n;
        }
        const std::uint64_t reading = static_cast<std::uint64_t>(sequential->format().rate) / 50;
        const std::uint64_t warm = entered->entryWarmUpFrames();
        const std::uint64_t compared = 3 * static_cast<std::uint64_t>(sequential->format().rate);
        std::vector<std::int16_t> buffer(compared * channels);
        // 23 readings apart: entries at every offset into the frames' phase,
        // from the first that leaves room for the warm-up.
        const std::uint64_t lowest = std::max<std::uint64_t>(40, (warm + reading - 1) / reading);
        for (std::uint64_t r = length / reading - 200; r >= lowest; r -= 23) {
            const std::uint64_t entry = r * reading;
            ASSERT_TRUE(entered->seek(entry - warm)) << "reading " << r;
            ASSERT_EQ(entered->read(buffer.data(), static_cast<std::size_t>(warm)), warm);
            const std::size_t n = entered->read(buffer.data(), static_cast<std::size_t>(compared));
            ASSERT_EQ(n, compared);
            const auto mismatch = std::mismatch(buffer.begin(), buffer.begin() + static_cast<long>(n * channels),
                                                all.begin() + static_cast<long>(entry * channels));
            EXPECT_TRUE(mismatch.first == buffer.begin() + static_cast<long>(n * channels))
                << "entry at reading " << r << ": sample " << (mismatch.first - buffer.begin()) << " differs";
        }
    }
}

// Modules are music, never streams.
TEST(DecoderStreams, ModulesAreRefused) {
    int modules = 0;
    for (const Fixture& f : testsupport::Fixtures()) {
        if (!f.Music())
            continue;
        SCOPED_TRACE(f.name);
        ++modules;
        engine::OpenError error = engine::OpenError::None;
        EXPECT_FALSE(engine::openStreamDecoder(f.path.c_str(), &error));
        EXPECT_EQ(error, engine::OpenError::NotAudio);
    }
    EXPECT_GT(modules, 0);
}

}  // namespace
