// One engine channel: a decoder plus the state to read it in 20 ms readings
// (decoding channels) or to feed it to the mixer (playing channels).
#pragma once

#include "decode_ahead.h"
#include "decode/decoder.h"
#include "engine.h"
#include "resample.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace engine {

enum class ChannelKind { Decode, Play };

// Output rate of the mixer, frames per second.
inline constexpr int kOutputRate = 44100;

class Channel {
public:
    Channel(std::uint32_t handle, std::unique_ptr<Decoder> decoder, ChannelKind kind);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // False when a resource it needs could not be made (the resampler).
    bool usable() const { return !m_resampler || m_resampler->valid(); }
    std::uint32_t handle() const { return m_handle; }
    ChannelKind kind() const { return m_kind; }
    const AudioFormat& format() const { return m_format; }
    std::uint64_t lengthFrames() const { return m_lengthFrames; }
    // Frames in 20 ms: the size of one level reading.
    std::size_t levelFrames() const { return m_levelFrames; }

    // Set once when the handle is released (StreamFree or Free); calls in
    // flight finish on the object, new ones fail.
    void markReleased();

    // Decoding channels: lets a second thread make readings of the file's
    // later part (see decode_ahead.h). Called before the channel is shared;
    // `open` opens a second decoder of the file this one reads (by a
    // descriptor of its own, never by name again).
    void startDecodeAhead(DecodeAhead::Opener open);
    bool released() const { return m_released.load(std::memory_order_acquire); }
    // After markReleased: waits until the channel's own threads have ended
    // (they stop soon once released). Any thread but those.
    void waitForThreads();

    // --- Any thread ---
    // Decodes the next 20 ms and returns its peaks (left low 16 bits, right
    // high 16 bits); all bits set when nothing is left.
    std::uint32_t readLevel();
    // True while data remains to be read (decoding channels).
    bool hasData();
    std::uint64_t decodePositionFrames();
    // Moves the decode position; frames past the end clamp to the end.
    bool seek(std::uint64_t frame);
    HSYNC addEndSync(SYNCPROC* proc, std::uint32_t user, HSYNC syncHandle);

    // --- Playing channels ---
    // Asks the mixer to (re)start this channel from its decode position,
    // unless it plays on: played, and its data has not ended at mix time.
    void requestPlay();
    // Played and not released; it may have been heard to its end since.
    bool started() const { return m_started.load(std::memory_order_acquire) && !released(); }
    // Started, and its end (if its data ended) not yet heard at global output
    // frame `heardFrame`.
    bool playingAt(double heardFrame) const;
    // Whether playingAt() needs the heard frame: the last frame has been mixed.
    bool endMixed() const { return m_endOutFrame.load(std::memory_order_acquire) != kNoEnd; }
    // Mixer thread, after mixInto() returned false: a (re)start has been asked
    // for since, and the channel stays in the mix.
    bool restartRequested() const;
    // Source frame heard at global output frame `heardFrame`; before the first
    // mixed frame is heard, where playback starts.
    std::uint64_t heardPositionFrames(double heardFrame);

    // --- Mixer thread only ---
    // Adds `frames` stereo output frames (44,100 Hz, full scale 1.0) to `mix`;
    // `outFrame` is the global index of mix[0]. Fires end syncs on this thread.
    // Returns false once the channel has stopped (end without a repositioning
    // sync, or released).
    bool mixInto(float* mix, std::size_t frames, std::uint64_t outFrame);

private:
    struct SyncEntry {
        HSYNC handle = 0;
        SYNCPROC* proc = nullptr;
        std::uint32_t user = 0;
    };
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
    static constexpr std::size_t kMaxSyncs = 8;
    static constexpr std::size_t kMaxSeams = 16;
    // One entry a mix block or more: 2048 cover some 12 s of output, far more
    // than what is mixed ahead of the sound (the output's ring, the sound
    // server's buffer and the sink's latency; at a PulseAudio sink's start
    // that was once over a second), so a position always has its entry.
    static constexpr std::size_t kMapEntries = 2048;
    static constexpr std::size_t kPullFrames = 1024;

