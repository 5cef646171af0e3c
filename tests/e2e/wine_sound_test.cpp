// The Windows program's sound where Wine's audio driver delivers it, beside
// the control's in the same run.
#include "e2e_test.h"
#include "wine_sound.h"

#include <iostream>
#include <sstream>

namespace e2e {
namespace {

constexpr const char* kLoopWav = "wav_s16_44k_stereo.wav";
constexpr size_t kRunFrames = 8 * 44100;
constexpr size_t kTailFrames = 441;

class WineSound : public E2ETest {
protected:
    void SetUp() override {
        if (ProgramSystem() != System::Windows && !getenv("X_LINUX")) GTEST_SKIP() << "Wine's sound path: the Windows program only";
        E2ETest::SetUp();
        if (HasFatalFailure()) return;
        try {
            pulse_.emplace(*dir_);
            if (ProgramSystem() == System::Windows) UseWinePulseAudio();
        } catch (const std::exception& e) {
            GTEST_FAIL() << e.what();
        }
    }
    void TearDown() override {
        E2ETest::TearDown();
        pulse_.reset();
    }

    SinkRun Play(Feeder feeder, const std::string& driver, int loops) {
        TempDir runDir;
        return PlayIntoSink(feeder, *session_, *pulse_, runDir, FixturePath(kLoopWav), driver, loops, kRunFrames,
                            kTailFrames);
    }

    std::optional<PulseServer> pulse_;
};

std::string Compact(const SinkRun& r) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(3);
    std::string la = ReadFile("/proc/loadavg");
    s << "RESULT " << FeederName(r.feeder) << " " << r.driver << " loops=" << r.loops << " load=" << la.substr(0, 4)
      << " wake=" << r.recording.worstWake.count() << " cpu=" << static_cast<int>(r.cpuShare * 100) << "% ";
    if (!r.problem.empty()) return s.str() + "PROBLEM " + r.problem;
    double silent = 0;
    long long skipped = 0;
    s << "breaks=" << r.Breaks() << " at";
    for (const auto& b : r.follow.breaks) {
        silent += b.silentFrames;
        skipped += b.skippedFrames;
        s << " " << static_cast<double>(b.captureFrame - r.follow.startFrame) / 44100 << "(" << b.silentFrames << "/"
          << b.skippedFrames << ")";
    }
    s << " silentms=" << silent / 44.1 << " skipped=" << skipped << " first=" << r.firstSoundMs;
    return s.str();
}

TEST_F(WineSound, ExplorePosition) {
    const char* d = std::getenv("X_DRIVER");
    const char* l = std::getenv("X_LOOPS");
    const char* r = std::getenv("X_RUNS");
    for (int i = 0; i < (r ? std::atoi(r) : 1); ++i) {
        TempDir runDir;
        PositionRun p = HeardPositionAtSink(*session_, *pulse_, runDir, FixturePath(kLoopWav), d ? d : "wasapi",
                                            l ? std::atoi(l) : 0, 6.0, 0.5);
        std::cout << p.Describe() << std::endl;
    }
}

TEST_F(WineSound, Explore) {
    const char* d = std::getenv("X_DRIVER");
    const char* l = std::getenv("X_LOOPS");
    const char* r = std::getenv("X_RUNS");
    const char* f = std::getenv("X_FEEDERS");
    const std::string driver = d ? d : "wasapi";
    const int loops = l ? std::atoi(l) : 0;
    const int runs = r ? std::atoi(r) : 1;
    const std::string feeders = f ? f : "cp";
    for (int i = 0; i < runs; ++i) {
        for (char c : feeders) {
            SinkRun x = Play(c == 'c' ? Feeder::Control : c == 'e' ? Feeder::Engine : Feeder::Program, driver, loops);
            std::cout << Compact(x) << std::endl;
            if (std::getenv("X_VERBOSE")) std::cout << x.Describe() << "\n" << x.stdoutText << std::endl;
        }
    }
}

}  // namespace
}  // namespace e2e
