// A playback stream straight on the user's PulseAudio server (or PipeWire's
// PulseAudio server), for the one thing SDL2 cannot give: the server's own
// account of what it still holds, so that the heard position is what the
// server says is being played, however much it buffers.
//
// The sink outlives its server: when the server goes away (it crashed, was
// restarted, the user logged out of a session), the stream is lost and the
// sink connects again, every kRetryMs, for as long as it lives, without a
// thread of its own and without blocking anyone; a stream that is wanted is
// made again as soon as a server answers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;
struct pa_mainloop_api;
struct timeval;

namespace engine {

class PulseSink {
public:
    // Frames are counted over every stream the sink makes: a stream's first
    // frame is the one after the last frame handed to the stream before it.

    // Called on libpulse's thread, its lock held, to fill `frames` stereo s16
    // frames, the sink's frames from `first` on.
    using Fill = void (*)(void* user, std::int16_t* out, std::size_t frames, std::uint64_t first);
    // Called on libpulse's thread, its lock held, when a stream is lost with
    // its server: the frames before `heard` were heard (as far as can be
    // told), those from `heard` to `written` never will be. The next Fill
    // starts at `written`.
    using Lost = void (*)(void* user, std::uint64_t heard, std::uint64_t written);

    // Connects to the server the environment names (PULSE_SERVER, or the
    // user's own) as client `name` (a string that outlives the sink), which
    // also names its streams; null when none answers within 3 s. Never
    // starts a server.
    static std::unique_ptr<PulseSink> connect(const char* name, Fill fill, Lost lost, void* user);
    ~PulseSink();
    PulseSink(const PulseSink&) = delete;
    PulseSink& operator=(const PulseSink&) = delete;

    // Wants a stream (44,100 Hz stereo s16 on the default sink, PULSE_SINK
    // honoured): made at once where the server is there, otherwise as soon as
    // it is again. The server asks for its first kTargetFrames once the
    // stream is ready. Returns at once. Any thread but libpulse's.
    void startStream();
    // Ends the stream; what it still holds is never played, so call it once
    // that is only silence. Any thread but libpulse's.
    void stopStream();

    // Ends the stream and the connection; no callback runs after it. Any thread
    // but libpulse's; heardFrame() may still be called and stands still.
    void stop();

    // Frame being heard now, from the server's timing reports interpolated
    // between them, and never more than the time since the stream started
    // allows (a null sink that has been idle reports much of its buffer played
    // at once as it catches up). With no stream, the last frame heard. Never
    // decreases; negative before any frame was. Any thread but libpulse's.
    double heardFrame();

    // True while the server has taken the connection (the last try was
    // answered); false while it is away or refuses every client. Any thread.
    bool answering() const { return m_answering.load(std::memory_order_relaxed); }
    // What the server is asked to hold, frames: 300 ms, refilled 100 ms at a
    // time. libpulse's thread runs at normal priority where no real-time
    // scheduling is granted, and a busy machine may keep it off a core for
    // tens of milliseconds, which SDL's 20 ms did not survive; this leaves it
    // some 200 ms to answer each request, and ten wake-ups a second.
    static constexpr std::size_t kTargetFrames = 13230;
    static constexpr std::size_t kRequestFrames = 4410;
    // Between two tries to reach a server that went away: the output is back
    // within this (and the server's start-up) of the server.
    static constexpr int kRetryMs = 250;

private:
    PulseSink() = default;
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onTiming(pa_stream* stream, void* self);
    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval* tv, void* self);

    // All below: the loop's lock held.
    void makeStreamLocked();
    // Ends the stream; `lost`: with its server, and the Lost callback is told.
    void dropStreamLocked(bool lost);
    // Drops the connection and tries again kRetryMs later.
    void reconnectLaterLocked();
    // The retry timer fires `ms` from now.
    void armRetryLocked(int ms);
    double heardLocked();

    const char* m_name = nullptr;  // the client's and its streams'
    Fill m_fill = nullptr;
    Lost m_lost = nullptr;
    void* m_user = nullptr;
    pa_threaded_mainloop* m_loop = nullptr;  // its lock guards everything below
    bool m_running = false;                  // the loop's thread runs; changed by connect() and stop() only
    bool m_stopped = false;                  // stop() has run: nothing is made again
    pa_context* m_context = nullptr;         // null between a lost connection and the next try
    bool m_connected = false;                // connect() has seen the first connection ready
    std::atomic<bool> m_answering{false};    // written on libpulse's thread (and by connect()), read by anyone
    pa_time_event* m_retry = nullptr;        // the next try, or the limit of one in progress
    pa_stream* m_stream = nullptr;
    bool m_wanted = false;             // startStream() more recently than stopStream()
    std::uint64_t m_written = 0;       // frames handed to every stream so far
    std::uint64_t m_streamFirst = 0;   // the current stream's first frame
    std::int64_t m_streamStartNs = 0;  // steady clock when it was made
    double m_heard = -1.0;             // the most ever reported by heardFrame()
    // The last timing the server gave, for the frame being heard when it goes.
    double m_timedFrame = -1.0;
    std::int64_t m_timedNs = 0;
};

}  // namespace engine
