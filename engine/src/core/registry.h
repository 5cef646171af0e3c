// Handle -> channel. Handles count up from 1 and are never reused in a process.
//
// Threads: any. m_mutex is taken alone; a channel is marked released (which
// stops its threads) after the lock is let go, and none is destroyed under it.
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
    // Counts releases of every channel (Free): odd while one is under way. An
    // open reads it before its checks and registers only if it is unchanged.
    std::uint64_t epoch();
    // Registers the channel unless a release began since `epoch` was read;
    // false then, and the caller drops the channel.
    bool add(std::shared_ptr<Channel> channel, std::uint64_t epoch);
    // Shared ownership for the length of a call: a concurrent release (StreamFree
    // or Free) drops only the registry's reference.
    std::shared_ptr<Channel> find(std::uint32_t handle);
    // Removes the handle and marks the channel released; null if unknown.
    std::shared_ptr<Channel> remove(std::uint32_t handle);
    // Removes every handle, marks each channel released and refuses new
    // registrations until endRelease(), then and for every open that began before.
    std::vector<std::shared_ptr<Channel>> beginRelease();
    void endRelease();

private:
    std::mutex m_mutex;
    std::uint32_t m_next = 1;
    std::uint64_t m_epoch = 0;
    std::unordered_map<std::uint32_t, std::shared_ptr<Channel>> m_channels;
};

}  // namespace engine
