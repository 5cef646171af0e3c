// The output: the ring of mixed frames, the clock of what was heard, the
// device and the mixing thread that feeds it, tied together.
//
// Decoding, resampling and mixing run on the mixing thread (mixer.h), which
// fills a lock-free single-producer/single-consumer ring (ring.h) of 44,100
// Hz stereo s16 frames ahead of the device (device.h). The device's callback
// only copies from the ring (silence on underrun) and notes where its frames
// came from (heard_clock.h): no lock, no allocation, no file I/O there.
//
// Threads: open() on the caller of Init and shutdown() on the caller of Free,
// both under the turn (lifetime.cpp), shutdown() also on the mixing thread
// itself; play() and heardFrame() on any thread. The locks are the mixer's
// and the device's own; every thread and lock: engine/THREADS.md.
#pragma once

#include "playing_voice.h"
#include "device.h"
#include "heard_clock.h"
#include "mixer.h"
#include "ring.h"

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace engine {

class Output : public std::enable_shared_from_this<Output> {
public:
    // Opens the device: a PulseAudio stream where a server answers and SDL
    // has not been told to use another driver, otherwise SDL's device
    // (device.h), then starts the mixing thread. Null when no output opens.
    // The device starts for good only once its first request can be met: one
    // started now would fill the sound server with silence until then, and a
    // start would be heard only after it.
    static std::shared_ptr<Output> open();
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Adds a channel to the mix and wakes the mixing thread at once.
    void play(std::shared_ptr<PlayingVoice> channel) { m_mixer.play(std::move(channel)); }

    // Global output frame being heard now, the ring's (see the device's
    // heardDeviceFrame() for the estimate); negative before the first frame
    // was. It never goes back, and stands still while the device plays
    // silence for want of frames or no device plays at all (a sound server
    // that went away).
    double heardFrame() { return m_clock.heardFrame(m_mixer.device().heardDeviceFrame()); }

    // Stops the mixing thread and closes the device. From the mixing thread
    // itself (a sync callback freeing the engine), the thread is handed back in
    // `selfThread` to be joined later instead of joining itself.
    void shutdown(std::thread* selfThread);

#ifdef QUAVERN_ENGINE_TESTING
    // Device buffers that ran dry while playing, since the process started (tests).
    static std::uint64_t underruns() { return OutputRing::shortBuffers(); }
    // Tests: the lead on every SDL driver, not only on WASAPI.
    static void setLeadOnEveryDriver(bool every) { setSdlLeadOnEveryDriver(every); }
#endif

private:
    explicit Output(SDL_sem* wake);

    // Set at open, then read only; destroyed last.
    std::unique_ptr<SDL_sem, void (*)(SDL_sem*)> m_wake;
    OutputRing m_ring;
    HeardClock m_clock;
    DeviceFeed m_feed{m_ring, m_clock, m_wake.get()};
    Mixer m_mixer{m_ring, m_wake.get()};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;  // the mixing thread, owned here; joined by shutdown()
};

}  // namespace engine
