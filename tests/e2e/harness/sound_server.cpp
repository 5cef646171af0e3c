// The end-to-end harness (harness.h): the sound server.
#include "harness.h"
#include "internal.h"
#include "pipewire_config.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace fs = std::filesystem;

// Returns only once the server answers its probe. If it throws instead, m_proc is already built
// and its destructor kills the server's process group.
PulseServer::PulseServer(const TempDir& dir) : m_definition(dir.Path()) {
    Environment env = CurrentEnvironment();
    for (const std::string& var : m_definition.Environment()) {
        const size_t eq = var.find('=');
        // An entry without '=' names a variable to remove; the others set one.
        if (eq == std::string::npos)
            UnsetVar(env, var);
        else
            SetVar(env, var.substr(0, eq), var.substr(eq + 1));
    }
    Process::Options o;
    o.argv = m_definition.Command();
    o.env = env;
    o.stderrPath = m_definition.LogPath();
    m_proc.emplace(o);
    const auto deadline = Clock::now() + WaitCeiling();
    // The deadline is checked only between probes and a probe may itself take up to WaitCeiling(),
    // so the whole wait can last about twice that.
    while (Clock::now() < deadline) {
        auto r = Run(m_definition.ProbeCommand(), WaitCeiling());
        if (!r.timedOut && r.status.CleanZero())
            return;
        // A server that has exited ends the wait at once, and its log goes into the error.
        if (!m_proc->Running())
            break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    throw std::runtime_error("pulseaudio did not start: " + ReadFile(m_definition.LogPath()));
}

MonitorRecorder::MonitorRecorder(const PulseServer& pulse, const std::string& path, milliseconds latency)
    : m_path(path) {
    Process::Options o;
    o.argv = pulse.Definition().MonitorCommand(static_cast<int>(latency.count()));
    o.env = CurrentEnvironment();
    o.stdoutPath = path;
    o.stderrPath = path + ".err";
    m_proc.emplace(o);
    auto deadline = Clock::now() + WaitCeiling();
    // Waits for the first whole frame, so that a caller's later Frames() is a position in a
    // recording that is really running.
    while (Frames() == 0) {
        if (!m_proc->Running() || Clock::now() >= deadline)
            throw std::runtime_error("parec records nothing: " + ReadFile(path + ".err"));
        std::this_thread::sleep_for(milliseconds(10));
    }
}

size_t MonitorRecorder::Frames() const {
    std::error_code ec;
    auto size = fs::file_size(m_path, ec);
    // A frame is 4 bytes, and one still being written is not counted: 4099 bytes are 1024 frames.
    // A file that cannot be examined counts as empty.
    return ec ? 0 : static_cast<size_t>(size / 4);
}

// The daemon must answer before wireplumber is started, as wireplumber is a client of it. Both
// servers and all the probes share one environment, whose private runtime directory is where they
// find each other's socket.
PipeWireServer::PipeWireServer(const TempDir& dir) {
    m_runtime = dir.File("pipewire");
    fs::create_directories(m_runtime);
    // create_directories leaves the mode to the umask; this removes whatever group and others were
    // given.
    fs::permissions(m_runtime, fs::perms::owner_all, fs::perm_options::replace);
    testsupport::WritePipeWireConfig(m_runtime);
    Environment env = CurrentEnvironment();
    SetVar(env, "HOME", m_runtime);
    SetVar(env, "XDG_RUNTIME_DIR", m_runtime);
    SetVar(env, "WIREPLUMBER_CONFIG_DIR", testsupport::WirePlumberConfigDir(m_runtime));
    UnsetVar(env, "DBUS_SESSION_BUS_ADDRESS");
    // An inherited remote name would lead the clients to look for a different socket.
    UnsetVar(env, "PIPEWIRE_REMOTE");
    // A probe counts only if it exits with zero and also prints the expected text, because a tool
    // can succeed before the thing asked about exists. Gives false at the deadline or as soon as
    // the server has exited.
    auto waitFor = [&](Process& proc, const std::vector<std::string>& probe, const std::string& expect) {
        const auto deadline = Clock::now() + WaitCeiling();
        while (Clock::now() < deadline && proc.Running()) {
            auto r = Run(probe, WaitCeiling(), env);
            if (!r.timedOut && r.status.CleanZero() && r.out.find(expect) != std::string::npos)
                return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    };
    Process::Options o;
    o.argv = {"pipewire", "-c", testsupport::PipeWireConfigFile(m_runtime)};
    o.env = env;
    o.stderrPath = dir.File("pipewire.log");
    m_pipewire.emplace(o);
    if (!waitFor(*m_pipewire, {"pw-cli", "info", "0"}, "id"))
        throw std::runtime_error("pipewire did not start: " + ReadFile(dir.File("pipewire.log")));
    // The options are reused, so wireplumber gets the same environment as the daemon.
    o.argv = {"wireplumber"};
    o.stderrPath = dir.File("wireplumber.log");
    m_wireplumber.emplace(o);
    // The quotes are part of the search, so only a sink named exactly cap matches; SinkRecorder
    // records from that name.
    if (!waitFor(*m_wireplumber, {"pw-metadata", "0", "default.audio.sink"}, "\"cap\""))
        throw std::runtime_error("wireplumber did not start: " + ReadFile(dir.File("wireplumber.log")));
}

namespace {
constexpr size_t kWavHeaderBytes = 44;  // pw-record's, as made before the first sample
}  // namespace

SinkRecorder::SinkRecorder(const PipeWireServer& pw, const std::string& path) : m_path(path) {
    Process::Options o;
    // stream.capture.sink makes the target a sink, so what is played to it is recorded. Rate,
    // channels and format must agree with what Capture() assumes, as it does not read them from
    // the header.
    o.argv = {"pw-record", "--target",  "cap",        "-P", "{ stream.capture.sink = true }",
              "--rate",    "44100",     "--channels", "2",  "--format",
              "s16",       "--latency", "20ms",       path};
    o.env = CurrentEnvironment();
    SetVar(o.env, "XDG_RUNTIME_DIR", pw.Runtime());
    o.stderrPath = path + ".err";
    m_proc.emplace(o);
    // The null sink's monitor never pauses: once the file grows, the recorder runs.
    auto deadline = Clock::now() + WaitCeiling();
    while (Capture().Frames() == 0) {
        if (!m_proc->Running() || Clock::now() >= deadline)
            throw std::runtime_error("pw-record records nothing: " + ReadFile(path + ".err"));
        std::this_thread::sleep_for(milliseconds(10));
    }
}

Pcm SinkRecorder::Capture() const {
    Pcm pcm;
    pcm.rate = 44100;
    pcm.channels = 2;
    std::string s = ReadFile(m_path);
    // Without the data chunk's tag at byte 36 the header is not the expected 44 bytes, and the
    // result stays empty. The mask drops an unfinished frame of 2 channels by 2 bytes: a file of
    // 1050 bytes has 1006 after the header, of which 1004, or 251 frames, are used.
    if (s.size() > kWavHeaderBytes && s.compare(36, 4, "data") == 0)
        BytesToSamples(s, kWavHeaderBytes, (s.size() - kWavHeaderBytes) & ~size_t{3}, pcm.samples);
    return pcm;
}

// Only prepares the options; the caller starts the process. The pulse variables are set after the
// session's, so they win where both name the same one.
Process::Options LoopingMpv(const XSession& session, const PulseServer& pulse, const TempDir& dir,
                            const std::string& wav) {
    Environment env = session.ClientEnv();
    std::string home = dir.File("mpv-home");
    fs::create_directories(home);
    SetVar(env, "HOME", home);
    SetVar(env, "XDG_CONFIG_HOME", home + "/.config");
    for (const auto& v : pulse.ClientVars()) {
        auto eq = v.find('=');
        SetVar(env, v.substr(0, eq), v.substr(eq + 1));
    }
    CutOffDBus(env, dir);
    Process::Options o;
    o.argv = WithPriorityDenied(
        {"mpv", "--no-config", "--no-video", "--really-quiet", "--ao=pulse", "--loop-file=inf", wav});
    o.env = env;
    o.stderrPath = dir.File("mpv.err");
    return o;
}

LoadedRecording RecordUnderLoad(const MonitorRecorder& rec, int loops, size_t frames,
                                const std::function<bool()>& playing, milliseconds timeout) {
    LoadedRecording out;
    // Declared outside the block so that it measures from before the loops start until after they
    // have been stopped.
    WakeLateness wake;
    {
        // The loops end by themselves after 60 s, or 10 s after a longer wait.
        auto limit = std::max(std::chrono::seconds(60),
                              std::chrono::duration_cast<std::chrono::seconds>(timeout) + std::chrono::seconds(10));
        CpuLoad load(loops, limit);
        // Read after the loops are started, so every frame from here on was recorded with them
        // launched.
        out.loadStartFrame = rec.Frames();
        // Counted from the first sound when that comes after the loops started.
        std::optional<size_t> from;
        auto deadline = Clock::now() + timeout;
        // Reaching the timeout or the end of playing is not an error here: the capture is returned
        // as it is, perhaps shorter than asked for.
        while (Clock::now() < deadline && playing()) {
            if (!from) {
                // The whole file is read again each round only until a sound is found; after that
                // its size is enough. With loadStartFrame 44100, first sound at 50000 and 88200
                // frames wanted, the wait ends at frame 138200.
                Pcm c = ReadCapture(rec.Path());
                size_t first = FirstSoundFrame(c);
                if (first < c.Frames())
                    from = std::max(first, out.loadStartFrame);
            }
            if (from && rec.Frames() >= *from + frames)
                break;
            std::this_thread::sleep_for(milliseconds(100));
        }
        // Taken inside the block, before the loops are stopped, so the capture has no unloaded
        // tail.
        out.capture = ReadCapture(rec.Path());
    }
    out.worstWake = wake.Worst();
    return out;
}

}  // namespace e2e
