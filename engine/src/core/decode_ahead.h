// Reading a decoding channel's file on the process's other cores.
//
// A decoding channel is read from its start in 20 ms level readings, one after
// the other, on one thread. For a file whose decoder can be entered in the
// middle, threads of the channel's own (workers) each open a decoder of the
// same file (the file itself, not whatever its name leads to by then) and
// make the readings of its later part, one stretch (chunk) at a time, while
// the reader works forwards. A worker goes on into the next chunk where
// nobody has taken it (with no seek, and no entry to decode: a seek into an
// MP3 reads the file from its start); otherwise it takes the middle of the
// longest run of chunks nobody has, so that it and whoever works towards
// that run meet half way. They meet wherever their speeds take them, so a
// busy core only shifts the meeting points. Who made a chunk does not matter
// to the reader.
//
// Each chunk a worker seeks to is entered half a second before its start, or
// earlier by the warm-up its decoder asks for, and the readings of that half
// second are hashed; going on from the chunk before, they are that chunk's
// last ones. The reader takes a chunk over only if those hashes equal the
// ones of the readings it holds for the same stretch: its own, or the end of
// the chunk before, itself checked so. Where they differ, or a worker fails, the
// reader goes on decoding by itself: the readings are those of one plain
// sequential decode, whatever happens on the other threads.
//
// Memory: one 32-bit level per reading made ahead (about 360 KB an hour, at
// most 4 MB), never decoded sound, and one decoder per worker.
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
    // Chunks hold at least this many readings (10 s). A chunk a worker seeks
    // to costs the seek and its entry, up to kWarmReadings + kCheckReadings
    // decoded twice, and where workers meet they seek often: so a file has
    // chunks of 25 s (the entries cost 4% at most) or, if it is shorter than
    // 16 of them, 16 chunks.
    static constexpr std::uint64_t kMinChunkReadings = 500;
    static constexpr std::uint64_t kCheapChunkReadings = 1250;
    static constexpr std::uint64_t kChunksPerShortFile = 16;
    // A long file has more, a 48th of it or fewer with many threads, so that
    // each thread has about four: the chunks in progress where reader and
    // workers meet are what the last of them waits for.
    static constexpr std::uint64_t kChunksPerFile = 48;
    static constexpr std::uint64_t kChunksPerThread = 4;
    // Shorter files are read by one thread: a worker would barely start.
    static constexpr std::uint64_t kMinReadings = 1000;
    // The most workers: each holds a decoder and its file buffers.
    static constexpr int kMaxWorkers = 15;
    // The most readings made ahead (about 5.8 hours): bounds the memory for
    // a very long file, whose earlier part the reader then makes alone.
    static constexpr std::uint64_t kMaxReadings = 1u << 20;

    // Starts the workers for a file of `lengthFrames` frames read
    // `levelFrames` at a time; null when the file is too short to gain from
    // them, or the process has no core to spare. `open` runs on each worker
    // and must yield a decoder of the same file every time.
    static std::unique_ptr<DecodeAhead> start(Opener open, AudioFormat format, std::uint64_t lengthFrames,
                                              std::size_t levelFrames);
    ~DecodeAhead();  // stops the workers and waits for them
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // The workers a file of `readings` readings gets when the process may
    // run on `freeCores` cores (one of them the reader's).
    static int workersFor(std::uint64_t readings, int freeCores);

    // Asks the workers to end soon; any thread, never waits. Readings not yet
    // made are then never made.
    void stop();
    // After stop(): waits until the workers have ended. One caller at a time,
    // not a worker.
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
        Failed,  // no worker will make it (stopped, a read error)
    };
    // Waits until reading `index`, in a chunk taken over, is made or cannot be.
    Result reading(std::uint64_t index, std::uint32_t* level, std::size_t* frames);

