// SDL's output: PipeWire's own where the engine chooses and PipeWire answers,
// else the driver SDL picks or SDL_AUDIODRIVER names (on Windows, WASAPI).
//
// Threads: callback() on SDL's audio thread, under SDL's device lock. The
// first start() and probe() on the caller of Init (openSdlDevice), before the
// mixing thread starts; then everything on the mixing thread (the calls of
// device.h, start() again included, and openPipeWireDevice() from another
// device's successor()), and stop() once it has ended; heardDeviceFrame() on
// any thread, through the last callback's seqlock. The engine takes no lock
// here; SDL's device calls are made from one thread at a time (see
// m_probeCloser).
#include "channel.h"
#include "device.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace engine {

namespace {

#ifdef QUAVERN_ENGINE_TESTING
std::atomic<bool> g_leadOnEveryDriver{false};
#endif

enum class Driver { PipeWire, Any };

class SdlDevice final : public Device {
public:
    // Device buffer asked of SDL, frames: 2048 (46 ms). SDL asks a sound
    // server for one such buffer as its whole latency (PulseAudio's tlength)
    // and ALSA for two periods of it; its audio thread must hand over the
    // next one before the device has played the last, at normal priority
    // where the system grants no real-time scheduling. A PulseAudio server
    // gaps too often at that for SDL to serve it (the server is fed directly,
    // device_pulse.cpp); SDL serves the other drivers. An output that works
    // in a size of its own (WASAPI: its 10 ms period) keeps it.
    static constexpr int kDeviceFrames = 2048;
    // Device buffers of silence ahead of the first sound on SDL's WASAPI
    // output (30 ms at its 10 ms period); see openDevice().
    static constexpr std::size_t kLeadBuffers = 3;
    // No callback of PipeWire's for this long: its server went away. Its
    // graph asks every 46 ms (one device buffer) while it runs.
    static constexpr int kStalledMs = 1000;
    // Between two tries to open PipeWire's output again.
    static constexpr int kRetryMs = 250;

    SdlDevice(DeviceFeed& feed, int bufferFrames) : m_feed(feed), m_bufferFrames(bufferFrames) {}
    ~SdlDevice() override { joinProbeCloser(); }

    // Initialises SDL's audio subsystem: with PipeWire's own output alone
    // (`Driver::PipeWire`, and only where it has a sink), or SDL's own choice
    // (`Driver::Any`, SDL_AUDIODRIVER honoured). False when it does not start.
    bool start(Driver driver);
    // Checks that the default device opens. The device itself is opened for
    // good when the first blocks are ready: opened now, it would fill the
    // sound server with silence, and a start would be heard only after it.
    // The device opened to check is closed on a thread of its own (see
    // m_probeCloser), so this returns once it has opened. Quits SDL's audio
    // and returns false when it does not open.
    bool probe();

    void prepare() override { joinProbeCloser(); }
    void drive(const MixerState& state) override;
    double heardDeviceFrame() override;
    void stop() override {
        joinProbeCloser();
        quit();
    }

private:
    static void SDLCALL callback(void* userdata, Uint8* stream, int len);
    // What is asked of SDL: 44,100 Hz stereo s16, kDeviceFrames, our callback.
    SDL_AudioSpec spec();
    // Opens SDL's device for good and starts it; false when it does not open.
    bool openDevice();
    // Closes the device (its callback has returned for good when this
    // returns) and quits SDL's audio subsystem.
    void quit();
    // On PipeWire's own output, a server that went away stops the callbacks
    // without a word from SDL; after kStalledMs without one the device is
    // closed, and opened again every kRetryMs until a server answers.
    void watchPipeWire(std::int64_t nowNs);
    void revive(std::int64_t nowNs);
    void joinProbeCloser() {
        if (m_probeCloser.joinable())
            m_probeCloser.join();
    }

    DeviceFeed& m_feed;

    // The mixing thread's (and open's, before it starts).
    bool m_sdlAudio = false;  // SDL's audio subsystem is initialised
    SDL_AudioDeviceID m_device = 0;
    bool m_onPipeWire = false;          // SDL's driver is PipeWire's own output
    bool m_reviving = false;            // the device is to be opened again, kRetryMs apart
    bool m_failed = false;              // the device did not open, on a driver not tried again
    std::int64_t m_nextTryNs = 0;       // the next try to open it again
    std::int64_t m_deviceOpenedNs = 0;  // when the device last opened
    // Closes the device probe() opened to check it. SDL lets its audio
    // thread play out two device buffers before a close returns, time in
    // which the program would otherwise wait with nothing on the screen.
    // Started by probe(); joined by the mixing thread as it starts, before
    // anything is mixed or the device is opened for good (SDL's device calls
    // are not made from two threads at once, and the disk driver's next
    // device writes the same file); else by stop() or the destructor.
    std::thread m_probeCloser;

