#include "level.h"

#include <algorithm>

namespace engine {

namespace {

inline int magnitude(std::int16_t s) { return s < 0 ? -static_cast<int>(s) : s; }

}  // namespace

std::uint32_t peakLevel(const std::int16_t* samples, std::size_t frames, int channels) {
    int left = 0;
    int right = 0;
    if (channels == 1) {
        for (std::size_t i = 0; i < frames; ++i)
            left = std::max(left, magnitude(samples[i]));
        right = left;
    } else if (channels == 2) {
        for (std::size_t i = 0; i < frames; ++i) {
            left = std::max(left, magnitude(samples[2 * i]));
            right = std::max(right, magnitude(samples[2 * i + 1]));
        }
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