#ifdef QUAVERN_ENGINE_TESTING
    // For tests: readers wait, a little before each chunk, until a worker
    // has begun it (or all have ended), so that which readings come from
    // where does not depend on how the threads are scheduled.
    static void setReaderWaitsForTesting(bool wait) { s_readerWaits.store(wait, std::memory_order_relaxed); }
    void waitForThreadIfTesting(std::uint64_t reading);
    // For tests: called on each worker just before it opens its decoder.
    static void setBeforeOpenHookForTesting(void (*hook)()) { s_beforeOpen.store(hook, std::memory_order_release); }
    // For tests: channels opened from now on count `cores` free cores, not
    // the process's affinity (0: the affinity again).
    static void setFreeCoresForTesting(int cores) { s_freeCores.store(cores, std::memory_order_relaxed); }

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
        // Begun, and its worker has decided whether it is the reader's after all.
        std::atomic<bool> decided{false};
        std::atomic<bool> entryMade{false};
        std::atomic<bool> failed{false};
        // Its worker is done with it: made, failed or left to the reader.
        std::atomic<bool> over{false};
        std::atomic<std::uint64_t> made{0};  // readings from `first`
        std::uint64_t entryHashes[kCheckReadings] = {};
        std::uint64_t tailHashes[kCheckReadings] = {};
    };

    DecodeAhead(Opener open, AudioFormat format, std::uint64_t lengthFrames, std::size_t levelFrames);
    // One worker: opens its decoder, then makes chunks from the queue.
    void run();
    // Makes chunk `index` with `decoder` (warmed up by `warmReadings`), or,
    // `onward`, with the decoder where the chunk before it ended; false if
    // it could not. Sets `next` to the chunk after it if it took that one.
    bool makeChunk(Decoder& decoder, std::uint64_t warmReadings, int index, bool onward,
                   std::vector<std::int16_t>& buffer, int* next);
    // Takes chunk `chunk` if nobody has: marks it begun.
    bool tryClaim(int chunk);
    // Takes a chunk nobody has: in the middle of the longest run of them,
    // where the worker before or the reader would take longest to get; -1
    // when none is left.
    int claimAnyChunk();
    int chunkOf(std::uint64_t reading) const;
    // Readings a chunk holds in a file of `readings`, with `threads` threads
    // (the reader's among them).
    static std::uint64_t chunkReadings(std::uint64_t readings, std::uint64_t threads);
    bool allEnded() const { return m_liveWorkers.load(std::memory_order_acquire) == 0; }
    // Any change of state; wakes a waiting reader.
    void publish();
    // A reading of chunk `chunk` made; wakes the reader only if it waits for
    // that chunk's readings.
    void publishProgress(int chunk);
    // Returns once an event after `seen` has been published: any change, or
    // with `chunk` >= 0 also the progress of that chunk.
    void awaitEvent(std::uint32_t seen, int chunk = -1);

    const Opener m_open;
    const AudioFormat m_format;
    const std::uint64_t m_lengthFrames;
    const std::size_t m_levelFrames;
    std::uint64_t m_firstReading = 0;  // of chunk 0, the first made here
    std::uint64_t m_chunkReadings = 0;
    std::vector<std::unique_ptr<Chunk>> m_chunks;
    std::vector<std::uint32_t> m_levels;  // from m_firstReading to the end

    std::atomic<bool> m_stop{false};
    // Workers not yet ended; set before any starts.
    std::atomic<int> m_liveWorkers{0};
    std::atomic<std::uint64_t> m_readerAt{0};
    // Bumped at every change a reader may wait for; the reader sleeps until
    // it moves (awaitEvent). Not std::atomic::wait: libstdc++ 12 on systems
    // without a futex (Windows) reads the value outside the lock it then waits
    // under, and notifies without it, so a wake-up can be lost for good.
    std::atomic<std::uint32_t> m_events{0};
    std::atomic<int> m_waiters{0};
    std::atomic<int> m_awaited{-1};  // the chunk whose progress the waiting reader needs
    std::mutex m_wakeMutex;          // held only to check m_events and to notify
    std::condition_variable m_wake;

    std::vector<std::thread> m_threads;

#ifdef QUAVERN_ENGINE_TESTING
    static inline std::atomic<std::uint64_t> s_taken{0};
    static inline std::atomic<bool> s_readerWaits{false};
    static inline std::atomic<void (*)()> s_beforeOpen{nullptr};
    static inline std::atomic<int> s_freeCores{0};
#endif
};

}  // namespace engine
