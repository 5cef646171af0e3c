// The Windows program's sound where Wine's audio driver delivers it (a private
// PulseAudio null sink, through Wine's PulseAudio driver and SDL's WASAPI
// output), compared frame for frame with the looped file, beside the control
// (SDL alone, no engine) in the same run.
//
// Wine's own path from WASAPI to the server keeps only a few device periods
// (10 ms each) ahead, fed by its threads at ordinary priority; on a busy
// machine it runs dry for the control as well, at no particular moment. So the
// program is judged against the control: its sound must hold where the
// control's holds, and where the control breaks, the program may not break
// much more often. Each verdict says which it was.
#include "e2e_test.h"
#include "wine_sound.h"

#include <algorithm>
#include <iostream>
#include <sstream>

namespace e2e {
namespace {

constexpr const char* kLoopWav = "wav_s16_44k_stereo.wav";
constexpr size_t kRunFrames = 6 * 44100;  // 6 s from the first sound on, three times the file
constexpr size_t kTailFrames = 441;       // the recorder's last write may be cut: 10 ms left out
constexpr int kBusyLoops = 3;             // on two cores: more ready threads than cores
// Pairs of runs (the control, then the program) tried before the program is
// found worse: one busy moment of a shared machine spoils a single pair.
constexpr int kTries = 3;

class WineSound : public E2ETest {
protected:
    void SetUp() override {
        if (ProgramSystem() != System::Windows)
            GTEST_SKIP() << "Wine's sound path: the Windows program only";
        E2ETest::SetUp();
        if (HasFatalFailure())
            return;
        try {
            m_pulse.emplace(*m_dir);
            UseWinePulseAudio();
        } catch (const std::exception& e) {
            GTEST_FAIL() << e.what();
        }
    }
    void TearDown() override {
        E2ETest::TearDown();  // the program goes before its sound server
        m_pulse.reset();
    }

    SinkRun Play(Feeder feeder, int loops) {
        TempDir runDir;
        return PlayIntoSink(feeder, *m_session, *m_pulse, runDir, FixturePath(kLoopWav), "wasapi", loops, kRunFrames,
                            kTailFrames);
    }

    std::optional<PulseServer> m_pulse;
};

// How one pair of runs under the same load came out.
enum class Verdict {
    Holds,     // the program's sound is the file throughout
    WinesOwn,  // both break, the program not much more often: Wine's path ran dry
    Worse,     // the program breaks where the control held, or far more often
};

// The control's breaks are Wine's, and they come at random moments, so the
// counts of two runs differ by chance: the program may have up to twice the
// control's, and two more.
Verdict Judge(const SinkRun& control, const SinkRun& program) {
    if (program.Breaks() == 0)
        return Verdict::Holds;
    if (control.Breaks() > 0 && program.Breaks() <= 2 * control.Breaks() + 2)
        return Verdict::WinesOwn;
    return Verdict::Worse;
}

const char* Name(Verdict v) {
    return v == Verdict::Holds      ? "the program's sound holds"
           : v == Verdict::WinesOwn ? "both break, the program not much more often: Wine's"
                                    : "the program breaks where the control does not, or far more often";
}

// The loop through WASAPI, idle and under busy loops: the control, then the
// program, each recorded for 6 s from its first sound.
class WineSoundLoad : public WineSound, public ::testing::WithParamInterface<int> {};

TEST_P(WineSoundLoad, TheLoopHoldsWhereverTheControlHolds) {
    const int loops = GetParam();
    std::ostringstream log;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        const SinkRun control = Play(Feeder::Control, loops);
        ASSERT_EQ(control.problem, "") << control.Describe();
        const SinkRun program = Play(Feeder::Program, loops);
        ASSERT_EQ(program.problem, "") << program.Describe();
        // The program's first sound is only reported (Describe): under Wine
        // on a busy machine it comes 0.05-1.3 s after the file was accepted,
        // most of it Wine's start of its device.
        const Verdict v = Judge(control, program);
        std::ostringstream pair;
        pair << "pair " << attempt << " (load average " << ReadFile("/proc/loadavg").substr(0, 14) << "): " << Name(v)
             << "\n  " << control.Describe() << "\n  " << program.Describe() << "\n";
        std::cout << pair.str() << std::flush;
        log << pair.str();
        if (v != Verdict::Worse)
            return;
    }
    ADD_FAILURE() << "the program's sound breaks where the control's holds, in every pair tried\n" << log.str();
}

INSTANTIATE_TEST_SUITE_P(BusyLoops, WineSoundLoad, ::testing::Values(0, kBusyLoops),
                         [](const auto& info) { return info.param == 0 ? "Idle" : "ThreeBusyLoops"; });

// The engine's heard position (position_probe.cpp, the engine alone, as the
// program's display reads it) set against the frame reaching the sink at the
// same moment: nine readings in ten within one 20 ms tick of the display.
// Idle only: under busy loops Wine's own gaps move the sound by their length
// for a while, for any program.
TEST_F(WineSound, TheHeardPositionIsWithinOneTickOfTheSound) {
    constexpr double kTickMs = 20;
    std::ostringstream log;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        TempDir runDir;
        const PositionRun run =
            HeardPositionAtSink(*m_session, *m_pulse, runDir, FixturePath(kLoopWav), "wasapi", 0, 6.0, 0.5);
        ASSERT_EQ(run.problem, "") << run.Describe();
        std::vector<double> e = run.errorsMs;
        std::sort(e.begin(), e.end());
        auto at = [&](double q) { return e[static_cast<size_t>(q * static_cast<double>(e.size() - 1))]; };
        std::ostringstream line;
        line << "try " << attempt << " (load average " << ReadFile("/proc/loadavg").substr(0, 14)
             << "): " << run.Describe() << "\n";
        std::cout << line.str() << std::flush;
        log << line.str();
        if (at(0.05) >= -kTickMs && at(0.95) <= kTickMs)
            return;
    }
    ADD_FAILURE() << "the heard position is more than " << kTickMs << " ms from the sound in every try\n" << log.str();
}

}  // namespace
}  // namespace e2e
