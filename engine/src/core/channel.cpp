#include "channel.h"

#ifdef QUAVERN_ENGINE_TESTING
#include "test_hooks.h"
#endif
#include "level.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace engine {

namespace {

// Room for a mix block's worth of output. The resampler is asked for no more
// than a block needs: the rest stays in it, or as input not yet fed to it,
// for the next block (at 1 Hz a single source frame makes 44,100 frames).
constexpr std::size_t kFifoFrames = 16384;

#ifdef QUAVERN_ENGINE_TESTING
std::atomic<void (*)(std::uint32_t)> g_endHook{nullptr};
#endif

std::size_t framesIn20Ms(int rate) {
    const auto frames = static_cast<std::size_t>(rate) / 50;  // 20 ms, truncated
    return frames > 0 ? frames : 1;
}

}  // namespace

Channel::Channel(std::uint32_t handle, std::unique_ptr<Decoder> decoder, ChannelKind kind)
    : m_handle(handle),
      m_kind(kind),
      m_format(decoder->format()),
      m_lengthFrames(decoder->lengthFrames()),
      m_levelFrames(framesIn20Ms(decoder->format().rate)),
      m_decoder(std::move(decoder)) {
    const auto channels = static_cast<std::size_t>(m_format.channels);
    m_lookAhead.resize(m_levelFrames * channels);
    if (m_kind == ChannelKind::Decode) {
        m_levelBuffer.resize(m_levelFrames * channels);
    } else {
        m_pullBuffer.resize(kPullFrames * channels);
        m_pullStereo.resize(kPullFrames * 2);
        m_fifo.resize(kFifoFrames * 2);
        if (m_format.rate != kOutputRate)
            m_resampler = std::make_unique<Resampler>(m_format.rate, kOutputRate);
    }
}

Channel::~Channel() = default;

void Channel::markReleased() {
    m_released.store(true, std::memory_order_release);
    if (m_ahead)
        m_ahead->stop();
}

void Channel::waitForThreads() {
    if (m_ahead)
        m_ahead->wait();
}

void Channel::startDecodeAhead(DecodeAhead::Opener open) {
    if (m_kind != ChannelKind::Decode || m_ahead)
        return;
    m_ahead = DecodeAhead::start(std::move(open), m_format, m_lengthFrames, m_levelFrames);
    if (m_ahead) {
        m_aheadUse = AheadUse::Checking;
        m_aheadHashes.assign(DecodeAhead::kCheckReadings, 0);
        m_ahead->readerAt(0);
    }
}

void Channel::dropAheadLocked() {
    if (m_aheadUse == AheadUse::None)
        return;
    m_aheadUse = AheadUse::None;
    m_ahead->stop();
}

void Channel::catchUpLocked() {
    if (m_aheadUse != AheadUse::Using)
        return;
    m_aheadUse = AheadUse::Checking;
    // The decoder stopped where the second thread took over, with the
    // look-ahead holding the frames from there: decode on to the position,
    // reading by reading, so that the hashes of the last ones are at hand.
    const std::uint64_t target = m_positionFrames;
    m_positionFrames = m_aheadFrom;
    while (m_positionFrames < target) {
        const std::uint64_t reading = m_positionFrames / m_levelFrames;
        const std::size_t got = readLocked(m_levelBuffer.data(), m_levelFrames);
        if (got == 0)
            break;
        m_aheadHashes[reading % m_aheadHashes.size()] =
            DecodeAhead::hashReading(m_levelBuffer.data(), got * static_cast<std::size_t>(m_format.channels));
    }
    // Past the data only if the file failed under this decoder alone; what
    // was handed out stays handed out.
    m_positionFrames = target;
    lookAheadLocked();
}

