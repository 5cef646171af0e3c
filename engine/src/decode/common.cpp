#include "common.h"

#include <algorithm>
#include <cstring>

namespace engine {

std::size_t BoundedDecoder::read(std::int16_t* out, std::size_t frames) {
    if (m_positionFrames >= m_lengthFrames || frames == 0)
        return 0;
    std::uint64_t left = m_lengthFrames - m_positionFrames;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(frames, left));
    const std::size_t channels = static_cast<std::size_t>(m_format.channels);
    std::size_t got = 0;
    while (got < want && !m_sourceEnded) {
        std::size_t n = decode(out + got * channels, want - got);
        if (n == 0 || m_sourceFailed)
            m_sourceEnded = true;
        got += n;
    }
    if (got < want) {
        if (!m_padToLength || m_sourceFailed) {
            m_positionFrames += got;
            return got;
        }
        std::memset(out + got * channels, 0, (want - got) * channels * sizeof(std::int16_t));
    }
    m_positionFrames += want;
    return want;
}

bool BoundedDecoder::seek(std::uint64_t frame) {
    if (frame > m_lengthFrames)
        return false;
    if (!seekSource(frame)) {
        // The very end is always reachable: nothing is left to read there.
        if (frame == m_lengthFrames) {
            m_sourceEnded = true;
            m_positionFrames = frame;
            return true;
        }
        // The source may now be anywhere (libsndfile reopens at 0 to recover
        // from a failed FLAC seek): put it back where reading was, so that the
        // next read continues the audio as if no seek had been asked for. If
        // even that fails, the data ends here.
        if (!m_sourceEnded) {
            if (seekSource(m_positionFrames))
                m_sourceFailed = false;
            else
                m_sourceEnded = true;
        }
        return false;
    }
    m_sourceEnded = false;
    m_sourceFailed = false;
    m_positionFrames = frame;
    return true;
}

bool BoundedDecoder::probeAt(std::uint64_t frame, std::int16_t* scratch) {
    return seekSource(frame) && decode(scratch, 1) == 1 && !m_sourceFailed;
}

std::uint64_t BoundedDecoder::countToEnd(std::uint64_t limit, std::int16_t* scratch, std::size_t scratchFrames) {
    std::uint64_t total = 0;
    while (total < limit) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(scratchFrames, limit - total));
        std::size_t n = decode(scratch, want);
        if (n == 0 || m_sourceFailed)
            break;
        total += n;
    }
    return total;
}

std::uint64_t BoundedDecoder::probeLength(std::uint64_t claimedFrames, std::int16_t* scratch,
                                          std::size_t scratchFrames) {
    // The tail window: a claim that holds is confirmed by one seek and a short read.
    const std::uint64_t tail = 16384;
    std::uint64_t result = 0;
    if (claimedFrames > 0) {
        std::uint64_t start = claimedFrames > tail ? claimedFrames - tail : 0;
        std::uint64_t counted = seekSource(start) ? countToEnd(claimedFrames - start, scratch, scratchFrames) : 0;
        if (counted > 0 || start == 0) {
            result = start + counted;
        } else {
            // The data ends before the tail: find the last position a read works
            // from. lo reads, hi does not.
            std::uint64_t lo = 0, hi = start;
            if (probeAt(0, scratch)) {
                while (hi - lo > tail) {
                    std::uint64_t mid = lo + (hi - lo) / 2;
                    if (probeAt(mid, scratch))
                        lo = mid;
                    else
                        hi = mid;
                }
                result = seekSource(lo) ? lo + countToEnd(hi - lo + tail, scratch, scratchFrames) : 0;
                result = std::min(result, claimedFrames);
            }
        }
    }
    return rewindAfterMeasure(result);
}

std::uint64_t BoundedDecoder::countFrames(std::int16_t* scratch, std::size_t scratchFrames) {
    std::uint64_t total = seekSource(0) ? countToEnd(UINT64_MAX, scratch, scratchFrames) : 0;
    return rewindAfterMeasure(total);
}

std::uint64_t BoundedDecoder::rewindAfterMeasure(std::uint64_t frames) {
    // A failure met while measuring stays, whatever the seek back does.
    const bool failed = m_sourceFailed;
    if (!seekSource(0))
        m_sourceFailed = true;
    m_sourceFailed = m_sourceFailed || failed;
    m_positionFrames = 0;
    m_sourceEnded = false;
    // An I/O error while measuring: the length is unknown, the file refused.
    return m_sourceFailed ? 0 : frames;
}

std::size_t CursorDecoder::decode(std::int16_t* out, std::size_t frames) {
    const std::size_t got = m_source.readFailed ? 0 : decodeLibrary(out, frames);
    if (m_source.readFailed)
        m_sourceFailed = true;
    return got;
}

bool CursorDecoder::decodeAndDrop(std::uint64_t frames) {
    constexpr std::size_t kChunkFrames = 1024;
    m_dropped.resize(kChunkFrames * static_cast<std::size_t>(m_format.channels));
    for (std::uint64_t left = frames; left > 0;) {
        const std::size_t n =
            decodeLibrary(m_dropped.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkFrames)));
        if (n == 0 || m_source.readFailed)
            return false;
        left -= n;
    }
    return true;
}

bool CursorDecoder::seekOnce(std::uint64_t frame) {
    m_source.readFailed = false;
    const bool ok = seekLibrary(frame);
    if (m_source.readFailed)
        m_sourceFailed = true;
    return ok && !m_source.readFailed;
}

bool CursorDecoder::seekSource(std::uint64_t frame) {
    if (seekOnce(frame))
        return true;
    return reopenLibrary() && seekOnce(frame);
}

}  // namespace engine
