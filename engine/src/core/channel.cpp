// The part of a channel both kinds share; the lock order and which thread
// touches what are at the top of channel.h.
#include "channel.h"

#include <algorithm>

namespace engine {

namespace {

std::size_t framesIn20Ms(int rate) {
    const auto frames = static_cast<std::size_t>(rate) / 50;  // 20 ms, truncated
    return frames > 0 ? frames : 1;
}

}  // namespace

Channel::Channel(std::uint32_t handle, std::unique_ptr<Decoder> decoder)
    : m_handle(handle),
      m_format(decoder->format()),
      m_lengthFrames(decoder->lengthFrames()),
      m_levelFrames(framesIn20Ms(decoder->format().rate)),
      m_decoder(std::move(decoder)) {}

Channel::~Channel() = default;

void Channel::markReleased() {
    m_released.store(true, std::memory_order_release);
    stopThreads();
}

std::size_t Channel::readDecoderLocked(std::int16_t* out, std::size_t frames) {
    if (m_eof)
        return 0;
    const std::size_t n = m_decoder->read(out, frames);
    if (n == 0)
        m_eof = true;
    return n;
}

std::size_t Channel::decodeLocked(std::int16_t* out, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(m_format.channels);
    std::size_t got = 0;
    while (got < frames) {
        const std::size_t n = readDecoderLocked(out + got * channels, frames - got);
        if (n == 0)
            break;
        got += n;
    }
    m_positionFrames += got;
    return got;
}

std::size_t Channel::syncsLocked(Syncs& out) const {
    out = m_syncs;
    return m_syncCount;
}

std::uint64_t Channel::decodePositionFrames() {
    std::lock_guard lock(m_mutex);
    return m_positionFrames;
}

bool Channel::seek(std::uint64_t frame) {
    std::lock_guard lock(m_mutex);
    if (released())
        return false;
    frame = std::min(frame, m_lengthFrames);
    if (frame >= m_lengthFrames) {
        // Nothing is left to read; the decoder itself need not go there.
        m_eof = true;
    } else {
        if (!m_decoder->seek(frame)) {
            // The decoder is where it was; the position must be too.
            seekFailedLocked();
            return false;
        }
        m_eof = false;
    }
    m_positionFrames = frame;
    seekedLocked(frame);
    return true;
}

HSYNC Channel::addEndSync(SYNCPROC* proc, std::uint32_t user, HSYNC syncHandle) {
    std::lock_guard lock(m_mutex);
    if (released() || m_syncCount == kMaxSyncs)
        return 0;
    m_syncs[m_syncCount++] = SyncEntry{syncHandle, proc, user};
    return syncHandle;
}

}  // namespace engine
