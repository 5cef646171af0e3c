// The output device (SDL2) and the mixing thread that feeds it.
//
// Decoding, resampling and mixing run on the mixing thread, which fills a
// lock-free single-producer/single-consumer ring of 44,100 Hz stereo s16
// frames ahead of the device. SDL's audio callback only copies from the ring
// (silence on underrun): no lock, no allocation, no file I/O there.
#pragma once

#include "channel.h"

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

class Output : public std::enable_shared_from_this<Output> {
public:
    // Frames the mixing thread mixes at a time (5.8 ms).
    static constexpr std::size_t kBlockFrames = 256;
    // Ring capacity in frames (186 ms): margin against a late mixing thread on
    // a busy machine (a 93 ms ring underran on a 2-core machine at load 6). It
    // is empty while nothing plays, so a new channel's first block goes out
    // with the next device callback; its size adds no latency to a start.
    static constexpr std::size_t kRingFrames = 8192;
    // Device buffer asked of SDL, frames: 20 ms, a whole number of
    // milliseconds, so that drivers pacing by a millisecond sleep (disk,
    // dummy) run at the true rate.
    static constexpr int kDeviceFrames = 882;

    // Initialises SDL's audio subsystem and opens the default device at 44,100 Hz
    // stereo s16, then starts the mixing thread. Null when no output opens.
    static std::shared_ptr<Output> open();
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Adds a channel to the mix and wakes the mixing thread at once.
    void play(std::shared_ptr<Channel> channel);

    // Global output frame being heard now (see the .cpp for the estimate); may be
    // negative before the first frame reached the device.
    double heardFrame() const;

    // Stops the mixing thread and closes the device. From the mixing thread
    // itself (a sync callback freeing the engine), the thread is handed back in
    // `selfThread` to be joined later instead of joining itself.
    void shutdown(std::thread* selfThread);

    // Device buffer in frames as SDL granted it.
    int deviceFrames() const { return m_deviceFrames; }

private:
    Output() = default;
    static void SDLCALL audioCallback(void* userdata, Uint8* stream, int len);
    void fillDevice(std::int16_t* out, std::size_t frames);
    void mixerLoop();
    void mixBlock(std::uint64_t outFrame);

    // Set at open, then read only.
    SDL_AudioDeviceID m_device = 0;
    int m_deviceFrames = kDeviceFrames;
    SDL_sem* m_wake = nullptr;  // posted by the callback, play() and shutdown()

    // The ring. Written by the mixing thread (m_written), read by the callback (m_read).
    std::vector<std::int16_t> m_ring = std::vector<std::int16_t>(kRingFrames * 2);
    std::atomic<std::uint64_t> m_written{0};  // frames, cumulative
    std::atomic<std::uint64_t> m_read{0};     // frames, cumulative
    bool m_primed = false;                    // callback thread only

    // Last callback, as a seqlock: written by the callback, read by heardFrame().
    std::atomic<std::uint32_t> m_cbSeq{0};
    std::atomic<std::uint64_t> m_cbReadEnd{0};  // m_read after the callback's copy
    std::atomic<std::int64_t> m_cbTimeNs{0};    // steady clock at the callback

    // Channels to mix. Guarded by m_playMutex; the mixing thread takes a copy.
    std::mutex m_playMutex;
    std::vector<std::shared_ptr<Channel>> m_playing;

    // Mixing thread only.
    std::vector<std::shared_ptr<Channel>> m_mixList;
    std::vector<float> m_mix = std::vector<float>(kBlockFrames * 2);

    std::atomic<bool> m_stop{false};
    // Device buffers that ran dry while playing, since the process started
    // (callback writes, tests read).
    static std::atomic<std::uint64_t> s_underruns;

public:
    static std::uint64_t underruns() { return s_underruns.load(std::memory_order_relaxed); }

private:
    std::thread m_thread;  // owned here; joined by shutdown()
};

// True on the engine's mixing thread (where sync callbacks run).
bool onMixingThread();

}  // namespace engine
