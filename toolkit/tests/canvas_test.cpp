// Bitmap canvas: pixel rules of fills and lines, colours, text and copies.
#include "raster_line.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using Points = std::set<std::pair<int, int>>;

// Collects the pixels that differ from the background into a set, so tests compare positions
// regardless of scan order. A pixel painted in the background colour goes unnoticed, and a lit
// pixel may have any other colour, so the exact colour needs a check of its own.
Points LitPoints(const TBitmap& bitmap, TColor background) {
    Points lit;
    for (int y = 0; y < bitmap.Height(); ++y)
        for (int x = 0; x < bitmap.Width(); ++x)
            if (bitmap.Pixel(x, y) != background)
                lit.insert({x, y});
    return lit;
}

// Leaves the canvas's brush set to colour. A test that fills or writes with another brush has to
// set it after this call, not before.
void Clear(TBitmap& bitmap, TColor colour) {
    bitmap.Canvas()->Brush()->Color = colour;
    bitmap.Canvas()->FillRect(Rect(0, 0, bitmap.Width(), bitmap.Height()));
}

struct LineCase {
    const char* name;
    int x0, y0, x1, y1;
    Points expected;
};

TEST(Canvas, LineToPaintsFromStartUpToButNotIncludingEnd) {
    // The surface is 8 x 8, so coordinates 0 to 7 are visible. In "shallow" the line runs 6 along
    // x and 2 along y, so after k steps y is floor((4k + 6) / 12): 0, 0, 1, 1, 1, 2 for k = 0 to
    // 5. The extreme cases need differences up to 2^32 - 1, which do not fit an int.
    const LineCase cases[] = {
        {"vertical up", 3, 6, 3, 2, {{3, 6}, {3, 5}, {3, 4}, {3, 3}}},
        {"vertical down", 3, 2, 3, 5, {{3, 2}, {3, 3}, {3, 4}}},
        {"horizontal right", 1, 4, 4, 4, {{1, 4}, {2, 4}, {3, 4}}},
        {"horizontal left", 4, 4, 1, 4, {{4, 4}, {3, 4}, {2, 4}}},
        {"diagonal", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}}},
        {"anti-diagonal", 5, 0, 2, 3, {{5, 0}, {4, 1}, {3, 2}}},
        {"length 0", 4, 4, 4, 4, {}},
        {"length 1", 4, 4, 4, 5, {{4, 4}}},
        {"clipped above", 2, 2, 2, -5, {{2, 2}, {2, 1}, {2, 0}}},
        {"clipped below, start outside", 6, 10, 6, 5, {{6, 7}, {6, 6}}},
        {"entirely outside", -3, 1, -3, 6, {}},
        {"shallow", 0, 0, 6, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}}},
        {"horizontal clipped both ends",
         -100,
         3,
         100,
         3,
         {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}}},
        {"extreme vertical", 2, INT_MAX, 2, INT_MIN, {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {2, 7}}},
        {"extreme diagonal, outside", INT_MIN, INT_MIN, -1, INT_MAX, {}},
        {"ends just past the corner", 5, 5, 8, 8, {{5, 5}, {6, 6}, {7, 7}}},
        {"extreme diagonal, across",
         INT_MIN,
         INT_MIN,
         INT_MAX,
         INT_MAX,
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        bitmap.SetSize(8, 8);
        Clear(bitmap, clBlack);
        TCanvas* canvas = bitmap.Canvas();
        canvas->Pen()->Color = clLime;
        canvas->MoveTo(c.x0, c.y0);
        canvas->LineTo(c.x1, c.y1);
        // Equality of the sets fails on an extra pixel as well as on a missing one. The loop after
        // it pins the colour, since a smoothed, darker lime would still count as lit here.
        EXPECT_EQ(LitPoints(bitmap, clBlack), c.expected);
        for (const auto& [x, y] : c.expected)
            EXPECT_EQ(bitmap.Pixel(x, y), clLime) << x << "," << y;
    }
}

TEST(Canvas, LineToMovesThePenSoLinesChain) {
    TBitmap bitmap;
    bitmap.SetSize(8, 8);
    Clear(bitmap, clBlack);
    TCanvas* canvas = bitmap.Canvas();
    canvas->Pen()->Color = clWhite;
    canvas->MoveTo(1, 1);
    // Leaves the pen at (4, 1) without painting that pixel. The next LineTo starts there with no
    // MoveTo between them.
    canvas->LineTo(4, 1);
    canvas->LineTo(4, 3);
    // The corner (4, 1) is painted by the second line; its own end (4, 3) is not.
    EXPECT_EQ(LitPoints(bitmap, clBlack), (Points{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {4, 2}}));
}

