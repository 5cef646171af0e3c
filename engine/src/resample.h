// Streaming rate conversion of stereo float frames to the output rate (libsoxr).
#pragma once

#include <cstddef>

struct soxr;

namespace engine {

class Resampler {
public:
    // Stereo, interleaved float in and out.
    Resampler(double inRate, double outRate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    bool valid() const { return m_soxr != nullptr; }
    // Feeds `inFrames` frames and writes what is ready, at most `outCapacity`
    // frames; returns the frames written. The filter state carries over to the
    // next call, so a source that jumps (a loop seam) is resampled without a gap.
    std::size_t process(const float* in, std::size_t inFrames, float* out, std::size_t outCapacity);
    // End of input: writes the filter's tail; returns the frames written.
    std::size_t flush(float* out, std::size_t outCapacity);
    // Forgets all state, for a new start.
    void clear();

private:
    soxr* m_soxr = nullptr;
};

}  // namespace engine
