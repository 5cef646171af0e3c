// Handle -> channel. Handles count up from 1 and are never reused in a process.
#pragma once

#include "channel.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace engine {

class Registry {
public:
    // A new handle for a channel about to be made.
    std::uint32_t newHandle();
    void add(std::shared_ptr<Channel> channel);
    // Shared ownership for the length of a call: a concurrent release (StreamFree
    // or Free) drops only the registry's reference.
    std::shared_ptr<Channel> find(std::uint32_t handle);
    // Removes the handle and marks the channel released; null if unknown.
    std::shared_ptr<Channel> remove(std::uint32_t handle);
    // Removes every handle and marks each channel released.
    std::vector<std::shared_ptr<Channel>> removeAll();

private:
    std::mutex m_mutex;
    std::uint32_t m_next = 1;
    std::unordered_map<std::uint32_t, std::shared_ptr<Channel>> m_channels;
};

}  // namespace engine
