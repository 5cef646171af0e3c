// The scan on the real engine over real files: the stored levels equal what an
// independent decode of the same file (ffmpeg, to 16-bit PCM) predicts when its
// 20 ms peaks are put through the column rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "reference.h"
#include "scan.h"
#include "test_files.h"

namespace {

using testsupport::FixturePath;
using testsupport::kDisplayWidth;
using testsupport::Pcm;
using TLevelsVector = std::vector<std::int16_t>;

std::string Quoted(const std::string& Path) {
    std::string Out = "'";
    for (char C : Path)
        Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Out + "'";
}

struct TScanned {
    TLevelsVector Left, Right;
    std::uint32_t ColumnBytes = 0;
    std::uint64_t LengthBytes = 0;
};

// What the program does: BytesPerColumn from the playing channel's length and
// 20 ms, then the scan over a decoding channel of the same file.
TScanned ScanWithEngine(const std::string& Path) {
    TScanned Out;
    const HSTREAM Play = BASS_StreamCreateFile(0, Path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (Play == 0)
        return Out;
    Out.LengthBytes = BASS_ChannelGetLength(Play, BASS_POS_BYTE);
    // At least 20 ms per column, as the program sets it for these lengths.
    const std::int64_t Floor = BASS_ChannelSeconds2Bytes(Play, 0.02);
    Out.ColumnBytes = static_cast<std::uint32_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(Out.LengthBytes / kDisplayWidth), Floor));
    BASS_StreamFree(Play);

    auto Left = std::make_unique<std::atomic<std::int16_t>[]>(kDisplayWidth);
    auto Right = std::make_unique<std::atomic<std::int16_t>[]>(kDisplayWidth);
    std::atomic<std::uint32_t> BytesPerColumn{Out.ColumnBytes};
    std::atomic<bool> StopScan{false};
    const HSTREAM Scan = BASS_StreamCreateFile(0, Path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ScanLevels(Scan, TScanTarget{Left.get(), Right.get(), static_cast<std::uint32_t>(kDisplayWidth), &BytesPerColumn,
                                 &StopScan});
    for (int i = 0; i < kDisplayWidth; ++i) {
        Out.Left.push_back(Left[i].load());
        Out.Right.push_back(Right[i].load());
    }
    return Out;
}

int StoredCount(const TLevelsVector& Left, const TLevelsVector& Right) {
    int Last = 0;
    for (int i = 1; i < kDisplayWidth; ++i)
        if (Left[i] != 0 || Right[i] != 0)
            Last = i;
    return Last;
}

class ScanOnEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BASS_Init(-1, 44100, 0, nullptr, nullptr); }
    static void TearDownTestSuite() { BASS_Free(); }
};

struct TFileCase {
    std::string Name;
    int Tolerance;  // per element; 0: bit-exact decoders
};

TEST_F(ScanOnEngine, LevelsMatchAnIndependentDecode) {
    const std::string LongFile = ::testing::TempDir() + "/scan_long_15s.wav";
    // 15 s: longer than 600 x 20 ms, so the scan ends on reaching column 600.
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 " + Quoted(LongFile) +
                           " synth 15 sine 300 sine 470 tremolo 0.7 80 >/dev/null 2>&1")
                              .c_str()),
              0);

    const std::vector<TFileCase> Cases = {
        {FixturePath("wav_s16_44k_stereo.wav"), 0},
        {FixturePath("wav_s16_44k_mono.wav"), 0},
        {FixturePath("wav_s16_44k_6ch.wav"), 0},
        {FixturePath("wav_s16_44k_fullscale.wav"), 0},
        {FixturePath("wav_s16_8k_short.wav"), 0},
        {FixturePath("flac_s16_44k_stereo.flac"), 0},
        {LongFile, 0},
        // Lossy: two decoders of the same file differ in the last bits.
        {FixturePath("mp3_cbr128_44k_stereo.mp3"), 64},
        {FixturePath("ogg_vorbis_44k_stereo.ogg"), 64},
    };
    for (const TFileCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const Pcm Audio = testsupport::DecodeWithFfmpeg(Case.Name);
        ASSERT_GT(Audio.Frames(), 0u) << "the independent decode failed";
        const TScanned Scanned = ScanWithEngine(Case.Name);
        ASSERT_NE(Scanned.ColumnBytes, 0u) << "the engine did not open the file";
        if (Case.Tolerance == 0) {
            EXPECT_EQ(Scanned.LengthBytes, Audio.Frames() * 2 * Audio.channels) << "length in bytes";
        }
        const testsupport::Levels Expected = testsupport::ExpectedLevels(Audio, Scanned.ColumnBytes);
        const int Count = StoredCount(Expected.left, Expected.right);
        ASSERT_GT(Count, 0);
        if (Case.Tolerance == 0) {
            EXPECT_EQ(Scanned.Left, Expected.left);
            EXPECT_EQ(Scanned.Right, Expected.right);
        } else {
            // The decoders may disagree on a few samples at the very end.
            EXPECT_NEAR(StoredCount(Scanned.Left, Scanned.Right), Count, 1);
            int Mismatches = 0;
            for (int i = 1; i < Count; ++i) {
                if (std::abs(Scanned.Left[i] - Expected.left[i]) > Case.Tolerance ||
                    std::abs(Scanned.Right[i] - Expected.right[i]) > Case.Tolerance) {
                    if (++Mismatches <= 5)
                        ADD_FAILURE() << "element " << i << ": scanned (" << Scanned.Left[i] << "," << Scanned.Right[i]
                                      << ") expected (" << Expected.left[i] << "," << Expected.right[i] << ")";
                }
            }
        }
    }
}

}  // namespace
