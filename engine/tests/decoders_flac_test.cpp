// FLAC files as downloads and disks leave them: cut short and filled up with
// zeros, or damaged in places. Each is made here from a minute of noise
// encoded by the flac tool.
#include "decoders_support.h"
#include "decode/common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <random>

namespace {

using Bytes = std::vector<unsigned char>;

void putLe(Bytes& b, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + std::size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// `seconds` of 44,100 Hz stereo noise as a 16-bit WAV: every frame differs,
// and it compresses to about 70 % (frames of 10-13 KB).
Bytes noiseWav(int seconds) {
    const std::size_t frames = std::size_t(seconds) * 44100;
    Bytes b(44 + frames * 4);
    std::memcpy(&b[0], "RIFF", 4);
    putLe(b, 4, std::uint32_t(b.size() - 8), 4);
    std::memcpy(&b[8], "WAVEfmt ", 8);
    putLe(b, 16, 16, 4);
    putLe(b, 20, 1, 2);
    putLe(b, 22, 2, 2);
    putLe(b, 24, 44100, 4);
    putLe(b, 28, 44100 * 4, 4);
    putLe(b, 32, 4, 2);
    putLe(b, 34, 16, 2);
    std::memcpy(&b[36], "data", 4);
    putLe(b, 40, std::uint32_t(frames * 4), 4);
    std::mt19937 rng(26);
    for (std::size_t i = 0; i < frames * 2; ++i)
        putLe(b, 44 + 2 * i, std::uint32_t(std::int32_t(rng() % 8001) - 4000), 2);
    return b;
}

// A minute of noise encoded by the flac tool, made once for the suite.
class FlacFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<testsupport::TempDir>("quavern-flac");
        const std::string wav = s_dir->File("noise.wav");
        testsupport::writeBytes(wav, noiseWav(60));
        const std::string command = std::string(QUAVERN_FLAC) + " -s -f -o " + s_dir->File("noise.flac") + " " + wav;
        if (std::system(command.c_str()) == 0)
            s_flac = testsupport::readBytes(s_dir->File("noise.flac"));
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override {
        if (s_flac.empty())
            GTEST_SKIP() << "the flac tool is not there to make the files";
    }

    static std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = s_dir->File(name);
        testsupport::writeBytes(path, bytes);
        return path;
    }

    static inline std::unique_ptr<testsupport::TempDir> s_dir;
    static inline Bytes s_flac;
};

// An interrupted download: the first `keptBytes` of the file, then zeros up to
// its full size. Opening it, and opening it again for playback, reads no more
// than the readable part and a little over: judging the tail never means
// seeking into it (libFLAC scanned all of the zeros at each try).
TEST_F(FlacFiles, AnUnfinishedDownloadOpensByItsReadablePart) {
    struct Cut {
        std::size_t keptBytes, filledTo;
    };
    for (const Cut cut : {Cut{2000000, 10000000}, Cut{500000, 4085472}}) {
        SCOPED_TRACE(cut.keptBytes);
        ASSERT_GT(s_flac.size(), cut.keptBytes);
        Bytes kept(s_flac.begin(), s_flac.begin() + std::ptrdiff_t(cut.keptBytes));
        const std::string plainPath = write("cut.flac", kept);
        auto plain = engine::openStreamDecoder(plainPath.c_str());
        ASSERT_TRUE(plain);

        kept.resize(cut.filledTo, 0);
        const std::string path = write("filled.flac", kept);
        engine::DecoderOpener again;
        const engine::SndfileWorkForTesting before = engine::sndfileWorkForTesting();
        auto first = engine::openStreamDecoder(path.c_str(), nullptr, &again);
        const engine::SndfileWorkForTesting afterFirst = engine::sndfileWorkForTesting();
        ASSERT_TRUE(first && again);
        auto second = again();
        const engine::SndfileWorkForTesting afterSecond = engine::sndfileWorkForTesting();
        ASSERT_TRUE(second);
        for (std::uint64_t read :
             {afterFirst.bytesRead - before.bytesRead, afterSecond.bytesRead - afterFirst.bytesRead})
            EXPECT_LE(read, cut.keptBytes + (1u << 20));
        for (std::uint64_t seeks :
             {afterFirst.librarySeeks - before.librarySeeks, afterSecond.librarySeeks - afterFirst.librarySeeks})
            EXPECT_LE(seeks, 64u);

        // It plays what the cut file plays, and its length is what decoding yields.
        EXPECT_EQ(first->lengthFrames(), plain->lengthFrames());
        EXPECT_EQ(second->lengthFrames(), plain->lengthFrames());
        EXPECT_GT(first->lengthFrames(), cut.keptBytes / 4);
        const std::vector<std::int16_t> all = testsupport::decodeAll(*first, 4096);
        EXPECT_EQ(all.size(), first->lengthFrames() * 2);
        EXPECT_TRUE(all == testsupport::decodeAll(*plain, 4096));
    }
}

