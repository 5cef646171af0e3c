/*
 * Decodes the later part of a file on a second thread and hands its peak levels to a reader, one
 * fixed-size reading at a time. The worker seeks in early, discards warm-up readings, hashes the
 * check readings, then stores levels until the data ends or it is stopped. Results go into arrays
 * sized beforehand, and atomic counters and flags publish them. The reader first calls
 * entryMatches() with its own hashes, then reading() for each index; both sleep on one event
 * counter that the worker bumps.
 */
#include "decode_ahead.h"

#include "level.h"

#include <algorithm>

namespace engine {

std::unique_ptr<DecodeAhead> DecodeAhead::start(Opener open, AudioFormat format, std::uint64_t lengthFrames,
                                                std::size_t levelFrames) {
    if (levelFrames == 0)
        return nullptr;
    // Rounded up, so a partial last reading counts: 882001 frames at 882 a reading give 1001.
    const std::uint64_t readings = (lengthFrames + levelFrames - 1) / levelFrames;
    // The minimum also keeps the later subtractions from wrapping: 1000 readings put the first at
    // 500, the checks at 450 and the warm-up at 400.
    if (readings < kMinReadings)
        return nullptr;
    // Halfway: the two threads decode at the same pace. The reader starts a
    // little earlier, the thread has its opening and warm-up to do: even.
    const std::uint64_t first = std::max(readings / 2, readings - std::min(readings, kMaxReadings));
    std::unique_ptr<DecodeAhead> ahead(new DecodeAhead(std::move(open), format, lengthFrames, levelFrames, first));
    ahead->m_thread = std::thread([raw = ahead.get()] { raw->run(); });
    return ahead;
}

DecodeAhead::DecodeAhead(Opener open, AudioFormat format, std::uint64_t lengthFrames, std::size_t levelFrames,
                         std::uint64_t firstReading)
    : m_open(std::move(open)),
      m_format(format),
      m_lengthFrames(lengthFrames),
      m_levelFrames(levelFrames),
      m_firstReading(firstReading),
      m_checkHashes(kCheckReadings),
      m_levels((lengthFrames + levelFrames - 1) / levelFrames - firstReading) {}

DecodeAhead::~DecodeAhead() {
    stop();
    // Not joinable if creating the thread threw in start().
    if (m_thread.joinable())
        m_thread.join();
}

// Publishes no event: a waiting reader wakes once run() sees the flag and finishes as Failed.
void DecodeAhead::stop() { m_stop.store(true, std::memory_order_release); }

std::uint64_t DecodeAhead::hashReading(const std::int16_t* samples, std::size_t sampleCount) {
    // FNV-1a over the 16-bit values: a mismatch of one bit anywhere shows.
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < sampleCount; ++i) {
        // The cast prevents sign extension: -1 mixes in 0xFFFF, not 64 set bits.
        h ^= static_cast<std::uint16_t>(samples[i]);
        h *= 1099511628211ull;
    }
    return h;
}

void DecodeAhead::publish() {
    m_events.fetch_add(1, std::memory_order_release);
    m_events.notify_all();
}

void DecodeAhead::finish(State state) {
    m_state.store(state, std::memory_order_release);
    publish();
}

void DecodeAhead::run() {
    std::unique_ptr<Decoder> decoder;
    try {
        decoder = m_open();
    } catch (...) {
        // An exception leaving the thread's function would terminate the process; here it becomes
        // a plain failure.
        decoder = nullptr;
    }
    // The same file, or nothing: a file changed since the channel opened it
    // would not give the channel's readings.
    if (!decoder || decoder->format().rate != m_format.rate || decoder->format().channels != m_format.channels ||
        decoder->lengthFrames() != m_lengthFrames) {
        finish(State::Failed);
        return;
    }
    const std::uint64_t firstCheck = firstCheckReading();
    const std::uint64_t firstWarm = firstCheck - kWarmReadings;
    if (!decoder->seek(firstWarm * m_levelFrames)) {
        finish(State::Failed);
        return;
    }
    const auto channels = static_cast<std::size_t>(m_format.channels);
    std::vector<std::int16_t> buffer(m_levelFrames * channels);
    for (std::uint64_t r = firstWarm;; ++r) {
        // Checked once per reading, so a stop waits for the open, the seek or the reading under
        // way.
        if (m_stop.load(std::memory_order_acquire)) {
            finish(State::Failed);
            return;
        }
        std::size_t got = 0;
        while (got < m_levelFrames) {
            const std::size_t n = decoder->read(buffer.data() + got * channels, m_levelFrames - got);
            if (n == 0)
                break;
            got += n;
        }
        const std::uint64_t reached = r * m_levelFrames + got;
        const bool ended = got < m_levelFrames;
        if (ended && reached != m_lengthFrames) {
            // Short of the length: a read of the file failed. The reader
            // finds out for itself what its own decoder makes of it.
            finish(State::Failed);
            return;
        }
        if (r < firstCheck)
            continue;
        if (r < m_firstReading) {
            m_checkHashes[r - firstCheck] = hashReading(buffer.data(), got * channels);
            if (r + 1 == m_firstReading) {
                m_checksMade.store(true, std::memory_order_release);
                publish();
            }
            continue;
        }
        // When the length is an exact multiple, the last pass gets 0 frames: m_levels has no slot
        // for it, and only the end is reported.
        if (got > 0) {
            m_levels[r - m_firstReading] = peakLevel(buffer.data(), got, m_format.channels);
            // Stored after the level, with release: a reader that sees the count also sees the
            // level.
            m_made.store(r - m_firstReading + 1, std::memory_order_release);
            publish();
        }
        if (ended) {
            finish(State::Ended);
            return;
        }
    }
}

bool DecodeAhead::entryMatches(const std::uint64_t* readerHashes) {
    for (;;) {
        // Taken before the conditions are tested: an event arriving between test and wait changes
        // the counter, so the wait returns at once.
        const std::uint32_t seen = m_events.load(std::memory_order_acquire);
        if (m_checksMade.load(std::memory_order_acquire))
            return std::equal(m_checkHashes.begin(), m_checkHashes.end(), readerHashes);
        if (m_state.load(std::memory_order_acquire) != State::Running)
            return false;
        m_events.wait(seen, std::memory_order_acquire);
    }
}

DecodeAhead::Result DecodeAhead::reading(std::uint64_t index, std::uint32_t* level, std::size_t* frames) {
    // Unsigned: an index below m_firstReading would wrap and never count as made.
    const std::uint64_t i = index - m_firstReading;
    for (;;) {
        const std::uint32_t seen = m_events.load(std::memory_order_acquire);
        const State state = m_state.load(std::memory_order_acquire);
        // Tested before the state, so readings finished before a stop or failure are still handed
        // out.
        if (i < m_made.load(std::memory_order_acquire)) {
            *level = m_levels[i];
            *frames = static_cast<std::size_t>(
                std::min<std::uint64_t>(m_levelFrames, m_lengthFrames - index * m_levelFrames));
            return Result::Ready;
        }
        // The state was read before the count: an end seen here had made
        // every reading it was going to.
        if (state == State::Ended)
            return Result::End;
        if (state == State::Failed)
            return Result::Failed;
        m_events.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace engine
