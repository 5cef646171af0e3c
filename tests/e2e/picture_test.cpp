// The picture in the window: the curve of the file's levels, the white marker
// and the time label, read back pixel by pixel from the screen.
#include "e2e_test.h"
#include "picture_checks.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace e2e {
namespace {

struct Frame {
    Image image;
    int markerX = -1;  // the one full-height white column, or -1
    Clock::time_point at;
};

class Picture : public E2ETest {
protected:
    // A screenshot with exactly one marker column. The window is redrawn every
    // 20 ms; a screenshot taken during an update may hold parts of two frames,
    // so such a shot is taken again.
    Frame Shot(Window w, int attempts = 20) {
        Frame f;
        for (int i = 0; i < attempts; ++i) {
            f.at = Clock::now();
            f.image = m_session->Screenshot(w);
            auto cols = MarkerColumns(f.image);
            if (cols.size() == 1) {
                f.markerX = cols[0];
                return f;
            }
            std::this_thread::sleep_for(milliseconds(7));
        }
        f.markerX = -1;
        return f;
    }
};

class Curve : public Picture, public ::testing::WithParamInterface<const char*> {};

TEST_P(Curve, IsThePictureOfTheFilesLevels) {
    std::string path = FixturePath(GetParam());
    Pcm pcm = DecodeWithFfmpeg(path);
    ASSERT_EQ(pcm.channels, 2);
    Image expected = ExpectedWaveform(ExpectedLevels(pcm));

    Player& p = StartPlayer();
    Window w = p.StartWith(path);
    // The scan of a short file ends within moments, later on a busy machine:
    // screenshots are taken until one shows the whole curve.
    Frame f;
    auto match = ::testing::AssertionFailure() << "no screenshot with a single marker";
    const auto deadline = Clock::now() + WaitCeiling();
    for (;;) {
        f = Shot(w);
        if (f.markerX >= 0)
            match = MatchesWaveform(f.image, expected, f.markerX);
        if (match || Clock::now() >= deadline)
            break;
        Sleep(milliseconds(100));
    }
    ASSERT_EQ(f.image.width, kDisplayWidth);
    ASSERT_EQ(f.image.height, kDisplayHeight);
    ASSERT_GE(f.markerX, 0) << "no single full-height white marker column; see " << SaveArtifact(f.image, "shot");
    if (!match) {
        SaveArtifact(f.image, "shot");
        SaveArtifact(expected, "expected");
    }
    EXPECT_TRUE(match) << "marker at " << f.markerX;
    EXPECT_TRUE(p.Running());
}

INSTANTIATE_TEST_SUITE_P(Files, Curve,
                         ::testing::Values("wav_s16_44k_stereo.wav",     // 125 columns of 20 ms
                                           "wav_s16_8k_short.wav",       // shorter than 600 x 20 ms at 8 kHz
                                           "wav_s16_44k_fullscale.wav",  // peaks of -32768 and 32767
                                           "wav_s16_44k_silence.wav",    // nothing to draw
                                           "flac_s16_44k_stereo.flac", "aiff_s16_44k_stereo.aif"),
                         [](const auto& info) { return TestNameOf(info.param); });

// Ten hours of 8 kHz mono, one encoded minute 600 times over: each column is
// one copy of the minute, so every column but the first (never written) shows
// the minute's peak on both sides (mono), a pixel either way for the copies'
// joins. The program opens it, the marker starts at the left and the whole
// curve fills: the length, the positions and the scan hold over the file.
TEST_F(Picture, TenHourFileDrawsItsWholeCurve) {
    const std::string media = QUAVERN_E2E_MEDIA_DIR;
    const Pcm minute = DecodeWithFfmpeg(media + "/minute_8k_mono.mp3");
    const std::uint32_t peak =
        testsupport::PeakReading(minute.samples.data(), minute.Frames(), minute.channels) & 0xFFFFu;
    const int height = static_cast<int>(std::min<std::uint32_t>(peak, 32767) / 32768.0 * 100);
    ASSERT_GT(height, 10) << "the minute is nearly silent";

    Player& p = StartPlayer();
    Window w = p.StartWith(media + "/long_10h_8k_mono.mp3");
    // Lime pixels of column x from the middle line up (left) or from below the
    // gap down (right).
    auto bar = [](const Image& img, int x, int from, int step) {
        int n = 0;
        for (int y = from; y >= 0 && y < img.height && img.At(x, y) == kLime; y += step)
            ++n;
        return n;
    };
    // The scan takes a while for ten hours: screenshots until the last column
    // is drawn, with a bound only a stuck scan reaches.
    Frame f;
    const auto deadline = Clock::now() + 5 * WaitCeiling();
    for (;;) {
        f = Shot(w);
        const int last = f.markerX == kDisplayWidth - 1 ? kDisplayWidth - 2 : kDisplayWidth - 1;
        if ((f.markerX >= 0 && bar(f.image, last, 100, -1) > 0) || Clock::now() >= deadline)
            break;
        Sleep(milliseconds(500));
    }
    ASSERT_GE(f.markerX, 0) << "no single full-height white marker column; see " << SaveArtifact(f.image, "shot");
    // A minute a column: the marker stays in the first ones for this test.
    EXPECT_LE(f.markerX, 2) << "the marker is not at the start";
    const Box label = LabelBox(f.markerX);
    int wrong = 0;
    std::ostringstream first;
    for (int x = 0; x < kDisplayWidth; ++x) {
        if (x == f.markerX || (x >= label.left && x < label.right))
            continue;
        const int want = x == 0 ? 0 : height;
        const int left = bar(f.image, x, 100, -1), right = bar(f.image, x, 102, 1);
        if (std::abs(left - want) > (x ? 1 : 0) || std::abs(right - want) > (x ? 1 : 0)) {
            if (wrong++ < 5)
                first << " column " << x << ": " << left << " up, " << right << " down;";
        }
    }
    EXPECT_EQ(wrong, 0) << "columns not " << height << " pixels high on each side:" << first.str() << " see "
                        << SaveArtifact(f.image, "shot");
    EXPECT_TRUE(p.Running());
}

// The 2.5 s loop file: one column per 20 ms, so the marker moves 50 columns a
// second and wraps after 125.
constexpr const char* kLoopWav = "wav_s16_44k_stereo.wav";
constexpr int kColumnsPerSecond = 50;
constexpr int kColumnsPerPlay = 125;

TEST_F(Picture, MarkerMovesAtThePaceOfTheSound) {
    Player& p = StartPlayer();
    Window w = p.StartWith(FixturePath(kLoopWav));
    Sleep(milliseconds(300));
    // Three spans of a second; a busy machine may delay one screenshot or one
    // frame, so the middle one of the three must be close and none far off.
    std::vector<double> errors;
    std::ostringstream spans;
    for (int pair = 0; pair < 3; ++pair) {
        Frame a = Shot(w);
        Sleep(milliseconds(1000));
        Frame b = Shot(w);
        ASSERT_GE(a.markerX, 0);
        ASSERT_GE(b.markerX, 0);
        double seconds = std::chrono::duration<double>(b.at - a.at).count();
        int moved = ((b.markerX - a.markerX) % kColumnsPerPlay + kColumnsPerPlay) % kColumnsPerPlay;
        errors.push_back(moved - seconds * kColumnsPerSecond);
        spans << " " << a.markerX << "->" << b.markerX << " in " << seconds << " s;";
    }
    std::vector<double> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    // Five columns: 100 ms for the screenshots and a frame's age.
    EXPECT_LE(std::abs(sorted[1]), 5) << "the marker moved" << spans.str();
    for (double e : errors)
        EXPECT_LE(std::abs(e), 15) << "the marker moved" << spans.str();
}

TEST_F(Picture, AfterTheEndTheMarkerReturnsLeftAndTheLabelReads0_00) {
    Player& p = StartPlayer();
    Window w = p.StartWith(FixturePath(kLoopWav));
    // Follow the marker over more than one play.
    std::vector<Frame> frames;
    auto until = Clock::now() + milliseconds(4000);
    while (Clock::now() < until) {
        Frame f = Shot(w, 3);
        if (f.markerX >= 0)
            frames.push_back(std::move(f));
        Sleep(milliseconds(15));
    }
    ASSERT_GE(frames.size(), 40u) << "too few usable screenshots";

    // Positions rise, except at the seam, where they come back to the left.
    std::vector<size_t> seams;
    for (size_t i = 1; i < frames.size(); ++i) {
        int a = frames[i - 1].markerX, b = frames[i].markerX;
        if (b >= a)
            continue;
        EXPECT_GE(a, kColumnsPerPlay - 12) << "the marker went back from " << a << " before the end";
        EXPECT_LE(b, 12) << "after the end the marker went to " << b << ", not back to the left";
        seams.push_back(i);
    }
    ASSERT_GE(seams.size(), 1u) << "the marker never came back to the left";

    // The label's letters during the first second of a play are the same before
    // and after the seam ("0:00"), and differ from those of the next second.
    std::set<std::pair<int, int>> zero, one;
    bool zeroSet = false, sawZeroAfterSeam = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        int x = frames[i].markerX;
        auto mask = LabelMask(frames[i].image, x);
        if (x <= 45) {
            EXPECT_FALSE(mask.empty()) << "no label drawn beside the marker at " << x;
            if (!zeroSet) {
                zero = mask;
                zeroSet = true;
            } else {
                EXPECT_EQ(mask, zero) << "the label at " << x << " differs from the first second's label; see "
                                      << SaveArtifact(frames[i].image, "label");
            }
            if (i >= seams[0])
                sawZeroAfterSeam = true;
        } else if (x >= 55 && x <= 95 && one.empty()) {
            one = mask;
        }
    }
    EXPECT_TRUE(sawZeroAfterSeam) << "no screenshot during the first second after the seam";
    ASSERT_TRUE(zeroSet);
    ASSERT_FALSE(one.empty()) << "no label during the second second";
    EXPECT_NE(zero, one) << "the label did not change after one second";
}

