// The picture, drawn off-screen and checked pixel by pixel.
#include "display.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = testsupport::kDisplayWidth;
constexpr int kHeight = testsupport::kDisplayHeight;

struct Levels {
    std::array<std::atomic<std::int16_t>, kWidth> left{};
    std::array<std::atomic<std::int16_t>, kWidth> right{};
};

class Picture : public ::testing::Test {
protected:
    Picture() { bitmap.SetSize(kWidth, kHeight); }

    void Render() { RenderWaveform(&bitmap, levels.left.data(), levels.right.data(), kWidth); }

    // Rows of column x that are lime, top to bottom.
    std::vector<int> LimeRows(int x) const {
        std::vector<int> rows;
        for (int y = 0; y < kHeight; ++y)
            if (bitmap.Pixel(x, y) == clLime)
                rows.push_back(y);
        return rows;
    }

    static std::vector<int> Span(int first, int last) {
        std::vector<int> rows;
        for (int y = first; y <= last; ++y)
            rows.push_back(y);
        return rows;
    }

    TBitmap bitmap;
    Levels levels;
};

TEST_F(Picture, LevelsBecomeColumnsAboveAndBelowTheMiddle) {
    struct Case {
        std::int16_t left, right;
        std::vector<int> rows;  // lime rows of the column
    } cases[] = {
        // 16384 is half scale: 50 rows, 100 up to 51 and 102 down to 151.
        {16384, 0, Span(51, 100)},
        {0, 16384, Span(102, 151)},
        {0, 0, {}},
        // 32767: trunc(99.997) = 99 rows each way, 100 up to 2 and 102 down to 200.
        {32767, 32767,
         [] {
             auto r = Span(2, 100);
             auto b = Span(102, 200);
             r.insert(r.end(), b.begin(), b.end());
             return r;
         }()},
        // -32768: L = -100 draws downward from 100 to 199, R = -100 upward from 102 to 3
        // (through row 101: a negative level draws the wrong way by the formula).
        {-32768, 0, Span(100, 199)},
        {0, -32768, Span(3, 102)},
        // trunc(327 / 32768 * 100) = 0: nothing; 328 gives 1 row.
        {327, 328, {102}},
    };
    int column = 1;
    for (const Case& c : cases) {
        levels.left[column] = c.left;
        levels.right[column] = c.right;
        ++column;
    }
    Render();
    column = 1;
    for (const Case& c : cases) {
        EXPECT_EQ(LimeRows(column), c.rows) << "column " << column << " left " << c.left << " right " << c.right;
        ++column;
    }
    // Everything else is black; row 101 is wherever the levels are not negative.
    for (int x = 0; x < kWidth; ++x) {
        if (levels.left[x] >= 0 && levels.right[x] >= 0) {
            EXPECT_EQ(bitmap.Pixel(x, 101), clBlack) << x;
        }
        if (x == 0 || x > int(std::size(cases))) {
            EXPECT_TRUE(LimeRows(x).empty()) << x;
        }
    }
    for (int x = 0; x < kWidth; ++x)
        for (int y = 0; y < kHeight; ++y)
            ASSERT_TRUE(bitmap.Pixel(x, y) == clBlack || bitmap.Pixel(x, y) == clLime) << x << "," << y;
}

TEST_F(Picture, EachFrameStartsFromBlackAndOnlyCountColumnsAreDrawn) {
    for (auto& level : levels.left)
        level = 16384;
    for (auto& level : levels.right)
        level = 16384;
    Render();
    std::vector<int> both = Span(51, 100);
    for (int y : Span(102, 151))
        both.push_back(y);
    EXPECT_EQ(LimeRows(599), both);
    // Fewer columns (a scan still running): the rest is black again.
    RenderWaveform(&bitmap, levels.left.data(), levels.right.data(), 10);
    EXPECT_EQ(LimeRows(9).size(), 100u);
    EXPECT_TRUE(LimeRows(10).empty());
    EXPECT_TRUE(LimeRows(599).empty());
}

TEST(Elapsed, MinutesAndTwoDigitSeconds) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{0, "0:00"},    {7, "0:07"},     {59, "0:59"}, {60, "1:00"},        {65, "1:05"},
                 {750, "12:30"}, {4500, "75:00"}, {-3, "0:00"}, {600000, "10000:00"}};
    for (const Case& c : cases)
        EXPECT_EQ(FormatElapsed(c.seconds), c.text) << c.seconds;
}

// The leftmost column with a pixel of the colour, ignoring one column.
int LeftmostOf(const TBitmap& bitmap, TColor colour, int ignoredColumn) {
    for (int x = 0; x < bitmap.Width(); ++x) {
        if (x == ignoredColumn)
            continue;
        for (int y = 0; y < bitmap.Height(); ++y)
            if (bitmap.Pixel(x, y) == colour)
                return x;
    }
    return -1;
}

