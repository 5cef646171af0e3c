#include "output.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace engine {

namespace {

// The Output whose mixing thread this is; null on every other thread.
thread_local const Output* tl_mixerOf = nullptr;

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool onMixingThread() { return tl_mixerOf != nullptr; }

std::atomic<std::uint64_t> Output::s_underruns{0};

std::shared_ptr<Output> Output::open() {
    // Audio only: the toolkit owns video and events in this process. SDL's
    // audio pulls in its event subsystem, which would otherwise take over
    // SIGINT and SIGTERM and turn them into quit events nobody reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return nullptr;
    std::shared_ptr<Output> out(new Output);
    out->m_wake = SDL_CreateSemaphore(0);
    SDL_AudioSpec want{};
    want.freq = kOutputRate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = kDeviceFrames;
    want.callback = &Output::audioCallback;
    want.userdata = out.get();
    SDL_AudioSpec have{};
    if (out->m_wake)
        out->m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (out->m_device == 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    out->m_deviceFrames = have.samples > 0 ? have.samples : kDeviceFrames;
    out->m_playing.reserve(16);
    out->m_mixList.reserve(16);
    // The thread keeps the Output alive until it has left its loop.
    out->m_thread = std::thread([self = out] { self->mixerLoop(); });
    SDL_PauseAudioDevice(out->m_device, 0);
    return out;
}

Output::~Output() {
    if (m_wake)
        SDL_DestroySemaphore(m_wake);
}

void Output::shutdown(std::thread* selfThread) {
    m_stop.store(true, std::memory_order_release);
    SDL_SemPost(m_wake);
    if (tl_mixerOf == this) {
        *selfThread = std::move(m_thread);
    } else if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_device != 0) {
        SDL_CloseAudioDevice(m_device);  // waits for the callback to return
        m_device = 0;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    std::lock_guard lock(m_playMutex);
    m_playing.clear();
}

void Output::play(std::shared_ptr<Channel> channel) {
    {
        std::lock_guard lock(m_playMutex);
        if (std::find(m_playing.begin(), m_playing.end(), channel) == m_playing.end())
            m_playing.push_back(std::move(channel));
    }
    SDL_SemPost(m_wake);
}

void SDLCALL Output::audioCallback(void* userdata, Uint8* stream, int len) {
    auto* self = static_cast<Output*>(userdata);
    self->fillDevice(reinterpret_cast<std::int16_t*>(stream), static_cast<std::size_t>(len) / 4);
}

// SDL's audio thread: copy from the ring, nothing else.
void Output::fillDevice(std::int16_t* out, std::size_t frames) {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::uint64_t available = m_written.load(std::memory_order_acquire) - read;
    // After an underrun (or at the start) wait until a whole device buffer is
    // ready, so a start does not come out as a few frames, a gap, then the rest.
    std::size_t copy = 0;
    if (m_primed || available >= frames)
        copy = static_cast<std::size_t>(std::min<std::uint64_t>(available, frames));
    if (m_primed && copy < frames)  // ran dry, or playback ended
        s_underruns.fetch_add(1, std::memory_order_relaxed);
    m_primed = copy == frames;

    const std::size_t start = static_cast<std::size_t>(read % kRingFrames);
    const std::size_t first = std::min(copy, kRingFrames - start);
    std::memcpy(out, m_ring.data() + 2 * start, first * 4);
    std::memcpy(out + 2 * first, m_ring.data(), (copy - first) * 4);
    std::memset(out + 2 * copy, 0, (frames - copy) * 4);
    m_read.store(read + copy, std::memory_order_release);

    const std::uint32_t seq = m_cbSeq.load(std::memory_order_relaxed);
    // Odd while the pair changes; the release stores keep the odd mark ahead of them.
    m_cbSeq.store(seq + 1, std::memory_order_relaxed);
    m_cbReadEnd.store(read + copy, std::memory_order_release);
    m_cbTimeNs.store(steadyNowNs(), std::memory_order_release);
    m_cbSeq.store(seq + 2, std::memory_order_release);

    SDL_SemPost(m_wake);
}

// The frame heard now, estimated from the last callback: at a callback the
// device is handed the frames up to readEnd; we take it that the device (or the
// sound server behind it) still holds one more buffer ahead of that one, and
// that buffers play at the output rate. So the frame heard is
//   readEnd - 2 * deviceFrames + min(time since the callback * 44100, deviceFrames),
// within about one device buffer (20 ms) of the truth for SDL's
// pulse, ALSA, disk and dummy drivers. Frames that wait in the ring are not
// counted as heard because they are not yet in readEnd.
double Output::heardFrame() const {
    std::uint64_t readEnd = 0;
    std::int64_t timeNs = 0;
    for (;;) {
        const std::uint32_t s1 = m_cbSeq.load(std::memory_order_acquire);
        readEnd = m_cbReadEnd.load(std::memory_order_acquire);
        timeNs = m_cbTimeNs.load(std::memory_order_acquire);
        const std::uint32_t s2 = m_cbSeq.load(std::memory_order_acquire);
        if (s1 == s2 && (s1 & 1u) == 0)
            break;
    }
    if (timeNs == 0)
        return -static_cast<double>(kRingFrames);
    const double elapsed = static_cast<double>(steadyNowNs() - timeNs) * 1e-9 * kOutputRate;
    const double buffer = m_deviceFrames;
    return static_cast<double>(readEnd) - 2 * buffer + std::clamp(elapsed, 0.0, buffer);
}

void Output::mixerLoop() {
    tl_mixerOf = this;
    // Above the decoders and the GUI when the system allows it (root, or a
    // raised RLIMIT_NICE); harmless when it does not.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
    while (!m_stop.load(std::memory_order_acquire)) {
        {
            std::lock_guard lock(m_playMutex);
            m_mixList.assign(m_playing.begin(), m_playing.end());
        }
        const std::uint64_t written = m_written.load(std::memory_order_relaxed);
        const std::uint64_t read = m_read.load(std::memory_order_acquire);
        if (m_mixList.empty() || written - read + kBlockFrames > kRingFrames) {
            m_mixList.clear();
            SDL_SemWaitTimeout(m_wake, 20);
            continue;
        }
        mixBlock(written);
        m_mixList.clear();
        m_written.store(written + kBlockFrames, std::memory_order_release);
    }
    m_mixList.clear();
}

void Output::mixBlock(std::uint64_t outFrame) {
    std::fill(m_mix.begin(), m_mix.end(), 0.0f);
    for (const auto& channel : m_mixList) {
        if (!channel->mixInto(m_mix.data(), kBlockFrames, outFrame)) {
            std::lock_guard lock(m_playMutex);
            // Play() may have restarted it meanwhile; then it stays.
            if (!channel->playing())
                m_playing.erase(std::remove(m_playing.begin(), m_playing.end(), channel), m_playing.end());
        }
    }
    const std::size_t start = static_cast<std::size_t>(outFrame % kRingFrames);
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        std::int16_t* dst = m_ring.data() + 2 * ((start + i) % kRingFrames);
        for (int c = 0; c < 2; ++c) {
            const float v = std::nearbyint(m_mix[2 * i + static_cast<std::size_t>(c)] * 32768.0f);
            dst[c] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
        }
    }
}

}  // namespace engine
