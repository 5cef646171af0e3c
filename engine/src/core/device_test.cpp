/*
 * A device driven by the test's own pulls: each takes frames from the DeviceFeed, and the running
 * total pulled doubles as the position heard. The open device publishes itself in a global
 * pointer, through which the free functions at the end reach it. Stopping it clears that pointer,
 * after which pulls return 0 and losses are ignored.
 */
#ifdef QUAVERN_ENGINE_TESTING

#include "device_test.h"

#include "device.h"

#include <atomic>

namespace engine {

namespace {

std::atomic<bool> g_chosen{false};

class TestDevice;
// The open test device, for the test's pulls; null once it has stopped.
std::atomic<TestDevice*> g_open{nullptr};

class TestDevice final : public Device {
public:
    explicit TestDevice(DeviceFeed& feed) : m_feed(feed) { g_open.store(this, std::memory_order_release); }
    ~TestDevice() override { stop(); }

    // Pulled at the test's pace: nothing to start, end or watch.
    void drive(const MixerState&) override {}
    double heardDeviceFrame() override {
        const std::uint64_t pulled = m_pulled.load(std::memory_order_acquire);
        return pulled == 0 ? -1.0 : static_cast<double>(pulled);
    }
    void stop() override {
        TestDevice* self = this;
        // Clears the pointer only while it still names this device, so a repeated stop, as from
        // the destructor, cannot unpublish a newer one.
        g_open.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }

    // The pulling thread.
    std::size_t pull(std::int16_t* out, std::size_t frames) {
        const std::uint64_t first = m_pulled.load(std::memory_order_relaxed);
        const std::size_t sound = m_feed.fill(out, frames, first);
        // Counts silence too: after pulls of 512 and 256 frames the next starts at 768, however
        // few were sound.
        m_pulled.store(first + frames, std::memory_order_release);
        m_feed.wakeMixer();
        return sound;
    }
    void lose(std::uint64_t heard) { m_feed.lostFrom(heard); }

private:
    DeviceFeed& m_feed;
    std::atomic<std::uint64_t> m_pulled{0};  // device frames, the pulling thread's
};

}  // namespace

bool testOutputChosen() { return g_chosen.load(std::memory_order_relaxed); }

std::unique_ptr<Device> openTestDevice(DeviceFeed& feed) { return std::make_unique<TestDevice>(feed); }

void setTestOutputForTesting(bool use) { g_chosen.store(use, std::memory_order_relaxed); }

std::size_t pullTestOutputForTesting(std::int16_t* out, std::size_t frames) {
    // The pointer owns nothing: the device must outlive this call.
    TestDevice* device = g_open.load(std::memory_order_acquire);
    return device ? device->pull(out, frames) : 0;
}

void loseTestOutputForTesting(std::uint64_t heardFrames) {
    if (TestDevice* device = g_open.load(std::memory_order_acquire))
        device->lose(heardFrames);
}

}  // namespace engine

#endif
