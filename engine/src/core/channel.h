// What every engine channel has, whichever its kind: its handle, the format
// and length of its file, the decoder and the lock over it, the decode
// position, the end syncs and the release. A decoding channel
// (reading_channel.h) reads the decoder in 20 ms level readings; a playing
// voice (playing_voice.h) feeds it to the mixer. Neither kind touches the
// other's members.
//
// Threads: the constant members are read by any thread. m_released is set by
// the thread that releases the handle (StreamFree or Free) and read by any.
// What m_mutex guards here (the decoder, the position, the end of the data,
// the syncs) is touched by any thread calling into the channel and, for a
// playing voice, by the mixing thread; each kind keeps more of its own under
// the same lock.
//
// Lock order: a channel's m_mutex before the locks its kind keeps besides (a
// playing voice's heard map) and before the wake mutex of a reading
// channel's decode-ahead, which a reader waits on; never the reverse. No lock
// of a channel's is held while user code runs (the end syncs) or while
// another channel's is, and m_mutex is never taken under another engine lock
// (engine/THREADS.md).
#pragma once

#include "decode/decoder.h"
#include "engine.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace engine {

enum class ChannelKind { Decode, Play };

// Output rate of the mixer, frames per second.
inline constexpr int kOutputRate = 44100;

class Channel {
public:
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // False when a resource it needs could not be made. Before it is shared.
    virtual bool usable() const { return true; }
    std::uint32_t handle() const { return m_handle; }
    const AudioFormat& format() const { return m_format; }
    std::uint64_t lengthFrames() const { return m_lengthFrames; }
    // Frames in 20 ms: the size of one level reading.
    std::size_t levelFrames() const { return m_levelFrames; }

    // Set once when the handle is released (StreamFree or Free); calls in
    // flight finish on the object, new ones fail. Stops the channel's own
    // threads without waiting for them.
    void markReleased();
    bool released() const { return m_released.load(std::memory_order_acquire); }
    // After markReleased: waits until the channel's own threads have ended
    // (they stop soon once released). Any thread but those.
    virtual void waitForThreads() {}

    // --- Any thread ---
    std::uint64_t decodePositionFrames();
    // Moves the decode position; frames past the end clamp to the end. False
    // (nothing moved) when released or when the decoder cannot go there.
    bool seek(std::uint64_t frame);
    HSYNC addEndSync(SYNCPROC* proc, std::uint32_t user, HSYNC syncHandle);

protected:
    struct SyncEntry {
        HSYNC handle = 0;
        SYNCPROC* proc = nullptr;
        std::uint32_t user = 0;
    };
    static constexpr std::size_t kMaxSyncs = 8;
    using Syncs = std::array<SyncEntry, kMaxSyncs>;

    // Takes the decoder over. Made by one thread, before it is shared.
    Channel(std::uint32_t handle, std::unique_ptr<Decoder> decoder);

    // Once, from markReleased() after the flag is set; never waits.
    virtual void stopThreads() {}
    // Need m_mutex, from seek(). The decoder could not go where asked and is
    // where it was; the position is unchanged.
    virtual void seekFailedLocked() {}
    // Need m_mutex, from seek(). The decoder (or, at the end, the end of the
    // data) and the position are at `frame` now.
    virtual void seekedLocked(std::uint64_t frame) = 0;

    // Need m_mutex. One read of the decoder into `out`, at most `frames`
    // frames; 0 once the data has ended, after which the decoder is not read
    // again until a seek. The position does not move.
    std::size_t readDecoderLocked(std::int16_t* out, std::size_t frames);
    // Need m_mutex. Decodes `frames` frames (fewer only at the end) and hands
    // them out: the position moves past them.
    std::size_t decodeLocked(std::int16_t* out, std::size_t frames);
    bool dataEndedLocked() const { return m_eof; }
    // Need m_mutex. Ends the data as the decoder's own end does (its errors).
    void endDataLocked() { m_eof = true; }
    // Need m_mutex. The next frame handed out: a kind that hands out frames
    // it did not decode just now (a look-ahead, a worker's readings)
    // moves it itself.
    std::uint64_t positionLocked() const { return m_positionFrames; }
    void setPositionLocked(std::uint64_t frame) { m_positionFrames = frame; }
    // Need m_mutex. Copies the end syncs into `out`, to be called unlocked.
    std::size_t syncsLocked(Syncs& out) const;

    // Guards the decoder and everything about the read position, here and in
    // each kind.
    std::mutex m_mutex;

private:
    const std::uint32_t m_handle;
    const AudioFormat m_format;
    const std::uint64_t m_lengthFrames;
    const std::size_t m_levelFrames;
    std::atomic<bool> m_released{false};

    // Guarded by m_mutex.
    std::unique_ptr<Decoder> m_decoder;
    bool m_eof = false;                  // the decoder has returned 0, or the position is at the end
    std::uint64_t m_positionFrames = 0;  // next frame handed out
    Syncs m_syncs{};
    std::size_t m_syncCount = 0;
};

}  // namespace engine