TEST(Canvas, FillRectCoversLeftTopButNotRightBottomAndClips) {
    // The counts are the pixels of the rectangle that lie on the 6 x 5 bitmap. "clipped" keeps x =
    // 0 to 1 and y = 0 to 2 of its 4 x 5 area, hence 6; "empty" has equal left and right edges,
    // hence 0.
    struct Case {
        const char* name;
        TRect rect;
        int expectedCount;
    } cases[] = {
        {"inside", Rect(1, 2, 4, 5), 9},
        {"empty", Rect(2, 2, 2, 6), 0},
        {"clipped", Rect(-2, -2, 2, 3), 6},
        {"whole", Rect(0, 0, 6, 5), 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        bitmap.SetSize(6, 5);
        Clear(bitmap, clBlack);
        bitmap.Canvas()->Brush()->Color = clWhite;
        bitmap.Canvas()->FillRect(c.rect);
        const Points lit = LitPoints(bitmap, clBlack);
        EXPECT_EQ(int(lit.size()), c.expectedCount);
        // Together with the count this fixes the filled area exactly: as many pixels as the
        // visible part of the rectangle holds, and none outside it.
        for (const auto& [x, y] : lit) {
            EXPECT_TRUE(x >= c.rect.Left && x < c.rect.Right && y >= c.rect.Top && y < c.rect.Bottom) << x << "," << y;
        }
    }
}

TEST(Bitmap, NewPixelsAreWhiteAndColoursKeepTheirByteOrder) {
    TBitmap bitmap;
    bitmap.SetSize(3, 2);
    EXPECT_EQ(bitmap.Width(), 3);
    EXPECT_EQ(bitmap.Height(), 2);
    EXPECT_EQ(bitmap.Pixel(2, 1), clWhite);
    // The result outside the bitmap has its top byte set, which no 0x00BBGGRR colour has, so it
    // cannot be mistaken for a white pixel.
    EXPECT_EQ(bitmap.Pixel(3, 0), 0xFFFFFFFFu);  // outside

    // Red in the low byte: a pure red, green and blue stay apart.
    const TColor colours[] = {0x0000FF, 0x00FF00, 0xFF0000, 0x123456};
    // The last colour has three different bytes, so swapping red and blue would show: 0x123456
    // would come back as 0x563412.
    for (TColor colour : colours) {
        bitmap.Canvas()->Brush()->Color = colour;
        bitmap.Canvas()->FillRect(Rect(0, 0, 1, 1));
        EXPECT_EQ(bitmap.Pixel(0, 0), colour) << std::hex << colour;
    }
}

TEST(Canvas, TextIsDrawnInTheFontColourWithOrWithoutBackground) {
    TBitmap bitmap;
    bitmap.SetSize(60, 20);
    TCanvas* canvas = bitmap.Canvas();

    Clear(bitmap, clBlack);
    canvas->Font()->Color = clWhite;
    canvas->Font()->Style = fsBold;
    canvas->Brush()->Color = 0x0000FF;
    // SetBkMode returns the mode it replaces, so this also checks that a new canvas starts out
    // OPAQUE. The comparison with a second bitmap below relies on that. The red brush is set
    // beforehand so that a background wrongly filled would be counted as red.
    ASSERT_EQ(SetBkMode(canvas->Handle(), TRANSPARENT), OPAQUE);
    canvas->TextOut(2, 1, "0:00");
    int white = 0, red = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 60; ++x) {
            // Counts pure white alone; partly covered pixels at the edges of glyphs have other
            // shades. The threshold of 10 therefore asks for some solid strokes, not for a
            // particular font's shapes.
            white += bitmap.Pixel(x, y) == clWhite;
            red += bitmap.Pixel(x, y) == 0x0000FF;
        }
    EXPECT_GT(white, 10) << "no glyphs drawn: is a font installed?";
    EXPECT_EQ(red, 0) << "transparent text must not fill its background";
    // Nothing left of or above the text's top-left corner.
    for (int y = 0; y < 20; ++y)
        EXPECT_EQ(bitmap.Pixel(1, y), clBlack);
    for (int x = 0; x < 60; ++x)
        EXPECT_EQ(bitmap.Pixel(x, 0), clBlack);

    Clear(bitmap, clBlack);
    // Clear has just made the brush black, so red must be set again before the opaque text is
    // drawn.
    canvas->Brush()->Color = 0x0000FF;
    SetBkMode(canvas->Handle(), OPAQUE);
    canvas->TextOut(2, 1, "0:00");
    EXPECT_EQ(bitmap.Pixel(2, 1), 0x0000FFu) << "opaque text fills its cell with the brush";

    // Same text, same place, same pixels: the picture is reproducible.
    TBitmap again;
    again.SetSize(60, 20);
    Clear(again, clBlack);
    again.Canvas()->Brush()->Color = 0x0000FF;
    again.Canvas()->Font()->Color = clWhite;
    // Colour and style belong to each canvas's own font, so the second bitmap must repeat them to
    // get the same text. Its background mode is left at the initial OPAQUE.
    again.Canvas()->Font()->Style = fsBold;
    again.Canvas()->Brush()->Color = 0x0000FF;
    again.Canvas()->TextOut(2, 1, "0:00");
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 60; ++x)
            ASSERT_EQ(again.Pixel(x, y), bitmap.Pixel(x, y)) << x << "," << y;
}

