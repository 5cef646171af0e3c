// Playing through a private PulseAudio server, recorded from its null sink's
// monitor: the server killed and started again while a loop plays, the heard
// position through a stalled read, the end as it is heard, and how soon a play
// after an idle spell is heard.
#include "core_test_support.h"
#include "engine_loop.h"
#include "pulse_server.h"
#include "sound_server_support.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::openSynthetic;
using testsupport::SyntheticParams;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace testsupport;

namespace {

// The private server of tests/support, which can be killed and started again
// on the same socket, as a desktop's server is restarted.
class PrivatePulse {
public:
    std::string server() const { return m_pulse.Server(); }
    const TempDir& dir() const { return m_dir; }

    // Starts the server and waits until it answers.
    ::testing::AssertionResult start() {
        m_server.emplace(m_pulse.Command(), m_pulse.Environment(), "/dev/null", m_pulse.LogPath());
        std::string probe;
        for (const std::string& word : m_pulse.ProbeCommand())
            probe += word + " ";
        probe += ">/dev/null 2>&1";
        if (WaitFor([&] { return !m_server->running() || std::system(probe.c_str()) == 0; }) && m_server->running())
            return ::testing::AssertionSuccess();
        std::ifstream log(m_pulse.LogPath());
        std::stringstream text;
        text << log.rdbuf();
        return ::testing::AssertionFailure() << "pulseaudio did not start:\n" << text.str();
    }
    // As a crash or `pulseaudio -k` ends it: at once, its clients cut off.
    void kill() { m_server.reset(); }
    const PrivatePulseServer& definition() const { return m_pulse; }

private:
    TempDir m_dir{"quavern-pulse"};
    PrivatePulseServer m_pulse{m_dir.Path()};
    std::optional<Child> m_server;
};

// The sink's monitor recorded raw (s16 stereo, 44,100 Hz) into a file.
class Recording {
public:
    Recording(const PrivatePulse& pulse, const std::string& name)
        : m_path(pulse.dir().File(name)), m_parec(pulse.definition().MonitorCommand(20), {}, m_path, m_path + ".err") {}
    std::size_t frames() const {
        struct stat st {};
        return stat(m_path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) / 4 : 0;
    }
    std::vector<std::int16_t> samples() const {
        auto s = testsupport::readRawS16(m_path);
        s.resize(s.size() / 2 * 2);
        return s;
    }
    // Waits until the recorder runs (the monitor of a null sink never pauses).
    bool running() const {
        return WaitFor([&] { return frames() > 0; });
    }

private:
    std::string m_path;
    Child m_parec;
};

// The engine plays into `pulse`'s sink for the life of the object.
class EngineOnPulse {
public:
    explicit EngineOnPulse(const PrivatePulse& pulse) {
        testsupport::SetEnv("SDL_AUDIODRIVER", "pulseaudio");
        testsupport::SetEnv("PULSE_SERVER", pulse.server().c_str());
        testsupport::SetEnv("PULSE_SINK", PrivatePulseServer::kSink);
    }
    ~EngineOnPulse() {
        BASS_Free();
        testsupport::SetEnv("SDL_AUDIODRIVER", "dummy");
        testsupport::UnsetEnv("PULSE_SERVER");
        testsupport::UnsetEnv("PULSE_SINK");
    }
    EngineOnPulse(const EngineOnPulse&) = delete;
    EngineOnPulse& operator=(const EngineOnPulse&) = delete;
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Poll {
    double seconds;
    std::uint64_t frame;  // BASS_ChannelGetPosition in frames
    bool active;
    std::size_t recorded;  // frames in the recording then
};

// Polls a channel's position and activity every 5 ms on a thread of its own.
class Poller {
public:
    Poller(std::uint32_t channel, const Recording* rec) : m_channel(channel), m_rec(rec) {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                const std::uint64_t pos = BASS_ChannelGetPosition(m_channel, BASS_POS_BYTE);
                const bool active = BASS_ChannelIsActive(m_channel) == BASS_ACTIVE_PLAYING;
                const std::size_t recorded = m_rec ? m_rec->frames() : 0;
                {
                    std::lock_guard lock(m_mutex);
                    m_polls.push_back(
                        {std::chrono::duration<double>(Clock::now() - m_t0).count(), pos / 4, active, recorded});
                }
                if (!active)
                    m_sawStopped = true;
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~Poller() { stop(); }
    double now() const { return std::chrono::duration<double>(Clock::now() - m_t0).count(); }
    bool sawStopped() const { return m_sawStopped.load(); }
    std::vector<Poll> stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard lock(m_mutex);
        return m_polls;
    }

private:
    std::uint32_t m_channel;
    const Recording* m_rec;
    Clock::time_point m_t0 = Clock::now();
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_sawStopped{false};
    std::mutex m_mutex;
    std::vector<Poll> m_polls;
    std::thread m_thread;
};

// Positions of a looped channel of `length` frames: never back except to near
// the start at a seam, and never further on than the time since the last poll
// allows (with 100 ms to spare). Returns the first fault, or "".
std::string positionFault(const std::vector<Poll>& polls, std::uint64_t length) {
    for (std::size_t i = 1; i < polls.size(); ++i) {
        const Poll &a = polls[i - 1], &b = polls[i];
        const double allowed = (b.seconds - a.seconds + 0.1) * kRate;
        std::ostringstream where;
        where << " at " << b.seconds << " s: " << a.frame << " -> " << b.frame;
        if (b.frame >= length)
            return "past the end" + where.str();
        if (b.frame < a.frame) {
            // A seam: from late in the file to early in it.
            if (a.frame + allowed < length || static_cast<double>(b.frame) > allowed)
                return "went back" + where.str();
        } else if (static_cast<double>(b.frame - a.frame) > allowed) {
            return "jumped ahead" + where.str();
        }
    }
    return "";
}

}  // namespace

// The server dies 1.5 s into a looped 0.5 s source and comes back on the same
// socket 2 s later: meanwhile the channel stays playing and its position stands
// still; then the output reconnects by itself and the new server's sink gets
// the loop again from where it stood, seamless at every later seam.
TEST(CorePulse, LoopResumesWhereItStoodAfterTheServerRestarts) {
    constexpr std::uint64_t kPeriod = kRate / 2;
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start());
    EngineOnPulse engine(pulse);
    std::optional<Recording> before(std::in_place, pulse, "before.raw");
    ASSERT_TRUE(before->running());
    ASSERT_EQ(BASS_Init(-1, kRate, 0, nullptr, nullptr), 1);
    const std::uint32_t ch =
        openSynthetic({.rate = kRate, .channels = 2, .frames = kPeriod, .sample = testsupport::noiseSample}, 0);
    ASSERT_NE(ch, 0u);
    ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, testsupport::LoopToStart, 0), 0u);
    ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
    Poller poller(ch, nullptr);
    ASSERT_TRUE(WaitFor([&] {
        const auto s = before->samples();
        return s.size() / 2 > firstSound(s) + 3 * kPeriod + kPeriod / 3;
    })) << "the loop never reached the first server's sink";

    // The server lists the stream under the program's name.
    const std::string listing = pulse.dir().File("sink-inputs.txt");
    ASSERT_EQ(std::system(("pactl --server=" + pulse.server() + " list sink-inputs >" + listing).c_str()), 0);
    std::ifstream listed(listing);
    const std::string inputs((std::istreambuf_iterator<char>(listed)), std::istreambuf_iterator<char>());
    EXPECT_NE(inputs.find("application.name = \"Quavern\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("media.name = \"Quavern\""), std::string::npos) << inputs;

    const double killedAt = poller.now();
    pulse.kill();
    before.reset();
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(2s);  // the server stays away this long
    const double outageCpu = cpuSeconds() - cpuBefore;
    const std::uint64_t stood = BASS_ChannelGetPosition(ch, BASS_POS_BYTE) / 4;
    const double restartedAt = poller.now();
    EXPECT_EQ(BASS_ChannelIsActive(ch), BASS_ACTIVE_PLAYING);

    ASSERT_TRUE(pulse.start());
    const double answeredAt = poller.now();
    Recording after(pulse, "after.raw");
    ASSERT_TRUE(after.running());
    // Two seconds of sound on the new server: four more seams.
    const bool resumed = WaitFor([&] {
        const auto s = after.samples();
        return s.size() / 2 > firstSound(s) + 4 * kPeriod;
    });
    const std::vector<Poll> polls = poller.stop();
    const auto s = after.samples();
    const auto freeStart = Clock::now();
    EXPECT_EQ(BASS_Free(), 1);
    const double freeSeconds = std::chrono::duration<double>(Clock::now() - freeStart).count();
    ASSERT_TRUE(resumed) << "no sound on the restarted server";
    const std::size_t first = firstSound(s);
    // Silence, then where the new server's recording starts to hear the source.
    std::printf("after the restart: %.2f s of silence on the new sink before the loop\n",
                static_cast<double>(first) / kRate);

    const auto from = sourceFrameAt(s, first, kPeriod);
    ASSERT_TRUE(from.has_value()) << "the first sound on the new server is not the source";
    // Its first frame is where the position stood (the recorder may have
    // started a little after the stream did, never 100 ms after).
    const std::uint64_t ahead = (*from + kPeriod - stood) % kPeriod;
    std::printf("the position stood at frame %llu; the new sink's recording starts at frame %llu\n",
                static_cast<unsigned long long>(stood), static_cast<unsigned long long>(*from));
    EXPECT_LE(ahead, static_cast<std::uint64_t>(kRate / 10))
        << "the loop came back at frame " << *from << ", the position had stood at " << stood;
    // From there on the source continues frame for frame over every seam; the
    // recorder's last write may be cut short.
    const SourceRun run = runLength(s, first, *from, kPeriod);
    EXPECT_GE(run.frames + 64, s.size() / 2 - first)
        << "the loop broke " << static_cast<double>(run.frames) / kRate << " s after it came back";

    ASSERT_FALSE(polls.empty());
    for (const Poll& p : polls)
        ASSERT_TRUE(p.active) << "stopped at " << p.seconds << " s";
    EXPECT_EQ(positionFault(polls, kPeriod), "");
    for (const Poll& p : polls) {
        if (p.seconds > answeredAt && p.frame != stood) {
            std::printf("the position moved on %.0f ms after the new server answered\n",
                        (p.seconds - answeredAt) * 1000);
            break;
        }
    }
    // The server being away, nothing is heard: the position stands still once
    // the engine has seen it go.
    for (const Poll& p : polls) {
        if (p.seconds > killedAt + 0.5 && p.seconds < restartedAt) {
            ASSERT_EQ(p.frame, stood) << "moved at " << p.seconds << " s while no server ran";
        }
    }
    // Nothing spins meanwhile: the engine (and the poller) took a small part
    // of one core.
    EXPECT_LT(outageCpu, 0.5) << "CPU seconds in the 2 s without a server";
    EXPECT_LT(freeSeconds, 10.0);
}