TEST(Marker, LineSpansFullHeightAndLabelMovesLeftNearTheEdge) {
    // Where the label's first white pixel lies relative to its text left.
    TBitmap reference;
    reference.SetSize(kWidth, kHeight);
    reference.Canvas()->Brush()->Color = clBlack;
    reference.Canvas()->FillRect(Rect(0, 0, kWidth, kHeight));
    reference.Canvas()->Font()->Color = clWhite;
    reference.Canvas()->Font()->Style = fsBold;
    SetBkMode(reference.Canvas()->Handle(), TRANSPARENT);
    reference.Canvas()->TextOut(100, 0, "0:00");
    const int bearing = LeftmostOf(reference, clWhite, -1) - 100;
    ASSERT_GE(bearing, 0) << "the label font draws nothing";
    ASSERT_LT(bearing, 4);

    struct Case {
        std::int32_t x;
        int textLeft;
        bool lineInside;
    } cases[] = {{0, 2, true},     {300, 302, true}, {580, 582, true},
                 {581, 543, true}, {599, 561, true}, {600, 562, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        TBitmap bitmap;
        bitmap.SetSize(kWidth, kHeight);
        bitmap.Canvas()->Brush()->Color = clBlack;
        bitmap.Canvas()->FillRect(Rect(0, 0, kWidth, kHeight));
        DrawPositionMarker(&bitmap, 0, clWhite, c.x, 0);
        for (int y = 0; y < kHeight; ++y) {
            if (c.lineInside) {
                ASSERT_EQ(bitmap.Pixel(c.x, y), clWhite) << "row " << y;
            }
        }
        EXPECT_EQ(LeftmostOf(bitmap, clWhite, c.x), c.textLeft + bearing);
        // The label is the same picture as the reference, shifted: same text, font and size.
        for (int y = 0; y < 20; ++y)
            for (int dx = 0; dx < 36; ++dx) {
                const int x = c.textLeft + dx;
                if (x == c.x || x >= kWidth)
                    continue;
                ASSERT_EQ(bitmap.Pixel(x, y), reference.Pixel(100 + dx, y)) << x << "," << y;
            }
    }
}

TEST(Marker, LabelIsTransparentAtItsTopAndInTheColourGiven) {
    TBitmap bitmap;
    bitmap.SetSize(kWidth, kHeight);
    bitmap.Canvas()->Brush()->Color = clLime;  // as if the waveform filled everything
    bitmap.Canvas()->FillRect(Rect(0, 0, kWidth, kHeight));
    const TColor red = 0x0000FF;
    DrawPositionMarker(&bitmap, 50, red, 10, 754);  // "12:34"
    int redPixels = 0, minRow = kHeight, notABlend = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 12; x < 60; ++x) {
            const TColor p = bitmap.Pixel(x, y);
            if (p == red) {
                ++redPixels;
                minRow = std::min(minRow, y);
            } else if (p != clLime) {
                // An edge: the label's colour blended with the lime beneath it,
                // so no blue, and red and green summing to full scale.
                const int r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;
                if (b != 0 || std::abs(r + g - 255) > 3)
                    ++notABlend;
            }
        }
    EXPECT_GT(redPixels, 20);
    EXPECT_GE(minRow, 50);
    EXPECT_LT(minRow, 55);
    // Transparent: the lime background still shows inside the label's box,
    // e.g. in the gap of the colon.
    EXPECT_EQ(bitmap.Pixel(12, 50), clLime);
    EXPECT_EQ(bitmap.Pixel(10, 0), red);
    EXPECT_EQ(notABlend, 0) << "pixels in a colour neither drawn nor beneath";
}

TEST(Marker, LabelTextsDiffer) {
    // Different times draw different labels (the text reaches the pixels).
    auto draw = [](std::int64_t seconds) {
        auto bitmap = std::make_unique<TBitmap>();
        bitmap->SetSize(kWidth, kHeight);
        bitmap->Canvas()->Brush()->Color = clBlack;
        bitmap->Canvas()->FillRect(Rect(0, 0, kWidth, kHeight));
        DrawPositionMarker(bitmap.get(), 0, clWhite, 0, seconds);
        std::vector<TColor> pixels;
        for (int y = 0; y < 20; ++y)
            for (int x = 1; x < 60; ++x)
                pixels.push_back(bitmap->Pixel(x, y));
        return pixels;
    };
    EXPECT_NE(draw(0), draw(7));
    EXPECT_NE(draw(65), draw(750));
    EXPECT_EQ(draw(59), draw(59));
}

}  // namespace