TEST(Canvas, DrawCopiesABitmapClipped) {
    TBitmap source;
    source.SetSize(3, 3);
    Clear(source, 0x00FF00);
    source.Canvas()->Brush()->Color = 0xFF0000;
    source.Canvas()->FillRect(Rect(0, 0, 1, 1));

    TBitmap target;
    target.SetSize(4, 4);
    Clear(target, clBlack);
    // Source pixel (sx, sy) lands at (2 + sx, sy - 1). The 4 x 4 target keeps sx = 0 to 1 and sy =
    // 1 to 2, which gives the four points expected below.
    target.Canvas()->Draw(2, -1, &source);
    EXPECT_EQ(LitPoints(target, clBlack), (Points{{2, 0}, {3, 0}, {2, 1}, {3, 1}}));
    EXPECT_EQ(target.Pixel(2, 0), 0x00FF00u);  // the source's (0, 0) fell outside
    // This copy fits entirely, covering 1 to 3 both ways, and overwrites part of the first one.
    // The differently coloured corner shows that the source's (0, 0) arrives at (1, 1), neither
    // flipped nor shifted.
    target.Canvas()->Draw(1, 1, &source);
    EXPECT_EQ(target.Pixel(1, 1), 0xFF0000u);
    EXPECT_EQ(target.Pixel(3, 3), 0x00FF00u);
}

using Path = std::vector<std::pair<int, int>>;