// The server dies between BASS_Init and the first play: the play is accepted,
// and is heard from its start once a server is back.
TEST(CorePulse, PlayWithTheServerGoneStartsOnceItIsBack) {
    constexpr std::uint64_t kPeriod = kRate / 2;
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start());
    EngineOnPulse engine(pulse);
    ASSERT_EQ(BASS_Init(-1, kRate, 0, nullptr, nullptr), 1);
    pulse.kill();
    std::this_thread::sleep_for(300ms);
    const std::uint32_t ch =
        openSynthetic({.rate = kRate, .channels = 2, .frames = kPeriod, .sample = testsupport::noiseSample}, 0);
    ASSERT_NE(ch, 0u);
    ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, testsupport::LoopToStart, 0), 0u);
    ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(BASS_ChannelIsActive(ch), BASS_ACTIVE_PLAYING);
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), 0u) << "nothing has been heard";

    ASSERT_TRUE(pulse.start());
    Recording rec(pulse, "rec.raw");
    ASSERT_TRUE(rec.running());
    ASSERT_TRUE(WaitFor([&] {
        const auto s = rec.samples();
        return s.size() / 2 > firstSound(s) + 3 * kPeriod;
    })) << "no sound on the restarted server";
    const auto s = rec.samples();
    EXPECT_EQ(BASS_Free(), 1);
    const std::size_t first = firstSound(s);
    const auto from = sourceFrameAt(s, first, kPeriod);
    ASSERT_TRUE(from.has_value());
    EXPECT_LE(*from, static_cast<std::uint64_t>(kRate / 10)) << "the start was not heard";
    const SourceRun run = runLength(s, first, *from, kPeriod);
    EXPECT_GE(run.frames + 64, s.size() / 2 - first)
        << "the loop broke " << static_cast<double>(run.frames) / kRate << " s in";
}

