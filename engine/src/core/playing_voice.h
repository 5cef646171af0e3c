// A playing channel: pulled by the mixer, resampled to the output rate, and
// mapped back from output frames to the source frames heard.
//
// Threads:
// - Any thread calling the engine: requestPlay(), seek(), started(),
//   playingAt(), endMixed(), heardPositionFrames().
// - The mixing thread: mixInto(), restartRequested(), and the end syncs it
//   fires from there.
// Members, by who touches them:
// - Atomics. m_started and m_playSeq are written by requestPlay() and read by
//   any thread (m_playSeq by the mixer); m_ending by the mixer and by
//   requestPlay(), both under m_mutex; m_endOutFrame likewise, read by any
//   thread; m_seekGeneration bumped by seek() and read by the mixer.
// - Under the channel's m_mutex (channel.h): m_inFed (the mixer writes it,
//   seek() reads it) and the seams (seek() adds them, the mixer drops the
//   ones it is past).
// - Under m_mapMutex: the heard map, written by the mixer and reset by
//   requestPlay(), read by position queries.
// - The mixing thread alone: the pull buffers, the FIFO, the resampler and
//   the counters of the run being mixed. m_resampler is made before the
//   voice is shared; usable() reads it only then.
//
// Lock order: the channel's m_mutex before m_mapMutex (requestPlay() holds
// both), never the reverse; the mixer takes them one at a time, and neither
// while the end syncs run.
#pragma once

#include "channel.h"
#include "resample.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace engine {

class PlayingVoice final : public Channel {
public:
    PlayingVoice(std::uint32_t handle, std::unique_ptr<Decoder> decoder);
    ~PlayingVoice() override;

    // False when the resampler could not be made.
    bool usable() const override { return !m_resampler || m_resampler->valid(); }

    // --- Any thread ---
    // Asks the mixer to (re)start this voice from its decode position, unless
    // it plays on: played, and its data has not ended at mix time.
    void requestPlay();
    // Played and not released; it may have been heard to its end since.
    bool started() const { return m_started.load(std::memory_order_acquire) && !released(); }
    // Started, and its end (if its data ended) not yet heard at global output
    // frame `heardFrame`.
    bool playingAt(double heardFrame) const;
    // Whether playingAt() needs the heard frame: the last frame has been mixed.
    bool endMixed() const { return m_endOutFrame.load(std::memory_order_acquire) != kNoEnd; }
    // Source frame heard at global output frame `heardFrame`; before the first
    // mixed frame is heard, where playback starts.
    std::uint64_t heardPositionFrames(double heardFrame);

    // --- Mixer thread only ---
    // After mixInto() returned false: a (re)start has been asked for since,
    // and the voice stays in the mix.
    bool restartRequested() const;
    // Adds `frames` stereo output frames (kOutputRate, full scale 1.0) to
    // `mix`; `outFrame` is the global index of mix[0]. Fires end syncs on this
    // thread. Returns false once the voice has stopped (end without a
    // repositioning sync, or released).
    bool mixInto(float* mix, std::size_t frames, std::uint64_t outFrame);

private:
    // A change of source position as the mixer sees it: from cumulative source
    // frame `inIndex` fed to the mixer on, the source runs from `sourceFrame`.
    // A loop that came back to the same frame after the same number of frames
    // stays one seam however often it does so (a file of a few frames loops
    // dozens of times in one mix block): for the first `repeats` * `period`
    // frames from `inIndex` the source cycles through `period` frames from
    // `sourceFrame`, then runs on from `sourceFrame` once more.
    struct Seam {
        std::uint64_t inIndex = 0;
        std::uint64_t sourceFrame = 0;
        std::uint64_t period = 0;
        std::uint64_t repeats = 0;
        // Source frame at cumulative source time `inFrame` (from inIndex on).
        double sourceAt(double inFrame) const;
    };
    // From global output frame `outFrame` on, cumulative source time runs from
    // `inFrame` by `ratio` per output frame, and `seam` turns it into the
    // source frame heard.
    struct MapEntry {
        std::uint64_t outFrame = 0;
        double inFrame = 0;
        double ratio = 1;
        Seam seam;
    };
    static constexpr std::size_t kMaxSeams = 16;
    // One entry a mix block or more: enough blocks of output to cover far
    // more than what is mixed ahead of the sound (the output's ring, the
    // sound server's buffer and the sink's latency, longest at a PulseAudio
    // sink's start), so a position always has its entry.
    static constexpr std::size_t kMapEntries = 2048;
    static constexpr std::size_t kPullFrames = 1024;
    // Marks m_endOutFrame while the end has not been mixed.
    static constexpr std::uint64_t kNoEnd = ~std::uint64_t{0};

