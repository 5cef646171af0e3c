// Which frame of the ring each frame handed to a device was, for the frame
// being heard now.
//
// Device frames are numbered from the first one handed to any device on:
// the frames of every stream a sound server was given, then those of a
// device that took over from it, follow one another. From a segment's
// `device` frame on, device frames are ring frames from its `ring` frame on,
// one for one, or, for the silence written for want of them, all stand at
// `ring`. The device's thread appends a segment where the match changes
// (rarely: at a gap, at a new stream); any thread reads them, through a
// seqlock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace engine {

class HeardClock {
public:
    HeardClock() = default;
    HeardClock(const HeardClock&) = delete;
    HeardClock& operator=(const HeardClock&) = delete;

    // Device thread, after each fill: device frames from `firstDevice` on,
    // `frames` of them, were ring frames from `firstRing` on for the first
    // `copied`, then silence.
    void noteFill(std::uint64_t firstDevice, std::size_t frames, std::uint64_t firstRing, std::size_t copied);

    // Any thread: the ring frame that device frame `device` is (silence
    // stands at the frame after the sound before it); negative when it comes
    // before every frame handed over.
    double ringFrameAt(double device) const;

    // Any thread: the ring frame heard, given `device`, the device frame
    // heard now (negative: none). It never goes back (estimates waver by a
    // frame or two, and a device that took over from another has played
    // nothing yet); negative before the first frame was heard.
    double heardFrame(double device);

    // Device frame after the last frame of sound handed over (device thread
    // writes, any thread reads).
    std::uint64_t soundEnd() const { return m_soundEnd.load(std::memory_order_acquire); }

private:
    void append(std::uint64_t device, std::uint64_t ring, bool silent);

    struct Segment {
        std::atomic<std::uint64_t> device{0};
        std::atomic<std::uint64_t> ring{0};
        std::atomic<bool> silent{false};
    };
    static constexpr std::size_t kSegments = 256;
    std::array<Segment, kSegments> m_segments;
    std::atomic<std::uint32_t> m_seq{0};  // odd while the device thread changes an entry
    std::atomic<std::uint64_t> m_count{0};
    // The device thread's copy of the newest segment.
    struct Newest {
        bool any = false;
        std::uint64_t device = 0;
        std::uint64_t ring = 0;
        bool silent = false;
    };
    Newest m_newest;
    std::atomic<std::uint64_t> m_soundEnd{0};
    // The most heardFrame() ever returned.
    std::atomic<double> m_heardMax{-1.0};
};

}  // namespace engine
