// A playback stream straight on the user's PulseAudio server (or PipeWire's
// PulseAudio server), for the one thing SDL2 cannot give: the server's own
// account of what it still holds, so that the heard position is what the
// server says is being played, however much it buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace engine {

class PulseSink {
public:
    // Called on libpulse's own thread to fill `frames` stereo s16 frames, the
    // sink's frames from `first` on (counted from the stream's first).
    using Fill = void (*)(void* user, std::int16_t* out, std::size_t frames, std::uint64_t first);

    // Connects to the server the environment names (PULSE_SERVER, or the
    // user's own); null when none answers. Never starts a server.
    static std::unique_ptr<PulseSink> connect(Fill fill, void* user);
    ~PulseSink();
    PulseSink(const PulseSink&) = delete;
    PulseSink& operator=(const PulseSink&) = delete;

    // Creates the stream (44,100 Hz stereo s16 on the default sink, PULSE_SINK
    // honoured); the server asks for its first kTargetFrames at once. False
    // when the server refuses it.
    bool start();

    // Ends the stream and the connection; no fill runs after it. Any thread
    // but libpulse's; heardFrame() may still be called, and fails.
    void stop();

    // Output frame (counted from the stream's first) being heard now, from the
    // server's timing reports, interpolated between them, and never more than
    // the time since the stream started allows (a null sink that has been idle
    // reports much of its buffer played at once as it catches up); negative
    // before the server has reported any, and after stop(). Any thread.
    double heardFrame() const;

    // What the server is asked to hold, frames: 300 ms, refilled 100 ms at a
    // time. libpulse's thread runs at normal priority where no real-time
    // scheduling is granted, and a busy machine may keep it off a core for
    // tens of milliseconds (through a null sink with three busy loops on two
    // cores, SDL's 20 ms gave 12-26 gaps in 6 s); this leaves it some 200 ms
    // to answer each request, and ten wake-ups a second.
    static constexpr std::size_t kTargetFrames = 13230;
    static constexpr std::size_t kRequestFrames = 4410;

private:
    PulseSink() = default;
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);

    Fill m_fill = nullptr;
    void* m_user = nullptr;
    pa_threaded_mainloop* m_loop = nullptr;  // its lock guards the two below
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_running = false;      // the loop's thread runs; changed by connect() and stop() only
    std::int64_t m_startNs = 0;  // steady clock when the stream was made; under the loop's lock
    std::uint64_t m_written = 0;  // frames handed to the stream; libpulse's thread only
};

}  // namespace engine
