// Reading a decoding channel's file on a second core.
//
// A decoding channel is read from its start in 20 ms level readings, one after
// the other, on one thread. For a file whose decoder can be entered in the
// middle, a thread of the channel's own opens a second decoder of the same
// file (the file itself, not whatever its name leads to by then) and makes
// the readings of its later part, one stretch (chunk) at a time from the end
// backwards, while the reader works forwards; they meet wherever their speeds
// take them, so a busy core only shifts the meeting point.
//
// Each chunk is entered half a second before its start, or earlier by the
// warm-up its decoder asks for, and the readings of that half second are
// hashed. The
// reader takes a chunk over only if those hashes equal the ones of the
// readings it holds for the same stretch: its own, or the end of the chunk
// before, itself checked so. Where they differ, or the thread fails, the
// reader goes on decoding by itself: the readings are those of one plain
// sequential decode, whatever happens on the second thread.
//
// Memory: one 32-bit level per reading made ahead (about 360 KB an hour, at
// most 4 MB), never decoded sound.
#pragma once

#include "decode/decoder.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

class DecodeAhead {
public:
    using Opener = std::function<std::unique_ptr<Decoder>()>;

    // Readings compared before a chunk is taken over (half a second). An
    // entry that rounds differently from the sequential decode shows here.
    static constexpr std::size_t kCheckReadings = 25;
    // The most readings decoded and thrown away before those (a second): the
    // decoder's warm-up after entering (an MP3's bit reservoir, the overlap
    // of the transform, an Opus CELT stream's predicted energies), as the
    // decoder asks for it; none for most libraries.
    static constexpr std::size_t kWarmReadings = 50;
    // Shorter files are read by one thread: the second would barely start.
    static constexpr std::uint64_t kMinReadings = 1000;
    // Chunks hold at least this many readings (10 s), or a 48th of the file.
    // Smaller ones cost more warm-ups; larger ones leave the reader longer
    // waiting for the thread in the chunk where the two meet.
    static constexpr std::uint64_t kMinChunkReadings = 500;
    static constexpr std::uint64_t kChunksPerFile = 48;
    // The most readings made ahead (about 5.8 hours): bounds the memory for
    // a very long file, whose earlier part the reader then makes alone.
    static constexpr std::uint64_t kMaxReadings = 1u << 20;

    // Starts the thread for a file of `lengthFrames` frames read `levelFrames`
    // at a time; null when the file is too short to gain from it. `open` runs
    // on the new thread and must yield a decoder of the same file.
    static std::unique_ptr<DecodeAhead> start(Opener open, AudioFormat format, std::uint64_t lengthFrames,
                                              std::size_t levelFrames);
    ~DecodeAhead();  // stops the thread and waits for it
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // Asks the thread to end soon; any thread, never waits. Readings not yet
    // made are then never made.
    void stop();
    // After stop(): waits until the thread has ended. One caller at a time,
    // not the thread itself.
    void wait();

    // Hash of one reading's samples, as both sides compute it.
    static std::uint64_t hashReading(const std::int16_t* samples, std::size_t sampleCount);

    // --- The reader ---
    // The reader has made its readings up to `reading` itself: chunks that
    // start before it are no longer worth making.
    void readerAt(std::uint64_t reading);
    // Whether `reading` is one of those a chunk's entry is checked against.
    bool isCheckReading(std::uint64_t reading) const;
    // The chunk that starts at `reading`, or -1.
    int chunkStartingAt(std::uint64_t reading) const;
    // Whether chunk `chunk` may be taken over: it was begun, and the hashes of
    // its entry equal `previous` (kCheckReadings hashes of the readings before
    // it, in order). Waits for the entry, not for the chunk.
    bool entryMatches(int chunk, const std::uint64_t* previous);
    // Hashes of the last kCheckReadings readings of chunk `chunk`, once all of
    // its readings have been taken.
    const std::uint64_t* tailHashes(int chunk) const;

    enum class Result {
        Ready,   // the reading is made: *level and *frames are set
        End,     // the data ends before this reading
        Failed,  // the thread will not make it (stopped, a read error)
    };
    // Waits until reading `index`, in a chunk taken over, is made or cannot be.
    Result reading(std::uint64_t index, std::uint32_t* level, std::size_t* frames);

#ifdef QUAVERN_ENGINE_TESTING
    // For tests: readers wait, a little before each chunk, until the thread
    // has begun it (or ended), so that which readings come from where does
    // not depend on how the two threads are scheduled.
    static void setReaderWaitsForTesting(bool wait) { s_readerWaits.store(wait, std::memory_order_relaxed); }
    void waitForThreadIfTesting(std::uint64_t reading);
    // For tests: called on the thread just before it opens its decoder.
    static void setBeforeOpenHookForTesting(void (*hook)()) { s_beforeOpen.store(hook, std::memory_order_release); }

    // Counts the readings readers took from these threads (for tests).
    static void countTaken() { s_taken.fetch_add(1, std::memory_order_relaxed); }
    static std::uint64_t readingsTaken() { return s_taken.load(std::memory_order_relaxed); }
#endif

private:
    enum class ChunkState : int { Waiting, Begun, Skipped };
    struct Chunk {
        std::uint64_t first = 0;  // readings
        std::uint64_t end = 0;
        std::atomic<ChunkState> state{ChunkState::Waiting};
        // Begun, and the thread has decided whether it is the reader's after all.
        std::atomic<bool> decided{false};
        std::atomic<bool> entryMade{false};
        std::atomic<bool> failed{false};
        std::atomic<std::uint64_t> made{0};  // readings from `first`
        std::uint64_t entryHashes[kCheckReadings] = {};
        std::uint64_t tailHashes[kCheckReadings] = {};
    };

    DecodeAhead(Opener open, AudioFormat format, std::uint64_t lengthFrames, std::size_t levelFrames);
    void run();
    // Makes chunk `c` with `decoder`; false if the thread must end.
    bool makeChunk(Decoder& decoder, Chunk& chunk, std::vector<std::int16_t>& buffer);
    int chunkOf(std::uint64_t reading) const;
    void publish();
    // Returns once an event after `seen` has been published.
    void awaitEvent(std::uint32_t seen);

    const Opener m_open;
    const AudioFormat m_format;
    const std::uint64_t m_lengthFrames;
    const std::size_t m_levelFrames;
    std::uint64_t m_firstReading = 0;  // of chunk 0, the first made here
    std::uint64_t m_chunkReadings = 0;
    std::uint64_t m_warmReadings = 0;  // the thread's decoder's warm-up, set on the thread
    std::vector<std::unique_ptr<Chunk>> m_chunks;
    std::vector<std::uint32_t> m_levels;  // from m_firstReading to the end

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_threadEnded{false};
    std::atomic<std::uint64_t> m_readerAt{0};
    // Bumped at every change a reader may wait for; the reader sleeps until
    // it moves (awaitEvent). Not std::atomic::wait: libstdc++ 12 on systems
    // without a futex (Windows) reads the value outside the lock it then waits
    // under, and notifies without it, so a wake-up can be lost for good.
    std::atomic<std::uint32_t> m_events{0};
    std::atomic<int> m_waiters{0};
    std::mutex m_wakeMutex;  // held only to check m_events and to notify
    std::condition_variable m_wake;

    std::thread m_thread;

#ifdef QUAVERN_ENGINE_TESTING
    static inline std::atomic<std::uint64_t> s_taken{0};
    static inline std::atomic<bool> s_readerWaits{false};
    static inline std::atomic<void (*)()> s_beforeOpen{nullptr};
#endif
};

}  // namespace engine