// An ID3v2.4 tag of `bodyBytes` of padding, its header claiming `claimedBytes`
// (its own size unless told), with a 10-byte footer when `footer`.
Bytes id3v2Tag(std::size_t bodyBytes, bool footer, std::size_t claimedBytes = SIZE_MAX) {
    const std::size_t claimed = claimedBytes == SIZE_MAX ? bodyBytes : claimedBytes;
    Bytes b = {'I', 'D', '3', 4, 0, static_cast<unsigned char>(footer ? 0x10 : 0)};
    for (int shift = 21; shift >= 0; shift -= 7)
        b.push_back(static_cast<unsigned char>((claimed >> shift) & 0x7F));
    b.resize(b.size() + bodyBytes, 0);
    if (footer) {
        const Bytes size(b.begin() + 6, b.begin() + 10);
        b.insert(b.end(), {'3', 'D', 'I', 4, 0, 0x10});
        b.insert(b.end(), size.begin(), size.end());
    }
    return b;
}

// A FLAC file behind ID3v2 tags, as some taggers write it, plays as the same
// file without them: its length, its samples, seeks into it and back to the
// start for the next loop, and the opener for playback. (It was refused: the
// tag sent it to the MPEG probe alone.) A tag claiming more than the file
// holds, or tags that never end, are refused.
TEST_F(FlacFiles, AnId3v2TagBeforeTheStreamChangesNothing) {
    const std::string plainPath = write("plain.flac", s_flac);
    auto plain = engine::openStreamDecoder(plainPath.c_str());
    ASSERT_TRUE(plain);
    const std::vector<std::int16_t> all = testsupport::decodeAll(*plain, 4096);
    ASSERT_EQ(all.size(), plain->lengthFrames() * 2);

    struct Tagged {
        const char* name;
        Bytes tags;
    };
    Bytes two = id3v2Tag(0, false);
    const Bytes second = id3v2Tag(70000, false);
    two.insert(two.end(), second.begin(), second.end());
    for (const Tagged& t : {Tagged{"tagged.flac", id3v2Tag(4000, false)}, Tagged{"footer.flac", id3v2Tag(321, true)},
                            Tagged{"empty-then-large-tag.flac", two}}) {
        SCOPED_TRACE(t.name);
        Bytes bytes = t.tags;
        bytes.insert(bytes.end(), s_flac.begin(), s_flac.end());
        const std::string path = write(t.name, bytes);
        engine::OpenError error = engine::OpenError::None;
        engine::DecoderOpener again;
        auto decoder = engine::openStreamDecoder(path.c_str(), &error, &again);
        ASSERT_TRUE(decoder) << int(error);
        ASSERT_EQ(decoder->lengthFrames(), plain->lengthFrames());
        EXPECT_TRUE(testsupport::decodeAll(*decoder, 4096) == all);

        std::mt19937 rng(11);
        for (int i = 0; i < 6; ++i) {
            const std::uint64_t at = i == 0 ? 0 : rng() % decoder->lengthFrames();
            SCOPED_TRACE(at);
            ASSERT_TRUE(decoder->seek(at));
            std::vector<std::int16_t> part(2 * 5000);
            const std::size_t n = decoder->read(part.data(), 5000);
            ASSERT_EQ(n, std::min<std::uint64_t>(5000, decoder->lengthFrames() - at));
            EXPECT_TRUE(
                std::equal(part.begin(), part.begin() + std::ptrdiff_t(n * 2), all.begin() + std::ptrdiff_t(at * 2)));
        }
        ASSERT_TRUE(again);
        auto replay = again();
        ASSERT_TRUE(replay);
        EXPECT_EQ(replay->lengthFrames(), plain->lengthFrames());
    }

    Bytes endless;
    for (int i = 0; i < 100; ++i) {
        const Bytes empty = id3v2Tag(0, false);
        endless.insert(endless.end(), empty.begin(), empty.end());
    }
    for (const Tagged& t : {Tagged{"tag-past-the-end.flac", id3v2Tag(0, false, s_flac.size() * 2)},
                            Tagged{"tag-past-the-end-footer.flac", id3v2Tag(0, true, s_flac.size() + 1000)},
                            Tagged{"endless-tags.flac", endless}}) {
        SCOPED_TRACE(t.name);
        Bytes bytes = t.tags;
        bytes.insert(bytes.end(), s_flac.begin(), s_flac.end());
        const std::string path = write(t.name, bytes);
        engine::OpenError error = engine::OpenError::None;
        EXPECT_FALSE(engine::openStreamDecoder(path.c_str(), &error));
        EXPECT_EQ(error, engine::OpenError::NotAudio);
    }
}