    // Device buffer as granted, frames; written when the device opens, read
    // by heardDeviceFrame().
    std::atomic<int> m_bufferFrames;
    // Device frames handed over (set as the device opens, then the
    // callback's).
    std::uint64_t m_frames = 0;
    // The last callback, as a seqlock: written by the callback, read by
    // heardDeviceFrame().
    std::atomic<std::uint32_t> m_cbSeq{0};
    std::atomic<std::uint64_t> m_cbDeviceEnd{0};  // device frames handed over after the callback
    std::atomic<std::int64_t> m_cbTimeNs{0};      // steady clock at the callback; 0 before the first
};

bool SdlDevice::start(Driver driver) {
#ifdef _WIN32
    if (driver == Driver::PipeWire)
        return false;
#endif
    // Audio only: the toolkit owns video and events in this process. SDL's
    // audio pulls in its event subsystem, which would otherwise take over
    // SIGINT and SIGTERM and turn them into quit events nobody reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, kStreamName);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, kStreamName);
    // SDL 2.26 tries ALSA before PipeWire, and where PipeWire runs without
    // its PulseAudio server, ALSA's default device is none. Only an override
    // wins over SDL_AUDIODRIVER set but empty, which is no choice.
    if (driver == Driver::PipeWire)
        SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "pipewire", SDL_HINT_OVERRIDE);
    bool started = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (driver == Driver::PipeWire) {
        SDL_ResetHint(SDL_HINT_AUDIODRIVER);
        const char* current = started ? SDL_GetCurrentAudioDriver() : nullptr;
        // A PipeWire with no default sink (no session manager yet to link
        // streams, or one that gives it no audio) would take a stream that
        // never starts, and SDL's open waits for ever for its start.
        char* sink = nullptr;
        SDL_AudioSpec sinkSpec{};
        const bool ready = started && current != nullptr && std::strcmp(current, "pipewire") == 0 &&
                           SDL_GetDefaultAudioInfo(&sink, &sinkSpec, 0) == 0;
        SDL_free(sink);
        if (started && !ready) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            started = false;
        }
    }
    m_sdlAudio = started;
    const char* current = started ? SDL_GetCurrentAudioDriver() : nullptr;
    m_onPipeWire = current != nullptr && std::strcmp(current, "pipewire") == 0;
    return started;
}

void SdlDevice::quit() {
    if (m_device != 0) {
        SDL_CloseAudioDevice(m_device);  // waits for the callback to return
        m_device = 0;
    }
    if (m_sdlAudio) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_sdlAudio = false;
    }
}

// The device's buffer is taken as the output grants it (SDL_AUDIO_ALLOW_SAMPLES_CHANGE
// where it is opened). An output that works in a size of its own (WASAPI: the
// device period, 10 ms, whatever is asked) would otherwise get a converter
// between it and the callback that holds up to one more buffer asked for,
// which heardDeviceFrame() does not count: the position would then run behind
// the sound by most of that buffer.
SDL_AudioSpec SdlDevice::spec() {
    SDL_AudioSpec want{};
    want.freq = kOutputRate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = kDeviceFrames;
    want.callback = &SdlDevice::callback;
    want.userdata = this;
    return want;
}

bool SdlDevice::probe() {
    SDL_AudioSpec want = spec();
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID probe = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (probe == 0) {
        quit();
        return false;
    }
    m_bufferFrames.store(have.samples > 0 ? have.samples : kDeviceFrames, std::memory_order_relaxed);
    try {
        m_probeCloser = std::thread([probe] { SDL_CloseAudioDevice(probe); });
    } catch (const std::system_error&) {
        SDL_CloseAudioDevice(probe);  // without a thread, here
    }
    return true;
}

bool SdlDevice::openDevice() {
    // SDL's WASAPI output hands the device one period at a time, and Wine's
    // WASAPI starts its sound server's stream on the first period and wakes
    // the output for the next one only a period later: the sound of the first
    // periods races the stream's start, and under load the server often ran
    // dry just after the first sound. Three periods of silence ahead of the
    // sound let that race run in silence, for 30 ms more before the first
    // sound, on Windows' own WASAPI too. The lead is set before the device
    // exists and is the device thread's from then on.
    const char* driver = SDL_GetCurrentAudioDriver();
    const bool wasapi = driver != nullptr && std::strcmp(driver, "wasapi") == 0;
    bool lead = wasapi;
#ifdef QUAVERN_ENGINE_TESTING
    lead = lead || g_leadOnEveryDriver.load(std::memory_order_relaxed);
#endif
    m_feed.setLead(lead ? kLeadBuffers * static_cast<std::size_t>(m_bufferFrames.load(std::memory_order_relaxed)) : 0);
    // The device's frames go on from those of every device before it, so
    // that the clock's segments still tell which frame is heard.
    m_frames = m_feed.handedOver();
    SDL_AudioSpec want = spec();
    SDL_AudioSpec have{};
    m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (m_device == 0)
        return false;
    m_bufferFrames.store(have.samples > 0 ? have.samples : kDeviceFrames, std::memory_order_relaxed);
    m_deviceOpenedNs = steadyNowNs();
    SDL_PauseAudioDevice(m_device, 0);
    return true;
}

