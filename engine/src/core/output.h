// The output device (SDL2) and the mixing thread that feeds it.
//
// Decoding, resampling and mixing run on the mixing thread, which fills a
// lock-free single-producer/single-consumer ring of 44,100 Hz stereo s16
// frames ahead of the device. The device's callback (SDL's, or libpulse's for
// a PulseAudio server) only copies from the ring (silence on underrun) and
// notes where its frames came from: no lock, no allocation, no file I/O there.
#pragma once

#include "playing_voice.h"
#include "pulse_sink.h"

#include <SDL.h>

#include <array>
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
    // Device buffer asked of SDL, frames: 2048 (46 ms). SDL asks a sound
    // server for one such buffer as its whole latency (PulseAudio's tlength)
    // and ALSA for two periods of it; its audio thread must hand over the next
    // one before the device has played the last, at normal priority where the
    // system grants no real-time scheduling. Through a PulseAudio null sink
    // with three busy loops on two cores and priority denied, 882 frames gave
    // 12-26 gaps in 6 s and 2048 frames 4-5, which is why a PulseAudio server
    // is fed directly (pulse_sink.h) and SDL serves the other drivers. An
    // output that works in a size of its own (WASAPI: its 10 ms period) keeps
    // it, and deviceFrames() says which.
    static constexpr int kDeviceFrames = 2048;
    // How far the mixing thread may run ahead of the device, frames (372 ms).
    // With the ring that full, the mixing thread may be kept off a core for
    // some 320 ms (SDL) or 270 ms (PulseAudio, whose requests are 100 ms)
    // before the device finds it short, and the device still holds its own
    // buffer beyond that. It is empty while nothing plays, and the device
    // starts only once its first request can be met, so its size adds nothing
    // to a start.
    static constexpr std::size_t kRingFrames = 16384;
    // Frames the ring keeps behind what the device took (1.5 s): a sound
    // server that goes away takes what it held with it, and what it never
    // played is handed to the next one again from here.
    static constexpr std::size_t kHistoryFrames = 65536;
    static constexpr std::size_t kStoreFrames = kRingFrames + kHistoryFrames;
    // Device buffers of silence ahead of the first sound on SDL's WASAPI
    // output (30 ms at its 10 ms period); see openDevice().
    static constexpr std::size_t kLeadBuffers = 3;

    // Initialises SDL's audio subsystem and checks that the default device opens
    // at 44,100 Hz stereo s16, then starts the mixing thread. Null when no
    // output opens. The device itself is opened for good when the first block
    // is ready: one opened now would fill the sound server with silence until
    // then, and a start would be heard only after it. The device opened to
    // check is closed on a thread of its own (see m_probeCloser), so this
    // returns once it has opened.
    static std::shared_ptr<Output> open();
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Adds a channel to the mix and wakes the mixing thread at once.
    void play(std::shared_ptr<PlayingVoice> channel);

    // Global output frame being heard now (see the .cpp for the estimate);
    // negative before the first frame was. It never goes back, and stands
    // still while the device plays silence for want of frames or no device
    // plays at all (a sound server that went away).
    double heardFrame();

    // Stops the mixing thread and closes the device. From the mixing thread
    // itself (a sync callback freeing the engine), the thread is handed back in
    // `selfThread` to be joined later instead of joining itself.
    void shutdown(std::thread* selfThread);

    // Device buffer in frames as SDL granted it, or what the sound server is asked to hold.
    int deviceFrames() const { return m_deviceFrames.load(std::memory_order_relaxed); }

