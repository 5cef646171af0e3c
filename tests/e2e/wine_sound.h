// The looped WAV where Wine's audio driver delivers it: a private PulseAudio
// null sink, recorded from its monitor, fed by the Windows program or by the
// control (SDL2 alone) through one of SDL's Windows outputs, idle or under
// busy loops; and the engine's heard position set against that sound.
#pragma once

#include "harness.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The Linux clock that Wine's performance counter reads (in 100 ns ticks).
inline long long MonotonicRawNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// When a growing recording reached each size (frames), by MonotonicRawNs,
// polled every half millisecond from construction to destruction.
class TimedGrowth {
public:
    explicit TimedGrowth(std::string path) : m_path(std::move(path)), m_thread([this] { Loop(); }) {}
    ~TimedGrowth() {
        m_stop = true;
        m_thread.join();
    }
    TimedGrowth(const TimedGrowth&) = delete;
    TimedGrowth& operator=(const TimedGrowth&) = delete;
    // When the recording first held more than `frame` frames, if it did.
    std::optional<long long> When(size_t frame) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [t, frames] : m_log)
            if (frames > frame)
                return t;
        return std::nullopt;
    }
    // Frames recorded by `ns`, or nothing when the log does not reach back that far.
    std::optional<size_t> FramesAt(long long ns) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::upper_bound(m_log.begin(), m_log.end(), ns,
                                   [](long long t, const std::pair<long long, size_t>& e) { return t < e.first; });
        if (it == m_log.begin())
            return std::nullopt;
        return std::prev(it)->second;
    }