// Bigger device pixels: scale 2 (Qt's scale factor, or 192 dpi on Windows)
// shows each picture pixel as a 2 x 2 block of one colour, with no smoothing
// of the one-pixel lines.
TEST_F(Picture, ScaleFactorTwoShowsEachPixelAsA2x2Block) {
    std::string path = FixturePath(kLoopWav);
    Image expected = ExpectedWaveform(ExpectedLevels(DecodeWithFfmpeg(path)));
    Player::Options o;
    o.scale = 2;
    Player& p = StartPlayer(o);
    Window w = p.StartWith(path);
    WindowGeometry g = m_session->Geometry(w);
    ASSERT_EQ(g.width, 2 * kDisplayWidth);
    ASSERT_EQ(g.height, 2 * kDisplayHeight);

    // Screenshots until one shows the whole curve (the scan may take a while on
    // a busy machine) with a single marker, or until the ceiling.
    Image shot;
    int markerX = -1;
    size_t split = 0;
    auto match = ::testing::AssertionFailure() << "no screenshot with a single marker";
    const auto deadline = Clock::now() + WaitCeiling();
    for (;;) {
        shot = m_session->Screenshot(w);
        Image half;
        half.width = kDisplayWidth;
        half.height = kDisplayHeight;
        half.pixels.resize(static_cast<size_t>(kDisplayWidth) * kDisplayHeight);
        for (int y = 0; y < kDisplayHeight; ++y)
            for (int x = 0; x < kDisplayWidth; ++x)
                half.At(x, y) = shot.At(2 * x, 2 * y);
        auto cols = MarkerColumns(half);
        markerX = cols.size() == 1 ? cols[0] : -1;
        if (markerX >= 0) {
            Box label = LabelBox(markerX);
            split = 0;
            for (int y = 0; y < kDisplayHeight; ++y)
                for (int x = 0; x < kDisplayWidth; ++x) {
                    if (label.Contains(x, y))
                        continue;
                    std::uint32_t c = shot.At(2 * x, 2 * y);
                    if (shot.At(2 * x + 1, 2 * y) != c || shot.At(2 * x, 2 * y + 1) != c ||
                        shot.At(2 * x + 1, 2 * y + 1) != c)
                        ++split;
                }
            match = MatchesWaveform(half, expected, markerX);
            if (split == 0 && match)
                break;
        }
        if (Clock::now() >= deadline)
            break;
        Sleep(milliseconds(100));
    }
    ASSERT_GE(markerX, 0) << "no marker found; see " << SaveArtifact(shot, "x2");
    EXPECT_EQ(split, 0u) << "picture pixels not shown as one-colour 2x2 blocks; see " << SaveArtifact(shot, "x2");
    EXPECT_TRUE(match) << "see " << SaveArtifact(shot, "x2");
}