private:
    Output() = default;
    static void SDLCALL audioCallback(void* userdata, Uint8* stream, int len);
    static void pulseFill(void* userdata, std::int16_t* out, std::size_t frames, std::uint64_t first);
    static void pulseLost(void* userdata, std::uint64_t heard, std::uint64_t written);
    // The device's thread: device frames `first` on, from the ring.
    void fillDevice(std::int16_t* out, std::size_t frames, std::uint64_t first);
    // fillDevice()'s copy from the ring, after any lead.
    void copyFromRing(std::int16_t* out, std::size_t frames, std::uint64_t first);
    // Device thread: a new segment of the device's frames from `device` on.
    void appendSegment(std::uint64_t device, std::uint64_t ring, bool silent);
    // The global output frame that device frame `device` is (see Segment);
    // negative when it comes before every frame handed to the device.
    double ringFrameAt(double device) const;
    void mixerLoop();
    void mixBlock(std::uint64_t outFrame);
    // What is asked of SDL: 44,100 Hz stereo s16, kDeviceFrames, our callback.
    SDL_AudioSpec deviceSpec();
    // Opens SDL's device and starts it; false when it does not open.
    bool openDevice();
    // Mixing thread: starts the PulseAudio stream once there is sound for it,
    // and ends it once all it holds is silence that was heard to the end.
    void drivePulse(std::uint64_t ready, bool full, bool idle);
    // Initialises SDL's audio subsystem: with PipeWire's own output alone
    // (`Driver::PipeWire`, and only where it has a sink), or SDL's own choice
    // (`Driver::Any`, SDL_AUDIODRIVER honoured). False when it does not start.
    enum class Driver { PipeWire, Any };
    bool startSdl(Driver driver);
    void quitSdl();
    // Mixing thread, while the PulseAudio server does not answer and no
    // driver was chosen: PipeWire's own output takes over for good once the
    // server has refused for kRefusedMs and PipeWire answers.
    void leavePulseIfRefused(std::int64_t nowNs);
    // Mixing thread, on PipeWire's own output: a server that went away stops
    // the callbacks without a word from SDL; after kStalledMs without one the
    // device is closed, and opened again every kRetryMs until a server answers.
    void watchPipeWire(std::int64_t nowNs);
    void reviveSdl(std::int64_t nowNs);

    // Set at open, then read only.
    SDL_sem* m_wake = nullptr;  // posted by the callback, play() and shutdown()

    // The device: a PulseAudio stream where a server answers and SDL has not
    // been told to use another driver, otherwise SDL's device: PipeWire's own
    // output where PipeWire answers and no driver was chosen, else SDL's
    // choice. Started by the mixing thread once its first request can be met,
    // closed by shutdown() after that thread has ended (or on it). The
    // mixing thread also hands a PulseAudio server that keeps refusing over
    // to PipeWire's own output (m_pulse is kept, stopped, for heardFrame()).
    std::unique_ptr<PulseSink> m_pulse;
    bool m_pulseWanted = false;  // mixing thread: a stream is wanted of m_pulse
    bool m_drainedIdle = false;  // mixing thread: the ring ran empty with nothing to mix
    bool m_sdlAudio = false;     // SDL's audio subsystem is initialised
    SDL_AudioDeviceID m_device = 0;
    // The PulseAudio stream is the device (heardFrame() asks it); false once
    // the output went over to SDL's. Written by open() and the mixing thread.
    std::atomic<bool> m_pulseActive{false};
    // Set at open, then read only: SDL_AUDIODRIVER names a driver.
    bool m_driverChosen = false;
    // Open and the mixing thread's: SDL's driver is PipeWire's own output;
    // SDL's device is to be opened again (kRetryMs apart) after a loss.
    bool m_onPipeWire = false;
    bool m_reviving = false;
    std::int64_t m_nextTryNs = 0;       // mixing thread: the next try to reach a server
    std::int64_t m_deviceOpenedNs = 0;  // mixing thread: when SDL's device last opened
    std::int64_t m_pulseRefusedNs = 0;  // mixing thread: since when the PulseAudio server refuses; 0 if it answers
    // The PulseAudio server refusing this long hands the output to
    // PipeWire's own where that answers: a PipeWire restarted without its
    // PulseAudio server leaves that server up, refusing every client, and
    // the sound would wait for it in silence. A PulseAudio server that is
    // restarted answers again well within it.
    static constexpr int kRefusedMs = 2000;
    // No callback of PipeWire's for this long: its server went away. Its
    // graph asks every 46 ms (one device buffer) while it runs.
    static constexpr int kStalledMs = 1000;
    static constexpr int kRetryMs = 250;
    // Closes the device open() opened to check it. SDL lets its audio thread
    // play out two device buffers before a close returns (93 ms at 2048
    // frames; measured on its dummy, disk and pulseaudio drivers), time in
    // which the program would otherwise wait with nothing on the screen.
    // Started by open(); joined by the mixing thread as it starts, before
    // anything is mixed or SDL's device is opened for good (SDL's device calls
    // are not made from two threads at once, and the disk driver's next device
    // writes the same file); else by shutdown() or the destructor.
    std::thread m_probeCloser;
    void joinProbeCloser();
    // Device buffer as granted; written when the device opens, read by heardFrame().
    std::atomic<int> m_deviceFrames{kDeviceFrames};

    // The ring: frame n is at n % kStoreFrames. Written by the mixing thread
    // (m_written), read by the device's thread (m_read), which goes back over
    // the history when a sound server took frames with it.
    std::vector<std::int16_t> m_ring = std::vector<std::int16_t>(kStoreFrames * 2);
    std::atomic<std::uint64_t> m_written{0};  // frames, cumulative
    std::atomic<std::uint64_t> m_read{0};     // frames, cumulative
    bool m_primed = false;                    // device thread only
    // Silence the device plays before the ring's first frame (see
    // openDevice()). Set before SDL's device opens for good, then the device
    // thread's only.
    std::size_t m_leadFrames = 0;
    // Nothing is left to mix (written by the mixing thread): the callback
    // then plays out what the ring holds, however little.
    std::atomic<bool> m_mixerIdle{true};

    // The device's frames, numbered from its first on (over every stream a
    // sound server was given), against the ring's: from `device` on, device
    // frames are ring frames from `ring` on, one for one, or, for the silence
    // written for want of them, all stand at `ring`. Appended by the device
    // thread where the match changes (rarely: at a gap, at a new stream);
    // read by heardFrame() through a seqlock. The device thread keeps a
    // copy of the newest.
    struct Segment {
        std::atomic<std::uint64_t> device{0};
        std::atomic<std::uint64_t> ring{0};
        std::atomic<bool> silent{false};
    };
    static constexpr std::size_t kSegments = 256;
    std::array<Segment, kSegments> m_segments;
    std::atomic<std::uint32_t> m_segSeq{0};
    std::atomic<std::uint64_t> m_segCount{0};
    struct Newest {
        bool any = false;
        std::uint64_t device = 0;
        std::uint64_t ring = 0;
        bool silent = false;
    };
    Newest m_newest;  // device thread only
    // Device frame after the last frame of sound handed to the device (device
    // thread writes, mixing thread reads).
    std::atomic<std::uint64_t> m_soundEnd{0};
    // The most heardFrame() ever returned.
    std::atomic<double> m_heardMax{-1.0};

    // SDL's device: its frames handed over (device thread), and its last
    // callback as a seqlock (written there, read by heardFrame()).
    std::uint64_t m_sdlFrames = 0;
    std::atomic<std::uint32_t> m_cbSeq{0};
    std::atomic<std::uint64_t> m_cbDeviceEnd{0};  // device frames handed over after the callback
    std::atomic<std::int64_t> m_cbTimeNs{0};      // steady clock at the callback

    // Channels to mix. Guarded by m_playMutex; the mixing thread takes a copy.
    std::mutex m_playMutex;
    std::vector<std::shared_ptr<PlayingVoice>> m_playing;

    // Mixing thread only.
    std::vector<std::shared_ptr<PlayingVoice>> m_mixList;
    std::vector<float> m_mix = std::vector<float>(kBlockFrames * 2);

    std::atomic<bool> m_stop{false};
#ifdef QUAVERN_ENGINE_TESTING
    // Device buffers that ran dry while playing, since the process started
    // (callback writes, tests read).
    static std::atomic<std::uint64_t> s_underruns;

    // Tests: the lead on every SDL driver, not only on WASAPI.
    static std::atomic<bool> s_leadOnEveryDriver;

public:
    static std::uint64_t underruns() { return s_underruns.load(std::memory_order_relaxed); }
    static void setLeadOnEveryDriver(bool every) { s_leadOnEveryDriver.store(every, std::memory_order_relaxed); }

private:
#endif
    std::thread m_thread;  // owned here; joined by shutdown()
};

// True on the engine's mixing thread (where sync callbacks run).
bool onMixingThread();

}  // namespace engine