private:
    void Loop() {
        size_t last = ~size_t{0};
        while (!m_stop) {
            std::error_code ec;
            const size_t frames = static_cast<size_t>(std::filesystem::file_size(m_path, ec) / 4);
            const long long now = MonotonicRawNs();
            if (!ec && frames != last) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_log.emplace_back(now, frames);
                last = frames;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    std::string m_path;
    std::mutex m_mutex;
    std::vector<std::pair<long long, size_t>> m_log;  // guarded by m_mutex
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Who plays: the program, or the control beside it.
enum class Feeder { Program, Control };

// CPU seconds a process has used (user and system), from /proc; 0 once it is gone.
inline double CpuSeconds(pid_t pid) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15; the name (field 2) holds no space for these programs.
    for (int i = 1; i <= 15 && in >> field; ++i)
        if (i >= 14)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline const char* FeederName(Feeder f) { return f == Feeder::Program ? "quavern.exe" : "control"; }

// What reached the sink in one run, and how it held against the file.
struct SinkRun {
    Feeder feeder = Feeder::Program;
    std::string driver;
    int loops = 0;
    LoadedRecording recording;
    LoopFollow follow;
    size_t frames = 0;         // the stretch judged: from the first sound on
    double cpuShare = 0;       // the feeder's CPU seconds per second while recorded
    double firstSoundMs = -1;  // the program: from accepting the file to its first sound at the sink
    std::string stdoutText;    // the control says which buffer its device took
    std::string problem;       // why there is no result (nothing played, ...); empty when there is one

    size_t Breaks() const { return follow.breaks.size(); }
    // Who, how, the breaks (each with its place and kind), the machine's state.
    std::string Describe() const {
        std::ostringstream s;
        s << FeederName(feeder) << " through " << driver << ", " << loops << " busy loops: ";
        if (!problem.empty())
            return s.str() + problem;
        s << follow.Describe(44100) << "; worst wake-up of an ordinary thread " << recording.worstWake.count()
          << " ms; its CPU " << static_cast<int>(cpuShare * 100 + 0.5) << " %";
        if (firstSoundMs >= 0)
            s << "; first sound " << firstSoundMs << " ms after the file was accepted";
        if (feeder == Feeder::Control)
            s << "; " << stdoutText.substr(0, stdoutText.find('\n'));
        return s.str();
    }
};

// Plays the looped `wav` through SDL's `driver` into `pulse`'s sink, by the
// program (a window of `session`, the file chosen in its prompt) or by the
// control, while `loops` busy loops run, until `frames` frames from the first
// sound on have reached the sink; the feeder ends then. `dir` is the run's own
// folder. The last `tailFrames` of the recording are not judged (the
// recorder's last write may be cut short).
inline SinkRun PlayIntoSink(Feeder feeder, XSession& session, const PulseServer& pulse, const TempDir& dir,
                            const std::string& wav, const std::string& driver, int loops, size_t frames,
                            size_t tailFrames) {
    SinkRun run;
    run.feeder = feeder;
    run.driver = driver;
    run.loops = loops;
    const Pcm file = ReadWav16(wav);
    // 20 ms: the recorder wakes up seldom enough not to add to the load; the
    // server keeps seconds of what it has not read yet.
    MonitorRecorder recorder(pulse, dir.File(std::string(FeederName(feeder)) + ".monitor.raw"), milliseconds(20));
    TimedGrowth growth(recorder.Path());
    long long acceptedNs = -1;
    const milliseconds timeout = Scaled(milliseconds(60000));
    std::optional<Player> player;
    std::optional<Process> control;
    if (feeder == Feeder::Program) {
        Player::Options o;
        o.audioDriver = driver;
        o.extraEnv = pulse.ClientVars();
        player.emplace(session, dir, o);
        player->StartWith(wav);
        acceptedNs = MonotonicRawNs() -
                     std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - player->AcceptedAt()).count();
    } else {
        control.emplace(SdlControl(session, pulse, dir, wav, driver));
    }
    const pid_t pid = player ? player->Pid() : control->Pid();
    auto playing = [&] { return player ? player->Running() : control->Running(); };
    const double cpu0 = CpuSeconds(pid);
    const auto t0 = Clock::now();
    run.recording = RecordUnderLoad(recorder, loops, frames + tailFrames, playing, timeout);
    run.cpuShare = (CpuSeconds(pid) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
    if (control) {
        run.stdoutText = ReadFile(dir.File("control.out"));
        if (!control->Running())
            run.problem = "the control ended: " + run.stdoutText + ReadFile(dir.File("control.err"));
        control->KillGroup();
    } else {
        if (!player->Running())
            run.problem = "the program ended; stderr: " + player->Stderr();
        run.stdoutText = player->Stderr();
        kill(player->Pid(), SIGTERM);
        player->WaitExit(WaitCeiling());
    }
    run.follow = FollowLoop(run.recording.capture, file, tailFrames);
    const size_t first = FirstSoundFrame(run.recording.capture);
    if (acceptedNs >= 0 && first < run.recording.capture.Frames())
        if (const auto at = growth.When(first))
            run.firstSoundMs = static_cast<double>(*at - acceptedNs) / 1e6;
    if (run.problem.empty() && !run.follow.started)
        run.problem = "the file never reached the sink";
    run.frames = run.follow.started ? run.follow.endFrame - run.follow.startFrame : 0;
    if (run.problem.empty() && run.frames < frames)
        run.problem = "too little sound reached the sink: " + run.follow.Describe(44100);
    return run;
}

// The file frame that capture frame `c` is, by the way `follow` went through
// the capture; nothing inside a break (silence or other sound) or outside it.
inline std::optional<size_t> FileFrameOf(const LoopFollow& follow, size_t fileFrames, size_t c) {
    if (!follow.started || c < follow.startFrame || c >= follow.endFrame)
        return std::nullopt;
    size_t from = follow.startFrame, fileFrom = follow.startFileFrame;
    for (const LoopBreak& b : follow.breaks) {
        if (c < b.captureFrame)
            break;
        const size_t expected = (fileFrom + (b.captureFrame - from)) % fileFrames;
        const size_t resumes = b.captureFrame + b.silentFrames + b.unmatchedFrames;
        if (!b.resumed || c < resumes)
            return std::nullopt;
        const long long n = static_cast<long long>(fileFrames);
        fileFrom = static_cast<size_t>(((static_cast<long long>(expected) + b.skippedFrames) % n + n) % n);
        from = resumes;
    }
    return (fileFrom + (c - from)) % fileFrames;
}

// The engine's heard position set against the sound at the sink: how far the
// position read at each moment was from the file frame reaching the sink then.
struct PositionRun {
    std::string driver;
    int loops = 0;
    LoopFollow follow;
    std::vector<double> errorsMs;  // position minus sound, one per reading judged
    std::string problem;
    double WorstMs() const {
        double w = 0;
        for (double e : errorsMs)
            w = std::max(w, std::abs(e));
        return w;
    }
    std::string Describe() const {
        std::ostringstream s;
        s.setf(std::ios::fixed);
        s.precision(1);
        s << "the heard position through " << driver << ", " << loops << " busy loops: ";
        if (!problem.empty())
            return s.str() + problem;
        std::vector<double> sorted = errorsMs;
        std::sort(sorted.begin(), sorted.end());
        auto at = [&](double q) { return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))]; };
        s << sorted.size() << " readings, ahead of the sound by " << at(0.0) << " / " << at(0.05) << " / " << at(0.5)
          << " / " << at(0.95) << " / " << at(1.0) << " ms (least, 5 %, median, 95 %, most); the sound "
          << follow.Describe(44100);
        return s.str();
    }
};