// At 1.5 the pixels cannot all be the same size, but none may be smoothed: the
// curve shows only black, lime and white.
TEST_F(Picture, ScaleFactorOneAndAHalfDoesNotSmooth) {
    Player::Options o;
    o.scale = 1.5;
    Player& p = StartPlayer(o);
    Window w = p.StartWith(FixturePath(kLoopWav));
    WindowGeometry g = m_session->Geometry(w);
    EXPECT_EQ(g.width, kDisplayWidth * 3 / 2);
    EXPECT_NEAR(g.height, kDisplayHeight * 1.5, 1.0);
    // The label may be drawn at the device's resolution; leave out the top rows
    // where it can stand. Until its first frame is painted (late on a busy
    // machine) the window shows its face colour: screenshots until one is clean.
    Image shot;
    size_t other = 0;
    std::string example;
    const auto deadline = Clock::now() + WaitCeiling();
    for (;;) {
        shot = m_session->Screenshot(w);
        other = 0;
        for (int y = 30; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x) {
                std::uint32_t c = shot.At(x, y);
                if (c != kBlack && c != kLime && c != kWhite) {
                    if (!other)
                        example = Hex(c) + " at " + std::to_string(x) + "," + std::to_string(y);
                    ++other;
                }
            }
        if (other == 0 || Clock::now() >= deadline)
            break;
        Sleep(milliseconds(100));
    }
    EXPECT_EQ(other, 0u) << "smoothed pixels, e.g. " << example << "; see " << SaveArtifact(shot, "x1_5");
}

}  // namespace
}  // namespace e2e
