// A decoding channel: read in 20 ms level readings by whoever calls, with a
// look-ahead of one reading so that the end is known as soon as the reading
// that took the last frame is made, and, for a long file, the later readings
// made by workers of its own (decode_ahead.h).
//
// Threads: readLevel(), hasData() and seek() come from any thread calling the
// engine; every member below but m_ahead is guarded by the channel's m_mutex
// (channel.h). m_ahead is set by the opening thread before the channel is
// shared, stopped by the releasing thread (markReleased) or by a seek under
// m_mutex, waited for by Free (waitForThreads), and otherwise ended with the
// channel; its calls take no lock of the channel's, and its thread touches
// nothing here.
//
// Lock order: the channel's m_mutex is the only lock of the channel's here;
// DecodeAhead's own are taken inside it (a reader waits for a reading there).
#pragma once

#include "channel.h"
#include "decode_ahead.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

class ReadingChannel final : public Channel {
public:
    ReadingChannel(std::uint32_t handle, std::unique_ptr<Decoder> decoder);
    ~ReadingChannel() override;

    // Lets workers make readings of the file's later part. Called
    // before the channel is shared; `open` opens a further decoder of the file (one for each worker)
    // this one reads (by a descriptor of its own, never by name again).
    void startDecodeAhead(DecodeAhead::Opener open);
    void waitForThreads() override;

    // --- Any thread ---
    // Decodes the next 20 ms and returns its peaks (left low 16 bits, right
    // high 16 bits); all bits set when nothing is left.
    std::uint32_t readLevel();
    // True while data remains to be read.
    bool hasData();

private:
    void stopThreads() override;
    void seekFailedLocked() override;
    void seekedLocked(std::uint64_t frame) override;

    // Need m_mutex. Reads from the look-ahead first, then from the decoder.
    std::size_t readLocked(std::int16_t* out, std::size_t frames);
    // Need m_mutex. Makes sure the look-ahead holds a frame unless at the end.
    void lookAheadLocked();
    // Need m_mutex. At a chunk's start, whether the readings from here on
    // come from the workers.
    void chooseAheadLocked();
    // Need m_mutex. The reading at the decode position from the second
    // thread; on its failure the channel reads on by itself.
    std::uint32_t readAheadLevelLocked();
    // Need m_mutex. Stops taking readings from the workers and brings
    // the decoder to the decode position, decoding what the thread made.
    void catchUpLocked();
    // Need m_mutex. Never again uses the workers (after a seek).
    void dropAheadLocked();

    std::unique_ptr<DecodeAhead> m_ahead;

    // Guarded by m_mutex. The look-ahead holds frames decoded but not yet
    // handed out: the decoder is m_lookCount frames past the position.
    std::vector<std::int16_t> m_lookAhead;    // levelFrames() frames
    std::size_t m_lookStart = 0;              // frames
    std::size_t m_lookCount = 0;              // frames
    std::vector<std::int16_t> m_levelBuffer;  // levelFrames() frames, reused by each reading
    // The workers' part: reading here and keeping the hashes its
    // chunks are checked against, or reading one of its chunks, or neither
    // (never again once dropped).
    enum class AheadUse { None, Checking, Using };
    AheadUse m_aheadUse = AheadUse::None;
    std::vector<std::uint64_t> m_aheadHashes;  // the last readings made here, by reading % size
    int m_aheadChunk = -1;                     // the chunk being read
    std::uint64_t m_aheadFrom = 0;             // decode position when Using began, frames
};

}  // namespace engine
