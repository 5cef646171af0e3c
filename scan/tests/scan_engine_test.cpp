// The scan on the real engine over real files: the stored levels equal what an
// independent decode of the same file (ffmpeg, to 16-bit PCM) predicts when its
// 20 ms peaks are put through the column rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "scan.h"

namespace {

constexpr int DisplayWidth = 600;

std::string FixturePath(const std::string& Name) { return std::string(QUAVERN_FIXTURE_DIR) + "/" + Name; }

std::string Quoted(const std::string& Path) {
    std::string Out = "'";
    for (char C : Path) Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Out + "'";
}

std::string RunCapture(const std::string& Command) {
    std::string Out;
    FILE* Pipe = popen(Command.c_str(), "r");
    if (Pipe == nullptr) return Out;
    char Buffer[1 << 16];
    std::size_t Got;
    while ((Got = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) Out.append(Buffer, Got);
    pclose(Pipe);
    return Out;
}

struct TDecoded {
    int Rate = 0;
    int Channels = 0;
    std::vector<std::int16_t> Samples;  // interleaved
    std::uint64_t Frames() const { return Channels ? Samples.size() / Channels : 0; }
};

TDecoded DecodeIndependently(const std::string& Path) {
    TDecoded Out;
    std::istringstream Info(RunCapture("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
                                       "-of csv=p=0 " + Quoted(Path)));
    char Comma;
    Info >> Out.Rate >> Comma >> Out.Channels;
    const std::string Pcm = RunCapture("ffmpeg -v error -i " + Quoted(Path) + " -f s16le -acodec pcm_s16le -");
    Out.Samples.resize(Pcm.size() / 2);
    std::copy_n(Pcm.data(), Out.Samples.size() * 2, reinterpret_cast<char*>(Out.Samples.data()));
    return Out;
}

using TLevelsVector = std::vector<std::int16_t>;

struct TPrediction {
    TLevelsVector Left, Right;
};

// 20 ms readings of the decoded samples (1st, 3rd, ... channel left; 2nd, 4th,
// ... right; mono on both), then one element per column advance, the maxima
// since the previous element, full scale kept as 32767.
TPrediction Predict(const TDecoded& Audio, std::uint32_t ColumnBytes) {
    TPrediction Out{TLevelsVector(DisplayWidth, 0), TLevelsVector(DisplayWidth, 0)};
    const std::uint64_t ChunkFrames = static_cast<std::uint64_t>(Audio.Rate) / 50;
    const std::uint64_t FrameBytes = 2ull * static_cast<std::uint64_t>(Audio.Channels);
    const std::uint64_t Frames = Audio.Frames();
    std::uint32_t PeakLeft = 0, PeakRight = 0, LastColumn = 0;
    int Count = 0;
    for (std::uint64_t Start = 0;; Start += ChunkFrames) {
        const std::uint64_t End = std::min(Start + ChunkFrames, Frames);
        for (std::uint64_t F = Start; F < End; ++F) {
            for (int C = 0; C < Audio.Channels; ++C) {
                const std::uint32_t Magnitude = static_cast<std::uint32_t>(std::abs(int{Audio.Samples[F * Audio.Channels + C]}));
                if (Audio.Channels == 1 || C % 2 == 0) PeakLeft = std::max(PeakLeft, Magnitude);
                if (Audio.Channels == 1 || C % 2 == 1) PeakRight = std::max(PeakRight, Magnitude);
            }
        }
        const bool DataLeft = End < Frames;
        const std::uint64_t Column = DataLeft ? End * FrameBytes / ColumnBytes : ~0ull;
        if (Column > LastColumn) {
            ++Count;
            if (Count < DisplayWidth) {
                Out.Left[Count] = static_cast<std::int16_t>(std::min(PeakLeft, 32767u));
                Out.Right[Count] = static_cast<std::int16_t>(std::min(PeakRight, 32767u));
            }
            if (Column >= static_cast<std::uint64_t>(DisplayWidth)) break;
            LastColumn = static_cast<std::uint32_t>(Column);
            PeakLeft = PeakRight = 0;
        }
    }
    return Out;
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
    if (Play == 0) return Out;
    Out.LengthBytes = BASS_ChannelGetLength(Play, BASS_POS_BYTE);
    // At least 20 ms per column, as the program sets it for these lengths.
    const std::int64_t Floor = BASS_ChannelSeconds2Bytes(Play, 0.02);
    Out.ColumnBytes = static_cast<std::uint32_t>(std::max<std::int64_t>(static_cast<std::int64_t>(Out.LengthBytes / DisplayWidth), Floor));
    BASS_StreamFree(Play);

    auto Left = std::make_unique<std::atomic<std::int16_t>[]>(DisplayWidth);
    auto Right = std::make_unique<std::atomic<std::int16_t>[]>(DisplayWidth);
    std::atomic<std::uint32_t> BytesPerColumn{Out.ColumnBytes};
    std::atomic<bool> StopScan{false};
    const HSTREAM Scan = BASS_StreamCreateFile(0, Path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ScanLevels(Scan, TScanTarget{Left.get(), Right.get(), static_cast<std::uint32_t>(DisplayWidth), &BytesPerColumn, &StopScan});
    for (int i = 0; i < DisplayWidth; ++i) {
        Out.Left.push_back(Left[i].load());
        Out.Right.push_back(Right[i].load());
    }
    return Out;
}

int StoredCount(const TLevelsVector& Left, const TLevelsVector& Right) {
    int Last = 0;
    for (int i = 1; i < DisplayWidth; ++i)
        if (Left[i] != 0 || Right[i] != 0) Last = i;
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
                           " synth 15 sine 300 sine 470 tremolo 0.7 80 >/dev/null 2>&1").c_str()), 0);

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
        const TDecoded Audio = DecodeIndependently(Case.Name);
        ASSERT_GT(Audio.Frames(), 0u) << "the independent decode failed";
        const TScanned Scanned = ScanWithEngine(Case.Name);
        ASSERT_NE(Scanned.ColumnBytes, 0u) << "the engine did not open the file";
        if (Case.Tolerance == 0) {
            EXPECT_EQ(Scanned.LengthBytes, Audio.Frames() * 2 * Audio.Channels) << "length in bytes";
        }
        const TPrediction Expected = Predict(Audio, Scanned.ColumnBytes);
        const int Count = StoredCount(Expected.Left, Expected.Right);
        ASSERT_GT(Count, 0);
        if (Case.Tolerance == 0) {
            EXPECT_EQ(Scanned.Left, Expected.Left);
            EXPECT_EQ(Scanned.Right, Expected.Right);
        } else {
            // The decoders may disagree on a few samples at the very end.
            EXPECT_NEAR(StoredCount(Scanned.Left, Scanned.Right), Count, 1);
            int Mismatches = 0;
            for (int i = 1; i < Count; ++i) {
                if (std::abs(Scanned.Left[i] - Expected.Left[i]) > Case.Tolerance ||
                    std::abs(Scanned.Right[i] - Expected.Right[i]) > Case.Tolerance) {
                    if (++Mismatches <= 5)
                        ADD_FAILURE() << "element " << i << ": scanned (" << Scanned.Left[i] << "," << Scanned.Right[i]
                                      << ") expected (" << Expected.Left[i] << "," << Expected.Right[i] << ")";
                }
            }
        }
    }
}

}  // namespace
