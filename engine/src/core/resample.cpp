/*
 * Runs one soxr stream over two interleaved channels, so buffer offsets are twice the frame
 * counts. The object must be valid() before use; process() takes the input piece by piece, flush()
 * then drains the tail, and clear() comes before an unrelated source.
 */
#include "resample.h"

#include <soxr.h>

namespace engine {

Resampler::Resampler(double inRate, double outRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    m_soxr = soxr_create(inRate, outRate, 2, &error, &io, &quality, nullptr);
    if (error) {
        soxr_delete(m_soxr);
        m_soxr = nullptr;
    }
}

Resampler::~Resampler() { soxr_delete(m_soxr); }

std::size_t Resampler::process(const float* in, std::size_t inFrames, std::size_t* inUsed, float* out,
                               std::size_t outCapacity) {
    std::size_t written = 0;
    *inUsed = 0;
    while (inFrames > 0 && written < outCapacity) {
        std::size_t used = 0;
        std::size_t done = 0;
        // With 100 frames written, the next land at out + 200 and the room left is 100 less.
        if (soxr_process(m_soxr, in, inFrames, &used, out + 2 * written, outCapacity - written, &done))
            break;
        written += done;
        in += 2 * used;
        inFrames -= used;
        *inUsed += used;
        // Nothing taken and nothing made: another pass would loop forever.
        if (used == 0 && done == 0)
            break;
    }
    return written;
}

std::size_t Resampler::flush(float* out, std::size_t outCapacity) {
    std::size_t written = 0;
    while (written < outCapacity) {
        std::size_t done = 0;
        // Null input tells soxr that the input has ended.
        if (soxr_process(m_soxr, nullptr, 0, nullptr, out + 2 * written, outCapacity - written, &done) || done == 0)
            break;
        written += done;
    }
    return written;
}

void Resampler::clear() { soxr_clear(m_soxr); }

}  // namespace engine
