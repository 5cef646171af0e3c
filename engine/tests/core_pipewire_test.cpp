// Playing where PipeWire runs without its PulseAudio server, or beside one
// that refuses every client: a private PipeWire (a runtime folder of the
// test's own, a null sink "cap" at 44,100 Hz, WirePlumber to link the streams,
// no session bus), recorded from the sink with pw-record. The looped source
// through PipeWire's own output, the stream's name, the end as it is heard, a
// PipeWire with no session manager yet, and PipeWire restarted while its
// PulseAudio server stays up refusing.
#include "core_test_support.h"
#include "engine_loop.h"
#include "pipewire_config.h"
#include "sound_server_support.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::openSynthetic;
using namespace testsupport;

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

enum class PulseServer { None, Answering, Refusing };

// PipeWire, WirePlumber and, where asked, PipeWire's PulseAudio server, all
// of the test's own; each can be killed and started again, as a desktop's
// are restarted.
class PrivatePipeWire {
public:
    PrivatePipeWire() { testsupport::WritePipeWireConfig(m_dir.Path()); }
    const testsupport::TempDir& dir() const { return m_dir; }
    std::string pulseServer() const { return "unix:" + m_dir.File("pulse/native"); }
    // What a client of these servers has in its environment.
    std::vector<std::string> env() const {
        return {"XDG_RUNTIME_DIR=" + m_dir.Path(),
                "HOME=" + m_dir.Path(),
                "WIREPLUMBER_CONFIG_DIR=" + m_dir.File("wireplumber"),
                "DBUS_SESSION_BUS_ADDRESS",
                "PIPEWIRE_REMOTE",
                "PULSE_SERVER"};
    }
    // A shell command run with that environment; true when it succeeds.
    bool run(const std::string& command) const {
        return std::system(("XDG_RUNTIME_DIR='" + m_dir.Path() + "' " + command + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string output(const std::string& command) const {
        const std::string out = m_dir.File("out.txt");
        if (std::system(("XDG_RUNTIME_DIR='" + m_dir.Path() + "' " + command + " >'" + out + "' 2>&1").c_str()) != 0)
            return "";
        return readText(out);
    }

    enum class SessionManager { WirePlumber, None };
    // PipeWire, then WirePlumber; waits until "cap" is the default sink.
    ::testing::AssertionResult start(SessionManager manager = SessionManager::WirePlumber) {
        m_pipewire.emplace(std::vector<std::string>{"pipewire", "-c", testsupport::PipeWireConfigFile(m_dir.Path())},
                           env(), "/dev/null", m_dir.File("pipewire.log"));
        if (!WaitFor([&] { return !m_pipewire->running() || run("pw-cli info 0"); }) || !m_pipewire->running())
            return ::testing::AssertionFailure() << "pipewire did not start:\n" << readText(m_dir.File("pipewire.log"));
        if (manager == SessionManager::None)
            return ::testing::AssertionSuccess();
        m_wireplumber.emplace(std::vector<std::string>{"wireplumber"}, env(), "/dev/null",
                              m_dir.File("wireplumber.log"));
        if (!WaitFor([&] {
                return !m_wireplumber->running() || run("pw-metadata 0 default.audio.sink | grep -q '\"cap\"'");
            }) ||
            !m_wireplumber->running())
            return ::testing::AssertionFailure() << "wireplumber did not start:\n"
                                                 << readText(m_dir.File("wireplumber.log"));
        return ::testing::AssertionSuccess();
    }
    // As a crash or a restart ends them: at once, their clients cut off.
    void kill() {
        m_pipewire.reset();
        m_wireplumber.reset();
    }

    // PipeWire's PulseAudio server on the socket pulseServer(). A refusing one
    // is as one left up by a PipeWire that went away: it takes connections and
    // refuses every client ("Host is down"), for good.
    ::testing::AssertionResult startPulse(PulseServer kind) {
        std::vector<std::string> e = env();
        if (kind == PulseServer::Refusing)
            e.push_back("PIPEWIRE_REMOTE=gone");
        m_pulse.emplace(std::vector<std::string>{"pipewire-pulse"}, e, "/dev/null", m_dir.File("pipewire-pulse.log"));
        const std::string info = "pactl --server=" + pulseServer() + " info";
        struct stat st {};
        const bool up = WaitFor([&] {
            return !m_pulse->running() ||
                   (kind == PulseServer::Refusing ? stat(m_dir.File("pulse/native").c_str(), &st) == 0 : run(info));
        });
        if (!up || !m_pulse->running())
            return ::testing::AssertionFailure() << "pipewire-pulse did not start:\n"
                                                 << readText(m_dir.File("pipewire-pulse.log"));
        if (kind == PulseServer::Refusing && run(info))
            return ::testing::AssertionFailure() << "the refusing PulseAudio server answered";
        return ::testing::AssertionSuccess();
    }
    void killPulse() { m_pulse.reset(); }

    // The output streams the graph holds, as pw-cli lists them.
    std::string nodes() const { return output("pw-cli ls Node"); }

private:
    testsupport::TempDir m_dir{"quavern-pipewire"};
    std::optional<Child> m_pipewire;
    std::optional<Child> m_wireplumber;
    std::optional<Child> m_pulse;
};

// The sink recorded with pw-record (a WAV file of s16 stereo, 44,100 Hz, whose
// header stays as it was made while it records).
class Recording {
public:
    Recording(const PrivatePipeWire& pw, const std::string& name)
        : m_path(pw.dir().File(name)),
          m_recorder({"pw-record", "--target", "cap", "-P", "{ stream.capture.sink = true }", "--rate", "44100",
                      "--channels", "2", "--format", "s16", "--latency", "20ms", m_path},
                     pw.env(), "/dev/null", m_path + ".err") {}
    std::size_t frames() const {
        struct stat st {};
        if (stat(m_path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) < kHeaderBytes)
            return 0;
        return (static_cast<std::size_t>(st.st_size) - kHeaderBytes) / 4;
    }
    std::vector<std::int16_t> samples() const {
        std::ifstream in(m_path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() < kHeaderBytes || std::string(bytes.data() + 36, 4) != "data")
            return {};
        std::vector<std::int16_t> s((bytes.size() - kHeaderBytes) / 4 * 2);
        std::memcpy(s.data(), bytes.data() + kHeaderBytes, s.size() * 2);
        return s;
    }
    // Waits until the recorder runs (the null sink's monitor never pauses).
    bool running() const {
        return WaitFor([&] { return frames() > 0; });
    }

private:
    static constexpr std::size_t kHeaderBytes = 44;
    std::string m_path;
    Child m_recorder;
};

// The engine as a desktop's user starts it: no driver chosen, the runtime
// folder of `pw`'s servers, and a PulseAudio server only where pipewire-pulse runs.
class EngineOnDesktop {
public:
    explicit EngineOnDesktop(const PrivatePipeWire& pw) {
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
            m_runtime = runtime;
        testsupport::UnsetEnv("SDL_AUDIODRIVER");
        testsupport::UnsetEnv("PULSE_SINK");
        testsupport::UnsetEnv("PIPEWIRE_REMOTE");
        testsupport::SetEnv("XDG_RUNTIME_DIR", pw.dir().Path().c_str());
        testsupport::SetEnv("PULSE_SERVER", pw.pulseServer().c_str());
    }
    ~EngineOnDesktop() {
        BASS_Free();
        testsupport::SetEnv("SDL_AUDIODRIVER", "dummy");
        testsupport::UnsetEnv("PULSE_SERVER");
        if (m_runtime)
            testsupport::SetEnv("XDG_RUNTIME_DIR", m_runtime->c_str());
        else
            testsupport::UnsetEnv("XDG_RUNTIME_DIR");
    }
    EngineOnDesktop(const EngineOnDesktop&) = delete;
    EngineOnDesktop& operator=(const EngineOnDesktop&) = delete;

private:
    std::optional<std::string> m_runtime;
};

constexpr std::uint64_t kPeriod = kRate / 2;  // the looped source: 0.5 s of noise

std::uint32_t playLoop() {
    const std::uint32_t ch =
        openSynthetic({.rate = kRate, .channels = 2, .frames = kPeriod, .sample = testsupport::noiseSample}, 0);
    if (ch == 0 || BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, testsupport::LoopToStart, 0) == 0 ||
        BASS_ChannelPlay(ch, 0) != 1)
        return 0;
    return ch;
}

// Recorded sound past `periods` loops of the source after its first frame.
bool loopsRecorded(const Recording& rec, std::uint64_t periods) {
    const auto s = rec.samples();
    return s.size() / 2 > firstSound(s) + periods * kPeriod;
}

// The position every 5 ms, with the time it was read.
class Poller {
public:
    explicit Poller(std::uint32_t channel) {
        m_thread = std::thread([this, channel] {
            while (!m_stop.load()) {
                const std::uint64_t frame = BASS_ChannelGetPosition(channel, BASS_POS_BYTE) / 4;
                {
                    std::lock_guard lock(m_mutex);
                    m_polls.push_back({now(), frame});
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~Poller() { stop(); }
    double now() const { return std::chrono::duration<double>(Clock::now() - m_t0).count(); }
    std::vector<std::pair<double, std::uint64_t>> stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard lock(m_mutex);
        return m_polls;
    }

private:
    Clock::time_point m_t0 = Clock::now();
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::pair<double, std::uint64_t>> m_polls;
    std::thread m_thread;
};

// The lines of pw-cli's listing of the node that names `name` as its
// application, up to the next node.
std::string nodeOf(const std::string& nodes, const std::string& name) {
    const std::size_t at = nodes.find("application.name = \"" + name + "\"");
    if (at == std::string::npos)
        return "";
    const std::size_t begin = nodes.rfind("\tid ", at);
    const std::size_t end = nodes.find("\tid ", at);
    return nodes.substr(begin == std::string::npos ? 0 : begin, end == std::string::npos ? end : end - begin);
}

}  // namespace

// With no PulseAudio server answering (none at all, or one that refuses every
// client), the loop plays through PipeWire's own output from its first frame,
// frame for frame over every seam, in a stream named after the program.
class PipeWireAlone : public ::testing::TestWithParam<PulseServer> {};

TEST_P(PipeWireAlone, LoopIsBitExactInAStreamNamedAfterTheProgram) {
    PrivatePipeWire pw;
    ASSERT_TRUE(pw.start());
    if (GetParam() == PulseServer::Refusing) {
        ASSERT_TRUE(pw.startPulse(PulseServer::Refusing));
    }
    EngineOnDesktop engine(pw);
    Recording rec(pw, "rec.wav");
    ASSERT_TRUE(rec.running());
    ASSERT_EQ(BASS_Init(-1, kRate, 0, nullptr, nullptr), 1) << "no output opened";
    const std::uint32_t ch = playLoop();
    ASSERT_NE(ch, 0u);
    ASSERT_TRUE(WaitFor([&] { return loopsRecorded(rec, 4); })) << "the loop never reached the sink";
    const std::string node = nodeOf(pw.nodes(), "Quavern");
    const auto s = rec.samples();
    EXPECT_EQ(BASS_Free(), 1);

    const std::size_t first = firstSound(s);
    const auto from = sourceFrameAt(s, first, kPeriod);
    ASSERT_TRUE(from.has_value()) << "the first sound is not the source";
    EXPECT_EQ(*from, 0u) << "the sound began at source frame " << *from;
    const SourceRun run = runLength(s, first, *from, kPeriod);
    EXPECT_GE(run.frames + 64, s.size() / 2 - first)
        << "the loop broke " << static_cast<double>(run.frames) / kRate << " s in";

    ASSERT_NE(node, "") << "no stream of the program's in the graph:\n" << pw.nodes();
    EXPECT_NE(node.find("node.name = \"Quavern\""), std::string::npos) << node;
    EXPECT_NE(node.find("Stream/Output/Audio"), std::string::npos) << node;
}

INSTANTIATE_TEST_SUITE_P(PulseServers, PipeWireAlone, ::testing::Values(PulseServer::None, PulseServer::Refusing),
                         [](const ::testing::TestParamInfo<PulseServer>& info) {
                             return std::string(info.param == PulseServer::None ? "NoPulseServer"
                                                                                : "PulseServerRefusing");
                         });

// A channel that is not looped stays playing until its last frame is heard
// through PipeWire's own output; by then the sink has played it.
TEST(CorePipeWire, EndIsReportedWhenItIsHeard) {
    PrivatePipeWire pw;
    ASSERT_TRUE(pw.start());
    EngineOnDesktop engine(pw);
    Recording rec(pw, "rec.wav");
    ASSERT_TRUE(rec.running());
    ASSERT_EQ(BASS_Init(-1, kRate, 0, nullptr, nullptr), 1);
    const std::uint64_t length = kRate;
    const std::uint32_t ch =
        openSynthetic({.rate = kRate, .channels = 2, .frames = length, .sample = testsupport::noiseSample}, 0);
    ASSERT_NE(ch, 0u);
    ASSERT_EQ(BASS_ChannelPlay(ch, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(ch) != BASS_ACTIVE_PLAYING; }));
    const std::size_t recordedAtEnd = rec.frames();
    ASSERT_TRUE(WaitFor([&] {
        const auto s = rec.samples();
        const std::size_t end = soundEnd(s);
        return end > 0 && sourceAt(s, end - 1, length - 1);
    })) << "the source's end did not reach the sink";
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), length * 4);
    EXPECT_EQ(BASS_Free(), 1);
    const std::size_t end = soundEnd(rec.samples());
    std::printf("reported ended %+.0f ms after the sink played the end\n",
                1000.0 * (static_cast<double>(recordedAtEnd) - static_cast<double>(end)) / kRate);
    // The recorder reads the sink 20 ms at a time and may lag it a little
    // more: 100 ms are allowed for that.
    EXPECT_GE(static_cast<double>(recordedAtEnd) + 0.1 * kRate, static_cast<double>(end))
        << "reported ended before the sink had played the end";
}

// A PipeWire whose session manager has not started (nothing links a stream,
// no sink is the default) is passed over: a stream opened there would never
// start, and the start would wait for it for ever.
TEST(CorePipeWire, InitReturnsWhereNoSessionManagerRuns) {
    PrivatePipeWire pw;
    ASSERT_TRUE(pw.start(PrivatePipeWire::SessionManager::None));
    EngineOnDesktop engine(pw);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread init([done] {
        BASS_Init(-1, kRate, 0, nullptr, nullptr);
        done->store(true);
    });
    if (!WaitFor([&] { return done->load(); })) {
        init.detach();
        FAIL() << "BASS_Init still waits";
    }
    init.join();
}

// The loop plays through PipeWire's PulseAudio server. PipeWire is restarted
// and that server stays up refusing every client: the output goes over to
// PipeWire's own, and the loop goes on where its position stood. PipeWire is
// restarted once more, and the loop comes back through PipeWire's own again.
TEST(CorePipeWire, RestartWithItsPulseAudioServerRefusingGoesOnThroughPipeWire) {
    PrivatePipeWire pw;
    ASSERT_TRUE(pw.start());
    ASSERT_TRUE(pw.startPulse(PulseServer::Answering));
    EngineOnDesktop engine(pw);
    std::optional<Recording> rec(std::in_place, pw, "rec0.wav");
    ASSERT_TRUE(rec->running());
    ASSERT_EQ(BASS_Init(-1, kRate, 0, nullptr, nullptr), 1);
    const std::uint32_t ch = playLoop();
    ASSERT_NE(ch, 0u);
    ASSERT_TRUE(WaitFor([&] { return loopsRecorded(*rec, 3); })) << "no sound through the PulseAudio server";
    const std::string throughPulse = nodeOf(pw.nodes(), "Quavern");
    EXPECT_NE(throughPulse, "") << "no stream of the program's in the graph:\n" << pw.nodes();
    EXPECT_NE(throughPulse.find("node.name = \"Quavern\""), std::string::npos) << throughPulse;

    std::optional<Poller> poller(std::in_place, ch);
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        const double killedAt = poller->now();
        pw.kill();
        rec.reset();
        if (restart == 1) {
            pw.killPulse();
            ASSERT_TRUE(pw.startPulse(PulseServer::Refusing));
        }
        std::this_thread::sleep_for(1s);  // PipeWire stays away this long
        const double restartedAt = poller->now();
        ASSERT_TRUE(pw.start());
        rec.emplace(pw, "rec" + std::to_string(restart) + ".wav");
        ASSERT_TRUE(rec->running());
        ASSERT_TRUE(WaitFor([&] { return loopsRecorded(*rec, 3); })) << "no sound after PipeWire restarted";
        EXPECT_EQ(BASS_ChannelIsActive(ch), BASS_ACTIVE_PLAYING);
        const auto s = rec->samples();
        const std::size_t first = firstSound(s);
        const auto from = sourceFrameAt(s, first, kPeriod);
        ASSERT_TRUE(from.has_value()) << "the first sound after the restart is not the source";
        const SourceRun run = runLength(s, first, *from, kPeriod);
        EXPECT_GE(run.frames + 64, s.size() / 2 - first)
            << "the loop broke " << static_cast<double>(run.frames) / kRate << " s after it came back";

        // Through the outage the position stood still once the engine had
        // seen the server go, and the sound came back where it stood (the
        // recorder may have started a little after the stream did).
        const auto polls = poller->stop();
        poller.emplace(ch);
        std::optional<std::uint64_t> stood;
        for (const auto& [seconds, frame] : polls) {
            if (seconds > killedAt + 0.5 && seconds < restartedAt) {
                if (!stood)
                    stood = frame;
                ASSERT_EQ(frame, *stood) << "moved at " << seconds << " s while PipeWire was away";
            }
        }
        ASSERT_TRUE(stood.has_value());
        const std::uint64_t ahead = (*from + kPeriod - *stood) % kPeriod;
        std::printf("restart %d: the position stood at frame %llu; the sound came back at frame %llu\n", restart,
                    static_cast<unsigned long long>(*stood), static_cast<unsigned long long>(*from));
        EXPECT_LE(ahead, static_cast<std::uint64_t>(kRate / 10))
            << "the loop came back at frame " << *from << ", the position had stood at " << *stood;
    }
    const std::string throughPipeWire = nodeOf(pw.nodes(), "Quavern");
    EXPECT_NE(throughPipeWire.find("node.name = \"Quavern\""), std::string::npos) << throughPipeWire;
    EXPECT_EQ(BASS_Free(), 1);
}
