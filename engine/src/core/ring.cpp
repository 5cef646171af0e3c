#include "ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace engine {

#ifdef QUAVERN_ENGINE_TESTING
std::atomic<std::uint64_t> OutputRing::s_shortBuffers{0};
#endif

OutputRing::Level OutputRing::level() const {
    const std::uint64_t written = m_written.load(std::memory_order_relaxed);
    const std::uint64_t read = m_read.load(std::memory_order_acquire);
    return Level{written, written - read, written - read + kBlockFrames > kRingFrames};
}

void OutputRing::writeBlock(const float* mix) {
    const std::uint64_t written = m_written.load(std::memory_order_relaxed);
    const std::size_t start = static_cast<std::size_t>(written % kStoreFrames);
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        std::int16_t* dst = m_frames.data() + 2 * ((start + i) % kStoreFrames);
        for (std::size_t c = 0; c < 2; ++c) {
            const float v = std::nearbyint(mix[2 * i + c] * 32768.0f);
            dst[c] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
        }
    }
    m_written.store(written + kBlockFrames, std::memory_order_release);
}

OutputRing::Taken OutputRing::take(std::int16_t* out, std::size_t frames) {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::uint64_t available = m_written.load(std::memory_order_acquire) - read;
    // After an underrun wait until a whole device buffer is ready, so that a
    // late mixing thread comes out as one gap rather than many short ones;
    // with nothing left to mix, what the ring holds is the end of the sound.
    std::size_t copy = 0;
    if (m_primed || available >= frames || m_writerIdle.load(std::memory_order_acquire))
        copy = static_cast<std::size_t>(std::min<std::uint64_t>(available, frames));
#ifdef QUAVERN_ENGINE_TESTING
    if (m_primed && copy < frames)  // ran dry, or playback ended
        s_shortBuffers.fetch_add(1, std::memory_order_relaxed);
#endif
    m_primed = copy == frames;

    const std::size_t start = static_cast<std::size_t>(read % kStoreFrames);
    const std::size_t part = std::min(copy, kStoreFrames - start);
    std::memcpy(out, m_frames.data() + 2 * start, part * 4);
    std::memcpy(out + 2 * part, m_frames.data(), (copy - part) * 4);
    std::memset(out + 2 * copy, 0, (frames - copy) * 4);
    m_read.store(read + copy, std::memory_order_release);
    return Taken{read, copy};
}

void OutputRing::rewindTo(std::uint64_t frame, Writer writer) {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    // A writer at work may be writing one block over the oldest frames kept.
    const std::uint64_t kept = writer == Writer::MayBeWriting ? kHistoryFrames - kBlockFrames : kHistoryFrames;
    const std::uint64_t oldest = read > kept ? read - kept : 0;
    m_read.store(std::clamp(frame, oldest, read), std::memory_order_release);
    m_primed = false;
}

}  // namespace engine