    void seekedLocked(std::uint64_t frame) override;

    // Mixer thread: source frames as stereo floats, firing end syncs.
    std::size_t pullSource(float* stereo, std::size_t frames);
    void downmix(const std::int16_t* in, std::size_t frames, float* stereo) const;
    // Mixer thread: fills the FIFO up to `frames` frames through the
    // resampler, feeding it the source and, after the end, draining it.
    void resampleInto(std::size_t frames);
    // Needs m_mutex; mixer thread. Begins a run from the decode position.
    void resetPlaybackLocked();
    // Needs m_mutex. The seam in force at cumulative source time `inFrame`.
    const Seam& seamAtLocked(double inFrame) const;
    // Mixer thread: maps `frames` output frames from `outFrame` on.
    void recordMap(std::uint64_t outFrame, std::size_t frames);
    void pushMap(const MapEntry& e);

    // Playing state. A start bumps m_playSeq, which the mixer compares with
    // the last it began from (m_mixSeq). When the data ends with no sync
    // moving it on, the mixer sets m_ending (under m_mutex, as requestPlay()
    // reads it, so that a play that comes as the data ends is never taken for
    // one that plays on), then, once the last frame is mixed, m_endOutFrame:
    // the global output frame after it.
    std::atomic<bool> m_started{false};
    std::atomic<std::uint64_t> m_playSeq{0};
    std::atomic<bool> m_ending{false};
    std::atomic<std::uint64_t> m_endOutFrame{kNoEnd};
    std::atomic<std::uint64_t> m_seekGeneration{0};

    // Guarded by m_mutex.
    std::uint64_t m_inFed = 0;  // source frames handed to the mixer since (re)start
    std::array<Seam, kMaxSeams> m_seams{};
    std::size_t m_seamCount = 0;  // sorted by inIndex

    // Mixer thread only.
    std::vector<std::int16_t> m_pullBuffer;  // kPullFrames source frames
    std::vector<float> m_pullStereo;         // kPullFrames stereo frames
    std::size_t m_pendingStart = 0;          // frames of m_pullStereo the resampler has
    std::size_t m_pendingCount = 0;          // yet to take: from start, count frames
    std::vector<float> m_fifo;               // resampled stereo frames waiting to be mixed
    std::size_t m_fifoCount = 0;             // frames
    std::uint64_t m_chOutTaken = 0;          // voice output frames mixed since (re)start
    bool m_ended = false;                    // end reached without a repositioning sync
    bool m_drained = false;                  // ended, and the resampler has given all it held
    std::uint64_t m_mixSeq = 0;              // the m_playSeq of the last (re)start mixed
    std::unique_ptr<Resampler> m_resampler;  // null at kOutputRate

    // Guarded by m_mapMutex: written by the mixer, read by position queries.
    std::mutex m_mapMutex;
    std::array<MapEntry, kMapEntries> m_map{};
    std::size_t m_mapNext = 0;
    std::size_t m_mapCount = 0;
    std::uint64_t m_playStartFrame = 0;  // decode position at the last start
};

}  // namespace engine
