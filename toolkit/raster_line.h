// The line-to rule by hand, for surfaces whose own line drawing cannot be used.
// Internal to the toolkit's backends; not part of its public header.
#pragma once

#include <algorithm>
#include <cstdint>

namespace toolkit {

// Calls plot(x, y) for every point of the line from (x0, y0) to (x1, y1) except
// the end point (Bresenham) that lies on the surface, 0 <= x < width and
// 0 <= y < height, in order from the start; nothing for a line of length 0.
// The points are exactly those of the rule stepped from end to end, however
// far outside the surface the ends lie (any int), but only the stretch on the
// surface is stepped through: returns the points stepped, at most the
// surface's width or height, whichever the line runs along.
//
// Stepped from (x0, y0), the rule moves one pixel along the longer axis (L
// pixels in all) at every step, and after k steps it has moved
// floor((2 m k + L) / (2 L)) pixels along the shorter one (m in all): the
// ideal line's offset rounded to the nearest pixel, halves away from the start.
template <class Plot>
std::int64_t RasterLine(int fromX, int fromY, int toX, int toY, int width, int height, Plot&& plot) {
    const std::int64_t x0 = fromX, y0 = fromY, x1 = toX, y1 = toY;
    const std::uint64_t dx = std::uint64_t(x1 > x0 ? x1 - x0 : x0 - x1);
    const std::uint64_t dy = std::uint64_t(y1 > y0 ? y1 - y0 : y0 - y1);
    const bool alongX = dx >= dy;
    const std::uint64_t longer = alongX ? dx : dy;   // L: at most 2^32 - 1
    const std::uint64_t shorter = alongX ? dy : dx;  // m <= L
    if (longer == 0 || width <= 0 || height <= 0)
        return 0;
    const std::int64_t major0 = alongX ? x0 : y0, minor0 = alongX ? y0 : x0;
    const int majorStep = (alongX ? x1 > x0 : y1 > y0) ? 1 : -1;
    const int minorStep = (alongX ? y1 > y0 : x1 > x0) ? 1 : -1;
    const std::int64_t majorSize = alongX ? width : height, minorSize = alongX ? height : width;

    // Minor offset after k steps; m * k < 2^64, so the division is exact.
    auto offset = [&](std::uint64_t k) {
        const std::uint64_t product = shorter * k;
        const std::uint64_t whole = product / longer, rest = product % longer;
        return std::int64_t(whole + (2 * rest >= longer ? 1 : 0));
    };

    // Steps whose major coordinate is on the surface, within [0, L - 1].
    std::int64_t first = majorStep > 0 ? -major0 : major0 - (majorSize - 1);
    std::int64_t last = majorStep > 0 ? majorSize - 1 - major0 : major0;
    first = std::max<std::int64_t>(first, 0);
    last = std::min<std::int64_t>(last, std::int64_t(longer) - 1);
    if (first > last)
        return 0;
    // Offsets that put the minor coordinate on the surface; the offset never
    // decreases with k, so each bound is one binary search.
    const std::int64_t lowest = minorStep > 0 ? -minor0 : minor0 - (minorSize - 1);
    const std::int64_t highest = minorStep > 0 ? minorSize - 1 - minor0 : minor0;
    auto firstStepWith = [&](auto&& reached) {  // the first k in [first, last + 1] with reached(offset(k))
        std::int64_t lo = first, hi = last + 1;
        while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (reached(offset(std::uint64_t(mid))))
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    const std::int64_t begin = firstStepWith([&](std::int64_t o) { return o >= lowest; });
    const std::int64_t end = firstStepWith([&](std::int64_t o) { return o > highest; });
    for (std::int64_t k = begin; k < end; ++k) {
        const std::int64_t major = major0 + majorStep * k;
        const std::int64_t minor = minor0 + minorStep * offset(std::uint64_t(k));
        if (alongX)
            plot(int(major), int(minor));
        else
            plot(int(minor), int(major));
    }
    return std::max<std::int64_t>(end - begin, 0);
}

}  // namespace toolkit
