// The line-to rule by hand, for surfaces whose own line drawing cannot be used.
// Internal to the toolkit's backends; not part of its public header.
#pragma once

#include <cstdint>

namespace toolkit {

// Calls plot(x, y) for every point of the line from (x0, y0) to (x1, y1) except
// the end point (Bresenham); nothing for a line of length 0.
template <class Plot>
void RasterLine(int fromX, int fromY, int toX, int toY, Plot&& plot)
{
    // 64-bit steps: no overflow whatever the end points.
    std::int64_t x0 = fromX, y0 = fromY;
    const std::int64_t x1 = toX, y1 = toY;
    const std::int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const std::int64_t dy = y1 > y0 ? y0 - y1 : y1 - y0;  // negative
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    std::int64_t err = dx + dy;
    while (x0 != x1 || y0 != y1) {
        plot(int(x0), int(y0));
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
}

}  // namespace toolkit
