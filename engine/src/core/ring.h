// The frames the mixing thread has mixed ahead of the device, 44,100 Hz
// stereo s16, and a history of those the device took.
//
// One writer, the mixing thread, and one reader, the device's thread (SDL's
// or libpulse's, or a test's pulling thread in the test build); lock-free
// both ways. The mixing thread reads in the reader's place only once the
// device's callbacks have ended for good.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

class OutputRing {
public:
    // Frames the mixing thread writes at a time (5.8 ms).
    static constexpr std::size_t kBlockFrames = 256;
    // How far the mixing thread may run ahead of the device, frames (372 ms).
    // With the ring that full, the mixing thread may be kept off a core for
    // some 320 ms (SDL) or 270 ms (PulseAudio, whose requests are 100 ms)
    // before the device finds it short, and the device still holds its own
    // buffer beyond that. It is empty while nothing plays, and a device
    // starts only once its first request can be met, so its size adds nothing
    // to a start.
    static constexpr std::size_t kRingFrames = 16384;
    // Frames kept behind what the device took (1.5 s): a sound server that
    // goes away takes what it held with it, and what it never played is
    // handed to the next one again from here.
    static constexpr std::size_t kHistoryFrames = 65536;
    static constexpr std::size_t kStoreFrames = kRingFrames + kHistoryFrames;

    OutputRing() = default;
    OutputRing(const OutputRing&) = delete;
    OutputRing& operator=(const OutputRing&) = delete;

    // Mixing thread.
    struct Level {
        std::uint64_t writtenFrames;  // frames, cumulative: the next block's first frame
        std::uint64_t readyFrames;    // written and not yet taken by the device
        bool full;                    // no room for another block
    };
    Level level() const;
    // Writes the next kBlockFrames stereo frames, mixed as floats of full
    // scale 1.0 (clipped), and hands them to the reader.
    void writeBlock(const float* mix);
    // Nothing is left to mix: the reader then takes what the ring holds,
    // however little, as the end of the sound.
    void setWriterIdle(bool idle) { m_writerIdle.store(idle, std::memory_order_release); }

    // Reader. Copies up to `frames` into `out`, silence after them; says
    // which ring frames it copied.
    struct Taken {
        std::uint64_t firstFrame;
        std::size_t frames;
    };
    Taken take(std::int16_t* out, std::size_t frames);

    // Reader (or the writer itself, in the reader's place): the next take()
    // starts again at `frame`, kept within the history and never past what
    // was taken. Where the mixing thread may be writing meanwhile, the
    // oldest block of the history is not handed out.
    enum class Writer { MayBeWriting, IsTheCaller };
    void rewindTo(std::uint64_t frame, Writer writer);

#ifdef QUAVERN_ENGINE_TESTING
    // Device buffers that take() could fill only partly while playing (the
    // ring ran dry, or playback ended), since the process started (tests).
    static std::uint64_t shortBuffers() { return s_shortBuffers.load(std::memory_order_relaxed); }
#endif

private:
    // Frame n is at n % kStoreFrames.
    std::vector<std::int16_t> m_frames = std::vector<std::int16_t>(kStoreFrames * 2);
    std::atomic<std::uint64_t> m_written{0};  // frames, cumulative; the writer's
    std::atomic<std::uint64_t> m_read{0};     // frames, cumulative; the reader's
    std::atomic<bool> m_writerIdle{true};     // written by the writer, read by the reader
    bool m_primed = false;                    // reader only: the last take() was whole
#ifdef QUAVERN_ENGINE_TESTING
    static std::atomic<std::uint64_t> s_shortBuffers;
#endif
};

}  // namespace engine
