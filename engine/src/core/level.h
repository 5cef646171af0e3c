// Peak level of a stretch of 16-bit interleaved frames. No state: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// Left peak in the low 16 bits, right peak in the high 16 bits; full scale is
// 32768 (the magnitude of -32768). Mono counts on both sides; with more than two
// channels the 1st, 3rd, ... go left and the 2nd, 4th, ... right.
std::uint32_t peakLevel(const std::int16_t* samples, std::size_t frames, int channels);

}  // namespace engine
