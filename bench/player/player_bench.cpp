// Measurements of the real program, as a user runs it (not timed tests):
//   latency  time from accepting the file in the prompt to its first sample at
//            the sound server (a private PulseAudio null sink, recorded through
//            its monitor) and at SDL's disk driver
//   cpu      CPU seconds per second of playback once the scan has finished
//   memory   peak resident memory (VmHWM)
//   curve    time from accepting the file until the whole curve is drawn, against
//            libmpg123 decoding the same file straight into a peak loop
//   gaps     the looped WAV under CPU load (three busy loops on the machine's
//            cores), the player denied real-time priority: breaks per run in
//            what reached the sink, compared frame for frame with the file
//   prompt   time from the program's start to its file prompt on the screen,
//            beside the time a bare window of the same toolkit takes to appear
//            (goal: at most 1.2 of it) and the time its file dialog alone
//            takes, run by turns: the ratios of each round
// Reference players (mpv, ffplay) are measured the same way in the same run when
// installed. Usage: quavern_e2e_bench <5-minute mp3> <60-minute mp3> <module> <looped wav> [runs]
//                   quavern_e2e_bench --gaps <looped wav> [runs]   (the gaps alone)
//                   quavern_e2e_bench --compare <other program> <mp3> [runs]
//                   quavern_e2e_bench --prompt [other program] [runs]   (start to prompt alone)
// --compare: the time to the whole curve and the CPU per second of playback
// after it (over 30 s: the processor time is counted in 10 ms ticks), of the
// program under test (QUAVERN_E2E_BINARY or this build's) and of another
// build of it, run by turns, with the ratio of each pair (this / other): two
// builds of the same program compared in one run.
// --prompt: start to prompt, idle and under two busy loops, of this build and,
// when named, of another build of the program, beside the bare window.
#include "harness.h"

#include <mpg123.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace e2e;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Records when a growing file reached each size, every half millisecond.
class GrowthLog {
public:
    explicit GrowthLog(std::string path) : m_path(std::move(path)), m_thread([this] { Loop(); }) {}
    ~GrowthLog() {
        m_stop = true;
        m_thread.join();
    }
    // The first moment the file held at least `bytes`, if it did.
    std::optional<Clock::time_point> When(std::uint64_t bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [t, size] : m_log)
            if (size >= bytes)
                return t;
        return std::nullopt;
    }
    std::uint64_t SizeAt(Clock::time_point at) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::uint64_t s = 0;
        for (auto& [t, size] : m_log) {
            if (t > at)
                break;
            s = size;
        }
        return s;
    }

