#include "heard_clock.h"

#include "ring.h"

#include <algorithm>

namespace engine {

void HeardClock::noteFill(std::uint64_t firstDevice, std::size_t frames, std::uint64_t firstRing, std::size_t copied) {
    if (copied > 0) {
        const bool continues =
            m_newest.any && !m_newest.silent && m_newest.ring + (firstDevice - m_newest.device) == firstRing;
        if (!continues)
            append(firstDevice, firstRing, false);
        m_soundEnd.store(firstDevice + copied, std::memory_order_release);
    }
    if (copied < frames && !(m_newest.any && m_newest.silent && m_newest.ring == firstRing + copied))
        append(firstDevice + copied, firstRing + copied, true);
}

void HeardClock::append(std::uint64_t device, std::uint64_t ring, bool silent) {
    const std::uint32_t seq = m_seq.load(std::memory_order_relaxed);
    const std::uint64_t count = m_count.load(std::memory_order_relaxed);
    // Odd while the entry changes. Each field is stored with release, so a
    // reader that sees a new value (loaded with acquire) also sees the odd
    // mark, or a later one, when it reads the sequence again: no fence, which
    // ThreadSanitizer could not follow.
    m_seq.store(seq + 1, std::memory_order_relaxed);
    Segment& s = m_segments[count % kSegments];
    s.device.store(device, std::memory_order_release);
    s.ring.store(ring, std::memory_order_release);
    s.silent.store(silent, std::memory_order_release);
    m_count.store(count + 1, std::memory_order_release);
    m_seq.store(seq + 2, std::memory_order_release);
    m_newest = Newest{true, device, ring, silent};
}

double HeardClock::ringFrameAt(double device) const {
    for (;;) {
        const std::uint32_t s1 = m_seq.load(std::memory_order_acquire);
        if (s1 & 1u)
            continue;
        const std::uint64_t count = m_count.load(std::memory_order_acquire);
        const std::uint64_t oldest = count > kSegments ? count - kSegments : 0;
        double ring = -1.0;
        for (std::uint64_t i = count; i-- > oldest;) {
            const Segment& s = m_segments[i % kSegments];
            const auto start = static_cast<double>(s.device.load(std::memory_order_acquire));
            if (start <= device || i == oldest) {
                ring = static_cast<double>(s.ring.load(std::memory_order_acquire));
                if (start <= device && !s.silent.load(std::memory_order_acquire))
                    ring += device - start;
                // Before the first frame ever handed over, nothing is heard.
                if (start > device && oldest == 0)
                    ring = -1.0;
                break;
            }
        }
        // After the fields' acquire loads, so read after them.
        if (m_seq.load(std::memory_order_relaxed) == s1)
            return ring;
    }
}

double HeardClock::heardFrame(double device) {
    const double ring = device < 0 ? -1.0 : ringFrameAt(device);
    double most = m_heardMax.load(std::memory_order_relaxed);
    if (ring < 0)
        return most >= 0 ? most : -static_cast<double>(OutputRing::kRingFrames);
    while (ring > most && !m_heardMax.compare_exchange_weak(most, ring, std::memory_order_relaxed)) {}
    return std::max(ring, most);
}

}  // namespace engine