    // Needs m_mutex. Reads from the look-ahead first, then from the decoder.
    std::size_t readLocked(std::int16_t* out, std::size_t frames);
    // Needs m_mutex. Makes sure the look-ahead holds a frame unless at the end.
    void lookAheadLocked();
    // Mixer thread: source frames as stereo floats, firing end syncs.
    std::size_t pullSource(float* stereo, std::size_t frames);
    void downmix(const std::int16_t* in, std::size_t frames, float* stereo) const;
    // Mixer thread: fills the FIFO up to `frames` frames through the
    // resampler, feeding it the source and, after the end, draining it.
    void resampleInto(std::size_t frames);
    void resetPlaybackLocked();
    // The seam in force at cumulative source time `inFrame`.
    const Seam& seamAtLocked(double inFrame) const;
    void recordMap(std::uint64_t outFrame, std::size_t frames);
    // Need m_mutex. At a chunk's start, whether the readings from here on
    // come from the second thread.
    void chooseAheadLocked();
    // Need m_mutex. The reading at the decode position from the second
    // thread; on its failure the channel reads on by itself.
    std::uint32_t readAheadLevelLocked();
    // Need m_mutex. Stops taking readings from the second thread and brings
    // the decoder to the decode position, decoding what the thread made.
    void catchUpLocked();
    // Need m_mutex. Never again uses the second thread (after a seek).
    void dropAheadLocked();
    void pushMap(const MapEntry& e);

    const std::uint32_t m_handle;
    const ChannelKind m_kind;
    const AudioFormat m_format;
    const std::uint64_t m_lengthFrames;
    const std::size_t m_levelFrames;
    std::atomic<bool> m_released{false};
    // Playing state. A start bumps m_playSeq, which the mixer compares with
    // the last it began from (m_mixSeq). When the data ends with no sync
    // moving it on, the mixer sets m_ending (under m_mutex, as requestPlay()
    // reads it, so that a play that comes as the data ends is never taken for
    // one that plays on), then, once the last frame is mixed, m_endOutFrame:
    // the global output frame after it.
    static constexpr std::uint64_t kNoEnd = ~std::uint64_t{0};
    std::atomic<bool> m_started{false};
    std::atomic<std::uint64_t> m_playSeq{0};
    std::atomic<bool> m_ending{false};
    std::atomic<std::uint64_t> m_endOutFrame{kNoEnd};
    std::atomic<std::uint64_t> m_seekGeneration{0};
    // Set before the channel is shared, stopped on release, ended with the
    // channel; its calls take no lock of the channel's.
    std::unique_ptr<DecodeAhead> m_ahead;

    // Guarded by m_mutex: the decoder and everything about the read position.
    std::mutex m_mutex;
    std::unique_ptr<Decoder> m_decoder;
    std::vector<std::int16_t> m_lookAhead;  // levelFrames() frames
    std::size_t m_lookStart = 0;            // frames
    std::size_t m_lookCount = 0;            // frames
    bool m_eof = false;                     // the decoder has returned 0
    std::uint64_t m_positionFrames = 0;     // next frame handed out
    std::uint64_t m_inFed = 0;              // source frames handed to the mixer since (re)start
    std::array<Seam, kMaxSeams> m_seams{};
    std::size_t m_seamCount = 0;  // sorted by inIndex
    std::array<SyncEntry, kMaxSyncs> m_syncs{};
    std::size_t m_syncCount = 0;
    std::vector<std::int16_t> m_levelBuffer;  // levelFrames() frames, reused by each reading
    // The second thread's part: reading here and keeping the hashes its
    // chunks are checked against, or reading one of its chunks, or neither
    // (never again once dropped).
    enum class AheadUse { None, Checking, Using };
    AheadUse m_aheadUse = AheadUse::None;
    std::vector<std::uint64_t> m_aheadHashes;  // the last readings made here, by reading % size
    int m_aheadChunk = -1;                     // the chunk being read
    std::uint64_t m_aheadFrom = 0;             // decode position when Using began

    // Mixer thread only.
    std::vector<std::int16_t> m_pullBuffer;  // kPullFrames source frames
    std::vector<float> m_pullStereo;         // kPullFrames stereo frames
    std::size_t m_pendingStart = 0;          // frames of m_pullStereo the resampler has
    std::size_t m_pendingCount = 0;          // yet to take: from start, count frames
    std::vector<float> m_fifo;               // resampled stereo frames waiting to be mixed
    std::size_t m_fifoCount = 0;             // frames
    std::uint64_t m_chOutTaken = 0;          // channel output frames mixed since (re)start
    bool m_ended = false;                    // end reached without a repositioning sync
    bool m_drained = false;                  // ended, and the resampler has given all it held
    std::uint64_t m_mixSeq = 0;              // the m_playSeq of the last (re)start mixed
    std::unique_ptr<Resampler> m_resampler;  // null at 44,100 Hz

    // Guarded by m_mapMutex: written by the mixer, read by position queries.
    std::mutex m_mapMutex;
    std::array<MapEntry, kMapEntries> m_map{};
    std::size_t m_mapNext = 0;
    std::size_t m_mapCount = 0;
    std::uint64_t m_playStartFrame = 0;  // decode position at the last start
};

}  // namespace engine
