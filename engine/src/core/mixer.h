// The mixing thread's loop: decodes, resamples and mixes the playing
// channels a block at a time into the ring, ahead of the device, and drives
// the device between blocks.
//
// Threads: run() is the mixing thread, started by Output::open; play() and
// device() any thread; stop() on the thread that stopped the loop, once run()
// has returned, or on the mixing thread itself. End syncs run on the mixing
// thread from the voices' mixInto(), with no lock held.
//
// Lock order: m_playMutex alone, never held while a channel's lock is taken,
// a device is driven or stopped, or a sync runs.
#pragma once

#include "playing_voice.h"
#include "device.h"
#include "ring.h"

#include <SDL.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace engine {

class Mixer {
public:
    // `wake` is posted by the device after each fill, by play() and by
    // whoever stops the loop; the ring and it outlive the mixer.
    Mixer(OutputRing& ring, SDL_sem* wake);
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // Before run(): the device the output plays on.
    void setDevice(std::unique_ptr<Device> device);
    // Any thread: the device playing now. Every device the mixer played on
    // lives as long as the mixer.
    Device& device() const { return *m_current.load(std::memory_order_acquire); }

    // Any thread: adds a channel to the mix and wakes the mixing thread.
    void play(std::shared_ptr<PlayingVoice> channel);

    // The mixing thread: mixes until `stop` is set (and the wake posted).
    void run(const std::atomic<bool>& stop);
    // True on the thread in run().
    bool onItsThread() const;

    // Once run() has returned (or on its thread, from a sync callback freeing
    // the engine): stops every device played on and lets the channels go.
    void stop();

private:
    void mixBlock(std::uint64_t outFrame);

    OutputRing& m_ring;
    SDL_sem* m_wake;

    // Every device played on, in order; the last is m_current. Appended by
    // the mixing thread where a device hands over to its successor.
    std::vector<std::unique_ptr<Device>> m_devices;
    std::atomic<Device*> m_current{nullptr};  // written by the mixing thread, read by anyone

    // Channels to mix. Guarded by m_playMutex; the mixing thread takes a copy.
    std::mutex m_playMutex;
    std::vector<std::shared_ptr<PlayingVoice>> m_playing;

    // Mixing thread only.
    std::vector<std::shared_ptr<PlayingVoice>> m_mixList;
    std::vector<float> m_mix = std::vector<float>(OutputRing::kBlockFrames * 2);
};

// True on the engine's mixing thread (where sync callbacks run).
bool onMixingThread();

}  // namespace engine
