#include "level.h"

#include <algorithm>

namespace engine {

namespace {

inline int magnitude(std::int16_t s) { return s < 0 ? -static_cast<int>(s) : s; }

// |s| as an unsigned 16-bit value: 32768 for -32768.
inline std::uint16_t magnitude16(std::int16_t s) {
    const auto u = static_cast<std::uint16_t>(s);
    const auto sign = static_cast<std::uint16_t>(s < 0 ? 0xFFFF : 0);
    return static_cast<std::uint16_t>((u ^ sign) - sign);
}

// Samples per block: a whole number of frames of one and two channels, and a
// fixed count the compiler turns into a few vector instructions. The scan
// spends a tenth of its time here with one sample at a time.
constexpr std::size_t kBlock = 32;

// Peaks of the even and odd samples of `count` interleaved samples; the
// caller combines them per channel layout.
void peaksOfEvenAndOdd(const std::int16_t* samples, std::size_t count, int* even, int* odd) {
    std::uint16_t acc[kBlock] = {};
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock)
        for (std::size_t j = 0; j < kBlock; ++j)
            acc[j] = std::max(acc[j], magnitude16(samples[i + j]));
    int e = 0;
    int o = 0;
    for (std::size_t j = 0; j < kBlock; j += 2) {
        e = std::max(e, static_cast<int>(acc[j]));
        o = std::max(o, static_cast<int>(acc[j + 1]));
    }
    // The rest starts on an even sample: the block is even.
    for (; i < count; ++i) {
        if ((i & 1) == 0)
            e = std::max(e, magnitude(samples[i]));
        else
            o = std::max(o, magnitude(samples[i]));
    }
    *even = e;
    *odd = o;
}

}  // namespace

std::uint32_t peakLevel(const std::int16_t* samples, std::size_t frames, int channels) {
    int left = 0;
    int right = 0;
    if (channels == 1) {
        peaksOfEvenAndOdd(samples, frames, &left, &right);
        left = right = std::max(left, right);
    } else if (channels == 2) {
        peaksOfEvenAndOdd(samples, 2 * frames, &left, &right);
    } else {
        const auto stride = static_cast<std::size_t>(channels);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int16_t* frame = samples + i * stride;
            for (int c = 0; c < channels; c += 2)
                left = std::max(left, magnitude(frame[c]));
            for (int c = 1; c < channels; c += 2)
                right = std::max(right, magnitude(frame[c]));
        }
    }
    return static_cast<std::uint32_t>(left) | (static_cast<std::uint32_t>(right) << 16);
}

}  // namespace engine
