// Bytes per display column, from the engine's length and 20 ms byte count.
#include <gtest/gtest.h>

#include <cstdint>

#include "columns.h"

namespace {

struct TColumnCase {
    const char* Name;
    std::uint64_t LengthBytes;
    std::int64_t FloorBytes;
    std::uint32_t Expected;
};

constexpr std::uint64_t LengthFailed = ~std::uint64_t{0};

const TColumnCase Cases[] = {
    // 8 kHz stereo 16-bit, 0.5 s: 16,000 bytes, 26 per column, under the 640 of 20 ms.
    {"short file: a column is 20 ms", 16'000, 640, 640},
    {"empty length: a column is 20 ms", 0, 3'528, 3'528},
    // 44.1 kHz stereo 16-bit, 5 minutes: 52,920,000 bytes.
    {"long file: length / 600", 52'920'000, 3'528, 88'200},
    {"long file: the remainder is dropped", 600ull * 5'000 + 599, 100, 5'000},
    {"length exactly 600 x 20 ms", 600ull * 3'528, 3'528, 3'528},
    {"one column under the floor", 600ull * 3'528 - 1, 3'528, 3'528},
    {"failed length (all bits set): the floor", LengthFailed, 3'528, 3'528},
    {"failed length and failed conversion: nothing to show", LengthFailed, -1, 0},
    {"failed conversion leaves a long file's value", 52'920'000, -1, 88'200},
    {"failed conversion leaves a short file's value", 16'000, -1, 26},
    // 600 x 2^32 bytes and more do not fit 32 bits: kept in 32 bits, truncated.
    {"a quotient past 32 bits keeps its low half", 600ull * 0x1'0000'0005ull, 3'528, 3'528},
    {"a quotient past 32 bits above the floor", 600ull * 0x1'0001'0000ull, 3'528, 0x1'0000},
};

TEST(BytesPerColumnFor, Table) {
    for (const TColumnCase& Case : Cases) {
        EXPECT_EQ(BytesPerColumnFor(Case.LengthBytes, Case.FloorBytes), Case.Expected) << Case.Name;
    }
}

}  // namespace
