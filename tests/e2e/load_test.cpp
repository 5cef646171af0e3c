// Sound under CPU load: the looped WAV through a real PulseAudio server while
// busy loops keep both cores full, the program holding no real-time priority,
// recorded from the sink and compared frame for frame with the file.
#include "e2e_test.h"

#include <signal.h>
#include <sys/resource.h>

#include <optional>

namespace e2e {
namespace {

using std::chrono::seconds;

// ---- The comparison itself, on made-up captures --------------------------------

// A file whose frame i is (i + 1, -(i + 1)): every stretch of it occurs once,
// and no frame is silent.
Pcm RampFile(size_t frames) {
    Pcm p;
    p.rate = 44100;
    p.channels = 2;
    for (size_t i = 0; i < frames; ++i) {
        p.samples.push_back(static_cast<std::int16_t>(i + 1));
        p.samples.push_back(static_cast<std::int16_t>(-static_cast<int>(i + 1)));
    }
    return p;
}

// What an output made of the file: `play` frames from where it stands, then
// `silence` frames of silence, then the file `skip` frames further on.
struct Stretch {
    size_t play;
    size_t silence = 0;
    long long skip = 0;
};

struct FollowCase {
    const char* name;
    size_t leadingSilence;
    size_t startFileFrame;
    std::vector<Stretch> stretches;
    std::vector<LoopBreak> expected;
};

Pcm MakeCapture(const Pcm& file, const FollowCase& c) {
    Pcm out;
    out.rate = file.rate;
    out.channels = file.channels;
    out.samples.assign(c.leadingSilence * 2, 0);
    const long long n = static_cast<long long>(file.Frames());
    long long p = static_cast<long long>(c.startFileFrame);
    for (const Stretch& s : c.stretches) {
        for (size_t i = 0; i < s.play; ++i, p = (p + 1) % n) {
            out.samples.push_back(file.samples[static_cast<size_t>(p) * 2]);
            out.samples.push_back(file.samples[static_cast<size_t>(p) * 2 + 1]);
        }
        out.samples.insert(out.samples.end(), s.silence * 2, 0);
        p = ((p + s.skip) % n + n) % n;
    }
    return out;
}

class FollowLoopFinds : public ::testing::TestWithParam<FollowCase> {};

TEST_P(FollowLoopFinds, EveryBreakWithItsSilenceAndSkip) {
    const Pcm file = RampFile(3000);
    const FollowCase& c = GetParam();
    LoopFollow got = FollowLoop(MakeCapture(file, c), file, 0);
    ASSERT_TRUE(got.started);
    EXPECT_EQ(got.startFrame, c.leadingSilence);
    EXPECT_EQ(got.startFileFrame, c.startFileFrame);
    ASSERT_EQ(got.breaks.size(), c.expected.size()) << got.Describe(file.rate);
    for (size_t i = 0; i < c.expected.size(); ++i) {
        const LoopBreak &g = got.breaks[i], &e = c.expected[i];
        EXPECT_EQ(g.captureFrame, e.captureFrame) << "break " << i;
        EXPECT_EQ(g.silentFrames, e.silentFrames) << "break " << i;
        EXPECT_EQ(g.unmatchedFrames, e.unmatchedFrames) << "break " << i;
        EXPECT_EQ(g.skippedFrames, e.skippedFrames) << "break " << i;
        EXPECT_EQ(g.resumed, e.resumed) << "break " << i;
    }
}

// Breaks: {capture frame, silent frames, unmatched frames, skipped frames, resumed}.
INSTANTIATE_TEST_SUITE_P(
    Captures, FollowLoopFinds,
    ::testing::Values(
        FollowCase{"WholeFromTheMiddleOverTwoSeams", 100, 1000, {{7000}}, {}},
        FollowCase{"SilencePutInNothingLost", 100, 0, {{2000, 441, 0}, {3000}}, {{2100, 441, 0, 0, true}}},
        FollowCase{"DataLeftOutWithoutSilence", 0, 0, {{2000, 0, 300}, {2000}}, {{2000, 0, 0, 300, true}}},
        // What a sound server does on an underrun: silence, and the late data
        // played from where the read position has got to.
        FollowCase{"SilenceInPlaceOfData", 10, 500, {{1500, 200, 200}, {4000}}, {{1510, 200, 0, 200, true}}},
        FollowCase{"PlayedAgain", 0, 0, {{2000, 0, -500}, {1000}}, {{2000, 0, 0, -500, true}}},
        FollowCase{"TwoBreaksOneOverTheSeam",
                   0,
                   0,
                   {{2990, 50, 0}, {500, 30, 30}, {1000}},
                   {{2990, 50, 0, 0, true}, {3540, 30, 0, 30, true}}},
        FollowCase{"SilentToTheEnd", 0, 0, {{2000, 1000, 0}}, {{2000, 1000, 0, 0, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FollowLoop, FindsNoFileInSilenceOrInOtherSound) {
    const Pcm file = RampFile(3000);
    Pcm silence = file;
    std::fill(silence.samples.begin(), silence.samples.end(), 0);
    EXPECT_FALSE(FollowLoop(silence, file, 0).started);
    Pcm other = file;
    for (auto& s : other.samples)
        s = static_cast<std::int16_t>(s * 3);
    EXPECT_FALSE(FollowLoop(other, file, 0).started);
}

// ---- The program under load ------------------------------------------------------

constexpr const char* kLoopWav = "wav_s16_44k_stereo.wav";

class UnderLoad : public E2ETest {
protected:
    void TearDown() override {
        if (HasFailure() && m_recorder) {
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            WriteFile(ArtifactDir() + "/" + name + ".monitor.raw", ReadFile(m_recorder->Path()));
        }
        E2ETest::TearDown();  // the program goes before its sound server
        m_recorder.reset();
        m_pulse.reset();
    }

    std::optional<PulseServer> m_pulse;
    std::optional<MonitorRecorder> m_recorder;
};

constexpr int kBusyLoops = 3;              // on two cores: more ready threads than cores
constexpr size_t kLoadFrames = 6 * 44100;  // 6 s of sound under load
constexpr size_t kTailFrames = 441;        // the recorder's last write may be cut: 10 ms left out

// Three busy loops of the test's own priority, the program denied real-time
// scheduling and any raise of its priority (and without D-Bus, so without
// rtkit): about 6 s of the looped WAV must reach the sink as the file again and
// again, with no frame put in or left out.
//
// A shared machine can be so busy that no player at ordinary priority keeps up.
// So when the program breaks, mpv plays the same file under the same load and
// the same denial: if mpv breaks too, the machine cannot tell, and the test is
// skipped with both counts; if mpv does not, the program has failed.
TEST_F(UnderLoad, TheWavLoopsBitExactThroughPulseAudioWithoutRealtimePriority) {
    // The denial must take, or the test proves nothing about ordinary users:
    // a command runs under it, but not with real-time scheduling.
    RunResult plain = e2e::Run(WithPriorityDenied({"true"}), Scaled(milliseconds(10000)));
    ASSERT_TRUE(plain.status.CleanZero()) << "prlimit and setpriv cannot start a program: " << plain.status.Describe();
    RunResult rt = e2e::Run(WithPriorityDenied({"chrt", "--fifo", "1", "true"}), Scaled(milliseconds(10000)));
    ASSERT_FALSE(rt.timedOut);
    ASSERT_FALSE(rt.status.CleanZero()) << "real-time scheduling was granted despite the denial";

    const std::string path = FixturePath(kLoopWav);
    const Pcm file = ReadWav16(path);
    ASSERT_EQ(file.rate, 44100);
    ASSERT_EQ(file.channels, 2);
    m_pulse.emplace(*m_dir);
    // 20 ms: the recorder wakes up seldom enough not to add to the load; the
    // server keeps seconds of what it has not read yet.
    m_recorder.emplace(*m_pulse, m_dir->File("monitor.raw"), milliseconds(20));

    Player::Options o;
    o.audioDriver = "pulseaudio";
    o.extraEnv = m_pulse->ClientVars();
    o.priority = Priority::Denied;
    Player& p = StartPlayer(o);
    p.StartWith(path);
    const int baseNice = getpriority(PRIO_PROCESS, 0);  // what the program inherits

    std::string raised;
    LoadedRecording run = RecordUnderLoad(
        *m_recorder, kBusyLoops, kLoadFrames + kTailFrames,
        [&] {
            // Every thread as it stands while playing under load; any raise is kept.
            std::string now = RaisedThreads(p.Pid(), baseNice);
            if (!now.empty())
                raised = now;
            return p.Running();
        },
        Scaled(milliseconds(40000)));
    ASSERT_TRUE(p.Running()) << p.WaitExit(milliseconds(0))->Describe() << "\nstderr:\n" << p.Stderr();
    EXPECT_EQ(raised, "") << "threads above ordinary priority";

    LoopFollow follow = FollowLoop(run.capture, file, kTailFrames);
    ASSERT_TRUE(follow.started) << follow.Describe(44100);
    ASSERT_GE(follow.endFrame - follow.startFrame, kLoadFrames) << "too little sound: " << follow.Describe(44100);
    if (follow.breaks.empty())
        return;
    // The program leaves the sink to mpv (it ends on SIGTERM) but stays for the artifacts.
    kill(p.Pid(), SIGTERM);
    ASSERT_TRUE(p.WaitExit(Scaled(milliseconds(5000)))) << "still running after SIGTERM";

    TempDir mpvDir;
    MonitorRecorder mpvRec(*m_pulse, mpvDir.File("monitor.raw"), milliseconds(20));
    Process mpv(LoopingMpv(*m_session, *m_pulse, mpvDir, path));
    // Load from its first sound on, as for the program.
    auto silent = [&] {
        Pcm c = ReadCapture(mpvRec.Path());
        return FirstSoundFrame(c) == c.Frames();
    };
    auto deadline = Clock::now() + Scaled(milliseconds(20000));
    while (silent() && Clock::now() < deadline && mpv.Running())
        Sleep(milliseconds(100));
    LoadedRecording ref = RecordUnderLoad(
        mpvRec, kBusyLoops, kLoadFrames + kTailFrames, [&] { return mpv.Running(); }, Scaled(milliseconds(40000)));
    LoopFollow refFollow = FollowLoop(ref.capture, file, kTailFrames);
    const std::string both = "quavern: " + follow.Describe(44100) + "\nworst wake-up of an ordinary thread " +
                             std::to_string(run.worstWake.count()) +
                             " ms\nmpv under the same load: " + refFollow.Describe(44100) + "\nworst wake-up " +
                             std::to_string(ref.worstWake.count()) + " ms";
    ASSERT_TRUE(refFollow.started) << "mpv's sound did not reach the sink; " << both;
    if (!refFollow.breaks.empty())
        GTEST_SKIP() << "the machine is too busy to judge: mpv breaks too\n" << both;
    ADD_FAILURE() << "breaks in the sound where mpv has none\n" << both;
}

}  // namespace
}  // namespace e2e
