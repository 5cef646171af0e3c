// A PulseAudio server (or PipeWire's PulseAudio server) fed directly, for the
// server's own account of what it still holds (pulse_sink.h).
//
// Threads: fill() and lost() on libpulse's thread, its loop lock held;
// connect() on the caller of Init; drive() and successor() on the mixing
// thread; stop() once the mixing thread has ended, or on it as PipeWire's
// own output takes over; heardDeviceFrame() on any thread but libpulse's.
// Every call into the sink takes the loop lock, and no lock of the engine's
// is held then.
#include "device.h"
#include "pulse_sink.h"

namespace engine {

namespace {

class PulseDevice final : public Device {
public:
    // The server refusing this long hands the output to PipeWire's own
    // where that answers: a PipeWire restarted without its PulseAudio server
    // leaves that server up, refusing every client, and the sound would wait
    // for it in silence. A PulseAudio server that is restarted answers again
    // well within it.
    static constexpr int kRefusedMs = 2000;
    // Between two tries of PipeWire's own output.
    static constexpr int kRetryMs = 250;

    PulseDevice(DeviceFeed& feed, DriverChoice choice) : m_feed(feed), m_choice(choice) {}
    bool connect() {
        m_sink = PulseSink::connect(kStreamName, &PulseDevice::fill, &PulseDevice::lost, this);
        return m_sink != nullptr;
    }

    void drive(const MixerState& state) override;
    std::unique_ptr<Device> successor(const MixerState& state) override;
    double heardDeviceFrame() override { return m_sink->heardFrame(); }
    void stop() override { m_sink->stop(); }

private:
    // libpulse's thread (the device thread here).
    static void fill(void* self, std::int16_t* out, std::size_t frames, std::uint64_t first) {
        DeviceFeed& feed = static_cast<PulseDevice*>(self)->m_feed;
        feed.fill(out, frames, first);
        feed.wakeMixer();
    }
    static void lost(void* self, std::uint64_t heard, std::uint64_t /*written*/) {
        static_cast<PulseDevice*>(self)->m_feed.lostFrom(heard);
    }

    DeviceFeed& m_feed;
    const DriverChoice m_choice;
    // Made by connect(); stopped, but kept, once PipeWire's own output took
    // over: a position query may still be reading it.
    std::unique_ptr<PulseSink> m_sink;
    // The mixing thread's.
    bool m_wanted = false;         // a stream is wanted of m_sink
    bool m_drainedIdle = false;    // the ring ran empty with nothing to mix
    std::int64_t m_refusedNs = 0;  // since when the server refuses; 0 while it answers
    std::int64_t m_nextTryNs = 0;  // the next try of PipeWire's own output
};

void PulseDevice::drive(const MixerState& state) {
    m_drainedIdle = state.readyFrames == 0 && (state.idle || m_drainedIdle);
    if (!m_wanted) {
        // The stream starts once its first request can be met (or with all
        // there is): the server asks for all it is to hold at once.
        if (state.readyFrames > 0 && (state.readyFrames >= PulseSink::kTargetFrames || state.ringFull || state.idle)) {
            m_sink->startStream();
            m_wanted = true;
        }
    } else if (m_drainedIdle && m_sink->heardFrame() >= static_cast<double>(m_feed.soundEnd())) {
        // All the sound was heard and the server holds only the silence fed
        // to it since: a new sound would be heard only after that, some 300
        // ms later. The stream ends; the next sound starts a new one, heard
        // at once.
        m_sink->stopStream();
        m_wanted = false;
    }
}

std::unique_ptr<Device> PulseDevice::successor(const MixerState& state) {
    if (m_choice == DriverChoice::User)
        return nullptr;
    if (m_sink->answering()) {
        m_refusedNs = 0;
        return nullptr;
    }
    if (m_refusedNs == 0)
        m_refusedNs = state.nowNs;
    if (state.nowNs - m_refusedNs < std::int64_t{kRefusedMs} * 1000000 || state.nowNs < m_nextTryNs)
        return nullptr;
    m_nextTryNs = state.nowNs + std::int64_t{kRetryMs} * 1000000;
    auto next = openPipeWireDevice(m_feed, static_cast<int>(PulseSink::kTargetFrames));
    if (!next)
        return nullptr;
    // PipeWire's own output answers: it is the device for the rest of the
    // run. The server's stream went with its frames, and the ring stands
    // where they were heard (lost()); the next device's frames go on from
    // the stream's.
    m_sink->stop();
    m_wanted = false;
    return next;
}

}  // namespace

std::unique_ptr<Device> openPulseDevice(DeviceFeed& feed, DriverChoice choice) {
    auto device = std::make_unique<PulseDevice>(feed, choice);
    if (!device->connect())
        return nullptr;
    return device;
}

}  // namespace engine