// Plays the looped `wav` through the engine (position_probe.cpp) into the
// sink for `seconds`, `loops` busy loops running, and sets each position it
// read against the frame that had reached the sink at that moment (from
// `settle` after the first sound on: the device's start is no steady state).
// The sink's frame is the newest one the recorder had got: at most a few ms
// (the recorder's 5 ms latency, the null sink's block) off the one played.
inline PositionRun HeardPositionAtSink(XSession& session, const PulseServer& pulse, const TempDir& dir,
                                       const std::string& wav, const std::string& driver, int loops, double seconds,
                                       double settle) {
    PositionRun run;
    run.driver = driver;
    run.loops = loops;
    const Pcm file = ReadWav16(wav);
    MonitorRecorder recorder(pulse, dir.File("probe.monitor.raw"), milliseconds(5));
    TimedGrowth growth(recorder.Path());

    std::ostringstream secs;
    secs << seconds;
    const Process::Options o =
        WineSoundProgram(session, pulse, dir, WindowsBuildDir() + "/tests/e2e/position-probe/position_probe.exe",
                         {ProgramPath(wav), secs.str()}, driver, "probe");

    std::optional<CpuLoad> load;
    if (loops > 0)
        load.emplace(loops, std::chrono::seconds(static_cast<int>(seconds) + 60));
    Process probe(o);
    // The counter's start, and when it was seen here: the two clocks must be one.
    long long startTicks = -1, seenNs = 0;
    const auto deadline = Clock::now() + WaitCeiling();
    while (startTicks < 0 && probe.Running() && Clock::now() < deadline) {
        const std::string out = ReadFile(o.stdoutPath);
        const auto at = out.find("start ");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            seenNs = MonotonicRawNs();
            startTicks = std::stoll(out.substr(at + 6));
        } else {
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
    const auto ended =
        probe.Wait(std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(seconds)) + WaitCeiling());
    load.reset();
    if (!ended || !ended->CleanZero()) {
        run.problem = "the probe did not end well: " + ReadFile(o.stdoutPath).substr(0, 300) + ReadFile(o.stderrPath);
        return run;
    }
    if (startTicks < 0 || seenNs - startTicks * 100 < -1000000 || seenNs - startTicks * 100 > 1000000000) {
        run.problem = "the probe's performance counter is not this clock (CLOCK_MONOTONIC_RAW): started at " +
                      std::to_string(startTicks * 100) + " ns, seen here at " + std::to_string(seenNs) + " ns";
        return run;
    }
    const Pcm capture = ReadCapture(recorder.Path());
    run.follow = FollowLoop(capture, file, 441);
    if (!run.follow.started) {
        run.problem = "the file never reached the sink";
        return run;
    }
    std::istringstream in(ReadFile(o.stdoutPath));
    std::string line;
    const long long n = static_cast<long long>(file.Frames());
    const size_t judgedFrom = run.follow.startFrame + static_cast<size_t>(settle * 44100);
    while (std::getline(in, line)) {
        long long ticks = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str(), "%lld %llu", &ticks, &bytes) != 2)
            continue;
        const auto frames = growth.FramesAt(ticks * 100);
        if (!frames || *frames == 0 || *frames - 1 < judgedFrom)
            continue;
        const auto heard = FileFrameOf(run.follow, file.Frames(), *frames - 1);
        if (!heard)
            continue;
        long long d = (static_cast<long long>(bytes / 4) - static_cast<long long>(*heard)) % n;
        if (d > n / 2)
            d -= n;
        if (d < -n / 2)
            d += n;
        run.errorsMs.push_back(static_cast<double>(d) / 44.1);
    }
    if (run.errorsMs.empty())
        run.problem = "no reading fell where the sound was followed: " + run.follow.Describe(44100);
    return run;
}

}  // namespace e2e
