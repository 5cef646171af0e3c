// The output through the tests' own device, whose frames the test pulls
// itself: what the device is handed is the mix frame for frame, over many
// turns of the ring; the position counts the sound handed over and none of
// the silence around it; frames a sound server took with it are handed over
// again from the ring's history.
#include "core/device_test.h"
#include "core_test_support.h"
#include "engine_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using testsupport::openSynthetic;
using testsupport::rampSample;
using testsupport::SyntheticParams;

namespace {

constexpr std::size_t kPullFrames = 1000;  // straddles the mixer's blocks
// More than the ring holds ahead of the device (16,384 frames).
constexpr std::size_t kBeyondRingFrames = 20000;
// Several turns of the ring and its history (81,920 frames in all).
constexpr std::uint64_t kSourceFrames = 300000;

// The engine started on the test device, with a ramp to play on it.
class PulledOutput {
public:
    PulledOutput() {
        engine::setTestOutputForTesting(true);
        m_ok = BASS_Init(-1, 44100, 0, nullptr, nullptr) == 1;
        SyntheticParams params;
        params.frames = kSourceFrames;
        m_channel = m_ok ? openSynthetic(params, 0) : 0;
        m_ok = m_channel != 0;
    }
    bool play() { return BASS_ChannelPlay(m_channel, 0) == 1; }
    ~PulledOutput() {
        BASS_Free();
        engine::setTestOutputForTesting(false);
    }
    bool ok() const { return m_ok; }

    // One pull: the sound frames are appended to `sound`; returns how many.
    std::size_t pull(std::size_t frames = kPullFrames) {
        m_buffer.resize(2 * frames);
        const std::size_t n = engine::pullTestOutputForTesting(m_buffer.data(), frames);
        m_deviceFirst = m_deviceEnd;
        m_deviceEnd += frames;
        sound.insert(sound.end(), m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(2 * n));
        return n;
    }
    std::uint64_t soundFrames() const { return sound.size() / 2; }
    std::uint64_t deviceFirst() const { return m_deviceFirst; }
    std::uint64_t positionFrames() const { return BASS_ChannelGetPosition(m_channel, BASS_POS_BYTE) / 4; }

    std::vector<std::int16_t> sound;  // every sound frame pulled, in order

private:
    bool m_ok = false;
    std::uint32_t m_channel = 0;
    std::vector<std::int16_t> m_buffer = std::vector<std::int16_t>(2 * kPullFrames);
    std::uint64_t m_deviceFirst = 0;  // the last pull's first device frame
    std::uint64_t m_deviceEnd = 0;
};

// The first frame of `sound` from `from` on that is not the ramp's frame
// `source` on; the size when all are.
std::uint64_t firstMismatch(const std::vector<std::int16_t>& sound, std::uint64_t from, std::uint64_t source) {
    for (std::uint64_t i = from; i < sound.size() / 2; ++i) {
        const std::uint64_t s = source + (i - from);
        if (sound[2 * i] != rampSample(s, 0) || sound[2 * i + 1] != rampSample(s, 1))
            return i;
    }
    return sound.size() / 2;
}

}  // namespace

TEST(CoreOutputPulled, SoundIsTheMixFrameForFrameAndThePositionCountsOnlySound) {
    PulledOutput out;
    ASSERT_TRUE(out.ok());
    // Device frames of silence, for want of any sound, ahead of the sound
    // (not as long as a pull of sound): the position must not count them.
    ASSERT_EQ(out.pull(2500), 0u);
    ASSERT_TRUE(out.play());
    const std::uint64_t wanted = kSourceFrames - 20000;
    bool positionsRight = true;
    int pulls = 0;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        // Every tenth pull asks for more than the ring can hold, and ends in
        // silence for want of frames. Pulled frames count as heard at once.
        out.pull(++pulls % 10 == 0 ? kBeyondRingFrames : kPullFrames);
        if (out.positionFrames() != out.soundFrames()) {
            ADD_FAILURE() << "position " << out.positionFrames() << " after " << out.soundFrames()
                          << " frames of sound";
            positionsRight = false;
        }
        return !positionsRight || out.soundFrames() >= wanted;
    })) << "the output stalled at "
        << out.soundFrames() << " frames";
    EXPECT_EQ(firstMismatch(out.sound, 0, 0), out.soundFrames()) << "the sound is not the source";
}

// A sound server going away takes what it held with it: the frames from the
// one heard on are handed over again, from the history where it still holds
// them, else from its oldest frame; the position heard does not go back.
TEST(CoreOutputPulled, FramesLostWithTheServerAreHandedOverAgain) {
    struct Case {
        const char* what;
        std::uint64_t backFrames;  // how far behind the sound's end the loss is heard
    };
    const Case cases[] = {{"within the history", 3000}, {"beyond the history", 100000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PulledOutput out;
        ASSERT_TRUE(out.ok() && out.play());
        // Device and ring frame of each pull that was sound throughout.
        struct Whole {
            std::uint64_t device;
            std::uint64_t sound;
        };
        std::vector<Whole> whole;
        ASSERT_TRUE(testsupport::WaitFor([&] {
            const std::uint64_t before = out.soundFrames();
            if (out.pull() == kPullFrames)
                whole.push_back({out.deviceFirst(), before});
            return out.soundFrames() >= 150000;
        }));
        ASSERT_FALSE(whole.empty());
        const std::uint64_t end = out.soundFrames();
        Whole lost = whole.front();
        for (const Whole& w : whole)
            if (w.sound + c.backFrames <= end)
                lost = w;
        // The ring keeps its history less the block the mixer may be writing.
        const std::uint64_t oldestKept = end - (65536 - 256);
        const std::uint64_t expected = std::max(lost.sound, oldestKept);
        const std::uint64_t heardBefore = out.positionFrames();

        engine::loseTestOutputForTesting(lost.device);
        ASSERT_TRUE(testsupport::WaitFor([&] {
            out.pull();
            return out.soundFrames() >= end + 2 * kPullFrames;
        }));
        EXPECT_EQ(firstMismatch(out.sound, end, expected), out.soundFrames())
            << "after the loss the sound is not the source from frame " << expected;
        EXPECT_GE(out.positionFrames(), heardBefore) << "the position went back";
    }
}