private:
    void Loop() {
        std::uint64_t last = ~0ull;
        while (!m_stop) {
            FILE* f = std::fopen(m_path.c_str(), "rb");
            std::uint64_t size = 0;
            if (f) {
                std::fseek(f, 0, SEEK_END);
                size = static_cast<std::uint64_t>(std::ftell(f));
                std::fclose(f);
            }
            if (size != last) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // A file written again from its start (SDL's disk driver opens
                // its file anew with each device, and the engine opens one to
                // try it before the one it plays on): what was logged before
                // was another file's growth.
                if (size < last)  // nothing logged yet when `last` is unset
                    m_log.clear();
                m_log.emplace_back(Clock::now(), size);
                last = size;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::pair<Clock::time_point, std::uint64_t>> m_log;
    std::thread m_thread;
};

// The null sink's monitor, recorded raw to a file while the log notes its growth.
class Recorder {
public:
    Recorder(const PulseServer& pulse, const std::string& path) : m_rec(pulse, path, milliseconds(2)), m_log(path) {}
    GrowthLog& Log() { return m_log; }
    const std::string& Path() const { return m_rec.Path(); }

private:
    MonitorRecorder m_rec;
    GrowthLog m_log;
};

// The first non-silent frame at or after byte `from` of a raw s16 stereo file,
// and when the file grew past it.
std::optional<double> FirstSoundDelay(const std::string& path, GrowthLog& log, std::uint64_t from,
                                      Clock::time_point since) {
    std::string data = ReadFile(path);
    const auto* s = reinterpret_cast<const std::int16_t*>(data.data());
    for (std::uint64_t frame = from / 4; frame * 4 + 4 <= data.size(); ++frame) {
        if (s[frame * 2] == 0 && s[frame * 2 + 1] == 0)
            continue;
        auto t = log.When(frame * 4 + 4);
        if (!t)
            return std::nullopt;
        return Seconds(*t - since);
    }
    return std::nullopt;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

std::string Summary(const std::vector<double>& v) {
    if (v.empty())
        return "no result";
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(3);
    s << "min " << *std::min_element(v.begin(), v.end()) << " s, median " << Median(v) << " s over " << v.size()
      << " runs (";
    for (size_t i = 0; i < v.size(); ++i)
        s << (i ? " " : "") << v[i];
    s << ")";
    return s.str();
}

// User plus system seconds from the fields after the name's closing
// parenthesis of a /proc stat line (the name may hold spaces and parentheses).
double StatCpuSeconds(const std::string& stat, std::string::size_type close) {
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return NAN;
    return StatCpuSeconds(stat, close);
}

// CPU seconds per thread, by thread name (threads of one name summed).
std::map<std::string, double> ThreadCpuSeconds(pid_t pid) {
    std::map<std::string, double> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
        std::string stat = ReadFile(t.path().string() + "/stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        out[stat.substr(open + 1, close - open - 1)] += StatCpuSeconds(stat, close);
    }
    return out;
}

double PeakMiB(pid_t pid) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return NAN;
}

bool Installed(const std::string& tool) {
    auto r = Run({"sh", "-c", "command -v " + tool}, milliseconds(5000));
    return r.status.CleanZero();
}

// Whether the curve has reached the right edge: some non-black pixel in the
// last column (away from the marker and its label).
bool CurveComplete(XSession& x, Window w) {
    Image img = x.Screenshot(w);
    if (img.width != kDisplayWidth)
        return false;
    auto cols = MarkerColumns(img);
    int marker = cols.size() == 1 ? cols[0] : -1;
    for (int col = kDisplayWidth - 1; col >= kDisplayWidth - 3; --col) {
        if (col == marker)
            continue;
        Box label = LabelBox(marker);
        for (int y = 20; y < img.height; ++y)
            if (!label.Contains(col, y) && img.At(col, y) == kLime)
                return true;
    }
    return false;
}

// libmpg123 decoding the file straight into a 20 ms peak loop: the floor for the scan.
double PeakLoopSeconds(const std::string& path) {
    auto start = Clock::now();
    mpg123_init();
    int err = 0;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    if (mpg123_open(h, path.c_str()) != MPG123_OK)
        return NAN;
    long rate;
    int channels, enc;
    mpg123_getformat(h, &rate, &channels, &enc);
    mpg123_format_none(h);
    mpg123_format(h, rate, channels, MPG123_ENC_SIGNED_16);
    std::vector<unsigned char> buf(static_cast<size_t>(rate / 50) * channels * 2);
    volatile unsigned sink = 0;
    for (;;) {
        size_t done = 0;
        int r = mpg123_read(h, buf.data(), buf.size(), &done);
        const auto* s = reinterpret_cast<const std::int16_t*>(buf.data());
        unsigned pl = 0, pr = 0;
        for (size_t i = 0; i + 1 < done / 2; i += 2) {
            pl = std::max<unsigned>(pl, static_cast<unsigned>(std::abs(s[i])));
            pr = std::max<unsigned>(pr, static_cast<unsigned>(std::abs(s[i + 1])));
        }
        sink = sink + pl + pr;
        if (r != MPG123_OK && r != MPG123_NEW_FORMAT)
            break;
    }
    mpg123_close(h);
    mpg123_delete(h);
    return Seconds(Clock::now() - start);
}

// From `started` (just before the process was made) to the moment a viewable
// window named `name` is on the screen, looked for every 2 ms; nothing when the
// process ends first or the window never comes.
struct Shown {
    double seconds;
    Window window;
};
std::optional<Shown> TimeToWindow(XSession& x, Clock::time_point started, const std::string& name,
                                  const std::function<bool()>& running) {
    const auto deadline = started + WaitCeiling();
    while (Clock::now() < deadline) {
        for (Window w : x.ClientWindows(true))
            if (x.WindowName(w) == name)
                return Shown{Seconds(Clock::now() - started), w};
        if (!running())
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return std::nullopt;
}

struct Bench {
    XSession& x;
    PulseServer& pulse;
    Recorder& rec;
    std::string threadReport;  // per-thread CPU of the last steady-state run

    // One start of the program through the prompt; returns the delay to the first
    // sample at the sound server, and at SDL's disk driver when `disk` is set.
    std::optional<double> QuavernLatency(const std::string& file, bool disk) {
        TempDir dir;
        Player::Options o;
        if (disk) {
            o.audioDriver = "disk";
        } else {
            o.audioDriver = "pulseaudio";
            o.extraEnv = pulse.ClientVars();
        }
        Player p(x, dir, o);
        std::optional<GrowthLog> diskLog;
        if (disk)
            diskLog.emplace(p.CapturePath());
        auto prompt = p.WaitForPrompt();
        if (!prompt)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(300));  // let the output settle into silence
        p.ChooseFile(*prompt, file);
        auto accepted = p.AcceptedAt();
        std::this_thread::sleep_for(milliseconds(1500));
        std::optional<double> d;
        if (disk)
            d = FirstSoundDelay(p.CapturePath(), *diskLog, 0, accepted);
        else
            d = FirstSoundDelay(rec.Path(), rec.Log(), rec.Log().SizeAt(accepted), accepted);
        if (auto w = p.WaitForMainWindow(milliseconds(2000)))
            x.Key(*w, "Escape");
        p.WaitExit(milliseconds(3000));
        std::this_thread::sleep_for(milliseconds(300));
        return d;
    }

    // The program from its start to its file prompt on the screen, on the
    // PulseAudio server or on one of SDL's drivers; the prompt is then
    // cancelled and the program ends.
    std::optional<double> StartToPrompt(const std::string& binary, const std::string& output) {
        TempDir dir;
        Player::Options o;
        o.binary = binary;
        o.audioDriver = output;
        if (output == "pulseaudio")
            o.extraEnv = pulse.ClientVars();
        const auto started = Clock::now();
        Player p(x, dir, o);
        auto shown = TimeToWindow(x, started, Player::kPromptTitle, [&] { return p.Running(); });
        if (shown)
            x.Key(shown->window, "Escape");
        if (!p.WaitExit(WaitCeiling()))
            return std::nullopt;
        if (!shown)
            return std::nullopt;
        x.WaitGone(shown->window, WaitCeiling());
        return shown->seconds;
    }

    // A bare window of the toolkit, or its file dialog alone (`dialog`),
    // started as the program is, to its window on the screen.
    std::optional<double> StartToBareWindow(bool dialog) {
        TempDir dir;
        Process::Options o;
        o.argv = {QUAVERN_BARE_WINDOW};
        if (dialog)
            o.argv.push_back("--dialog");
        o.env = ProgramEnv(x, dir);
        const auto started = Clock::now();
        Process p(o);
        auto shown = TimeToWindow(x, started, "Bare window", [&] { return p.Running(); });
        p.KillGroup();
        if (!shown)
            return std::nullopt;
        // Gone from the screen before the next start looks for a window of its name.
        x.WaitGone(shown->window, WaitCeiling());
        return shown->seconds;
    }

    // A reference player: from its start to the first sample at the sound server.
    std::optional<double> ReferenceLatency(const std::vector<std::string>& argv) {
        TempDir dir;
        Environment env = x.ClientEnv();
        for (const auto& v : pulse.ClientVars())
            SetVar(env, v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        SetVar(env, "SDL_AUDIODRIVER", "pulseaudio");
        auto started = Clock::now();
        auto from = rec.Log().SizeAt(started);
        Process::Options o;
        o.argv = argv;
        o.env = env;
        Process p(o);
        std::this_thread::sleep_for(milliseconds(1500));
        p.KillGroup();
        std::this_thread::sleep_for(milliseconds(300));
        return FirstSoundDelay(rec.Path(), rec.Log(), from, started);
    }

    // CPU per second of playback and peak memory of the program on a file, once
    // its scan has finished.
    void QuavernSteadyState(const std::string& file, double& cpuPerSecond, double& peakMiB, double& curveSeconds,
                            const std::string& binary = {}, std::chrono::seconds steadyFor = std::chrono::seconds(10)) {
        TempDir dir;
        Player::Options o;
        o.binary = binary;
        o.audioDriver = "pulseaudio";
        o.extraEnv = pulse.ClientVars();
        Player p(x, dir, o);
        auto prompt = p.WaitForPrompt();
        if (!prompt)
            throw std::runtime_error("no prompt");
        p.ChooseFile(*prompt, file);
        auto accepted = p.AcceptedAt();
        auto w = p.WaitForMainWindow();
        if (!w)
            throw std::runtime_error("no window");
        curveSeconds = NAN;
        while (Clock::now() - accepted < std::chrono::seconds(120)) {
            if (CurveComplete(x, *w)) {
                curveSeconds = Seconds(Clock::now() - accepted);
                break;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        std::this_thread::sleep_for(milliseconds(1000));
        double c0 = CpuSeconds(p.Pid());
        auto threads0 = ThreadCpuSeconds(p.Pid());
        auto t0 = Clock::now();
        std::this_thread::sleep_for(steadyFor);
        double c1 = CpuSeconds(p.Pid());
        auto threads1 = ThreadCpuSeconds(p.Pid());
        double span = Seconds(Clock::now() - t0);
        cpuPerSecond = (c1 - c0) / span;
        threadReport.clear();
        for (auto& [name, secs] : threads1) {
            double d = (secs - threads0[name]) / span;
            if (d >= 0.001)
                threadReport += "    thread " + name + ": " + std::to_string(d) + " CPU s/s\n";
        }
        peakMiB = PeakMiB(p.Pid());
        x.Key(*w, "Escape");
        p.WaitExit(milliseconds(3000));
    }

    // The looped WAV under load (kBusyLoops busy loops), the player denied
    // real-time scheduling and any raise of its priority (and D-Bus) unless
    // `priority` says otherwise: the breaks in what reached the sink during
    // kLoadSeconds from the moment its sound had started, and the worst wake-up
    // of an ordinary thread meanwhile. Nothing when the program did not play.
    struct LoadRun {
        LoopFollow follow;
        milliseconds worstWake{0};
    };
    static constexpr int kBusyLoops = 3;
    static constexpr int kLoadSeconds = 6;
    static constexpr size_t kTailFrames = 441;  // the recorder's last write may be cut

    std::optional<LoadRun> QuavernUnderLoad(const std::string& wav, Priority priority) {
        TempDir dir;
        MonitorRecorder loadRec(pulse, dir.File("load.raw"), milliseconds(20));
        Player::Options o;
        o.audioDriver = "pulseaudio";
        o.extraEnv = pulse.ClientVars();
        o.priority = priority;
        Player p(x, dir, o);
        auto prompt = p.WaitForPrompt();
        if (!prompt)
            return std::nullopt;
        p.ChooseFile(*prompt, wav);
        auto w = p.WaitForMainWindow();
        if (!w)
            return std::nullopt;
        auto run = FollowUnderLoad(loadRec, wav, [&] { return p.Running(); });
        x.Key(*w, "Escape");
        p.WaitExit(milliseconds(3000));
        return run;
    }

    std::optional<LoadRun> MpvUnderLoad(const std::string& wav) {
        TempDir dir;
        MonitorRecorder loadRec(pulse, dir.File("load.raw"), milliseconds(20));
        Process p(LoopingMpv(x, pulse, dir, wav));
        // The same start as the program's: load once its sound is there.
        auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            Pcm c = ReadCapture(loadRec.Path());
            if (FirstSoundFrame(c) < c.Frames())
                break;
            if (Clock::now() >= deadline || !p.Running())
                return std::nullopt;
            std::this_thread::sleep_for(milliseconds(50));
        }
        auto run = FollowUnderLoad(loadRec, wav, [&] { return p.Running(); });
        p.KillGroup();
        return run;
    }

    static std::optional<LoadRun> FollowUnderLoad(const MonitorRecorder& loadRec, const std::string& wav,
                                                  const std::function<bool()>& running) {
        LoadedRecording r =
            RecordUnderLoad(loadRec, kBusyLoops, kLoadSeconds * 44100 + kTailFrames, running, std::chrono::seconds(50));
        if (!running())
            return std::nullopt;
        return LoadRun{FollowLoop(r.capture, ReadWav16(wav), kTailFrames), r.worstWake};
    }

    void ReferenceSteadyState(const std::vector<std::string>& argv, double& cpuPerSecond, double& peakMiB) {
        Environment env = x.ClientEnv();
        for (const auto& v : pulse.ClientVars())
            SetVar(env, v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        SetVar(env, "SDL_AUDIODRIVER", "pulseaudio");
        Process::Options o;
        o.argv = argv;
        o.env = env;
        Process p(o);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        double c0 = CpuSeconds(p.Pid());
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        double c1 = CpuSeconds(p.Pid());
        cpuPerSecond = (c1 - c0) / Seconds(Clock::now() - t0);
        peakMiB = PeakMiB(p.Pid());
    }
};

// One bench's surroundings: a folder, an X session, a sound server and the
// recording of its monitor, made in that order.
struct BenchRig {
    TempDir dir;
    XSession x{dir.File("home")};
    PulseServer pulse{dir};
    Recorder rec{pulse, dir.File("monitor.raw")};
    Bench bench{x, pulse, rec, {}};
};

// Breaks per run, and the runs without one, e.g. "0 2 0 1 0 0 breaks; 4 of 6
// runs without a break; silences 1.2-80.0 ms; worst wake-up 12-95 ms".
std::string GapSummary(const std::vector<std::optional<Bench::LoadRun>>& runs) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(1);
    int clean = 0, failed = 0;
    double shortest = INFINITY, longest = 0;
    long long skipped = 0, wakeMin = -1, wakeMax = 0;
    for (const auto& r : runs) {
        if (!r || !r->follow.started) {
            ++failed;
            s << "- ";
            continue;
        }
        s << r->follow.breaks.size() << " ";
        if (r->follow.breaks.empty())
            ++clean;
        for (const auto& b : r->follow.breaks) {
            double ms = static_cast<double>(b.silentFrames) * 1000.0 / 44100.0;
            shortest = std::min(shortest, ms);
            longest = std::max(longest, ms);
            skipped += b.skippedFrames;
        }
        long long wake = r->worstWake.count();
        wakeMin = wakeMin < 0 ? wake : std::min(wakeMin, wake);
        wakeMax = std::max(wakeMax, wake);
    }
    s << "breaks; " << clean << " of " << runs.size() << " runs without a break";
    if (longest > 0)
        s << "; silences " << shortest << "-" << longest << " ms";
    if (skipped)
        s << "; " << skipped << " frames of the file left out in all";
    if (wakeMin >= 0)
        s << "; worst wake-up of an ordinary thread " << wakeMin << "-" << wakeMax << " ms";
    if (failed)
        s << "; " << failed << " runs without sound of the file (-)";
    return s.str();
}

}  // namespace

// Two builds of the program, pair by pair (see --compare above).
int CompareBuilds(const std::string& other, const std::string& file, int runs) {
    std::cout.setf(std::ios::fixed);
    std::cout.precision(4);
    BenchRig rig;
    Bench& b = rig.bench;
    std::cout << "== " << file << ": this program " << BinaryPath() << ", the other " << other
              << "\n   pair  curve s (this, other, ratio)        CPU s/s after it (this, other, ratio)\n";
    std::vector<double> curveRatios, cpuRatios;
    for (int i = 0; i < runs; ++i) {
        double cpuThis = NAN, cpuOther = NAN, mem = NAN, curveThis = NAN, curveOther = NAN;
        // Which goes first alternates, so that neither always meets a machine the other has warmed.
        const std::chrono::seconds span(30);
        if (i % 2 == 0) {
            b.QuavernSteadyState(file, cpuThis, mem, curveThis, {}, span);
            b.QuavernSteadyState(file, cpuOther, mem, curveOther, other, span);
        } else {
            b.QuavernSteadyState(file, cpuOther, mem, curveOther, other, span);
            b.QuavernSteadyState(file, cpuThis, mem, curveThis, {}, span);
        }
        curveRatios.push_back(curveThis / curveOther);
        cpuRatios.push_back(cpuThis / cpuOther);
        std::cout << "   " << std::setw(4) << i + 1 << "  " << curveThis << " " << curveOther << " "
                  << curveRatios.back() << "        " << cpuThis << " " << cpuOther << " " << cpuRatios.back()
                  << std::endl;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? NAN : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::cout << "   median ratio: curve " << median(curveRatios) << ", CPU after it " << median(cpuRatios) << "\n";
    return 0;
}

// Start to prompt beside the baselines (see --prompt above): each round
// starts the bare window, the bare file dialog and the program on one output,
// in an order that turns from round to round; each start of the program is
// divided by the two baselines of its round. Medians over the rounds.
void PromptRuns(Bench& b, const std::vector<std::pair<std::string, std::string>>& programs, int runs, int busyLoops) {
    const std::vector<std::pair<std::string, std::string>> outputs = {{"PulseAudio", "pulseaudio"},
                                                                      {"SDL dummy", "dummy"}};
    struct Row {
        std::string label;
        std::string binary, output;
        std::vector<double> seconds, toWindow, toDialog;
    };
    std::vector<Row> rows;
    for (const auto& [name, binary] : programs)
        for (const auto& [outName, output] : outputs)
            rows.push_back({name + ", " + outName, binary, output, {}, {}, {}});
    std::vector<double> windows, dialogs;
    std::optional<CpuLoad> load;
    if (busyLoops > 0)
        load.emplace(busyLoops, std::chrono::seconds(3600));
    // One start of each first, not counted: the files they read are then in the cache for all.
    b.StartToBareWindow(false);
    b.StartToBareWindow(true);
    for (auto& r : rows)
        b.StartToPrompt(r.binary, r.output);
    for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < rows.size(); ++k) {
            Row& r = rows[(k + static_cast<size_t>(i)) % rows.size()];
            std::optional<double> starts[3];
            for (int j = 0; j < 3; ++j) {
                const int which = (j + i + static_cast<int>(k)) % 3;
                starts[which] = which == 2 ? b.StartToPrompt(r.binary, r.output) : b.StartToBareWindow(which == 1);
            }
            if (!starts[0] || !starts[1] || !starts[2])
                continue;
            windows.push_back(*starts[0]);
            dialogs.push_back(*starts[1]);
            r.seconds.push_back(*starts[2]);
            r.toWindow.push_back(*starts[2] / *starts[0]);
            r.toDialog.push_back(*starts[2] / *starts[1]);
        }
    }
    auto ratios = [](const std::vector<double>& v) {
        std::ostringstream s;
        s.setf(std::ios::fixed);
        s.precision(2);
        s << "median " << Median(v) << " (";
        for (size_t i = 0; i < v.size(); ++i)
            s << (i ? " " : "") << v[i];
        s << ")";
        return s.str();
    };
    std::cout << "== Start to the file prompt"
              << (busyLoops > 0 ? ", under " + std::to_string(busyLoops) + " busy loops" : ", idle")
              << " (goal: <= 1.2 of the bare window)\n  bare window:      " << Summary(windows)
              << "\n  bare file dialog: " << Summary(dialogs) << "\n";
    for (const auto& r : rows)
        std::cout << "  " << r.label << ": " << Summary(r.seconds)
                  << "\n    to the bare window of its round:      " << ratios(r.toWindow)
                  << "\n    to the bare file dialog of its round: " << ratios(r.toDialog) << "\n";
    std::cout.flush();
}

int PromptOnly(const std::string& other, int runs) {
    std::cout.setf(std::ios::fixed);
    std::cout.precision(3);
    BenchRig rig;
    Bench& b = rig.bench;
    std::vector<std::pair<std::string, std::string>> programs = {{"this build (" + BinaryPath() + ")", BinaryPath()}};
    if (!other.empty())
        programs.push_back({"the other (" + other + ")", other});
    PromptRuns(b, programs, runs, 0);
    PromptRuns(b, programs, runs, 2);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--prompt") {
        // An argument that is a number is the count of runs; another, the other program.
        std::string other;
        int runs = 10;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos)
                runs = std::atoi(a.c_str());
            else
                other = a;
        }
        return PromptOnly(other, runs);
    }
    if (argc >= 4 && std::string(argv[1]) == "--compare")
        return CompareBuilds(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 5);
    const bool gapsOnly = argc > 1 && std::string(argv[1]) == "--gaps";
    if (gapsOnly ? argc < 3 : argc < 5) {
        std::cerr << "usage: " << argv[0] << " <5-minute mp3> <60-minute mp3> <module> <looped wav> [runs]\n"
                  << "       " << argv[0] << " --gaps <looped wav> [runs]\n"
                  << "       " << argv[0] << " --compare <other program> <mp3> [runs]\n"
                  << "       " << argv[0] << " --prompt [other program] [runs]\n";
        return 2;
    }
    const int firstArg = gapsOnly ? 2 : 1;
    std::string short5, long60, module, wav = argv[firstArg + (gapsOnly ? 0 : 3)];
    if (!gapsOnly)
        short5 = argv[1], long60 = argv[2], module = argv[3];
    const int runsArg = firstArg + (gapsOnly ? 1 : 4);
    int runs = argc > runsArg ? std::atoi(argv[runsArg]) : 5;
    std::cout.setf(std::ios::fixed);
    std::cout.precision(3);

    BenchRig rig;
    Bench& b = rig.bench;
    bool haveMpv = Installed("mpv"), haveFfplay = Installed("ffplay");

    auto gaps = [&] {
        std::cout << "== Gaps under load: " << wav << " looped, " << Bench::kLoadSeconds << " s with "
                  << Bench::kBusyLoops << " busy loops, at the PulseAudio null sink (goal: 0 breaks)\n";
        std::vector<std::optional<Bench::LoadRun>> denied, inherited, mpv;
        for (int i = 0; i < runs; ++i) {
            denied.push_back(b.QuavernUnderLoad(wav, Priority::Denied));
            if (haveMpv)
                mpv.push_back(b.MpvUnderLoad(wav));
            inherited.push_back(b.QuavernUnderLoad(wav, Priority::Inherited));
        }
        std::cout << "  quavern, priority denied:          " << GapSummary(denied) << "\n";
        if (haveMpv)
            std::cout << "  mpv --loop-file=inf, denied:       " << GapSummary(mpv) << "\n";
        std::cout << "  quavern, priority as root gets it: " << GapSummary(inherited) << "\n";
        // Per run: the breaks' silence and the file left out, and how busy the machine was.
        auto details = [](const char* who, const std::vector<std::optional<Bench::LoadRun>>& v) {
            for (size_t i = 0; i < v.size(); ++i) {
                if (!v[i] || v[i]->follow.breaks.empty())
                    continue;
                double silentMs = 0, longestMs = 0;
                long long skipped = 0;
                for (const auto& b : v[i]->follow.breaks) {
                    double ms = static_cast<double>(b.silentFrames) * 1000.0 / 44100.0;
                    silentMs += ms;
                    longestMs = std::max(longestMs, ms);
                    skipped += b.skippedFrames;
                }
                const size_t n = v[i]->follow.breaks.size();
                std::cout << "    " << who << " run " << i + 1 << ": " << n << (n == 1 ? " break, " : " breaks, ")
                          << silentMs << " ms of silence (longest " << longestMs << " ms), " << skipped
                          << " frames left out; worst wake-up " << v[i]->worstWake.count() << " ms\n";
            }
        };
        details("quavern, denied,", denied);
        details("mpv", mpv);
        details("quavern, as root,", inherited);
        std::cout.flush();
    };
    if (gapsOnly) {
        gaps();
        return 0;
    }

    PromptRuns(b, {{"quavern", BinaryPath()}}, runs, 0);
    std::cout << "\n== Start-up: accepting the file -> first sample (goal <= 0.050 s)\n";
    for (const auto& f : {short5, long60, module}) {
        std::vector<double> server, disk;
        for (int i = 0; i < runs; ++i) {
            if (auto d = b.QuavernLatency(f, false))
                server.push_back(*d);
            if (auto d = b.QuavernLatency(f, true))
                disk.push_back(*d);
        }
        std::cout << f << "\n  quavern, at the PulseAudio null sink: " << Summary(server)
                  << "\n  quavern, at SDL's disk driver:       " << Summary(disk) << "\n";
        if (haveMpv) {
            std::vector<double> v;
            for (int i = 0; i < runs; ++i)
                if (auto d =
                        b.ReferenceLatency({"mpv", "--no-config", "--no-video", "--really-quiet", "--ao=pulse", f}))
                    v.push_back(*d);
            std::cout << "  mpv --no-video, from its start:       " << Summary(v) << "\n";
        }
        if (haveFfplay) {
            std::vector<double> v;
            for (int i = 0; i < runs; ++i)
                if (auto d = b.ReferenceLatency({"ffplay", "-nodisp", "-loglevel", "quiet", f}))
                    v.push_back(*d);
            std::cout << "  ffplay -nodisp, from its start:       " << Summary(v) << "\n";
        }
        std::cout.flush();
    }

    std::cout << "\n== Steady state after the scan (goals: <= 0.020 CPU s/s, <= 60 MiB, no growth with length)\n";
    for (const auto& f : {short5, long60}) {
        double cpu = NAN, mem = NAN, curve = NAN;
        b.QuavernSteadyState(f, cpu, mem, curve);
        double loop = PeakLoopSeconds(f);
        std::cout << f << "\n  quavern: " << cpu << " CPU s/s, VmHWM " << mem << " MiB\n"
                  << b.threadReport << "  whole curve drawn after " << curve << " s; libmpg123 peak loop " << loop
                  << " s; ratio " << curve / loop << " (goal <= 1.15)\n";
        if (haveMpv) {
            b.ReferenceSteadyState({"mpv", "--no-config", "--no-video", "--really-quiet", "--ao=pulse", f}, cpu, mem);
            std::cout << "  mpv --no-video: " << cpu << " CPU s/s, VmHWM " << mem << " MiB\n";
        }
        std::cout.flush();
    }

    std::cout << "\n";
    gaps();
    return 0;
}
