// An output device, as the mixing thread sees it, and what every device
// plays from.
//
// A device's callback runs on its own thread (SDL's, or libpulse's for a
// PulseAudio server; a test's own for the tests' device) and only fills from
// the DeviceFeed: no lock of the engine's, no allocation, no file I/O there.
// The output's first device is opened on the caller of Init (Output::open,
// under the turn); from then on everything else a device does (start, end,
// watch, open again, hand over to a successor it opens) runs on the mixing
// thread, between its blocks, in prepare(), drive() and successor(), and
// stop() once the mixing thread has ended (or on it, as it ends).
// heardDeviceFrame() is any thread's. One file per output:
// device_pulse.cpp, device_sdl.cpp, and the tests' own device_test.cpp; the
// feed, which ties the output's ring and clock together, is the output's
// (output.cpp). Every thread: engine/THREADS.md.
#pragma once

#include "heard_clock.h"
#include "ring.h"

#include <SDL.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace engine {

inline std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The client and its stream are named after the program on every output:
// that is the line a desktop's volume control shows for it.
inline constexpr const char* kStreamName = "Quavern";

// What every device plays: the output's ring and the clock of what was handed
// over, both owned by the output, which outlives its devices' callbacks.
class DeviceFeed {
public:
    DeviceFeed(OutputRing& ring, HeardClock& clock, SDL_sem* wake) : m_ring(ring), m_clock(clock), m_wake(wake) {}
    DeviceFeed(const DeviceFeed&) = delete;
    DeviceFeed& operator=(const DeviceFeed&) = delete;

    // Device thread: `frames` stereo s16 frames into `out`, device frames
    // from `first` on: the lead, then the ring's frames (silence where it has
    // none), noting where they came from. Returns how many were the ring's.
    std::size_t fill(std::int16_t* out, std::size_t frames, std::uint64_t first);
    // Device thread, after a fill: the mixing thread may have room again.
    void wakeMixer() { SDL_SemPost(m_wake); }

    // Mixing thread, before a device starts (then the device thread's):
    // frames of silence ahead of the ring's next frame. The lead is no frame
    // of the ring's and gets no segment: through it the position stays where
    // it stood, as before the device started.
    void setLead(std::size_t frames) { m_leadFrames = frames; }

    // Device frame after the last one handed to any device. Read by the
    // mixing thread while no device callback runs: a device that starts
    // numbers its frames on from here.
    std::uint64_t handedOver() const { return m_handedOver.load(std::memory_order_relaxed); }

    // Any thread: the ring frame heard, given the device frame heard now.
    double heardFrame(double device) { return m_clock.heardFrame(device); }
    // Any thread: device frame after the last frame of sound handed over.
    std::uint64_t soundEnd() const { return m_clock.soundEnd(); }

    // Device thread: a sound server went away with the frames from device
    // frame `heard` on. The ring still holds them (its history), and the next
    // fill hands them over again, from the one the position stands at; the
    // mixing thread may be writing meanwhile.
    void lostFrom(std::uint64_t heard);
    // Mixing thread, once the device's callbacks have ended for good: the
    // next fill hands over again from ring frame `heard`, the one heard last.
    void replayFrom(double heard);

private:
    OutputRing& m_ring;
    HeardClock& m_clock;
    SDL_sem* m_wake;
    std::size_t m_leadFrames = 0;                // see setLead()
    std::atomic<std::uint64_t> m_handedOver{0};  // device thread writes
};

// The mixing thread's state at the top of each turn of its loop.
struct MixerState {
    std::uint64_t readyFrames;  // in the ring, not yet taken by the device
    bool ringFull;              // no room for another block: the mixing thread waits
    bool idle;                  // nothing left to mix
    std::int64_t nowNs;         // steady clock
};

class Device {
public:
    virtual ~Device() = default;
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Mixing thread, once, before anything is mixed.
    virtual void prepare() {}
    // Mixing thread, each turn of its loop: starts the device once its first
    // request can be met (a request the ring could not meet would be played
    // as silence), ends it, watches it.
    virtual void drive(const MixerState& state) = 0;
    // Mixing thread, after drive(): a device that takes over from this one
    // for good (this one is stopped by then), or null.
    virtual std::unique_ptr<Device> successor(const MixerState& /*state*/) { return nullptr; }
    // Any thread: the device frame being heard now; negative before the
    // device has played any. Stands still once the device has stopped.
    virtual double heardDeviceFrame() = 0;
    // After the mixing thread has ended (or on it, as it ends): no callback
    // runs after this; heardDeviceFrame() may still be called.
    virtual void stop() = 0;
};

// Whether SDL_AUDIODRIVER names a driver: then the output is that driver's
// (PulseAudio's if it names that), and the engine puts none of its own choice
// (PipeWire's own output) in its place.
enum class DriverChoice { Engine, User };

// A stream on the user's PulseAudio server; null where none answers, or where
// the engine was built without libpulse. With DriverChoice::Engine, a server
// that keeps refusing hands the output over to PipeWire's own.
std::unique_ptr<Device> openPulseDevice(DeviceFeed& feed, DriverChoice choice);
// SDL's output: PipeWire's own where it answers and the engine chooses, else
// SDL's choice (SDL_AUDIODRIVER honoured). Checks that the default device
// opens at 44,100 Hz stereo s16; null when none does.
std::unique_ptr<Device> openSdlDevice(DeviceFeed& feed, DriverChoice choice);
// SDL on PipeWire's own output, to take over from a device asked to hold
// `bufferFrames`; null where PipeWire does not answer (and on Windows).
std::unique_ptr<Device> openPipeWireDevice(DeviceFeed& feed, int bufferFrames);
#ifdef QUAVERN_ENGINE_TESTING
// The tests' own device (device_test.h): whether a test chose it, and it.
bool testOutputChosen();
std::unique_ptr<Device> openTestDevice(DeviceFeed& feed);
// Whether SDL's devices opened from now on play a lead of silence on every
// driver, not only on WASAPI (tests).
void setSdlLeadOnEveryDriver(bool every);
#endif

}  // namespace engine
