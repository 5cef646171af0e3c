// A playing voice: the pull, the resampler, the seams and the heard map; the
// threads and the lock order are at the top of playing_voice.h.
#include "playing_voice.h"

#ifdef QUAVERN_ENGINE_TESTING
#include "test_hooks.h"
#endif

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

}  // namespace

PlayingVoice::PlayingVoice(std::uint32_t handle, std::unique_ptr<Decoder> decoder)
    : Channel(handle, std::move(decoder)) {
    m_pullBuffer.resize(kPullFrames * static_cast<std::size_t>(format().channels));
    m_pullStereo.resize(kPullFrames * 2);
    m_fifo.resize(kFifoFrames * 2);
    if (format().rate != kOutputRate)
        m_resampler = std::make_unique<Resampler>(format().rate, kOutputRate);
}

PlayingVoice::~PlayingVoice() = default;

void PlayingVoice::seekedLocked(std::uint64_t frame) {
    // A seek from an end sync moves the voice on rather than ending it: the
    // mixer compares this count before and after the syncs (pullSource()).
    m_seekGeneration.fetch_add(1, std::memory_order_acq_rel);
    // The mixer maps what it mixes back to source positions through these.
    if (m_seamCount > 0) {
        Seam& last = m_seams[m_seamCount - 1];
        const std::uint64_t since = m_inFed - last.inIndex;
        if (since == 0) {
            // Nothing fed since that seam: this position replaces it.
            last = Seam{m_inFed, frame};
            return;
        }
        if (frame == last.sourceFrame) {
            if (last.repeats == 0) {
                last.period = since;
                last.repeats = 1;
            } else if (since == last.period * (last.repeats + 1)) {
                ++last.repeats;
            }
            // Back at the start of the seam's last run: it already says so.
            if (since == last.period * last.repeats)
                return;
        }
    }
    if (m_seamCount == kMaxSeams) {
        std::move(m_seams.begin() + 1, m_seams.end(), m_seams.begin());
        --m_seamCount;
    }
    m_seams[m_seamCount++] = Seam{m_inFed, frame};
}

void PlayingVoice::requestPlay() {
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
        m_playStartFrame = positionLocked();
    }
    m_playSeq.fetch_add(1, std::memory_order_acq_rel);
    m_started.store(true, std::memory_order_release);
}

bool PlayingVoice::playingAt(double heardFrame) const {
    if (!started())
        return false;
    const std::uint64_t end = m_endOutFrame.load(std::memory_order_acquire);
    return end == kNoEnd || heardFrame < static_cast<double>(end);
}

bool PlayingVoice::restartRequested() const {
    return !released() && m_playSeq.load(std::memory_order_acquire) != m_mixSeq;
}

void PlayingVoice::resetPlaybackLocked() {
    m_inFed = 0;
    m_seams[0] = Seam{0, positionLocked()};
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

void PlayingVoice::downmix(const std::int16_t* in, std::size_t frames, float* stereo) const {
    constexpr float kScale = 1.0f / 32768.0f;
    const int channels = format().channels;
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

std::size_t PlayingVoice::pullSource(float* stereo, std::size_t frames) {
    std::size_t got = 0;
    bool dataSinceSync = true;
    while (got < frames) {
        Syncs syncs;
        std::size_t syncCount = 0;
        std::size_t n = 0;
        {
            std::lock_guard lock(m_mutex);
            if (released())
                break;
            try {
                n = decodeLocked(m_pullBuffer.data(), std::min(frames - got, kPullFrames));
            } catch (...) {
                // Decoders report errors as the end of data; nothing may
                // escape onto the mixing thread.
                endDataLocked();
                n = 0;
            }
            m_inFed += n;
            if (n == 0)
                syncCount = syncsLocked(syncs);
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
            syncs[i].proc(syncs[i].handle, handle(), 0, syncs[i].user);
        {
            // A seek from here on finds the voice ending, and a play after
            // it starts it again (requestPlay() takes this lock too).
            std::lock_guard lock(m_mutex);
            m_ended = m_seekGeneration.load(std::memory_order_acquire) == generation;
            if (m_ended)
                m_ending.store(true, std::memory_order_release);
        }
        if (m_ended) {
#ifdef QUAVERN_ENGINE_TESTING
            if (const auto hook = g_endHook.load(std::memory_order_acquire))
                hook(handle());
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

double PlayingVoice::Seam::sourceAt(double inFrame) const {
    const double into = std::max(0.0, inFrame - static_cast<double>(inIndex));
    const double cycled = static_cast<double>(period * repeats);
    const double offset = into < cycled ? std::fmod(into, static_cast<double>(period)) : into - cycled;
    return static_cast<double>(sourceFrame) + offset;
}

const PlayingVoice::Seam& PlayingVoice::seamAtLocked(double inFrame) const {
    for (std::size_t i = m_seamCount; i-- > 1;) {
        if (static_cast<double>(m_seams[i].inIndex) <= inFrame)
            return m_seams[i];
    }
    return m_seams[0];
}

void PlayingVoice::pushMap(const MapEntry& e) {
    std::lock_guard lock(m_mapMutex);
    m_map[m_mapNext] = e;
    m_mapNext = (m_mapNext + 1) % kMapEntries;
    m_mapCount = std::min(m_mapCount + 1, kMapEntries);
}

void PlayingVoice::recordMap(std::uint64_t outFrame, std::size_t frames) {
    // Source time of voice output frame j is j * ratio (libsoxr's output is
    // aligned with its input); seams are in those source-time units.
    const double ratio = static_cast<double>(format().rate) / kOutputRate;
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

void PlayingVoice::resampleInto(std::size_t frames) {
    const double ratio = static_cast<double>(format().rate) / kOutputRate;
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

bool PlayingVoice::mixInto(float* mix, std::size_t frames, std::uint64_t outFrame) {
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
    // With a resampler the voice ends once it has given its whole tail.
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

std::uint64_t PlayingVoice::heardPositionFrames(double heardFrame) {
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
    pos = std::clamp(pos, 0.0, static_cast<double>(lengthFrames()));
    return static_cast<std::uint64_t>(pos);
}

}  // namespace engine
