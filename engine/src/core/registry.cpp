/*
 * Keeps the handle-to-channel map under one mutex and uses the parity of an epoch counter to hold
 * opens and a full release apart. An open reads epoch(), makes its channel and passes both to
 * add(). beginRelease() and endRelease() must be paired, since each flips the parity.
 */
#include "registry.h"

namespace engine {

std::uint32_t Registry::newHandle() {
    std::lock_guard lock(m_mutex);
    if (m_next == 0)  // 2^32 handles used: refuse rather than reuse
        return 0;
    return m_next++;
}

std::uint64_t Registry::epoch() {
    std::lock_guard lock(m_mutex);
    return m_epoch;
}

bool Registry::add(std::shared_ptr<Channel> channel, std::uint64_t epoch) {
    std::lock_guard lock(m_mutex);
    // An open that read 4 is refused once beginRelease() makes it 5, and still after endRelease()
    // makes it 6; one that read 5 fails the parity test.
    if (epoch != m_epoch || epoch % 2 != 0)
        return false;
    const std::uint32_t handle = channel->handle();
    m_channels.emplace(handle, std::move(channel));
    return true;
}

std::shared_ptr<Channel> Registry::find(std::uint32_t handle) {
    std::lock_guard lock(m_mutex);
    const auto it = m_channels.find(handle);
    return it == m_channels.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> Registry::remove(std::uint32_t handle) {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_channels.find(handle);
        if (it == m_channels.end())
            return nullptr;
        channel = std::move(it->second);
        m_channels.erase(it);
    }
    // Outside the lock, so markReleased() never runs with m_mutex held.
    channel->markReleased();
    return channel;
}

std::vector<std::shared_ptr<Channel>> Registry::beginRelease() {
    std::vector<std::shared_ptr<Channel>> all;
    {
        std::lock_guard lock(m_mutex);
        ++m_epoch;
        all.reserve(m_channels.size());
        for (auto& [handle, channel] : m_channels)
            all.push_back(std::move(channel));
        m_channels.clear();
    }
    for (const auto& channel : all)
        channel->markReleased();
    return all;
}

void Registry::endRelease() {
    std::lock_guard lock(m_mutex);
    ++m_epoch;
}

}  // namespace engine
