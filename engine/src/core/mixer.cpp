#include "mixer.h"

#include <algorithm>

namespace engine {

namespace {

// The Mixer whose mixing thread this is; null on every other thread.
thread_local const Mixer* tl_mixerOf = nullptr;
#ifdef _WIN32
// Made as the library loads, not by a mixing thread (MakeThreadStateAtLoad in
// lifetime.cpp says why).
[[maybe_unused]] const bool g_mixerOfMadeAtLoad = (tl_mixerOf = nullptr, true);
#endif

}  // namespace

bool onMixingThread() { return tl_mixerOf != nullptr; }

Mixer::Mixer(OutputRing& ring, SDL_sem* wake) : m_ring(ring), m_wake(wake) {
    m_devices.reserve(2);
    m_playing.reserve(16);
    m_mixList.reserve(16);
}

void Mixer::setDevice(std::unique_ptr<Device> device) {
    m_current.store(device.get(), std::memory_order_release);
    m_devices.push_back(std::move(device));
}

bool Mixer::onItsThread() const { return tl_mixerOf == this; }

void Mixer::play(std::shared_ptr<PlayingVoice> channel) {
    {
        std::lock_guard lock(m_playMutex);
        if (std::find(m_playing.begin(), m_playing.end(), channel) == m_playing.end())
            m_playing.push_back(std::move(channel));
    }
    SDL_SemPost(m_wake);
}

void Mixer::stop() {
    for (const auto& device : m_devices)
        device->stop();
    // A voice whose handle is already freed may lose its last share here:
    // its decoder and file close after the lock, not under it.
    std::vector<std::shared_ptr<PlayingVoice>> dropped;
    {
        std::lock_guard lock(m_playMutex);
        dropped.swap(m_playing);
    }
}

void Mixer::run(const std::atomic<bool>& stop) {
    tl_mixerOf = this;
    // Above the decoders and the GUI where the system grants it (as root,
    // through a raised RLIMIT_NICE, or through the desktop's real-time
    // broker); the ring and the device's buffer hold without it.
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
    // Before anything is mixed: a sync callback on this thread may end the
    // process, which should leave no finished thread of the device's unjoined.
    device().prepare();
    while (!stop.load(std::memory_order_acquire)) {
        {
            std::lock_guard lock(m_playMutex);
            m_mixList.assign(m_playing.begin(), m_playing.end());
        }
        const OutputRing::Level level = m_ring.level();
        const bool idle = m_mixList.empty();
        m_ring.setWriterIdle(idle);
        const MixerState state{level.readyFrames, level.full, idle, steadyNowNs()};
        Device& current = device();
        current.drive(state);
        if (auto next = current.successor(state)) {
            next->prepare();
            m_current.store(next.get(), std::memory_order_release);
            m_devices.push_back(std::move(next));
        }
        if (idle || level.full) {
            m_mixList.clear();
            // Woken by each fill, by play() and by whoever stops the loop.
            SDL_SemWaitTimeout(m_wake, 100);
            continue;
        }
        mixBlock(level.writtenFrames);
        m_mixList.clear();
        m_ring.writeBlock(m_mix.data());
    }
    m_mixList.clear();
}

void Mixer::mixBlock(std::uint64_t outFrame) {
    std::fill(m_mix.begin(), m_mix.end(), 0.0f);
    for (const auto& channel : m_mixList) {
        if (!channel->mixInto(m_mix.data(), OutputRing::kBlockFrames, outFrame)) {
            std::lock_guard lock(m_playMutex);
            // Play() may have restarted it meanwhile; then it stays.
            if (!channel->restartRequested())
                m_playing.erase(std::remove(m_playing.begin(), m_playing.end(), channel), m_playing.end());
        }
    }
}

}  // namespace engine