void Channel::chooseAheadLocked() {
    if (m_aheadUse == AheadUse::None || m_positionFrames >= m_lengthFrames || m_positionFrames % m_levelFrames != 0)
        return;
    const std::uint64_t reading = m_positionFrames / m_levelFrames;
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
            m_aheadFrom = m_positionFrames;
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

std::uint32_t Channel::readAheadLevelLocked() {
    std::uint32_t level = 0;
    std::size_t frames = 0;
    // A short last reading leaves the position off the grid, at the end.
    if (m_positionFrames >= m_lengthFrames)
        return ~0u;
    switch (m_ahead->reading(m_positionFrames / m_levelFrames, &level, &frames)) {
        case DecodeAhead::Result::Ready:
            m_positionFrames += frames;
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

std::size_t Channel::readLocked(std::int16_t* out, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(m_format.channels);
    std::size_t got = 0;
    if (m_lookCount > 0) {
        const std::size_t n = std::min(frames, m_lookCount);
        std::memcpy(out, m_lookAhead.data() + m_lookStart * channels, n * channels * sizeof(std::int16_t));
        m_lookStart += n;
        m_lookCount -= n;
        got = n;
    }
    while (got < frames && !m_eof) {
        const std::size_t n = m_decoder->read(out + got * channels, frames - got);
        if (n == 0) {
            m_eof = true;
            break;
        }
        got += n;
    }
    m_positionFrames += got;
    return got;
}

void Channel::lookAheadLocked() {
    if (m_lookCount > 0 || m_eof)
        return;
    m_lookStart = 0;
    m_lookCount = m_decoder->read(m_lookAhead.data(), m_levelFrames);
    if (m_lookCount == 0)
        m_eof = true;
}

std::uint32_t Channel::readLevel() {
    std::lock_guard lock(m_mutex);
    if (released() || m_kind != ChannelKind::Decode)
        return ~0u;
    chooseAheadLocked();
    if (m_aheadUse == AheadUse::Using) {
        const std::uint32_t level = readAheadLevelLocked();
        if (m_aheadUse == AheadUse::Using || released())
            return level;
    }
    const std::uint64_t reading = m_positionFrames / m_levelFrames;
    const std::size_t got = readLocked(m_levelBuffer.data(), m_levelFrames);
    if (got == 0)
        return ~0u;
    const std::uint32_t level = peakLevel(m_levelBuffer.data(), got, m_format.channels);
    if (m_aheadUse == AheadUse::Checking && m_ahead->isCheckReading(reading))
        m_aheadHashes[reading % m_aheadHashes.size()] =
            DecodeAhead::hashReading(m_levelBuffer.data(), got * static_cast<std::size_t>(m_format.channels));
    // Decode one step ahead so that hasData() knows the end as soon as the
    // reading that took the last frame has been made.
    lookAheadLocked();
    return level;
}

bool Channel::hasData() {
    std::lock_guard lock(m_mutex);
    if (released())
        return false;
    if (m_aheadUse == AheadUse::Using) {
        if (m_positionFrames >= m_lengthFrames)
            return false;
        std::uint32_t level = 0;
        std::size_t frames = 0;
        switch (m_ahead->reading(m_positionFrames / m_levelFrames, &level, &frames)) {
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
            catchUpLocked();
            dropAheadLocked();
            return false;
        }
        m_eof = false;
    }
    // Readings from a new position are no longer the second thread's.
    dropAheadLocked();
    m_lookCount = 0;
    m_lookStart = 0;
    m_positionFrames = frame;

    // The mixer maps what it mixes back to source positions through these.
    if (m_seamCount > 0) {
        Seam& last = m_seams[m_seamCount - 1];
        const std::uint64_t since = m_inFed - last.inIndex;
        if (since == 0) {
            // Nothing fed since that seam: this position replaces it.
            last = Seam{m_inFed, frame};
            m_seekGeneration.fetch_add(1, std::memory_order_acq_rel);
            return true;
        }
        if (frame == last.sourceFrame) {
            if (last.repeats == 0) {
                last.period = since;
                last.repeats = 1;
            } else if (since == last.period * (last.repeats + 1)) {
                ++last.repeats;
            }
            // Back at the start of the seam's last run: it already says so.
            if (since == last.period * last.repeats) {
                m_seekGeneration.fetch_add(1, std::memory_order_acq_rel);
                return true;
            }
        }
    }
    if (m_seamCount == kMaxSeams) {
        std::move(m_seams.begin() + 1, m_seams.end(), m_seams.begin());
        --m_seamCount;
    }
    m_seams[m_seamCount++] = Seam{m_inFed, frame};
    m_seekGeneration.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

HSYNC Channel::addEndSync(SYNCPROC* proc, std::uint32_t user, HSYNC syncHandle) {
    std::lock_guard lock(m_mutex);
    if (released() || m_syncCount == kMaxSyncs)
        return 0;
    m_syncs[m_syncCount++] = SyncEntry{syncHandle, proc, user};
    return syncHandle;
}

void Channel::requestPlay() {
    std::lock_guard lock(m_mutex);
    if (m_started.load(std::memory_order_acquire) && !m_ending.load(std::memory_order_acquire))
        return;
    m_ending.store(false, std::memory_order_release);
    m_endOutFrame.store(kNoEnd, std::memory_order_release);
    {
        // Until the mixer has mixed it, the position heard is where it starts.
        std::lock_guard mapLock(m_mapMutex);
        m_mapCount = 0;
        m_mapNext = 0;
        m_playStartFrame = m_positionFrames;
    }
    m_playSeq.fetch_add(1, std::memory_order_acq_rel);
    m_started.store(true, std::memory_order_release);
}

bool Channel::playingAt(double heardFrame) const {
    if (!started())
        return false;
    const std::uint64_t end = m_endOutFrame.load(std::memory_order_acquire);
    return end == kNoEnd || heardFrame < static_cast<double>(end);
}

bool Channel::restartRequested() const { return !released() && m_playSeq.load(std::memory_order_acquire) != m_mixSeq; }

void Channel::resetPlaybackLocked() {
    m_inFed = 0;
    m_seams[0] = Seam{0, m_positionFrames};
    m_seamCount = 1;
    m_chOutTaken = 0;
    m_fifoCount = 0;
    m_pendingStart = 0;
    m_pendingCount = 0;
    m_ended = false;
    m_drained = false;
    if (m_resampler)
        m_resampler->clear();
}

void Channel::downmix(const std::int16_t* in, std::size_t frames, float* stereo) const {
    constexpr float kScale = 1.0f / 32768.0f;
    const int channels = m_format.channels;
    if (channels == 1) {
        for (std::size_t i = 0; i < frames; ++i)
            stereo[2 * i] = stereo[2 * i + 1] = in[i] * kScale;
    } else if (channels == 2) {
        for (std::size_t i = 0; i < 2 * frames; ++i)
            stereo[i] = in[i] * kScale;
    } else {
        // 1st, 3rd, ... channels to the left, 2nd, 4th, ... to the right, averaged.
        const int leftCount = (channels + 1) / 2;
        const int rightCount = channels / 2;
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int16_t* frame = in + i * static_cast<std::size_t>(channels);
            float left = 0;
            float right = 0;
            for (int c = 0; c < channels; c += 2)
                left += frame[c];
            for (int c = 1; c < channels; c += 2)
                right += frame[c];
            stereo[2 * i] = left * kScale / static_cast<float>(leftCount);
            stereo[2 * i + 1] = right * kScale / static_cast<float>(rightCount);
        }
    }
}

std::size_t Channel::pullSource(float* stereo, std::size_t frames) {
    std::size_t got = 0;
    bool dataSinceSync = true;
    while (got < frames) {
        std::array<SyncEntry, kMaxSyncs> syncs;
        std::size_t syncCount = 0;
        std::size_t n = 0;
        {
            std::lock_guard lock(m_mutex);
            if (released())
                break;
            try {
                n = readLocked(m_pullBuffer.data(), std::min(frames - got, kPullFrames));
            } catch (...) {
                // Decoders report errors as the end of data; nothing may
                // escape onto the mixing thread.
                m_eof = true;
                n = 0;
            }
            m_inFed += n;
            if (n == 0) {
                syncs = m_syncs;
                syncCount = m_syncCount;
            }
        }
        if (n > 0) {
            downmix(m_pullBuffer.data(), n, stereo + 2 * got);
            got += n;
            dataSinceSync = true;
            continue;
        }
        // The end of the data. A loop that yielded nothing since the last sync
        // waits for the next block: one sync per block at most, never a spin.
        if (!dataSinceSync)
            break;
        const std::uint64_t generation = m_seekGeneration.load(std::memory_order_acquire);
        // No lock is held here: the callback may call anything in the engine.
        for (std::size_t i = 0; i < syncCount; ++i)
            syncs[i].proc(syncs[i].handle, m_handle, 0, syncs[i].user);
        {
            // A seek from here on finds the channel ending, and a play after
            // it starts it again (requestPlay() takes this lock too).
            std::lock_guard lock(m_mutex);
            m_ended = m_seekGeneration.load(std::memory_order_acquire) == generation;
            if (m_ended)
                m_ending.store(true, std::memory_order_release);
        }
        if (m_ended) {
#ifdef QUAVERN_ENGINE_TESTING
            if (const auto hook = g_endHook.load(std::memory_order_acquire))
                hook(m_handle);
#endif
            break;
        }
        dataSinceSync = false;
    }
    return got;
}

#ifdef QUAVERN_ENGINE_TESTING
void setChannelEndHookForTesting(void (*hook)(std::uint32_t)) { g_endHook.store(hook, std::memory_order_release); }
#endif

double Channel::Seam::sourceAt(double inFrame) const {
    const double into = std::max(0.0, inFrame - static_cast<double>(inIndex));
    const double cycled = static_cast<double>(period * repeats);
    const double offset = into < cycled ? std::fmod(into, static_cast<double>(period)) : into - cycled;
    return static_cast<double>(sourceFrame) + offset;
}

const Channel::Seam& Channel::seamAtLocked(double inFrame) const {
    for (std::size_t i = m_seamCount; i-- > 1;) {
        if (static_cast<double>(m_seams[i].inIndex) <= inFrame)
            return m_seams[i];
    }
    return m_seams[0];
}

void Channel::pushMap(const MapEntry& e) {
    std::lock_guard lock(m_mapMutex);
    m_map[m_mapNext] = e;
    m_mapNext = (m_mapNext + 1) % kMapEntries;
    m_mapCount = std::min(m_mapCount + 1, kMapEntries);
}

void Channel::recordMap(std::uint64_t outFrame, std::size_t frames) {
    // Source time of channel output frame j is j * ratio (libsoxr's output is
    // aligned with its input); seams are in those source-time units.
    const double ratio = static_cast<double>(m_format.rate) / kOutputRate;
    const double start = static_cast<double>(m_chOutTaken) * ratio;
    const double end = static_cast<double>(m_chOutTaken + frames) * ratio;
    std::array<MapEntry, kMaxSeams + 1> entries;
    std::size_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        entries[count++] = MapEntry{outFrame, start, ratio, seamAtLocked(start)};
        std::size_t firstLive = 0;
        for (std::size_t i = 0; i < m_seamCount; ++i) {
            const double in = static_cast<double>(m_seams[i].inIndex);
            if (in <= start)
                firstLive = i;
            if (in > start && in < end) {
                const double j = std::ceil(in / ratio - static_cast<double>(m_chOutTaken));
                const double at = (static_cast<double>(m_chOutTaken) + j) * ratio;
                entries[count++] = MapEntry{outFrame + static_cast<std::uint64_t>(j), at, ratio, m_seams[i]};
            }
        }
        // Seams before the one in force at `start` are no longer needed.
        if (firstLive > 0) {
            std::move(m_seams.begin() + static_cast<std::ptrdiff_t>(firstLive),
                      m_seams.begin() + static_cast<std::ptrdiff_t>(m_seamCount), m_seams.begin());
            m_seamCount -= firstLive;
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        pushMap(entries[i]);
}

void Channel::resampleInto(std::size_t frames) {
    const double ratio = static_cast<double>(m_format.rate) / kOutputRate;
    while (m_fifoCount < frames && !m_drained) {
        float* tail = m_fifo.data() + 2 * m_fifoCount;
        // What this block needs and no more: the rest waits in the resampler.
        const std::size_t room = frames - m_fifoCount;
        if (m_pendingCount > 0) {
            // Source frames pulled earlier that the resampler has not taken yet.
            std::size_t used = 0;
            const std::size_t made =
                m_resampler->process(m_pullStereo.data() + 2 * m_pendingStart, m_pendingCount, &used, tail, room);
            m_fifoCount += made;
            m_pendingStart += used;
            m_pendingCount -= used;
            if (used == 0 && made == 0)
                break;  // never expected; the next block tries again rather than spin
        } else if (!m_ended) {
            const auto want =
                static_cast<std::size_t>(std::ceil(static_cast<double>(frames - m_fifoCount) * ratio)) + 1;
            m_pendingStart = 0;
            m_pendingCount = pullSource(m_pullStereo.data(), std::min(want, kPullFrames));
            // Nothing now (a loop that yielded nothing waits for the next
            // block); at the end, the tail follows.
            if (m_pendingCount == 0 && !m_ended)
                break;
        } else {
            // Every source frame is in: the filter's tail, until it yields nothing.
            const std::size_t made = m_resampler->flush(tail, room);
            m_fifoCount += made;
            if (made == 0)
                m_drained = true;
        }
    }
}

bool Channel::mixInto(float* mix, std::size_t frames, std::uint64_t outFrame) {
    if (released())
        return false;
    const std::uint64_t seq = m_playSeq.load(std::memory_order_acquire);
    if (seq != m_mixSeq) {
        m_mixSeq = seq;
        std::lock_guard lock(m_mutex);
        resetPlaybackLocked();
    }
    assert(frames <= kFifoFrames / 2);

    if (!m_resampler) {
        while (m_fifoCount < frames && !m_ended) {
            const std::size_t n = pullSource(m_fifo.data() + 2 * m_fifoCount, frames - m_fifoCount);
            m_fifoCount += n;
            if (n == 0)
                break;
        }
    } else {
        resampleInto(frames);
    }
    const std::size_t taken = std::min(frames, m_fifoCount);
    for (std::size_t i = 0; i < 2 * taken; ++i)
        mix[i] += m_fifo[i];
    if (taken > 0) {
        recordMap(outFrame, taken);
        m_chOutTaken += taken;
        std::memmove(m_fifo.data(), m_fifo.data() + 2 * taken, 2 * (m_fifoCount - taken) * sizeof(float));
        m_fifoCount -= taken;
    }
    if (released())
        return false;
    // With a resampler the channel ends once it has given its whole tail.
    if (m_ended && (!m_resampler || m_drained) && m_fifoCount == 0) {
        // Its last frame is mixed: it is heard to its end once the output is
        // past it (unless it was started again meanwhile).
        std::lock_guard lock(m_mutex);
        if (m_playSeq.load(std::memory_order_acquire) == m_mixSeq)
            m_endOutFrame.store(outFrame + taken, std::memory_order_release);
        return false;
    }
    return true;
}

std::uint64_t Channel::heardPositionFrames(double heardFrame) {
    MapEntry e;
    {
        std::lock_guard lock(m_mapMutex);
        if (m_mapCount == 0)
            return m_playStartFrame;
        // Newest entry at or before the heard frame; before all of them, the oldest.
        std::size_t idx = (m_mapNext + kMapEntries - 1) % kMapEntries;
        e = m_map[idx];
        for (std::size_t k = 0; k < m_mapCount; ++k) {
            e = m_map[idx];
            if (static_cast<double>(e.outFrame) <= heardFrame)
                break;
            idx = (idx + kMapEntries - 1) % kMapEntries;
        }
    }
    double in = e.inFrame;
    if (heardFrame > static_cast<double>(e.outFrame))
        in += (heardFrame - static_cast<double>(e.outFrame)) * e.ratio;
    double pos = e.seam.sourceAt(in);
    pos = std::clamp(pos, 0.0, static_cast<double>(m_lengthFrames));
    return static_cast<std::uint64_t>(pos);
}

}  // namespace engine
