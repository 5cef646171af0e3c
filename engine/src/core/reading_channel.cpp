// A decoding channel's readings; the threads and the lock order are at the
// top of reading_channel.h.
#include "reading_channel.h"

#include "level.h"

#include <algorithm>
#include <cstring>

namespace engine {

ReadingChannel::ReadingChannel(std::uint32_t handle, std::unique_ptr<Decoder> decoder)
    : Channel(handle, std::move(decoder)) {
    const auto channels = static_cast<std::size_t>(format().channels);
    m_lookAhead.resize(levelFrames() * channels);
    m_levelBuffer.resize(levelFrames() * channels);
}

ReadingChannel::~ReadingChannel() = default;

void ReadingChannel::stopThreads() {
    if (m_ahead)
        m_ahead->stop();
}

void ReadingChannel::waitForThreads() {
    if (m_ahead)
        m_ahead->wait();
}

void ReadingChannel::startDecodeAhead(DecodeAhead::Opener open) {
    if (m_ahead)
        return;
    m_ahead = DecodeAhead::start(std::move(open), format(), lengthFrames(), levelFrames());
    if (m_ahead) {
        m_aheadUse = AheadUse::Checking;
        m_aheadHashes.assign(DecodeAhead::kCheckReadings, 0);
        m_ahead->readerAt(0);
    }
}

void ReadingChannel::dropAheadLocked() {
    if (m_aheadUse == AheadUse::None)
        return;
    m_aheadUse = AheadUse::None;
    m_ahead->stop();
}

void ReadingChannel::catchUpLocked() {
    if (m_aheadUse != AheadUse::Using)
        return;
    m_aheadUse = AheadUse::Checking;
    // The decoder stopped where the workers took over, with the
    // look-ahead holding the frames from there: decode on to the position,
    // reading by reading, so that the hashes of the last ones are at hand.
    const std::uint64_t target = positionLocked();
    setPositionLocked(m_aheadFrom);
    while (positionLocked() < target) {
        const std::uint64_t reading = positionLocked() / levelFrames();
        const std::size_t got = readLocked(m_levelBuffer.data(), levelFrames());
        if (got == 0)
            break;
        m_aheadHashes[reading % m_aheadHashes.size()] =
            DecodeAhead::hashReading(m_levelBuffer.data(), got * static_cast<std::size_t>(format().channels));
    }
    // Past the data only if the file failed under this decoder alone; what
    // was handed out stays handed out.
    setPositionLocked(target);
    lookAheadLocked();
}

void ReadingChannel::chooseAheadLocked() {
    const std::uint64_t position = positionLocked();
    if (m_aheadUse == AheadUse::None || position >= lengthFrames() || position % levelFrames() != 0)
        return;
    const std::uint64_t reading = position / levelFrames();
    if (m_aheadUse == AheadUse::Checking) {
#ifdef QUAVERN_ENGINE_TESTING
        m_ahead->waitForThreadIfTesting(reading);
#endif
        m_ahead->readerAt(reading);
    }
    const int chunk = m_ahead->chunkStartingAt(reading);
    if (chunk < 0)
        return;
    if (m_aheadUse == AheadUse::Checking) {
        if (m_lookCount == 0)
            return;  // the data ended here for this decoder
        // This side's hashes of the readings just before, oldest first.
        std::uint64_t previous[DecodeAhead::kCheckReadings];
        for (std::size_t i = 0; i < DecodeAhead::kCheckReadings; ++i)
            previous[i] = m_aheadHashes[(reading - DecodeAhead::kCheckReadings + i) % m_aheadHashes.size()];
        if (m_ahead->entryMatches(chunk, previous)) {
            m_aheadUse = AheadUse::Using;
            m_aheadChunk = chunk;
            m_aheadFrom = position;
        }
    } else if (chunk == m_aheadChunk + 1) {
        // From one of its chunks into the next: checked against the end of
        // the one just read, itself checked.
        if (m_ahead->entryMatches(chunk, m_ahead->tailHashes(m_aheadChunk)))
            m_aheadChunk = chunk;
        else
            catchUpLocked();
    }
}

std::uint32_t ReadingChannel::readAheadLevelLocked() {
    std::uint32_t level = 0;
    std::size_t frames = 0;
    // A short last reading leaves the position off the grid, at the end.
    if (positionLocked() >= lengthFrames())
        return ~0u;
    switch (m_ahead->reading(positionLocked() / levelFrames(), &level, &frames)) {
        case DecodeAhead::Result::Ready:
            setPositionLocked(positionLocked() + frames);
#ifdef QUAVERN_ENGINE_TESTING
            DecodeAhead::countTaken();
#endif
            return level;
        case DecodeAhead::Result::End:
            return ~0u;
        case DecodeAhead::Result::Failed:
            break;
    }
    if (released())
        return ~0u;
    catchUpLocked();
    return 0;  // not a level: the caller reads on by itself
}

std::size_t ReadingChannel::readLocked(std::int16_t* out, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(format().channels);
    std::size_t got = 0;
    if (m_lookCount > 0) {
        const std::size_t n = std::min(frames, m_lookCount);
        std::memcpy(out, m_lookAhead.data() + m_lookStart * channels, n * channels * sizeof(std::int16_t));
        m_lookStart += n;
        m_lookCount -= n;
        setPositionLocked(positionLocked() + n);
        got = n;
    }
    return got + decodeLocked(out + got * channels, frames - got);
}

void ReadingChannel::lookAheadLocked() {
    if (m_lookCount > 0 || dataEndedLocked())
        return;
    m_lookStart = 0;
    m_lookCount = readDecoderLocked(m_lookAhead.data(), levelFrames());
}

std::uint32_t ReadingChannel::readLevel() {
    std::lock_guard lock(m_mutex);
    if (released())
        return ~0u;
    chooseAheadLocked();
    if (m_aheadUse == AheadUse::Using) {
        const std::uint32_t level = readAheadLevelLocked();
        if (m_aheadUse == AheadUse::Using || released())
            return level;
    }
    const std::uint64_t reading = positionLocked() / levelFrames();
    const std::size_t got = readLocked(m_levelBuffer.data(), levelFrames());
    if (got == 0)
        return ~0u;
    const std::uint32_t level = peakLevel(m_levelBuffer.data(), got, format().channels);
    if (m_aheadUse == AheadUse::Checking && m_ahead->isCheckReading(reading))
        m_aheadHashes[reading % m_aheadHashes.size()] =
            DecodeAhead::hashReading(m_levelBuffer.data(), got * static_cast<std::size_t>(format().channels));
    // Decode one step ahead so that hasData() knows the end as soon as the
    // reading that took the last frame has been made.
    lookAheadLocked();
    return level;
}

bool ReadingChannel::hasData() {
    std::lock_guard lock(m_mutex);
    if (released())
        return false;
    if (m_aheadUse == AheadUse::Using) {
        if (positionLocked() >= lengthFrames())
            return false;
        std::uint32_t level = 0;
        std::size_t frames = 0;
        switch (m_ahead->reading(positionLocked() / levelFrames(), &level, &frames)) {
            case DecodeAhead::Result::Ready:
                return true;
            case DecodeAhead::Result::End:
                return false;
            case DecodeAhead::Result::Failed:
                if (released())
                    return false;
                catchUpLocked();
                break;
        }
    }
    lookAheadLocked();
    return m_lookCount > 0;
}

void ReadingChannel::seekFailedLocked() {
    catchUpLocked();
    dropAheadLocked();
}

void ReadingChannel::seekedLocked(std::uint64_t /*frame*/) {
    // Readings from a new position are no longer the workers'.
    dropAheadLocked();
    m_lookCount = 0;
    m_lookStart = 0;
}

}  // namespace engine
