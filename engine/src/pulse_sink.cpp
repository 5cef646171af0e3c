/*
 * Plays audio by letting the PulseAudio server pull it. connect() brings up a context on a
 * threaded mainloop, start() gives it one stream, and from then on onWrite() runs on libpulse's
 * thread and has the fill callback write straight into the stream's buffer. The loop's lock guards
 * the stream and its start time, which heardFrame() reads from other threads. stop() undoes both
 * steps, and the destructor runs it as well.
 */
#include "pulse_sink.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

namespace engine {

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16NE, 44100, 2};
constexpr std::size_t kFrameBytes = 4;

// Carries no state: it only wakes waitFor(), which reads the state again itself.
void signalLoop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
void signalLoopStream(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// A server that takes the connection but never answers must not hang the
// caller: each wait for a state ends after 3 s.
constexpr pa_usec_t kAnswerWithinUsec = 3 * PA_USEC_PER_SEC;

// Lives on waitFor()'s stack; written and read with the loop's lock held.
struct Deadline {
    pa_threaded_mainloop* loop;
    bool passed = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* deadline) {
    auto* d = static_cast<Deadline*>(deadline);
    d->passed = true;
    pa_threaded_mainloop_signal(d->loop, 0);
}

// The loop's lock held: waits until `done()` or the deadline; true if done.
template <class Done>
bool waitFor(pa_threaded_mainloop* loop, pa_context* context, Done done) {
    Deadline deadline{loop};
    pa_time_event* timer = pa_context_rttime_new(context, pa_rtclock_now() + kAnswerWithinUsec, onDeadline, &deadline);
    bool ok;
    // The wait gives up the lock while it sleeps and returns on any signal, so both conditions are
    // tested again each time. done() comes first: a state reached just as the deadline passes
    // still counts.
    while (!(ok = done()) && !deadline.passed)
        pa_threaded_mainloop_wait(loop);
    // The event points at `deadline`, so it must go before this function returns.
    if (timer)
        pa_threaded_mainloop_get_api(loop)->time_free(timer);
    return ok;
}

}  // namespace

std::unique_ptr<PulseSink> PulseSink::connect(Fill fill, void* user) {
    // Each early return below destroys a half-built sink, so the destructor and stop() must cope
    // with a missing loop or context.
    std::unique_ptr<PulseSink> sink(new PulseSink);
    sink->m_fill = fill;
    sink->m_user = user;
    sink->m_loop = pa_threaded_mainloop_new();
    if (!sink->m_loop)
        return nullptr;
    sink->m_context = pa_context_new(pa_threaded_mainloop_get_api(sink->m_loop), "Quavern");
    if (!sink->m_context)
        return nullptr;
    pa_context_set_state_callback(sink->m_context, signalLoop, sink->m_loop);
    if (pa_context_connect(sink->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return nullptr;
    // Taken before the thread starts, so no state change can be signalled until waitFor() is
    // waiting for it.
    pa_threaded_mainloop_lock(sink->m_loop);
    if (pa_threaded_mainloop_start(sink->m_loop) < 0) {
        pa_threaded_mainloop_unlock(sink->m_loop);
        return nullptr;
    }
    sink->m_running = true;
    pa_context* context = sink->m_context;
    // A failed state ends the wait too, so a refusal returns at once instead of after 3 s; the
    // second check tells the two apart.
    const bool ready = waitFor(sink->m_loop, context,
                               [context] {
                                   const pa_context_state_t state = pa_context_get_state(context);
                                   return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                               }) &&
                       pa_context_get_state(context) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(sink->m_loop);
    if (!ready)
        return nullptr;
    return sink;
}

void PulseSink::stop() {
    pa_threaded_mainloop_lock(m_loop);
    if (m_stream) {
        // With the lock held no onWrite() is running, and once this is cleared none can begin.
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
    }
    pa_threaded_mainloop_unlock(m_loop);
    if (m_running) {
        // Joins the loop's thread, which needs the lock to finish, so the lock must be released
        // first.
        pa_threaded_mainloop_stop(m_loop);
        m_running = false;
    }
}

PulseSink::~PulseSink() {
    if (!m_loop)
        return;
    stop();
    if (m_context)
        pa_context_unref(m_context);
    pa_threaded_mainloop_free(m_loop);
}

bool PulseSink::start() {
    pa_threaded_mainloop_lock(m_loop);
    // One stream per sink: a second start is refused, as is one after stop().
    if (!m_running || m_stream) {
        pa_threaded_mainloop_unlock(m_loop);
        return false;
    }
    m_stream = pa_stream_new(m_context, "Playback", &kSpec, nullptr);
    bool ok = false;
    if (m_stream) {
        pa_stream_set_state_callback(m_stream, signalLoopStream, m_loop);
        pa_stream_set_write_callback(m_stream, &PulseSink::onWrite, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // 13230 frames of 4 bytes are 52920 bytes; fields set to -1 are left to the server.
        attr.tlength = static_cast<std::uint32_t>(kTargetFrames * kFrameBytes);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(kRequestFrames * kFrameBytes);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(m_stream, nullptr, &attr, flags, nullptr, nullptr) == 0) {
            pa_stream* stream = m_stream;
            ok = waitFor(m_loop, m_context,
                         [stream] {
                             const pa_stream_state_t state = pa_stream_get_state(stream);
                             return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                         }) &&
                 pa_stream_get_state(stream) == PA_STREAM_READY;
            m_startNs = steadyNowNs();
        }
    }
    pa_threaded_mainloop_unlock(m_loop);
    return ok;
}

// libpulse's thread, with its lock held: fill the server's memory directly.
void PulseSink::onWrite(pa_stream* stream, std::size_t bytes, void* self) {
    auto* sink = static_cast<PulseSink*>(self);
    while (bytes >= kFrameBytes) {
        void* data = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data)
            return;
        // Whole frames only, and no more than asked, so that `bytes` cannot wrap below: 4098
        // becomes 4096, or 1024 frames.
        size = std::min(size, bytes) / kFrameBytes * kFrameBytes;
        if (size == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        sink->m_fill(sink->m_user, static_cast<std::int16_t*>(data), size / kFrameBytes, sink->m_written);
        sink->m_written += size / kFrameBytes;
        if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        bytes -= size;
    }
}

double PulseSink::heardFrame() const {
    pa_usec_t usec = 0;
    pa_threaded_mainloop_lock(m_loop);
    const int rc = m_stream ? pa_stream_get_time(m_stream, &usec) : -1;
    const std::int64_t startNs = m_startNs;
    pa_threaded_mainloop_unlock(m_loop);
    if (rc < 0)
        return -1.0;
    const double sinceStart = static_cast<double>(steadyNowNs() - startNs) * 1e-9;
    // If the server reports 0.30 s played only 0.10 s after the start, the result is frame 4410,
    // not 13230.
    return std::min(static_cast<double>(usec) * 1e-6, sinceStart) * kSpec.rate;
}

}  // namespace engine
