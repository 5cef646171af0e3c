// End-to-end harness: runs the real quavern binary as a user would, on a private
// X server (Xvfb) with a small window manager (openbox), and captures the sound it
// produces through SDL's disk driver, or at a private PulseAudio server's sink.
//
// Every process started here gets its own process group and dies with the test
// process (PR_SET_PDEATHSIG); destructors kill whole groups, so nothing is left
// running even when a test fails or throws.
//
// Environment:
//   QUAVERN_E2E_BINARY       program under test (default: the build's own binary)
//   QUAVERN_E2E_FIXTURE_DIR  test audio files (default: the build's fixture folder)
//   QUAVERN_E2E_TIME_SCALE   multiplies time limits, for slow (sanitizer) builds
//   QUAVERN_E2E_ARTIFACTS    folder for screenshots and captures of failed checks
//   QUAVERN_E2E_WINDOWS_BUILD_DIR  a Windows build folder (i686 or x86_64): its quavern.exe
//                            is tested instead, under Wine (see "The system")
//   QUAVERN_E2E_WINEPREFIX   the Wine prefix for those runs (default: the build's)
#pragma once

#include "pulse_server.h"
#include "reference.h"
#include "test_files.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib stays out of this header: its macros clash with GoogleTest's names.
struct _XDisplay;

namespace e2e {

using Window = unsigned long;  // an X window id (XID)
using Display = ::_XDisplay;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- Configuration -------------------------------------------------------

std::string BinaryPath();
std::string FixturePath(const std::string& name);
std::string ArtifactDir();  // created on first use
double TimeScale();
milliseconds Scaled(milliseconds base);
// How long the harness waits for what must come (a window, a prompt closing, a
// server answering, a helper ending) before it counts as never coming: a
// minute, far above what even a machine at a load of 10 takes, so that only a
// real fault reaches it. Waits poll, and end as soon as the thing comes.
milliseconds WaitCeiling();

// ---- The system -----------------------------------------------------------

// The program under test is the Linux build's, or a Windows build's quavern.exe
// run by Wine (32- or 64-bit, as the build is), whose windows are X windows in the same session: the same
// tests drive both. What differs (how the program starts, how it names a file,
// where its helpers are) is decided here, from QUAVERN_E2E_WINDOWS_BUILD_DIR.
enum class System { Linux, Windows };
System ProgramSystem();
// The Windows build folder (bin/quavern.exe and its DLLs); empty on Linux.
std::string WindowsBuildDir();
// A file's name as the program under test gets it: the path itself, or under
// Wine the same file on drive Z:, which is the Linux root (Z:\tmp\a b.wav).
std::string ProgramPath(const std::string& path);
// The command that starts a program of that system (`program` is its path here).
std::vector<std::string> ProgramCommand(const std::string& program);
// The Windows build's width, read from its quavern.exe (the PE header's
// machine): Wine's loader and the cross binutils are the ones of that width.
enum class WindowsWidth { Bits32, Bits64 };
WindowsWidth WindowsBuildWidth();
// /usr/lib/wine/wine for a 32-bit build (run in the same 64-bit prefix, as
// on 64-bit Windows), /usr/lib/wine/wine64 for a 64-bit one.
std::string WineLoader();
// i686-w64-mingw32-objdump or x86_64-w64-mingw32-objdump.
std::string WindowsObjdump();

// ---- Files and folders ---------------------------------------------------

// A fresh folder, removed with its contents when the object goes.
using TempDir = testsupport::TempDir;

std::string ReadFile(const std::string& path);  // empty when missing
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// ---- Processes -----------------------------------------------------------

struct ExitStatus {
    bool exited = false;  // true: ended by exit(code); false: killed by `signal`
    int code = -1;
    int signal = 0;
    std::string Describe() const;
    bool CleanZero() const { return exited && code == 0; }
};

using Environment = std::vector<std::string>;  // "NAME=value" entries
Environment CurrentEnvironment();
void SetVar(Environment& env, const std::string& name, const std::string& value);
void UnsetVar(Environment& env, const std::string& name);

class Process {
public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] is looked up in PATH
        Environment env;
        std::string stdoutPath = "/dev/null";
        std::string stderrPath = "/dev/null";
        int passFd = -1;  // one more descriptor the child keeps open
    };
    explicit Process(const Options& options);  // throws std::runtime_error
    ~Process();                                // kills the group if still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return m_pid; }
    // The exit status, or nothing when the process still runs after `timeout`.
    std::optional<ExitStatus> Wait(milliseconds timeout);
    bool Running();
    // SIGTERM to the group, then SIGKILL after `grace`; reaps the process.
    void KillGroup(milliseconds grace = milliseconds(500));