// The line rule stepped point by point from end to end, keeping the points on
// a width x height surface: what the clipped rule must draw.
Path SteppedLine(int fromX, int fromY, int toX, int toY, int width, int height) {
    Path points;
    // 64-bit, because the distance between two ints can reach 2^32 - 1 and the error term is
    // doubled below.
    std::int64_t x0 = fromX, y0 = fromY;
    const std::int64_t x1 = toX, y1 = toY;
    const std::int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const std::int64_t dy = y1 > y0 ? y0 - y1 : y1 - y0;  // negative
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    std::int64_t err = dx + dy;
    // The test comes before the point is recorded, so the end point is left out and a line of
    // length 0 gives nothing. Points off the surface are still stepped through, so the cost grows
    // with the full length; that is why full-range lines are checked another way.
    while (x0 != x1 || y0 != y1) {
        if (x0 >= 0 && y0 >= 0 && x0 < width && y0 < height)
            points.push_back({int(x0), int(y0)});
        // Both tests use the error from before either move, so one step can go diagonally. From
        // (0, 0) to (6, 2), dx = 6, dy = -2 and err starts at 4: e2 = 8 moves x alone, then e2 = 4
        // moves both, reaching (2, 1).
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
    return points;
}

Path ClippedLine(int fromX, int fromY, int toX, int toY, int width, int height, std::int64_t* steps = nullptr) {
    Path points;
    // Points are kept in the order they are plotted, so comparing two paths checks the order too.
    // The return value is the number of steps taken, which the callers hold against the surface's
    // size.
    const std::int64_t n = toolkit::RasterLine(fromX, fromY, toX, toY, width, height, [&](int x, int y) {
        points.push_back({x, y});
    });
    if (steps)
        *steps = n;
    return points;
}

// Clipped to the surface first, a line has exactly the pixels there, in the
// same order, that stepping it from end to end gives: every line between points
// in and around a small surface, and long lines in every direction whose ends
// lie far outside the picture's 600 x 201.
TEST(RasterLine, ClippedLinesHaveThePixelsOfTheSteppedRule) {
    // The ends reach 6 pixels beyond each edge of the 7 x 5 surface. All directions, ties and
    // lines of length 0 are among these 104329 lines.
    for (int x0 = -6; x0 <= 12; ++x0)
        for (int y0 = -6; y0 <= 10; ++y0)
            for (int x1 = -6; x1 <= 12; ++x1)
                for (int y1 = -6; y1 <= 10; ++y1)
                    ASSERT_EQ(ClippedLine(x0, y0, x1, y1, 7, 5), SteppedLine(x0, y0, x1, y1, 7, 5))
                        << "(" << x0 << "," << y0 << ") to (" << x1 << "," << y1 << ")";

    // A fixed seed, so a failure comes back on the next run with the same standard library.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> farAway(-200000, 200000);
    // Used as it is for x, and divided by 3 for y, giving -16 to 216: both ranges reach slightly
    // past the 600 x 201 picture.
    std::uniform_int_distribution<int> closeBy(-50, 650);
    int crossing = 0;
    for (int i = 0; i < 3000; ++i) {
        // One end near the picture, or both far away.
        const int x0 = i % 2 ? closeBy(random) : farAway(random), y0 = i % 2 ? closeBy(random) / 3 : farAway(random);
        const int x1 = farAway(random), y1 = farAway(random);
        const Path expected = SteppedLine(x0, y0, x1, y1, 600, 201);
        crossing += expected.empty() ? 0 : 1;
        std::int64_t steps = 0;
        ASSERT_EQ(ClippedLine(x0, y0, x1, y1, 600, 201, &steps), expected)
            << "(" << x0 << "," << y0 << ") to (" << x1 << "," << y1 << ")";
        EXPECT_LE(steps, 600);
    }
    // Guards against an empty check: two empty paths compare equal, so the loop would prove little
    // if few lines met the picture.
    EXPECT_GT(crossing, 1000);  // most of the half with an end near the picture cross it
}

// Lines between the ends of the int range return at once: they are stepped
// only across the surface. Each pixel is the one nearest the ideal line (within
// half a pixel across it), one step along it from the one before.
TEST(RasterLine, FullRangeLinesAreSteppedOnlyAcrossTheSurface) {
    // In the fourth case y drops from 100 to 99 halfway along 2^32 - 1 steps. The half is passed
    // at k = 2^31, where x = 0, so the whole visible row is y = 99; an offset computed in 32 bits
    // would get this wrong.
    const struct {
        int x0, y0, x1, y1;
    } cases[] = {
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
        {INT_MAX, INT_MIN + 7, INT_MIN, INT_MAX - 3},
        {-5, INT_MIN, 13, INT_MAX},
        {INT_MIN, 100, INT_MAX, 99},
        {INT_MIN, INT_MAX, INT_MAX, INT_MIN + 400},
        {INT_MAX, 150, INT_MIN, -40},
        {INT_MIN + 1, INT_MIN / 2, INT_MAX, INT_MAX / 2 + 201},
        {300, INT_MAX, 301, INT_MIN},
    };
    const int width = 600, height = 201;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.x0 << "," << c.y0 << ") to (" << c.x1 << "," << c.y1 << ")");
        std::int64_t steps = 0;
        const Path points = ClippedLine(c.x0, c.y0, c.x1, c.y1, width, height, &steps);
        // Converted before subtracting, because INT_MAX - INT_MIN overflows an int.
        const long double dx = (long double)c.x1 - c.x0, dy = (long double)c.y1 - c.y0;
        const bool alongX = std::fabs(dx) >= std::fabs(dy);
        EXPECT_LE(steps, alongX ? width : height);
        ASSERT_FALSE(points.empty()) << "each of these lines crosses the surface";
        for (std::size_t i = 0; i < points.size(); ++i) {
            const auto [x, y] = points[i];
            ASSERT_TRUE(x >= 0 && y >= 0 && x < width && y < height) << x << "," << y;
            // The pixel's distance from the ideal line, measured along the shorter axis. Exactly
            // half a pixel is allowed, as the rule rounds halves; the extra 1e-6 absorbs
            // floating-point rounding at these magnitudes.
            const long double across = alongX ? y - (c.y0 + (x - (long double)c.x0) * dy / dx)
                                              : x - (c.x0 + (y - (long double)c.y0) * dx / dy);
            EXPECT_LE(std::fabs(across), 0.5L + 1e-6L) << x << "," << y;
            if (i > 0) {
                // Neighbouring points must differ by one along the longer axis and by at most one
                // across it, so the line has no gaps and no repeated points.
                const int along = alongX ? x - points[i - 1].first : y - points[i - 1].second;
                const int side = alongX ? y - points[i - 1].second : x - points[i - 1].first;
                EXPECT_EQ(std::abs(along), 1);
                EXPECT_LE(std::abs(side), 1);
            }
        }
    }
}

}  // namespace