void SDLCALL SdlDevice::callback(void* userdata, Uint8* stream, int len) {
    auto* self = static_cast<SdlDevice*>(userdata);
    const std::size_t frames = static_cast<std::size_t>(len) / 4;
    const std::uint64_t first = self->m_frames;
    self->m_feed.fill(reinterpret_cast<std::int16_t*>(stream), frames, first);
    self->m_frames += frames;

    const std::uint32_t seq = self->m_cbSeq.load(std::memory_order_relaxed);
    // Odd while the pair changes; the release stores keep the odd mark ahead of them.
    self->m_cbSeq.store(seq + 1, std::memory_order_relaxed);
    self->m_cbDeviceEnd.store(first + frames, std::memory_order_release);
    self->m_cbTimeNs.store(steadyNowNs(), std::memory_order_release);
    self->m_cbSeq.store(seq + 2, std::memory_order_release);

    self->m_feed.wakeMixer();
}

// SDL says nothing of which frame the device plays, so it is estimated from
// the last callback: at a callback the device is handed the frames up to
// deviceEnd; we take it that the device still holds one more buffer ahead of
// that one (SDL asks a server for one buffer in all, ALSA for two periods of
// one), and that buffers play at the output rate. So the device frame heard is
//   deviceEnd - 2 * bufferFrames + min(time since the callback * 44100, bufferFrames),
// within about one device buffer of the truth for SDL's ALSA, disk and dummy
// drivers.
double SdlDevice::heardDeviceFrame() {
    std::uint64_t deviceEnd = 0;
    std::int64_t timeNs = 0;
    for (;;) {
        const std::uint32_t s1 = m_cbSeq.load(std::memory_order_acquire);
        deviceEnd = m_cbDeviceEnd.load(std::memory_order_acquire);
        timeNs = m_cbTimeNs.load(std::memory_order_acquire);
        const std::uint32_t s2 = m_cbSeq.load(std::memory_order_acquire);
        if (s1 == s2 && (s1 & 1u) == 0)
            break;
    }
    if (timeNs == 0)
        return -1.0;
    const double elapsed = static_cast<double>(steadyNowNs() - timeNs) * 1e-9 * kOutputRate;
    const double buffer = m_bufferFrames.load(std::memory_order_relaxed);
    return static_cast<double>(deviceEnd) - 2 * buffer + std::clamp(elapsed, 0.0, buffer);
}

void SdlDevice::drive(const MixerState& state) {
    if (m_device == 0) {
        // SDL asks for two buffers at once.
        const auto buffer = static_cast<std::uint64_t>(m_bufferFrames.load(std::memory_order_relaxed));
        if (state.readyFrames == 0 || (state.readyFrames < 2 * buffer && !state.ringFull && !state.idle))
            return;
        if (m_reviving) {
            revive(state.nowNs);
        } else if (!m_failed && !openDevice()) {
            m_failed = !m_onPipeWire;  // PipeWire's is tried again
            if (m_onPipeWire) {
                quit();
                m_reviving = true;
            }
        }
    } else if (m_onPipeWire) {
        watchPipeWire(state.nowNs);
    }
}

void SdlDevice::watchPipeWire(std::int64_t nowNs) {
    const std::int64_t last = std::max(m_cbTimeNs.load(std::memory_order_acquire), m_deviceOpenedNs);
    if (nowNs - last < std::int64_t{kStalledMs} * 1000000)
        return;
    // What the dead stream held is never heard: the next stream gets it again
    // from where the position stands, as after a lost PulseAudio stream.
    const double heard = m_feed.heardFrame(heardDeviceFrame());
    quit();  // its callback has returned for good
    m_feed.replayFrom(heard);
    m_reviving = true;
    m_nextTryNs = nowNs + std::int64_t{kRetryMs} * 1000000;
}

void SdlDevice::revive(std::int64_t nowNs) {
    if (nowNs < m_nextTryNs)
        return;
    m_nextTryNs = nowNs + std::int64_t{kRetryMs} * 1000000;
    if (!start(Driver::PipeWire))
        return;
    if (openDevice()) {
        m_reviving = false;
    } else {
        quit();
    }
}

}  // namespace

std::unique_ptr<Device> openSdlDevice(DeviceFeed& feed, DriverChoice choice) {
    auto device = std::make_unique<SdlDevice>(feed, SdlDevice::kDeviceFrames);
    // PipeWire's own output first where the engine chooses, then SDL's choice.
    const bool started =
        (choice == DriverChoice::Engine && device->start(Driver::PipeWire)) || device->start(Driver::Any);
    if (!started || !device->probe())
        return nullptr;
    return device;
}

std::unique_ptr<Device> openPipeWireDevice(DeviceFeed& feed, int bufferFrames) {
    auto device = std::make_unique<SdlDevice>(feed, bufferFrames);
    if (!device->start(Driver::PipeWire))
        return nullptr;
    return device;
}

#ifdef QUAVERN_ENGINE_TESTING
void setSdlLeadOnEveryDriver(bool every) { g_leadOnEveryDriver.store(every, std::memory_order_relaxed); }
#endif

}  // namespace engine