private:
    pid_t m_pid = -1;
    std::optional<ExitStatus> m_status;
};

struct RunResult {
    ExitStatus status;
    bool timedOut = false;
    std::string out;  // standard output
    std::string err;  // standard error
};
// Runs a command to its end (killed after `timeout`).
RunResult Run(const std::vector<std::string>& argv, milliseconds timeout,
              const Environment& env = CurrentEnvironment());

// Busy loops that load the CPU: each `sh -c 'while :; do :; done'` at the test's
// own priority. They end by themselves after `limit` (timeout), and are killed
// when this object goes, however the test ends. A CPU-time limit a little
// longer also ends a loop whose timer was killed with the test process.
class CpuLoad {
public:
    CpuLoad(int loops, std::chrono::seconds limit);
    ~CpuLoad();
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

private:
    std::vector<std::unique_ptr<Process>> m_loops;
};

// ---- Scheduling ------------------------------------------------------------

// How late an ordinary thread of the test wakes up: one sleeps 5 ms again and
// again from construction to destruction and notes the worst oversleep. It tells
// how long anything at ordinary priority could have waited for a core.
class WakeLateness {
public:
    WakeLateness();
    ~WakeLateness();
    WakeLateness(const WakeLateness&) = delete;
    WakeLateness& operator=(const WakeLateness&) = delete;
    milliseconds Worst() const { return milliseconds(m_worstUs.load(std::memory_order_relaxed) / 1000); }

private:
    // Written by the probe thread, read by the test thread.
    std::atomic<long long> m_worstUs{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// `argv` run with real-time scheduling and raising priority denied: RLIMIT_RTPRIO
// and RLIMIT_NICE of 0, and CAP_SYS_NICE dropped from the inheritable and
// bounding sets, so that a root test gets what a user without rtkit, or a
// sandbox, gets: SCHED_OTHER at the inherited nice value. prlimit and setpriv
// exec the command, so its process id is that of the started process.
std::vector<std::string> WithPriorityDenied(const std::vector<std::string>& argv);

// No D-Bus session or system bus to reach (addresses that lead nowhere, which
// also stops libdbus from launching a session bus), and so no rtkit to ask for
// a higher priority either.
void CutOffDBus(Environment& env, const TempDir& dir);

struct ThreadScheduling {
    pid_t tid = 0;
    std::string name;
    int nice = 0;
    int policy = 0;  // SCHED_OTHER, SCHED_FIFO, ...
    int rtPriority = 0;
};
// Every thread of `pid` as /proc shows it now.
std::vector<ThreadScheduling> ThreadsOf(pid_t pid);
// The threads of `pid` running above ordinary priority: a real-time policy, or a
// nice value below `baseNice`. One line each; empty when there is none.
std::string RaisedThreads(pid_t pid, int baseNice);

// ---- Pixels --------------------------------------------------------------

struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
    std::uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    std::uint32_t& At(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    void SavePpm(const std::string& path) const;
};
constexpr std::uint32_t kBlack = 0x000000, kLime = 0x00FF00, kWhite = 0xFFFFFF;

// ---- The X session -------------------------------------------------------

struct WindowGeometry {
    int x = 0, y = 0;  // upper-left corner of the window's inside, screen coordinates
    int width = 0, height = 0;
};

// A private X server and window manager.
class XSession {
public:
    // Absent: the X server alone, for a session whose one window is a Wayland
    // compositor's output (WestonSession), which no window manager need place
    // or frame.
    enum class WindowManager { Openbox, Absent };
    explicit XSession(const std::string& homeDir, int width = 1920, int height = 1200,
                      WindowManager manager = WindowManager::Openbox);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& DisplayName() const { return m_displayName; }
    Display* X() const { return m_display; }
    // Environment for X clients started in this session.
    Environment ClientEnv() const;

    // Managed top-level windows (those the window manager gave WM_STATE), in stacking order.
    std::vector<Window> ClientWindows(bool onlyViewable);
    std::string WindowName(Window w);
    bool Viewable(Window w);
    // The window it is transient for (WM_TRANSIENT_FOR), if any.
    std::optional<Window> TransientFor(Window w);
    bool Exists(Window w);
    std::optional<Window> WaitForWindow(const std::function<bool(Window)>& match, milliseconds timeout);
    std::optional<Window> WaitForName(const std::string& name, milliseconds timeout);
    // Waits until the window is gone or unmapped.
    bool WaitGone(Window w, milliseconds timeout);

    WindowGeometry Geometry(Window w);
    Image Screenshot(Window w);
    // Once the window has been drawn: two screenshots 100 ms apart are the same
    // (or, after WaitCeiling, the last one).
    Image SettledScreenshot(Window w);
    Image ScreenshotAll();  // the whole screen
    // The managed windows, one line each: id, name, geometry, viewable or not.
    std::string DescribeWindows();

    // Input as a user gives it: the window is activated, then keys go through XTEST.
    void Activate(Window w);
    void Key(Window w, const std::string& keys);  // xdotool key names, e.g. "Escape", "ctrl+a"
    void Type(Window w, const std::string& text);
    // Asks the window manager to close the window, as its close box does.
    void Close(Window w);
    // Asks the window manager to maximise the window, as its maximise box does.
    void Maximize(Window w);
    // Asks for a new size of the window's inside, as dragging its border does.
    void Resize(Window w, int width, int height);
    // What the window manager lets the user do with the window (_NET_WM_ALLOWED_ACTIONS).
    std::vector<std::string> AllowedActions(Window w);
    // What the program asks of the window manager: the Motif hints (flags,
    // functions, decorations, ...; empty when not set) and the size limits.
    std::vector<long> MotifHints(Window w);
    // The icon images the window gives the window manager (_NET_WM_ICON), each
    // with its pixels as 0xAARRGGBB, not premultiplied; in the order given.
    struct IconImage {
        int width = 0, height = 0;
        std::vector<std::uint32_t> argb;
    };
    std::vector<IconImage> Icons(Window w);
    // The window's role (WM_WINDOW_ROLE), which toolkits name some dialogs by;
    // empty when it has none.
    std::string Role(Window w);
    struct SizeLimits {
        bool hasMin = false, hasMax = false;
        int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    };
    SizeLimits SizeHints(Window w);

private:
    Environment m_baseEnv;
    std::string m_displayName;
    std::optional<Process> m_xvfb;
    std::optional<Process> m_wm;
    Display* m_display = nullptr;
};

// Text on the session's clipboard (xclip offers it) for as long as this lives.
class ClipboardText {
public:
    ClipboardText(XSession& session, const std::string& text);  // throws std::runtime_error
    ClipboardText(const ClipboardText&) = delete;
    ClipboardText& operator=(const ClipboardText&) = delete;

private:
    TempDir m_dir;
    std::optional<Process> m_proc;
};

// Whether a viewable window of the given name ever shows while this lives: a
// thread of its own looks every 20 ms, on a connection of its own.
class WindowWatch {
public:
    WindowWatch(const XSession& session, const std::string& name);  // throws std::runtime_error
    ~WindowWatch();
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;
    bool Seen() const { return m_seen.load(); }

private:
    // Written by the watching thread, read by the test.
    std::atomic<bool> m_seen{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---- Wayland ------------------------------------------------------------------

// A Wayland compositor (weston with its desktop shell) running as a client of
// the X session, its output one X window of kWidth x kHeight; a program told
// its socket (ClientVars) is its native Wayland client. What the output shows
// is read from that window's pixels; keys and clicks given to the window reach
// weston's clients as weston's own input. Weston moves its pointer by the X
// pointer's movements, not to its place, so every click first drives it into
// the output's far corner and back to the origin, where both pointers meet.
class WestonSession {
public:
    WestonSession(XSession& session, const TempDir& dir);  // throws std::runtime_error
    WestonSession(const WestonSession&) = delete;
    WestonSession& operator=(const WestonSession&) = delete;

    static constexpr int kWidth = 1024, kHeight = 768;
    static constexpr std::uint32_t kBackground = 0x204060;  // the desktop, where no window is

    // WAYLAND_DISPLAY (the socket's path), QT_QPA_PLATFORM=wayland and no X
    // display: Qt runs as a native Wayland client or not at all.
    Environment ClientVars() const;
    Image Screenshot();                       // the output
    void Click(int x, int y, int count = 1);  // output coordinates; count 2 is a double click
    void Key(const std::string& keys);        // xdotool key names, to the client with the keyboard
    void Type(const std::string& text);
    bool Running() { return m_proc->Running(); }

private:
    XSession& m_session;
    std::string m_socket;
    Window m_window = 0;
    std::optional<Process> m_proc;
};

// ---- Wine --------------------------------------------------------------------

// Windows programs run in one Wine prefix per test run (QUAVERN_E2E_WINEPREFIX),
// made by the first test that needs it while the others wait: making it takes
// 20 s or more, starting a program in it a few. Each test has a Wine server of
// its own, on its own display; WineSession ends it, with every Windows program
// and background program it runs, when the test ends. Between tests the prefix
// holds only what Wine itself keeps there. The prefix, its server and its
// environment are scripts/wine.sh's, as for the Windows build's own tests.
std::string WinePrefix();
// Wine's environment as scripts/wine.sh sets it for this prefix, and the
// Windows build's bin on the DLL search path.
void SetWineVars(Environment& env);

class WineSession {
public:
    WineSession();   // makes the prefix when it is missing; throws std::runtime_error
    ~WineSession();  // ends the prefix's server and its programs, and waits for them
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;
};

// ---- The player ------------------------------------------------------------

// The environment the program runs in: the session's display, a clean HOME and
// XDG folders under `dir`, Qt on X11, no inherited scale factors or audio setup;
// under Wine, the prefix's settings as well.
Environment ProgramEnv(const XSession& session, const TempDir& dir);

// What the program may do about its threads' priority.
enum class Priority {
    Inherited,  // whatever the test may do (as root: anything)
    Denied,     // WithPriorityDenied, and no D-Bus (CutOffDBus)
};

class Player {
public:
    struct Options {
        std::string audioDriver = "disk";
        std::string captureFile;  // default: <dir>/capture.raw
        Environment extraEnv;     // "NAME=value", applied last
        Priority priority = Priority::Inherited;
        std::string binary;  // default: BinaryPath()
        // Device pixels per picture pixel: Qt's scale factor on Linux, the
        // system's dpi (96 times this) on Windows.
        double scale = 1.0;
    };
    Player(XSession& session, const TempDir& dir, const Options& options);
    Player(XSession& session, const TempDir& dir) : Player(session, dir, Options{}) {}
    ~Player();

    static constexpr const char* kPromptTitle = "Select a file to play";
    static constexpr const char* kWindowTitle = "Quavern";

    // The prompt, once the program shows it; nothing if the program ends
    // first. A Windows program that ends, failing, before it has written a
    // byte never ran (Wine says nothing when it cannot start one): it is
    // started once more, and that is said and listed beside the Wine prefix
    // (scripts/wine.sh again).
    std::optional<Window> WaitForPrompt(milliseconds timeout = WaitCeiling());
    // Types the path (as the program names it: ProgramPath) into the prompt and
    // accepts it; returns when the prompt has closed.
    void ChooseFile(Window prompt, const std::string& path);
    Clock::time_point AcceptedAt() const { return m_acceptedAt; }
    std::optional<Window> WaitForMainWindow(milliseconds timeout = WaitCeiling());
    // Starts the player and chooses the file; fails the test when something is missing.
    Window StartWith(const std::string& path);

    // A window that is neither the prompt nor the main window (a message box).
    std::optional<Window> WaitForMessage(milliseconds timeout);

    std::optional<ExitStatus> WaitExit(milliseconds timeout) { return m_process->Wait(timeout); }
    bool Running() { return m_process->Running(); }
    pid_t Pid() const { return m_process->Pid(); }
    std::string Stderr() const { return ReadFile(m_stderrPath); }
    const std::string& CapturePath() const { return m_capturePath; }
    // Sanitizer and crash reports found in the program's standard error; each
    // ThreadSanitizer report whole, except those between Qt's own threads and
    // the main thread (Qt is not instrumented).
    std::vector<std::string> ErrorReports() const;

private:
    XSession& m_session;
    std::string m_capturePath;
    std::string m_stderrPath;
    std::string m_stdoutPath;
    Process::Options m_start;  // to start it again
    std::optional<Process> m_process;
    Clock::time_point m_acceptedAt{};
};

// ---- Audio -----------------------------------------------------------------

using testsupport::Pcm;
// A canonical PCM WAV file, 16-bit.
Pcm ReadWav16(const std::string& path);
// Any file, decoded by ffmpeg to 16-bit at its own rate and channel count
// (or at the given rate and channels when non-zero).
using testsupport::DecodeWithFfmpeg;
// The raw capture of SDL's disk driver: 16-bit stereo at 44,100 Hz.
Pcm ReadCapture(const std::string& path);

// Frame index of the first frame that is not all zero, or Frames().
size_t FirstSoundFrame(const Pcm& pcm);

// One place where a capture stops being the next frame of the looped file.
struct LoopBreak {
    size_t captureFrame = 0;      // the first frame that is not the file's next one
    size_t silentFrames = 0;      // frames of silence from there on
    size_t unmatchedFrames = 0;   // then frames that are no stretch of the file
    long long skippedFrames = 0;  // file frames left out where it resumes; negative: played again
    bool resumed = true;          // false: the capture ends before it is the file again
};
struct LoopFollow {
    bool started = false;       // some stretch of the capture is a stretch of the file
    size_t startFrame = 0;      // the capture frame where following began ...
    size_t startFileFrame = 0;  // ... and the file frame it is
    size_t endFrame = 0;        // the capture frame where following ended
    std::vector<LoopBreak> breaks;
    // Where following began and ended, then "no break" or the count and each
    // break (the first 20), in capture frames and seconds at `rate`.
    std::string Describe(int rate) const;
};
// Follows `capture` through `file` played again and again, frame for frame, from
// the first stretch of the capture that is a stretch of the file (whatever file
// frame it begins at; silence before it is the time before playback) to
// `tailFrames` before the capture's end. Every place where the capture stops
// being the file's next frame is a break, whatever happened there: silence put
// in, data left out, or both, as a sound server does on an underrun. After a
// break, the capture is the file again where a stretch of it matches a stretch
// of the file; the nearest such place after the expected one is taken.
LoopFollow FollowLoop(const Pcm& capture, const Pcm& file, size_t tailFrames);

// ---- The sound server --------------------------------------------------------

// The private PulseAudio server of tests/support (one null sink, "cap", at
// 44,100 Hz stereo, reached only through a socket in `dir`), running. The server schedules itself as it
// would on a desktop; only the clients under test are held to ordinary priority.
class PulseServer {
public:
    explicit PulseServer(const TempDir& dir);  // throws std::runtime_error
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    std::string Server() const { return m_definition.Server(); }
    // PULSE_SERVER and PULSE_SINK for a client that should play into the sink.
    Environment ClientVars() const { return m_definition.ClientVars(); }
    const testsupport::PrivatePulseServer& Definition() const { return m_definition; }

private:
    testsupport::PrivatePulseServer m_definition;
    std::optional<Process> m_proc;
};

// The null sink's monitor, recorded raw into `path` (16-bit stereo at 44,100 Hz,
// as ReadCapture reads it) from construction, once the file grows, until
// destruction. `latency` is how late the recorder may read: short for measuring
// when a sound came, longer to wake up less often under load.
class MonitorRecorder {
public:
    MonitorRecorder(const PulseServer& pulse, const std::string& path, milliseconds latency);  // throws
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;
    const std::string& Path() const { return m_path; }
    // Whole frames recorded so far.
    size_t Frames() const;

private:
    std::string m_path;
    std::optional<Process> m_proc;
};

// A private PipeWire with WirePlumber and one null sink, "cap", at 44,100 Hz
// stereo (testsupport::WritePipeWireConfig), and no PulseAudio server: its
// runtime folder is a folder of `dir`'s. Linux only.
class PipeWireServer {
public:
    explicit PipeWireServer(const TempDir& dir);  // throws std::runtime_error
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;
    // XDG_RUNTIME_DIR for a client of this PipeWire.
    Environment ClientVars() const { return {"XDG_RUNTIME_DIR=" + m_runtime}; }
    const std::string& Runtime() const { return m_runtime; }

private:
    std::string m_runtime;
    std::optional<Process> m_pipewire;
    std::optional<Process> m_wireplumber;
};

// The sink recorded with pw-record into `path` (a WAV file) from construction,
// once the file grows, until destruction.
class SinkRecorder {
public:
    SinkRecorder(const PipeWireServer& pw, const std::string& path);  // throws
    SinkRecorder(const SinkRecorder&) = delete;
    SinkRecorder& operator=(const SinkRecorder&) = delete;
    // What it has recorded so far: 16-bit stereo at 44,100 Hz.
    Pcm Capture() const;

private:
    std::string m_path;
    std::optional<Process> m_proc;
};

// mpv playing `wav` in a loop into the server's sink, started the way the
// program is started under Priority::Denied (no priority, no D-Bus), from a
// clean HOME in `dir`: the reference the program's sound is held to.
Process::Options LoopingMpv(const XSession& session, const PulseServer& pulse, const TempDir& dir,
                            const std::string& wav);

// What reached a sink while busy loops ran: the whole recording once it holds
// `frames` frames from the later of the loops' start and the first sound (or
// when `playing` turns false, or after `timeout`), and how late an ordinary
// thread woke up meanwhile.
struct LoadedRecording {
    Pcm capture;
    size_t loadStartFrame = 0;  // where in `capture` the loops started
    milliseconds worstWake{0};
};
LoadedRecording RecordUnderLoad(const MonitorRecorder& rec, int loops, size_t frames,
                                const std::function<bool()>& playing, milliseconds timeout);

// ---- Sound under Wine ----------------------------------------------------------

// The Windows build's control (tests/e2e/sdl_control.cpp): SDL2 alone, no
// engine, looping a WAV from memory through the default output as the engine
// asks for it. What breaks in its sound as well is Wine's.
std::string SdlControlPath();
// Wine's audio in the prefix through its PulseAudio driver alone (the
// registry's HKCU\Software\Wine\Drivers\Audio), so that a program that
// does not reach the server has no output rather than another driver's. The
// prefix's registry is put back before the next test (WineSession).
void UseWinePulseAudio();
// The control looping `wav` into the server's sink through SDL's `driver`,
// started as the program is (ProgramEnv: the session's display, the prefix's
// settings), with a clean HOME in `dir`.
Process::Options SdlControl(const XSession& session, const PulseServer& pulse, const TempDir& dir,
                            const std::string& wav, const std::string& driver);
// Any Windows program of the sound tests (`exe`, given `args`), started as the
// control is, into the server's sink through SDL's `driver`; its standard
// output and error go to `name`.out and `name`.err in `dir`.
Process::Options WineSoundProgram(const XSession& session, const PulseServer& pulse, const TempDir& dir,
                                  const std::string& exe, const std::vector<std::string>& args,
                                  const std::string& driver, const std::string& name);

// ---- The picture -------------------------------------------------------------

// The levels the scan stores for this audio, computed from its samples.
using testsupport::ExpectedLevels;
using testsupport::kDisplayHeight;
using testsupport::kDisplayWidth;
using testsupport::Levels;
// The curve the display draws for these levels: black, lime bars, no marker.
Image ExpectedWaveform(const Levels& levels);

// Full-height white columns (the position marker).
std::vector<int> MarkerColumns(const Image& image);

// The label box beside a marker at column x (text left at x + 2, or x - 38 past 580).
struct Box {
    int left, top, right, bottom;  // right and bottom exclusive
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};
Box LabelBox(int markerX);

}  // namespace e2e
