// The output's open and shutdown (output.h), and the DeviceFeed of device.h,
// whose fill() and lostFrom() run on the device's thread.
#include "output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace engine {

namespace {

const char* chosenDriver() {
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    return driver != nullptr && *driver != '\0' ? driver : nullptr;
}

// Where SDL would pick a PulseAudio server itself, the engine feeds it
// directly; a driver named in SDL_AUDIODRIVER (disk, dummy, alsa...) is SDL's.
bool pulseWanted() {
    const char* driver = chosenDriver();
    return driver == nullptr || std::strcmp(driver, "pulseaudio") == 0 || std::strcmp(driver, "pulse") == 0;
}

}  // namespace

std::size_t DeviceFeed::fill(std::int16_t* out, std::size_t frames, std::uint64_t first) {
    const std::size_t lead = std::min(m_leadFrames, frames);
    std::memset(out, 0, lead * 4);
    m_leadFrames -= lead;
    std::size_t sound = 0;
    if (frames > lead) {
        const OutputRing::Taken taken = m_ring.take(out + 2 * lead, frames - lead);
        m_clock.noteFill(first + lead, frames - lead, taken.firstFrame, taken.frames);
        sound = taken.frames;
    }
    m_handedOver.store(first + frames, std::memory_order_relaxed);
    return sound;
}

void DeviceFeed::lostFrom(std::uint64_t heard) {
    const double heardRing = m_clock.ringFrameAt(static_cast<double>(heard));
    if (heardRing < 0)
        return;  // it was handed nothing
    m_ring.rewindTo(static_cast<std::uint64_t>(heardRing), OutputRing::Writer::MayBeWriting);
}

void DeviceFeed::replayFrom(double heard) {
    m_ring.rewindTo(static_cast<std::uint64_t>(std::max(heard, 0.0)), OutputRing::Writer::IsTheCaller);
}

Output::Output(SDL_sem* wake) : m_wake(wake, &SDL_DestroySemaphore) {}

std::shared_ptr<Output> Output::open() {
    SDL_sem* wake = SDL_CreateSemaphore(0);
    if (!wake)
        return nullptr;
    std::shared_ptr<Output> out(new Output(wake));
    const DriverChoice choice = chosenDriver() != nullptr ? DriverChoice::User : DriverChoice::Engine;
    std::unique_ptr<Device> device;
#ifdef QUAVERN_ENGINE_TESTING
    if (testOutputChosen())
        device = openTestDevice(out->m_feed);
#endif
    if (!device && pulseWanted())
        device = openPulseDevice(out->m_feed, choice);
    if (!device)
        device = openSdlDevice(out->m_feed, choice);
    if (!device)
        return nullptr;
    out->m_mixer.setDevice(std::move(device));
    // The thread keeps the Output alive until it has left its loop.
    out->m_thread = std::thread([self = out] { self->m_mixer.run(self->m_stop); });
    return out;
}

// An open() that failed after the device was checked has no mixing thread
// and no shutdown(): the device's destructor ends what the check left.
Output::~Output() = default;

void Output::shutdown(std::thread* selfThread) {
    m_stop.store(true, std::memory_order_release);
    SDL_SemPost(m_wake.get());
    if (m_mixer.onItsThread()) {
        *selfThread = std::move(m_thread);
    } else if (m_thread.joinable()) {
        m_thread.join();
    }
    // The mixing thread has ended (or is this one): nothing else touches the device.
    m_mixer.stop();
}

}  // namespace engine
