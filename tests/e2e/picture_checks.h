// Checks on what the window shows.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <set>
#include <sstream>
#include <utility>

namespace e2e {

inline std::string Hex(std::uint32_t c) {
    std::ostringstream s;
    s << "#" << std::hex << std::setw(6) << std::setfill('0') << c;
    return s.str();
}

// Every pixel equals the expected curve, except the marker's column and the
// label's box beside it (drawn over the curve; checked elsewhere).
inline ::testing::AssertionResult MatchesWaveform(const Image& got, const Image& expected, int markerX) {
    if (got.width != expected.width || got.height != expected.height)
        return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << ", expected "
                                             << expected.width << "x" << expected.height;
    Box label = LabelBox(markerX);
    size_t bad = 0;
    std::ostringstream first;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            if (x == markerX || label.Contains(x, y))
                continue;
            if (got.At(x, y) != expected.At(x, y)) {
                if (bad < 10)
                    first << " (" << x << "," << y << "): " << Hex(got.At(x, y)) << " not " << Hex(expected.At(x, y))
                          << ";";
                ++bad;
            }
        }
    if (bad)
        return ::testing::AssertionFailure() << bad << " pixels differ from the curve;" << first.str();
    return ::testing::AssertionSuccess();
}

// The pure white pixels of the label beside a marker at x, relative to x: a
// signature of the label's text that does not depend on the curve under it.
inline std::set<std::pair<int, int>> LabelMask(const Image& img, int markerX) {
    std::set<std::pair<int, int>> mask;
    Box b = LabelBox(markerX);
    for (int y = b.top; y < b.bottom && y < img.height; ++y)
        for (int x = std::max(b.left, 0); x < b.right && x < img.width; ++x)
            if (x != markerX && img.At(x, y) == kWhite)
                mask.insert({x - markerX, y});
    return mask;
}

}  // namespace e2e
