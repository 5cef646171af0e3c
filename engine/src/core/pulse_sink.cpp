#include "pulse_sink.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace engine {

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16NE, 44100, 2};
constexpr std::size_t kFrameBytes = 4;

// A server that takes the connection but never answers must not hang anyone:
// a wait for it, or a try to reach it again, ends after 3 s.
constexpr int kAnswerWithinMs = 3000;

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
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + static_cast<pa_usec_t>(kAnswerWithinMs) * PA_USEC_PER_MSEC, onDeadline, &deadline);
    bool ok;
    while (!(ok = done()) && !deadline.passed)
        pa_threaded_mainloop_wait(loop);
    if (timer)
        pa_threaded_mainloop_get_api(loop)->time_free(timer);
    return ok;
}

// Ends a connection for good, its callbacks first (libpulse holds its own
// reference while it runs one, so this may run inside its state callback).
void dropContext(pa_context* context) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}

}  // namespace

std::unique_ptr<PulseSink> PulseSink::connect(const char* name, Fill fill, Lost lost, void* user) {
    std::unique_ptr<PulseSink> sink(new PulseSink);
    sink->m_name = name;
    sink->m_fill = fill;
    sink->m_lost = lost;
    sink->m_user = user;
    sink->m_loop = pa_threaded_mainloop_new();
    if (!sink->m_loop)
        return nullptr;
    sink->m_context = pa_context_new(pa_threaded_mainloop_get_api(sink->m_loop), name);
    if (!sink->m_context)
        return nullptr;
    pa_context_set_state_callback(sink->m_context, &PulseSink::onContextState, sink.get());
    if (pa_context_connect(sink->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return nullptr;
    pa_threaded_mainloop_lock(sink->m_loop);
    if (pa_threaded_mainloop_start(sink->m_loop) < 0) {
        pa_threaded_mainloop_unlock(sink->m_loop);
        return nullptr;
    }
    sink->m_running = true;
    pa_context* context = sink->m_context;
    const bool ready = waitFor(sink->m_loop, context,
                               [context] {
                                   const pa_context_state_t state = pa_context_get_state(context);
                                   return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                               }) &&
                       pa_context_get_state(context) == PA_CONTEXT_READY;
    // From here on a lost connection is made again.
    sink->m_connected = ready;
    sink->m_answering.store(ready, std::memory_order_relaxed);
    pa_threaded_mainloop_unlock(sink->m_loop);
    if (!ready)
        return nullptr;
    return sink;
}

void PulseSink::stop() {
    pa_threaded_mainloop_lock(m_loop);
    m_stopped = true;
    if (m_retry) {
        pa_threaded_mainloop_get_api(m_loop)->time_free(m_retry);
        m_retry = nullptr;
    }
    dropStreamLocked(false);
    if (m_context) {
        dropContext(m_context);
        m_context = nullptr;
    }
    pa_threaded_mainloop_unlock(m_loop);
    if (m_running) {
        pa_threaded_mainloop_stop(m_loop);
        m_running = false;
    }
}

PulseSink::~PulseSink() {
    if (!m_loop)
        return;
    stop();
    pa_threaded_mainloop_free(m_loop);
}

void PulseSink::startStream() {
    pa_threaded_mainloop_lock(m_loop);
    m_wanted = true;
    makeStreamLocked();
    pa_threaded_mainloop_unlock(m_loop);
}

void PulseSink::stopStream() {
    pa_threaded_mainloop_lock(m_loop);
    m_wanted = false;
    dropStreamLocked(false);
    pa_threaded_mainloop_unlock(m_loop);
}

void PulseSink::makeStreamLocked() {
    if (m_stopped || !m_wanted || m_stream || !m_context || pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return;
    m_stream = pa_stream_new(m_context, m_name, &kSpec, nullptr);
    if (!m_stream) {
        armRetryLocked(kRetryMs);
        return;
    }
    pa_stream_set_state_callback(m_stream, &PulseSink::onStreamState, this);
    pa_stream_set_write_callback(m_stream, &PulseSink::onWrite, this);
    pa_stream_set_latency_update_callback(m_stream, &PulseSink::onTiming, this);
    m_streamFirst = m_written;
    m_streamStartNs = steadyNowNs();
    m_timedFrame = -1.0;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(kTargetFrames * kFrameBytes);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(kRequestFrames * kFrameBytes);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    // Ready or failed, the state callback says which; nobody waits for it.
    if (pa_stream_connect_playback(m_stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        dropStreamLocked(false);
        armRetryLocked(kRetryMs);
    }
}

void PulseSink::dropStreamLocked(bool lost) {
    if (!m_stream)
        return;
    if (lost) {
        // Heard when the server went: its last timing run on to now (it was
        // playing at the output rate until then), and never more than it was
        // handed. With no timing yet, what came before this stream.
        double heard = std::max(m_heard, static_cast<double>(m_streamFirst));
        if (m_timedFrame >= 0)
            heard = std::max(heard, m_timedFrame + static_cast<double>(steadyNowNs() - m_timedNs) * 1e-9 * kSpec.rate);
        m_heard = std::min(heard, static_cast<double>(m_written));
    } else {
        heardLocked();  // stands still from here on
    }
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_write_callback(m_stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
    if (lost)
        m_lost(m_user, static_cast<std::uint64_t>(std::floor(m_heard)), m_written);
}

void PulseSink::armRetryLocked(int ms) {
    if (m_stopped)
        return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    struct timeval when {};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC);
    if (m_retry)
        api->time_restart(m_retry, &when);
    else
        m_retry = api->time_new(api, &when, &PulseSink::onRetry, this);
}

void PulseSink::reconnectLaterLocked() {
    if (m_context) {
        dropContext(m_context);
        m_context = nullptr;
    }
    armRetryLocked(kRetryMs);
}

double PulseSink::heardLocked() {
    pa_usec_t usec = 0;
    if (m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY && pa_stream_get_time(m_stream, &usec) == 0) {
        const std::int64_t now = steadyNowNs();
        const double sinceStart = static_cast<double>(now - m_streamStartNs) * 1e-9;
        const double played = std::min(static_cast<double>(usec) * 1e-6, sinceStart) * kSpec.rate;
        const double frame = std::min(static_cast<double>(m_streamFirst) + played, static_cast<double>(m_written));
        m_timedFrame = frame;
        m_timedNs = now;
        m_heard = std::max(m_heard, frame);
    }
    return m_heard;
}

double PulseSink::heardFrame() {
    pa_threaded_mainloop_lock(m_loop);
    const double heard = heardLocked();
    pa_threaded_mainloop_unlock(m_loop);
    return heard;
}

// libpulse's thread, its lock held, from here to the end of the file.

void PulseSink::onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
    auto* sink = static_cast<PulseSink*>(self);
    api->time_free(event);
    sink->m_retry = nullptr;
    if (sink->m_stopped)
        return;
    if (sink->m_context) {
        if (pa_context_get_state(sink->m_context) == PA_CONTEXT_READY) {
            sink->makeStreamLocked();  // after a stream alone failed
        } else {
            sink->m_answering.store(false, std::memory_order_relaxed);
            sink->reconnectLaterLocked();  // a try that got no answer in time
        }
        return;
    }
    sink->m_context = pa_context_new(api, sink->m_name);
    if (!sink->m_context) {
        sink->armRetryLocked(kRetryMs);
        return;
    }
    pa_context_set_state_callback(sink->m_context, &PulseSink::onContextState, sink);
    if (pa_context_connect(sink->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        sink->reconnectLaterLocked();
        return;
    }
    sink->armRetryLocked(kAnswerWithinMs);  // the limit of this try
}

void PulseSink::onContextState(pa_context* context, void* self) {
    auto* sink = static_cast<PulseSink*>(self);
    pa_threaded_mainloop_signal(sink->m_loop, 0);  // connect() may wait for it
    if (!sink->m_connected || context != sink->m_context)
        return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        sink->m_answering.store(true, std::memory_order_relaxed);
        if (sink->m_retry) {
            pa_threaded_mainloop_get_api(sink->m_loop)->time_free(sink->m_retry);
            sink->m_retry = nullptr;
        }
        sink->makeStreamLocked();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        sink->m_answering.store(false, std::memory_order_relaxed);
        sink->dropStreamLocked(true);
        sink->reconnectLaterLocked();
    }
}

void PulseSink::onStreamState(pa_stream* stream, void* self) {
    auto* sink = static_cast<PulseSink*>(self);
    if (stream != sink->m_stream || PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        return;
    // The stream alone failed (a server with a failed connection says so
    // first, and its streams are gone by then): make it again later.
    sink->dropStreamLocked(true);
    sink->armRetryLocked(kRetryMs);
}

void PulseSink::onTiming(pa_stream*, void* self) { static_cast<PulseSink*>(self)->heardLocked(); }

// Fill the server's memory directly.
void PulseSink::onWrite(pa_stream* stream, std::size_t bytes, void* self) {
    auto* sink = static_cast<PulseSink*>(self);
    while (bytes >= kFrameBytes) {
        void* data = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data)
            return;
        size = std::min(size, bytes) / kFrameBytes * kFrameBytes;
        if (size == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        const std::size_t frames = size / kFrameBytes;
        sink->m_fill(sink->m_user, static_cast<std::int16_t*>(data), frames, sink->m_written);
        // Counted as handed over even if the write fails: the stream is then
        // going, and what it never got is told as lost with it.
        sink->m_written += frames;
        if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        bytes -= size;
    }
}

}  // namespace engine