// The frames of a 16-bit WAV as the flac tool writes it: after its data chunk's header.
std::vector<std::int16_t> wavSamples(const Bytes& wav) {
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::size_t size = std::size_t(wav[at + 4]) | std::size_t(wav[at + 5]) << 8 |
                                 std::size_t(wav[at + 6]) << 16 | std::size_t(wav[at + 7]) << 24;
        if (std::memcmp(&wav[at], "data", 4) == 0) {
            std::vector<std::int16_t> out(std::min(size, wav.size() - at - 8) / 2);
            std::memcpy(out.data(), &wav[at + 8], out.size() * 2);
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// Single bits flipped, one in about every `spacing` bytes of the audio (a
// fixed seed); returns how many.
std::size_t flipBits(Bytes& b, std::size_t spacing) {
    std::mt19937 rng(5);
    std::size_t flips = 0;
    for (std::size_t at = 16384; at + spacing < b.size(); at += spacing, ++flips)
        b[at + rng() % spacing] ^= static_cast<unsigned char>(1u << (rng() % 8));
    return flips;
}

// Damage inside the audio: a stretch garbled in the middle, and bits flipped
// all through. The flac tool, decoding through errors, plays every frame in
// its place, a frame that fails its CRC as silence; so does the engine: the
// length is the whole file, and the samples are the flac tool's but for the
// damaged frames. Where the flac tool gives up (a bit flipped in every 2,000
// bytes), ffmpeg plays the frames it can decode and drops the others; the
// engine keeps the whole length, the frames it could not decode as silence.
// (The engine used to stop at the first damaged frame: the rest played as
// silence, or the length ended there.)
TEST_F(FlacFiles, DamagedFramesCostTheirOwnLength) {
    constexpr std::size_t kBlockFrames = 4096;  // the flac tool's frames at 44,100 Hz
    constexpr std::size_t kFrames = 60 * 44100;
    enum class Reference { FlacTool, Ffmpeg };
    struct Damage {
        const char* name;
        std::function<std::size_t(Bytes&)> apply;  // returns the frames damaged, at most
        Reference reference;
    };
    const std::vector<Damage> damages = {
        {"garbled-middle.flac",
         [](Bytes& b) {
             for (std::size_t i = 0; i < 200; ++i)
                 b[b.size() / 2 + i] = static_cast<unsigned char>(i * 31);
             return std::size_t(2);
         },
         Reference::FlacTool},
        {"flipped-bits.flac", [](Bytes& b) { return flipBits(b, 20000); }, Reference::FlacTool},
        {"flipped-bits-dense.flac", [](Bytes& b) { return flipBits(b, 2000); }, Reference::Ffmpeg},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        Bytes bytes = s_flac;
        const std::size_t damagedFrames = damage.apply(bytes);
        const std::string path = write(damage.name, bytes);
        auto decoder = engine::openStreamDecoder(path.c_str());
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->lengthFrames(), kFrames);
        const std::vector<std::int16_t> all = testsupport::decodeAll(*decoder, 4096);
        ASSERT_EQ(all.size(), decoder->lengthFrames() * 2);

        if (damage.reference == Reference::FlacTool) {
            const std::string wav = s_dir->File("through-errors.wav");
            // Its exit status says the MD5 sum is wrong; the decode is what counts.
            [[maybe_unused]] const int status = std::system(
                (std::string(QUAVERN_FLAC) + " -d -F -s -f -o " + wav + " " + path + " 2>/dev/null").c_str());
            const std::vector<std::int16_t> expected = wavSamples(testsupport::readBytes(wav));
            ASSERT_EQ(expected.size(), all.size());
            std::size_t differing = 0;
            for (std::size_t f = 0; f < kFrames; ++f)
                differing += all[2 * f] != expected[2 * f] || all[2 * f + 1] != expected[2 * f + 1];
            EXPECT_LE(differing, damagedFrames * kBlockFrames);
        } else {
            const std::size_t decodedByFfmpeg = testsupport::DecodeWithFfmpeg(path).Frames();
            EXPECT_GT(decodedByFfmpeg, kFrames / 2);
            EXPECT_LE(decodedByFfmpeg, kFrames);
            EXPECT_LE(kFrames - decodedByFfmpeg, damagedFrames * kBlockFrames);
        }
        // Seeks into the damage play what the decode from 0 played there
        // (libFLAC's own seek gave damaged frames otherwise).
        std::mt19937 rng(7);
        for (int i = 0; i < 12; ++i) {
            SCOPED_TRACE(i);
            const std::uint64_t at = rng() % kFrames;
            ASSERT_TRUE(decoder->seek(at));
            std::vector<std::int16_t> part(2 * kBlockFrames * 2);
            const std::size_t n = decoder->read(part.data(), 2 * kBlockFrames);
            ASSERT_EQ(n, std::min<std::uint64_t>(2 * kBlockFrames, kFrames - at));
            EXPECT_TRUE(
                std::equal(part.begin(), part.begin() + std::ptrdiff_t(n * 2), all.begin() + std::ptrdiff_t(at * 2)));
        }
    }
}

}  // namespace
