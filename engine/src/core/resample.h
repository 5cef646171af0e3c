// Streaming rate conversion of stereo float frames to the output rate (libsoxr).
// One thread at a time: a playing voice's is used by the mixing thread alone.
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
    // Feeds up to `inFrames` frames and writes what is ready, at most
    // `outCapacity` frames; returns the frames written and sets `*inUsed` to
    // the frames taken. Once the output is full the rest of the input is left
    // to the caller, to be fed again: at a low input rate one frame makes
    // thousands. The filter state carries over to the next call, so a source
    // that jumps (a loop seam) is resampled without a gap.
    std::size_t process(const float* in, std::size_t inFrames, std::size_t* inUsed, float* out,
                        std::size_t outCapacity);
    // End of input: writes the filter's tail, at most `outCapacity` frames;
    // returns the frames written. Called again, it goes on with the tail; 0
    // once all of it has been written.
    std::size_t flush(float* out, std::size_t outCapacity);
    // Forgets all state, for a new start.
    void clear();

private:
    soxr* m_soxr = nullptr;
};

}  // namespace engine