// One read of a 3 s source stalls for 1.5 s, longer than the output holds:
// the sound has a gap, and through it the position stands still; it never
// goes back, and at the end it is the end.
TEST(CorePulse, PositionStandsStillThroughAGapAndNeverGoesBack) {
    constexpr std::uint64_t kLength = 3 * kRate;
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start());
    EngineOnPulse engine(pulse);
    ASSERT_EQ(BASS_Init(-1, kRate, 0, nullptr, nullptr), 1);
    const std::uint32_t ch = openSynthetic({.rate = kRate,
                                            .channels = 2,
                                            .frames = kLength,
                                            .maxChunk = 1024,
                                            .sample = testsupport::noiseSample,
                                            .stallAtFrame = kRate,
                                            .stallMs = 1500},
                                           0);
    ASSERT_NE(ch, 0u);
    ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
    Poller poller(ch, nullptr);
    ASSERT_TRUE(WaitFor([&] { return poller.sawStopped(); }));
    const std::vector<Poll> polls = poller.stop();
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), kLength * 4);
    EXPECT_EQ(BASS_Free(), 1);

    double longestStill = 0;
    double stillSince = 0;
    for (std::size_t i = 1; i < polls.size(); ++i) {
        ASSERT_GE(polls[i].frame, polls[i - 1].frame) << "went back at " << polls[i].seconds << " s";
        if (polls[i].frame != polls[i - 1].frame)
            stillSince = polls[i].seconds;
        else if (polls[i].frame > 0 && polls[i].frame < kLength)
            longestStill = std::max(longestStill, polls[i].seconds - stillSince);
    }
    // The gap heard is the stall less what the output held: at least 0.5 s.
    EXPECT_GT(longestStill, 0.5) << "the position did not stand still through the gap";
}

