// Reading a decoding channel's later half on a second core.
//
// A decoding channel is read from its start in 20 ms level readings, one after
// the other, on one thread. For a file whose decoder can be entered in the
// middle, a thread of the channel's own opens the file a second time, enters
// it a little before the halfway reading, and makes the readings of the second
// half while the reader works through the first. The reader takes them over
// when it gets there, but only if the two decoders agree: the warm-up readings
// just before the halfway point are hashed on both sides, and the reader
// compares them with its own. Where they differ, or the thread fails, the
// reader goes on decoding by itself from where it is: the readings are those
// of one plain sequential decode, whatever happens on the second thread.
//
// Memory: one 32-bit level per reading of the second half (about 360 KB an
// hour), never decoded sound.
#pragma once

#include "decoder.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace engine {

class DecodeAhead {
public:
    using Opener = std::function<std::unique_ptr<Decoder>()>;

    // Readings compared before the reader takes over (1 s). A decoder entered
    // in the middle that still rounds differently from the sequential one shows
    // it here, long before the halfway point matters.
    static constexpr std::size_t kCheckReadings = 50;
    // Readings decoded and thrown away before those: the decoder's warm-up
    // (an MP3's bit reservoir, the overlap of the transform) after entering.
    static constexpr std::size_t kWarmReadings = 50;
    // Shorter files are read by one thread: the second would barely start.
    static constexpr std::uint64_t kMinReadings = 1000;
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

    // The first reading made on the thread, and the first of those compared.
    std::uint64_t firstReading() const { return m_firstReading; }
    std::uint64_t firstCheckReading() const { return m_firstReading - kCheckReadings; }

    // Hash of one reading's samples, as both sides compute it.
    static std::uint64_t hashReading(const std::int16_t* samples, std::size_t sampleCount);

    // Waits until the thread has hashed its check readings (or ended) and
    // compares them with the reader's, kCheckReadings of them.
    bool entryMatches(const std::uint64_t* readerHashes);

    enum class Result {
        Ready,   // the reading is made: *level and *frames are set
        End,     // the data ends before this reading
        Failed,  // the thread ended without making it (stopped, a read error)
    };
    // Waits until reading `index` (>= firstReading()) is made or cannot be.
    Result reading(std::uint64_t index, std::uint32_t* level, std::size_t* frames);

    // Counts the readings readers took from these threads (for tests).
    static void countTaken() { s_taken.fetch_add(1, std::memory_order_relaxed); }
    static std::uint64_t readingsTaken() { return s_taken.load(std::memory_order_relaxed); }

private:
    enum class State : int { Running, Ended, Failed };

    DecodeAhead(Opener open, AudioFormat format, std::uint64_t lengthFrames, std::size_t levelFrames,
                std::uint64_t firstReading);
    void run();
    void finish(State state);
    void publish();

    const Opener m_open;
    const AudioFormat m_format;
    const std::uint64_t m_lengthFrames;
    const std::size_t m_levelFrames;
    const std::uint64_t m_firstReading;

    // Written by the thread before the counters below publish them.
    std::vector<std::uint64_t> m_checkHashes;  // kCheckReadings
    std::vector<std::uint32_t> m_levels;       // from m_firstReading to the end

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_checksMade{false};
    std::atomic<std::uint64_t> m_made{0};  // readings from m_firstReading made
    std::atomic<State> m_state{State::Running};
    // Bumped at every change above; the reader sleeps on it.
    std::atomic<std::uint32_t> m_events{0};

    std::thread m_thread;

    static inline std::atomic<std::uint64_t> s_taken{0};
};

}  // namespace engine
