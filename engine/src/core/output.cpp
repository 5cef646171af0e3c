#include "output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace engine {

namespace {

// The Output whose mixing thread this is; null on every other thread.
thread_local const Output* tl_mixerOf = nullptr;
#ifdef _WIN32
// Made as the library loads, not by a mixing thread (MakeThreadStateAtLoad in
// lifetime.cpp says why).
[[maybe_unused]] const bool g_mixerOfMadeAtLoad = (tl_mixerOf = nullptr, true);
#endif

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool onMixingThread() { return tl_mixerOf != nullptr; }

#ifdef QUAVERN_ENGINE_TESTING
std::atomic<std::uint64_t> Output::s_underruns{0};
std::atomic<bool> Output::s_leadOnEveryDriver{false};
#endif

// The device's buffer is taken as the output grants it (SDL_AUDIO_ALLOW_SAMPLES_CHANGE
// where it is opened). An output that works in a size of its own (WASAPI: the
// device period, 10 ms, whatever is asked) would otherwise get a converter
// between it and the callback that holds up to one more buffer asked for,
// which heardFrame() does not count: through Wine's WASAPI the position was
// then 26-32 ms behind the sound (median), and 0-11 ms from it once the
// callback was the device's own.
SDL_AudioSpec Output::deviceSpec() {
    SDL_AudioSpec want{};
    want.freq = kOutputRate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = Output::kDeviceFrames;
    want.callback = &Output::audioCallback;
    want.userdata = this;
    return want;
}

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

bool Output::startSdl(Driver driver) {
    // Audio only: the toolkit owns video and events in this process. SDL's
    // audio pulls in its event subsystem, which would otherwise take over
    // SIGINT and SIGTERM and turn them into quit events nobody reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, PulseSink::kStreamName);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, PulseSink::kStreamName);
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

void Output::quitSdl() {
    if (m_device != 0) {
        SDL_CloseAudioDevice(m_device);  // waits for the callback to return
        m_device = 0;
    }
    if (m_sdlAudio) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_sdlAudio = false;
    }
}

std::shared_ptr<Output> Output::open() {
    std::shared_ptr<Output> out(new Output);
    out->m_wake = SDL_CreateSemaphore(0);
    if (!out->m_wake)
        return nullptr;
    out->m_driverChosen = chosenDriver() != nullptr;
    if (pulseWanted())
        out->m_pulse = PulseSink::connect(&Output::pulseFill, &Output::pulseLost, out.get());
    if (out->m_pulse) {
        out->m_pulseActive.store(true, std::memory_order_relaxed);
        out->m_deviceFrames.store(static_cast<int>(PulseSink::kTargetFrames), std::memory_order_relaxed);
    } else {
        // Where no PulseAudio server answers, PipeWire's own output, then SDL's choice.
#ifndef _WIN32
        const bool started = (!out->m_driverChosen && out->startSdl(Driver::PipeWire)) || out->startSdl(Driver::Any);
#else
        const bool started = out->startSdl(Driver::Any);
#endif
        if (!started)
            return nullptr;
        // The device must exist now (a failed start is reported here), but it
        // is opened for good only when the first blocks are ready: opened now,
        // it would fill the sound server with silence, and a start would be
        // heard only after it.
        SDL_AudioSpec want = out->deviceSpec();
        SDL_AudioSpec have{};
        const SDL_AudioDeviceID probe = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
        if (probe == 0) {
            out->quitSdl();
            return nullptr;
        }
        out->m_deviceFrames.store(have.samples > 0 ? have.samples : kDeviceFrames, std::memory_order_relaxed);
        try {
            out->m_probeCloser = std::thread([probe] { SDL_CloseAudioDevice(probe); });
        } catch (const std::system_error&) {
            SDL_CloseAudioDevice(probe);  // without a thread, here
        }
    }
    out->m_playing.reserve(16);
    out->m_mixList.reserve(16);
    // The thread keeps the Output alive until it has left its loop.
    out->m_thread = std::thread([self = out] { self->mixerLoop(); });
    return out;
}

void Output::joinProbeCloser() {
    if (m_probeCloser.joinable())
        m_probeCloser.join();
}

bool Output::openDevice() {
    // SDL's WASAPI output hands the device one period at a time, and Wine's
    // WASAPI starts its sound server's stream on the first period and wakes
    // the output for the next one only a period later: the sound of the first
    // periods races the stream's start. With three busy loops on two cores
    // the server ran dry there in 9 starts of 12, and in about half the
    // starts of SDL alone: 25 ms of silence just after the first sound. Three
    // periods of silence ahead of the sound let that race run in silence (2
    // starts in 36 broke), for 30 ms more before the first sound, on Windows'
    // own WASAPI too. The lead is set before the device exists and is the
    // device thread's from then on.
    const char* driver = SDL_GetCurrentAudioDriver();
    const bool wasapi = driver != nullptr && std::strcmp(driver, "wasapi") == 0;
    bool lead = wasapi;
#ifdef QUAVERN_ENGINE_TESTING
    lead = lead || s_leadOnEveryDriver.load(std::memory_order_relaxed);
#endif
    m_leadFrames = lead ? kLeadBuffers * static_cast<std::size_t>(m_deviceFrames.load(std::memory_order_relaxed)) : 0;
    SDL_AudioSpec want = deviceSpec();
    SDL_AudioSpec have{};
    m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (m_device == 0)
        return false;
    m_deviceFrames.store(have.samples > 0 ? have.samples : kDeviceFrames, std::memory_order_relaxed);
    m_deviceOpenedNs = steadyNowNs();
    SDL_PauseAudioDevice(m_device, 0);
    return true;
}

Output::~Output() {
    // An open() that failed after the check (no mixing thread) has no shutdown().
    joinProbeCloser();
    if (m_wake)
        SDL_DestroySemaphore(m_wake);
}

void Output::shutdown(std::thread* selfThread) {
    m_stop.store(true, std::memory_order_release);
    SDL_SemPost(m_wake);
    if (tl_mixerOf == this) {
        *selfThread = std::move(m_thread);
    } else if (m_thread.joinable()) {
        m_thread.join();
    }
    // The mixing thread has ended (or is this one): nothing else touches the device.
    if (m_pulse)
        m_pulse->stop();  // kept: a position query may still be reading it
    joinProbeCloser();
    quitSdl();
    std::lock_guard lock(m_playMutex);
    m_playing.clear();
}

void Output::play(std::shared_ptr<PlayingVoice> channel) {
    {
        std::lock_guard lock(m_playMutex);
        if (std::find(m_playing.begin(), m_playing.end(), channel) == m_playing.end())
            m_playing.push_back(std::move(channel));
    }
    SDL_SemPost(m_wake);
}

void SDLCALL Output::audioCallback(void* userdata, Uint8* stream, int len) {
    auto* self = static_cast<Output*>(userdata);
    const std::size_t frames = static_cast<std::size_t>(len) / 4;
    self->fillDevice(reinterpret_cast<std::int16_t*>(stream), frames, self->m_sdlFrames);
    self->m_sdlFrames += frames;
}

void Output::pulseFill(void* userdata, std::int16_t* out, std::size_t frames, std::uint64_t first) {
    static_cast<Output*>(userdata)->fillDevice(out, frames, first);
}

// libpulse's thread (the device thread here): the server went away with the
// frames from `heard` on. The ring still holds them (kHistoryFrames), and the
// next stream gets them again, from the one the position stands at.
void Output::pulseLost(void* userdata, std::uint64_t heard, std::uint64_t /*written*/) {
    auto* self = static_cast<Output*>(userdata);
    const std::uint64_t read = self->m_read.load(std::memory_order_relaxed);
    const double heardRing = self->ringFrameAt(static_cast<double>(heard));
    if (heardRing < 0)
        return;  // it was handed nothing
    // The mixing thread may be writing one block over the oldest frames kept.
    const std::uint64_t kept = kHistoryFrames - kBlockFrames;
    const std::uint64_t oldest = read > kept ? read - kept : 0;
    const auto from = std::clamp(static_cast<std::uint64_t>(heardRing), oldest, read);
    self->m_read.store(from, std::memory_order_release);
    self->m_primed = false;
}

void Output::appendSegment(std::uint64_t device, std::uint64_t ring, bool silent) {
    const std::uint32_t seq = m_segSeq.load(std::memory_order_relaxed);
    const std::uint64_t count = m_segCount.load(std::memory_order_relaxed);
    // Odd while the entry changes; the fence keeps the odd mark ahead of it.
    m_segSeq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    Segment& s = m_segments[count % kSegments];
    s.device.store(device, std::memory_order_relaxed);
    s.ring.store(ring, std::memory_order_relaxed);
    s.silent.store(silent, std::memory_order_relaxed);
    m_segCount.store(count + 1, std::memory_order_relaxed);
    m_segSeq.store(seq + 2, std::memory_order_release);
    m_newest = Newest{true, device, ring, silent};
}

double Output::ringFrameAt(double device) const {
    for (;;) {
        const std::uint32_t s1 = m_segSeq.load(std::memory_order_acquire);
        if (s1 & 1u)
            continue;
        const std::uint64_t count = m_segCount.load(std::memory_order_relaxed);
        const std::uint64_t oldest = count > kSegments ? count - kSegments : 0;
        double ring = -1.0;
        for (std::uint64_t i = count; i-- > oldest;) {
            const Segment& s = m_segments[i % kSegments];
            const auto start = static_cast<double>(s.device.load(std::memory_order_relaxed));
            if (start <= device || i == oldest) {
                ring = static_cast<double>(s.ring.load(std::memory_order_relaxed));
                if (start <= device && !s.silent.load(std::memory_order_relaxed))
                    ring += device - start;
                // Before the first frame ever handed over, nothing is heard.
                if (start > device && oldest == 0)
                    ring = -1.0;
                break;
            }
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_segSeq.load(std::memory_order_relaxed) == s1)
            return ring;
    }
}

// The device's thread (SDL's or libpulse's): the lead, then a copy from the
// ring, noting where the frames came from, nothing else.
void Output::fillDevice(std::int16_t* out, std::size_t frames, std::uint64_t first) {
    // The lead is no frame of the ring's and gets no segment: through it the
    // position stays before the first frame, as before the device started.
    const std::size_t lead = std::min(m_leadFrames, frames);
    std::memset(out, 0, lead * 4);
    m_leadFrames -= lead;
    if (frames > lead)
        copyFromRing(out + 2 * lead, frames - lead, first + lead);

    const std::uint32_t seq = m_cbSeq.load(std::memory_order_relaxed);
    // Odd while the pair changes; the release stores keep the odd mark ahead of them.
    m_cbSeq.store(seq + 1, std::memory_order_relaxed);
    m_cbDeviceEnd.store(first + frames, std::memory_order_release);
    m_cbTimeNs.store(steadyNowNs(), std::memory_order_release);
    m_cbSeq.store(seq + 2, std::memory_order_release);

    SDL_SemPost(m_wake);
}

void Output::copyFromRing(std::int16_t* out, std::size_t frames, std::uint64_t first) {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::uint64_t available = m_written.load(std::memory_order_acquire) - read;
    // After an underrun wait until a whole device buffer is ready, so that a
    // late mixing thread comes out as one gap rather than many short ones;
    // with nothing left to mix, what the ring holds is the end of the sound.
    std::size_t copy = 0;
    if (m_primed || available >= frames || m_mixerIdle.load(std::memory_order_acquire))
        copy = static_cast<std::size_t>(std::min<std::uint64_t>(available, frames));
#ifdef QUAVERN_ENGINE_TESTING
    if (m_primed && copy < frames)  // ran dry, or playback ended
        s_underruns.fetch_add(1, std::memory_order_relaxed);
#endif
    m_primed = copy == frames;

    const std::size_t start = static_cast<std::size_t>(read % kStoreFrames);
    const std::size_t part = std::min(copy, kStoreFrames - start);
    std::memcpy(out, m_ring.data() + 2 * start, part * 4);
    std::memcpy(out + 2 * part, m_ring.data(), (copy - part) * 4);
    std::memset(out + 2 * copy, 0, (frames - copy) * 4);
    m_read.store(read + copy, std::memory_order_release);

    if (copy > 0) {
        const bool continues = m_newest.any && !m_newest.silent && m_newest.ring + (first - m_newest.device) == read;
        if (!continues)
            appendSegment(first, read, false);
        m_soundEnd.store(first + copy, std::memory_order_release);
    }
    if (copy < frames && !(m_newest.any && m_newest.silent && m_newest.ring == read + copy))
        appendSegment(first + copy, read + copy, true);
}

// The frame heard now, as a frame of the device, then as the ring's frame
// that it is (the segments). A PulseAudio server says which frame of its
// stream it plays. Measured against a null sink's monitor, that was within
// 2 ms of the sound, except in the first 0.2 s after the stream starts, where
// a sink that had been idle counts its first request played at once. SDL says
// nothing of the sort, so there it is estimated from the last callback: at a
// callback the device is handed the frames up to deviceEnd; we take it that
// the device still holds one more buffer ahead of that one (SDL asks a server
// for one buffer in all, ALSA for two periods of one), and that buffers play
// at the output rate. So the device frame heard is
//   deviceEnd - 2 * deviceFrames + min(time since the callback * 44100, deviceFrames),
// within about one device buffer of the truth for SDL's ALSA, disk and dummy
// drivers. Silence written for want of frames maps to the frame after the
// last one written before it, so through a gap the position stands still,
// from when the gap is heard to when it ends.
double Output::heardFrame() {
    double device = -1.0;
    if (m_pulseActive.load(std::memory_order_acquire)) {
        device = m_pulse->heardFrame();
    } else {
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
        if (timeNs != 0) {
            const double elapsed = static_cast<double>(steadyNowNs() - timeNs) * 1e-9 * kOutputRate;
            const double buffer = m_deviceFrames.load(std::memory_order_relaxed);
            device = static_cast<double>(deviceEnd) - 2 * buffer + std::clamp(elapsed, 0.0, buffer);
        }
    }
    const double ring = device < 0 ? -1.0 : ringFrameAt(device);
    // Estimates may waver by a frame or two (a callback a little late); the
    // position heard never goes back for that, nor while a device that took
    // over from another has played nothing yet.
    double most = m_heardMax.load(std::memory_order_relaxed);
    if (ring < 0)
        return most >= 0 ? most : -static_cast<double>(kRingFrames);
    while (ring > most && !m_heardMax.compare_exchange_weak(most, ring, std::memory_order_relaxed)) {}
    return std::max(ring, most);
}

void Output::drivePulse(std::uint64_t ready, bool full, bool idle) {
    m_drainedIdle = ready == 0 && (idle || m_drainedIdle);
    if (!m_pulseWanted) {
        // The stream starts once its first request can be met (or with all
        // there is): the server asks for all it is to hold at once, and a
        // request the ring could not meet would be played as silence.
        if (ready > 0 && (ready >= PulseSink::kTargetFrames || full || idle)) {
            m_pulse->startStream();
            m_pulseWanted = true;
        }
    } else if (m_drainedIdle &&
               m_pulse->heardFrame() >= static_cast<double>(m_soundEnd.load(std::memory_order_acquire))) {
        // All the sound was heard and the server holds only the silence fed
        // to it since: a new sound would be heard only after that, some 300
        // ms later. The stream ends; the next sound starts a new one, heard
        // at once.
        m_pulse->stopStream();
        m_pulseWanted = false;
    }
}

void Output::leavePulseIfRefused(std::int64_t nowNs) {
#ifndef _WIN32
    if (m_pulse->answering()) {
        m_pulseRefusedNs = 0;
        return;
    }
    if (m_pulseRefusedNs == 0)
        m_pulseRefusedNs = nowNs;
    if (nowNs - m_pulseRefusedNs < std::int64_t{kRefusedMs} * 1000000 || nowNs < m_nextTryNs)
        return;
    m_nextTryNs = nowNs + std::int64_t{kRetryMs} * 1000000;
    if (!startSdl(Driver::PipeWire))
        return;
    // PipeWire's own output answers: it is the device for the rest of the
    // run. The server's stream went with its frames, and m_read stands where
    // they were heard (pulseLost()); the device's frames go on from the
    // stream's, so that the segments still tell which frame is heard.
    m_pulse->stop();
    m_pulseWanted = false;
    m_sdlFrames = m_pulse->writtenFrames();
    const std::uint32_t seq = m_cbSeq.load(std::memory_order_relaxed);
    m_cbSeq.store(seq + 1, std::memory_order_relaxed);
    m_cbDeviceEnd.store(m_sdlFrames, std::memory_order_release);
    m_cbTimeNs.store(0, std::memory_order_release);  // no callback of SDL's yet
    m_cbSeq.store(seq + 2, std::memory_order_release);
    m_pulseActive.store(false, std::memory_order_release);
#else
    (void)nowNs;
#endif
}

void Output::watchPipeWire(std::int64_t nowNs) {
    const std::int64_t last = std::max(m_cbTimeNs.load(std::memory_order_acquire), m_deviceOpenedNs);
    if (nowNs - last < std::int64_t{kStalledMs} * 1000000)
        return;
    // What the dead stream held is never heard: the next stream gets it again
    // from where the position stands, as after a lost PulseAudio stream.
    const double heard = heardFrame();
    quitSdl();  // its callback has returned for good
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::uint64_t oldest = read > kHistoryFrames ? read - kHistoryFrames : 0;
    const auto from = std::clamp(static_cast<std::uint64_t>(std::max(heard, 0.0)), oldest, read);
    m_read.store(from, std::memory_order_release);
    m_primed = false;
    m_reviving = true;
    m_nextTryNs = nowNs + std::int64_t{kRetryMs} * 1000000;
}

void Output::reviveSdl(std::int64_t nowNs) {
    if (nowNs < m_nextTryNs)
        return;
    m_nextTryNs = nowNs + std::int64_t{kRetryMs} * 1000000;
    if (!startSdl(Driver::PipeWire))
        return;
    if (openDevice()) {
        m_reviving = false;
    } else {
        quitSdl();
    }
}

void Output::mixerLoop() {
    tl_mixerOf = this;
    // Above the decoders and the GUI where the system grants it (as root,
    // through a raised RLIMIT_NICE, or through the desktop's real-time
    // broker); the buffers above hold without it.
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
    // The checked device is closed before anything is mixed: its close must
    // end before the device opens for good, and a sync callback on this thread
    // may end the process, which should leave no finished thread unjoined.
    joinProbeCloser();
    bool deviceFailed = false;
    while (!m_stop.load(std::memory_order_acquire)) {
        {
            std::lock_guard lock(m_playMutex);
            m_mixList.assign(m_playing.begin(), m_playing.end());
        }
        const std::uint64_t written = m_written.load(std::memory_order_relaxed);
        const std::uint64_t read = m_read.load(std::memory_order_acquire);
        const bool full = written - read + kBlockFrames > kRingFrames;
        const std::uint64_t ready = written - read;
        const bool idle = m_mixList.empty();
        m_mixerIdle.store(idle, std::memory_order_release);
        const std::int64_t now = steadyNowNs();
        if (m_pulseActive.load(std::memory_order_relaxed)) {
            drivePulse(ready, full, idle);
            if (!m_driverChosen)
                leavePulseIfRefused(now);
        } else if (m_device == 0 && ready > 0 &&
                   (ready >= 2 * static_cast<std::uint64_t>(m_deviceFrames.load(std::memory_order_relaxed)) || full ||
                    idle)) {
            // SDL asks for two buffers at once; a request the ring could not
            // meet would be played as silence.
            if (m_reviving) {
                reviveSdl(now);
            } else if (!deviceFailed && !openDevice()) {
                deviceFailed = !m_onPipeWire;  // PipeWire's is tried again
                if (m_onPipeWire) {
                    quitSdl();
                    m_reviving = true;
                }
            }
        } else if (m_device != 0 && m_onPipeWire) {
            watchPipeWire(now);
        }
        if (idle || full) {
            m_mixList.clear();
            // Woken by each callback, by play() and by shutdown().
            SDL_SemWaitTimeout(m_wake, 100);
            continue;
        }
        mixBlock(written);
        m_mixList.clear();
        m_written.store(written + kBlockFrames, std::memory_order_release);
    }
    m_mixList.clear();
}

void Output::mixBlock(std::uint64_t outFrame) {
    std::fill(m_mix.begin(), m_mix.end(), 0.0f);
    for (const auto& channel : m_mixList) {
        if (!channel->mixInto(m_mix.data(), kBlockFrames, outFrame)) {
            std::lock_guard lock(m_playMutex);
            // Play() may have restarted it meanwhile; then it stays.
            if (!channel->restartRequested())
                m_playing.erase(std::remove(m_playing.begin(), m_playing.end(), channel), m_playing.end());
        }
    }
    const std::size_t start = static_cast<std::size_t>(outFrame % kStoreFrames);
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        std::int16_t* dst = m_ring.data() + 2 * ((start + i) % kStoreFrames);
        for (int c = 0; c < 2; ++c) {
            const float v = std::nearbyint(m_mix[2 * i + static_cast<std::size_t>(c)] * 32768.0f);
            dst[c] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
        }
    }
}

}  // namespace engine