// A channel that is not looped stays playing until its last frame is heard;
// by then the sink has played it.
TEST(CorePulse, EndIsReportedWhenItIsHeard) {
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start());
    EngineOnPulse engine(pulse);
    Recording rec(pulse, "rec.raw");
    ASSERT_TRUE(rec.running());
    ASSERT_EQ(BASS_Init(-1, kRate, 0, nullptr, nullptr), 1);
    const std::uint64_t length = kRate;
    const std::uint32_t ch =
        openSynthetic({.rate = kRate, .channels = 2, .frames = length, .sample = testsupport::noiseSample}, 0);
    ASSERT_NE(ch, 0u);
    ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
    Poller poller(ch, &rec);
    ASSERT_TRUE(WaitFor([&] { return poller.sawStopped(); }));
    const std::vector<Poll> polls = poller.stop();
    // The rest of the recording, to the source's last frame. (Its first
    // milliseconds may be missing: a null sink that takes a new stream rewinds
    // what it had rendered, and its monitor has already passed that on.)
    ASSERT_TRUE(WaitFor([&] {
        const auto s = rec.samples();
        const std::size_t end = soundEnd(s);
        return end > 0 && sourceAt(s, end - 1, length - 1);
    })) << "the source's end did not reach the sink";
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), length * 4);
    EXPECT_EQ(BASS_Free(), 1);

    const auto s = rec.samples();
    const std::size_t end = soundEnd(s);
    const Poll* stopped = nullptr;
    for (const Poll& p : polls) {
        if (!p.active) {
            stopped = &p;
            break;
        }
        EXPECT_LT(p.frame, length) << "at the end while still playing, at " << p.seconds << " s";
    }
    ASSERT_NE(stopped, nullptr);
    // The recorder reads the monitor 20 ms at a time and may lag it a little
    // more: 100 ms are allowed for that.
    EXPECT_GE(static_cast<double>(stopped->recorded) + 0.1 * kRate, static_cast<double>(end))
        << "reported stopped " << static_cast<double>(end - std::min(end, stopped->recorded)) / kRate
        << " s before the sink had played the end";
}

// After an idle spell, a play is heard as soon as the first one was: no
// silence queued in the server while idle stands before it.
TEST(CorePulse, PlayAfterIdleIsHeardAsSoonAsTheFirst) {
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start());
    EngineOnPulse engine(pulse);
    Recording rec(pulse, "rec.raw");
    ASSERT_TRUE(rec.running());
    const std::uint64_t length = kRate / 5;

    // Latency of a play as the recording shows it: from the recorded frames
    // when Play was called to the first frame of the sound. The recorder's own
    // lag counts in both plays alike; a busy machine may add to one of them,
    // so a pair is measured up to three times, each on a fresh output.
    std::string measured;
    bool asSoon = false;
    for (int attempt = 0; attempt < 3 && !asSoon; ++attempt) {
        ASSERT_EQ(BASS_Init(-1, kRate, 0, nullptr, nullptr), 1);
        const std::uint32_t ch =
            openSynthetic({.rate = kRate, .channels = 2, .frames = length, .sample = testsupport::noiseSample}, 0);
        ASSERT_NE(ch, 0u);
        std::size_t latency[2] = {0, 0};
        for (int play = 0; play < 2; ++play) {
            const std::size_t before = rec.frames();
            ASSERT_EQ(BASS_ChannelPlay(ch, 1), 1);
            ASSERT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
            ASSERT_TRUE(WaitFor([&] { return rec.frames() > before + 2 * kRate; }));  // idle for a while
            const auto s = rec.samples();
            const std::size_t start = firstSound(s, before);
            ASSERT_LT(start, s.size() / 2) << "play " << play << " was not heard";
            latency[play] = start - before;
        }
        EXPECT_EQ(BASS_Free(), 1);
        measured += " " + std::to_string(latency[0] * 1000 / kRate) + "/" + std::to_string(latency[1] * 1000 / kRate);
        asSoon = latency[1] <= latency[0] + kRate / 10;
    }
    std::printf("first/later play heard after (ms):%s\n", measured.c_str());
    EXPECT_TRUE(asSoon) << "a play after idle came later than the first (ms, first/later):" << measured;
}
