/*
 * Starts the program under test in surroundings of its own, drives it through X and reads back
 * what it showed and played. Process puts each child in its own process group; the X, Weston and
 * sound server classes build on it and return from their constructors once the helper gives a sign
 * of life, or throw. Environments travel as lists of NAME=value: XSession makes the base,
 * ProgramEnv adapts it for the program, and Player adds sound, scale and priority. Player then
 * answers the file prompt and waits for the main window. Captures come back as Pcm, which
 * FollowLoop compares with the looped file. Logs, sockets and captures mostly sit in the caller's
 * TempDir, so it has to outlive the objects made from it.
 */
#include "harness.h"

#include "pipewire_config.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

// ---- Configuration -------------------------------------------------------

static std::string EnvOr(const char* name, const std::string& fallback) {
    // A variable that is set but empty counts as unset, so a caller can switch an override off by
    // blanking it.
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// The override variable wins on both systems; just the default differs. ProgramSystem decides
// which default applies.
std::string BinaryPath() {
    if (ProgramSystem() == System::Windows)
        return EnvOr("QUAVERN_E2E_BINARY", WindowsBuildDir() + "/bin/quavern.exe");
    return EnvOr("QUAVERN_E2E_BINARY", QUAVERN_E2E_DEFAULT_BINARY);
}

std::string FixturePath(const std::string& name) {
    return EnvOr("QUAVERN_E2E_FIXTURE_DIR", testsupport::FixtureDir()) + "/" + name;
}

// Makes the folder on each call, so a caller can write into the returned path at once. An existing
// folder is left as it is; one that cannot be made throws.
std::string ArtifactDir() {
    std::string dir = EnvOr("QUAVERN_E2E_ARTIFACTS", QUAVERN_E2E_DEFAULT_ARTIFACT_DIR);
    fs::create_directories(dir);
    return dir;
}

// Text that is no number reads as 0 and falls back to 1, as do zero and negative values: "2.5"
// gives 2.5, "fast" gives 1.
double TimeScale() {
    const char* v = std::getenv("QUAVERN_E2E_TIME_SCALE");
    double s = v ? std::atof(v) : 1.0;
    return s > 0 ? s : 1.0;
}

// Computed in floating point and cut to whole milliseconds: 15 ms at a scale of 1.5 is 22.5, which
// becomes 22.
milliseconds Scaled(milliseconds base) {
    return milliseconds(static_cast<long long>(static_cast<double>(base.count()) * TimeScale()));
}

// An upper bound and not a delay: the waits poll and return as soon as their condition holds, so a
// high ceiling costs time in failing runs alone. A time scale of 2 makes it two minutes.
milliseconds WaitCeiling() { return Scaled(milliseconds(60000)); }

// ---- The system -----------------------------------------------------------

std::string WindowsBuildDir() { return EnvOr("QUAVERN_E2E_WINDOWS_BUILD_DIR", ""); }

// Read from the program's own header once and kept for the rest of the run. When the lambda
// throws, the static stays unset and the next call reads the file again. A missing file arrives
// here as no bytes at all and ends in the same throw.
WindowsWidth WindowsBuildWidth() {
    static const WindowsWidth width = [] {
        // The DOS header's e_lfanew (at 0x3c) points at "PE\0\0" and the
        // COFF header, whose first field is the machine.
        const std::string exe = WindowsBuildDir() + "/bin/quavern.exe";
        const std::string bytes = ReadFile(exe);
        // Reads a little-endian 16-bit value. The casts to unsigned char keep a byte of 0x80 or
        // more from being sign-extended. It checks no bounds, so the size tests around each use
        // have to stay.
        auto u16 = [&](std::size_t at) {
            return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        };
        if (bytes.size() >= 0x40) {
            // The 32-bit offset is put together from two 16-bit halves: the bytes 80 00 00 00 at
            // 0x3c give 0x80.
            const std::size_t pe = u16(0x3c) | std::size_t(u16(0x3e)) << 16;
            // The 6 bytes are the four of the signature and the two of the machine field read
            // below. The signature is built with an explicit length because it holds zero bytes,
            // at which a plain C string would end.
            if (pe + 6 <= bytes.size() && bytes.compare(pe, 4, std::string("PE\0\0", 4)) == 0) {
                if (u16(pe + 4) == 0x014c)  // IMAGE_FILE_MACHINE_I386
                    return WindowsWidth::Bits32;
                if (u16(pe + 4) == 0x8664)  // IMAGE_FILE_MACHINE_AMD64
                    return WindowsWidth::Bits64;
            }
        }
        throw std::runtime_error(exe + " is neither a 32-bit nor a 64-bit x86 Windows program");
    }();
    return width;
}

// Asks for the width of the build, so it throws when the build folder has no readable program.
std::string WineLoader() {
    return WindowsBuildWidth() == WindowsWidth::Bits32 ? "/usr/lib/wine/wine" : "/usr/lib/wine/wine64";
}

std::string WindowsObjdump() {
    return WindowsBuildWidth() == WindowsWidth::Bits32 ? "i686-w64-mingw32-objdump" : "x86_64-w64-mingw32-objdump";
}

// Everything that differs between the two systems hangs on this one question: a Windows build
// folder was named, or it was not.
System ProgramSystem() { return WindowsBuildDir().empty() ? System::Linux : System::Windows; }

// Wine maps drive Z: to the root of the file system by default, so the relative path is made
// absolute first and its slashes turned: /tmp/t/a.wav becomes Z:\tmp\t\a.wav.
std::string ProgramPath(const std::string& path) {
    if (ProgramSystem() == System::Linux)
        return path;
    std::string windows = "Z:" + fs::absolute(path).string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

// The program is the last word on both systems. WithPriorityDenied keeps it so, and
// Player::WaitForPrompt takes argv.back() as the program's name.
std::vector<std::string> ProgramCommand(const std::string& program) {
    if (ProgramSystem() == System::Linux)
        return {program};
    return {WineLoader(), program};
}

// ---- Files and folders ---------------------------------------------------

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened reads as empty. Loops that poll a log or a capture rely on
    // this, since the file may not exist yet when they first look.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileExists(const std::string& path) {
    // With an error code, a folder that cannot be searched gives false where the plain overload
    // would throw.
    std::error_code ec;
    return fs::exists(path, ec);
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// ---- Processes -----------------------------------------------------------

std::string ExitStatus::Describe() const {
    if (exited)
        return "exit status " + std::to_string(code);
    return std::string("killed by signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

// Returns a copy, so a variable set for one child touches neither the test's own environment nor
// another child's.
Environment CurrentEnvironment() {
    Environment env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    return env;
}

void UnsetVar(Environment& env, const std::string& name) {
    // The '=' is part of the prefix so that removing HOME leaves a HOMEPAGE entry alone. rfind
    // with position 0 tests whether the entry begins with the prefix.
    std::string prefix = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
              env.end());
}

void SetVar(Environment& env, const std::string& name, const std::string& value) {
    // Removing first keeps one entry per name. With two entries, which value a program sees would
    // depend on how it searches the list.
    UnsetVar(env, name);
    env.push_back(name + "=" + value);
}

static ExitStatus FromWaitStatus(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

// Starts the command and returns without knowing whether it could be run. A program that cannot be
// executed shows up later as exit status 127, and an output file that cannot be opened as 126.
Process::Process(const Options& options) {
    if (options.argv.empty())
        throw std::runtime_error("empty command");
    // Both arrays are filled before the fork: in the child of a threaded process an allocation can
    // hang, because another thread may have held the heap's lock at that moment. The pointers
    // borrow the strings in options, which the child needs until the exec.
    std::vector<char*> argv, envp;
    for (const auto& a : options.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : options.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        // Child: own process group, dies with the test, plain signal state.
        setpgid(0, 0);
        // The kernel ties this to the thread that forked, so a Process started from a thread that
        // ends early is killed along with that thread.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died between the fork and prctl, the death signal would not come. By then
        // the child has another parent, and it ends itself here.
        if (getppid() != parent)
            _exit(127);
        // The signal mask survives an exec. A SIGTERM blocked in the test would stay blocked in
        // the program, and the gentle half of KillGroup would do nothing.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = open("/dev/null", O_RDONLY);
        int out = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Drops what the child inherited: the test's X connections, pipe ends and the original
        // numbers of the three files just duplicated. passFd stays open for a child that has to
        // write to it, as Xvfb does with its display number.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != options.passFd)
                close(fd);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so the group exists before the caller signals it
    m_pid = pid;
}

Process::~Process() {
    // Signalling the group negates the pid, and kill with 0 means the caller's own group, so
    // without a child nothing may be signalled.
    if (m_pid <= 0)
        return;
    if (!m_status) {
        KillGroup();
    } else {
        kill(-m_pid, SIGKILL);  // whatever the process left behind in its group
    }
}

// Polls, since waitpid has no timeout. The first success reaps the child and stores its status;
// later calls answer from the stored value, because a child can be reaped just once. An empty
// result means it had not ended in time.
std::optional<ExitStatus> Process::Wait(milliseconds timeout) {
    if (m_status)
        return m_status;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = FromWaitStatus(status);
            return m_status;
        }
        // With no such child left to wait for, polling on would not help; the caller gets the same
        // empty result as after a timeout. An interrupted call is simply tried again.
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        // Tested after the look at the child, so a timeout of zero still looks once. Running
        // depends on that.
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// More than a query: a child that has ended is reaped here and its status kept.
bool Process::Running() { return !Wait(milliseconds(0)); }

// Asks with SIGTERM, gives the leader the grace period, then forces it. With a stored status the
// leader is already gone, and what remains is to kill whatever it left in its group.
void Process::KillGroup(milliseconds grace) {
    if (m_status) {
        kill(-m_pid, SIGKILL);
        return;
    }
    kill(-m_pid, SIGTERM);
    if (!Wait(grace)) {
        kill(-m_pid, SIGKILL);
        int status = 0;
        // May block without a limit because SIGKILL cannot be caught or ignored. The loop just
        // covers interruption by a signal.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
        m_status = FromWaitStatus(status);
    }
    // The leader's end says nothing about its children: one that ignored SIGTERM would outlive it
    // in the same group.
    kill(-m_pid, SIGKILL);
}

// Output goes to files and not through pipes, so a command that writes a lot cannot stall on a
// full pipe while the test waits for it. After a timeout the result still holds what was written
// until then. The process is declared after the folder and therefore destroyed before it.
RunResult Run(const std::vector<std::string>& argv, milliseconds timeout, const Environment& env) {
    TempDir dir;
    Process::Options o;
    o.argv = argv;
    o.env = env;
    o.stdoutPath = dir.File("out");
    o.stderrPath = dir.File("err");
    Process p(o);
    RunResult r;
    if (auto s = p.Wait(timeout)) {
        r.status = *s;
    } else {
        r.timedOut = true;
        p.KillGroup();
    }
    r.out = ReadFile(o.stdoutPath);
    r.err = ReadFile(o.stderrPath);
    return r;
}

CpuLoad::CpuLoad(int loops, std::chrono::seconds limit) {
    // A limit of 60 s gives timeout 60 and prlimit 65: one end by the clock and, should that fail,
    // one by CPU time used.
    const std::string secs = std::to_string(limit.count());
    // A loop uses at most one CPU second per second, so 5 s more than the wall
    // limit leave the ending to timeout whenever the timer is alive.
    const std::string cpuSecs = std::to_string(limit.count() + 5);
    for (int i = 0; i < loops; ++i) {
        Process::Options o;
        // prlimit execs timeout in this process (which dies with the test); the
        // CPU-time limit is inherited by the loop that timeout forks.
        o.argv = {"prlimit", "--cpu=" + cpuSecs, "--", "timeout", secs, "sh", "-c", "while :; do :; done"};
        o.env = CurrentEnvironment();
        m_loops.push_back(std::make_unique<Process>(o));
    }
}

CpuLoad::~CpuLoad() {
    // All at once: one SIGTERM to each group, then each is waited for.
    for (auto& p : m_loops)
        kill(-p->Pid(), SIGTERM);
    // Each Process destructor signals again, waits out its grace and then kills. As all loops were
    // told to end above, these waits overlap and do not add up.
    m_loops.clear();
}

// ---- Scheduling ------------------------------------------------------------

WakeLateness::WakeLateness() {
    // Measures how late the scheduler wakes a sleeper: the time slept less the 5 ms asked for. A
    // nap that takes 7.2 ms counts as 2200 microseconds late. Load and store are separate steps,
    // which is enough as long as this thread is the sole writer.
    m_thread = std::thread([this] {
        constexpr auto kNap = std::chrono::milliseconds(5);
        while (!m_stop.load(std::memory_order_relaxed)) {
            auto before = Clock::now();
            std::this_thread::sleep_for(kNap);
            auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before - kNap).count();
            if (late > m_worstUs.load(std::memory_order_relaxed))
                m_worstUs.store(late, std::memory_order_relaxed);
        }
    });
}

WakeLateness::~WakeLateness() {
    // The thread uses this object's members, so it has to be joined before they go. It sees the
    // flag after its current nap.
    m_stop = true;
    m_thread.join();
}

// The limits stop an ordinary process from asking for real-time scheduling or a lower nice value,
// and dropping the sys_nice capability stops a privileged one from passing those limits. Both
// tools replace themselves with the next command, so the pid stays that of the program finally
// run.
std::vector<std::string> WithPriorityDenied(const std::vector<std::string>& argv) {
    std::vector<std::string> out = {
        "prlimit", "--rtprio=0", "--nice=0", "--", "setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Points at a socket that does not exist. Merely unsetting the variables would let a client fall
// back on a default bus address, and a service there, such as RealtimeKit, could raise a thread's
// priority on the program's behalf despite the limits.
void CutOffDBus(Environment& env, const TempDir& dir) {
    const std::string nowhere = "unix:path=" + dir.File("no-dbus-here");
    SetVar(env, "DBUS_SESSION_BUS_ADDRESS", nowhere);
    SetVar(env, "DBUS_SYSTEM_BUS_ADDRESS", nowhere);
}

// A snapshot from /proc, one entry per thread. A process that is already gone gives an empty list,
// because the iterator is opened with an error code.
std::vector<ThreadScheduling> ThreadsOf(pid_t pid) {
    std::vector<ThreadScheduling> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string stat = ReadFile(t.path().string() + "/stat");
        // A thread's name may itself hold spaces and parentheses, so it runs from the first '(' to
        // the last ')': in "12 (a) b) S" it is "a) b".
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;  // ended meanwhile
        ThreadScheduling th;
        th.tid = static_cast<pid_t>(std::atol(t.path().filename().c_str()));
        th.name = stat.substr(open + 1, close - open - 1);
        // Fields after the name, numbered as in proc(5): 19 nice, 40 rt_priority, 41 policy.
        std::istringstream in(stat.substr(close + 2));
        // The text starts two characters past the ')', at the state, which is field 3; hence the
        // counter starts at 3.
        std::string field;
        for (int i = 3; i <= 41 && in >> field; ++i) {
            if (i == 19)
                th.nice = std::atoi(field.c_str());
            if (i == 40)
                th.rtPriority = std::atoi(field.c_str());
            if (i == 41)
                th.policy = std::atoi(field.c_str());
        }
        out.push_back(th);
    }
    return out;
}

// Lists the threads that run real-time or with a nice value below baseNice, one a line. Empty text
// means none did at this moment, so a test can expect empty text and print the rest as its
// failure.
std::string RaisedThreads(pid_t pid, int baseNice) {
    std::ostringstream out;
    for (const auto& t : ThreadsOf(pid)) {
        bool realtime = t.policy == SCHED_FIFO || t.policy == SCHED_RR || t.policy == 6;  // 6: SCHED_DEADLINE
        if (realtime || t.nice < baseNice)
            out << "thread " << t.tid << " \"" << t.name << "\": policy " << t.policy << ", real-time priority "
                << t.rtPriority << ", nice " << t.nice << "\n";
    }
    return out.str();
}

// ---- Pixels --------------------------------------------------------------

void Image::SavePpm(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (std::uint32_t p : pixels) {
        // Pixels are 0xRRGGBB; each cast keeps the low byte, so 0xFF8000 is written as FF 80 00
        // and anything above bit 23 is dropped.
        char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
        out.write(rgb, 3);
    }
}

// ---- The X session -------------------------------------------------------

// Windows come and go while the harness looks at them; a vanished window is
// not an error of the test.
static int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

XSession::XSession(const std::string& homeDir, int width, int height, WindowManager manager) {
    m_baseEnv = CurrentEnvironment();
    // Without these the programs could reach the desktop the tests are started from: its display,
    // its session manager or its message bus.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS",
                          "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
        UnsetVar(m_baseEnv, v);
    SetVar(m_baseEnv, "HOME", homeDir);
    SetVar(m_baseEnv, "XDG_CONFIG_HOME", homeDir + "/.config");
    SetVar(m_baseEnv, "XDG_CACHE_HOME", homeDir + "/.cache");
    SetVar(m_baseEnv, "XDG_DATA_HOME", homeDir + "/.local/share");
    SetVar(m_baseEnv, "XDG_RUNTIME_DIR", homeDir + "/runtime");
    // Creates homeDir as well when it is missing. The logs below go there, and a child whose log
    // cannot be opened ends before its program runs.
    fs::create_directories(homeDir + "/runtime");
    // Programs that use the runtime folder expect it to be open to its owner alone, and some
    // refuse or complain otherwise.
    fs::permissions(homeDir + "/runtime", fs::perms::owner_all, fs::perm_options::replace);

    // Xvfb picks a free display number and writes it to the pipe once it accepts clients.
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    Process::Options xo;
    xo.argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
               "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
               "-nolisten", "tcp",        "-noreset",
               "-dpi",      "96"};
    xo.env = m_baseEnv;
    xo.stderrPath = homeDir + "/xvfb.log";
    xo.passFd = fds[1];
    // Once the object exists, the write end is closed below; when the start throws, both ends have
    // to be closed here.
    try {
        m_xvfb.emplace(xo);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // With the test's copy of the write end closed, Xvfb holds the last one. Should it die, the
    // read below sees end of file at once and does not wait for the deadline.
    close(fds[1]);
    std::string number;
    auto deadline = Clock::now() + WaitCeiling();
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        // Waits for a byte at most as long as is left, then reads just one, up to the newline:
        // "99" and a newline give display ":99".
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    // The one check for all ways to fail: the deadline passed, Xvfb ended, or the read failed
    // before a digit came.
    if (number.empty())
        throw std::runtime_error("Xvfb did not start: " + ReadFile(homeDir + "/xvfb.log"));
    m_displayName = ":" + number;
    SetVar(m_baseEnv, "DISPLAY", m_displayName);

    // Xlib's own handler ends the whole process on an error. The replacement holds for every
    // connection of the process, including the one each WindowWatch opens.
    XSetErrorHandler(IgnoreXErrors);
    m_display = XOpenDisplay(m_displayName.c_str());
    if (!m_display)
        throw std::runtime_error("cannot open " + m_displayName);

    // The pointer starts in the middle of the screen, where dialogs come up
    // centred, and a button under it is drawn hot (Wine's are); in the corner
    // it is over nothing a test looks at.
    XTestFakeMotionEvent(m_display, -1, width - 1, height - 1, CurrentTime);
    XSync(m_display, False);

    if (manager == WindowManager::Absent)
        return;
    Process::Options wo;
    wo.argv = {"openbox", "--sm-disable"};
    wo.env = m_baseEnv;
    wo.stderrPath = homeDir + "/openbox.log";
    m_wm.emplace(wo);

    // The window manager is ready once it has announced itself on the root window.
    Atom check = XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False);
    // A fresh ceiling, so the time Xvfb took is not charged to the window manager.
    deadline = Clock::now() + WaitCeiling();
    for (;;) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // The call also succeeds when the property is absent, with no items, so the item count is
        // what shows that it is there.
        bool ready = XGetWindowProperty(m_display, DefaultRootWindow(m_display), check, 0, 1, False, XA_WINDOW, &type,
                                        &format, &count, &after, &data) == Success &&
                     count == 1;
        if (data)
            XFree(data);
        if (ready)
            break;
        if (Clock::now() >= deadline || !m_wm->Running())
            throw std::runtime_error("openbox did not start: " + ReadFile(homeDir + "/openbox.log"));
        std::this_thread::sleep_for(milliseconds(20));
    }
}

XSession::~XSession() {
    // The connection goes first: Xlib ends the process when it finds its server gone. The window
    // manager follows, and the server it draws on is last.
    if (m_display)
        XCloseDisplay(m_display);
    m_wm.reset();
    m_xvfb.reset();
}

Environment XSession::ClientEnv() const { return m_baseEnv; }

// Asks for zero bytes of the property, which is enough to learn its type; a missing property has
// the type None. The initial value stands when the call itself fails.
static bool HasProperty(Display* d, Window w, Atom a) {
    Atom type = None;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, a, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data)
        XFree(data);
    return type != None;
}

// A window manager usually wraps a program's window in a frame of its own and marks the program's
// window with WM_STATE. The search goes down from the frame, depth first, and stops at the first
// marked window. Windows at depth 5 are still looked at, but their children are not.
static std::optional<Window> FindClient(Display* d, Window w, Atom wmState, int depth) {
    if (HasProperty(d, w, wmState))
        return w;
    if (depth > 4)
        return std::nullopt;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i)
        found = FindClient(d, children[i], wmState, depth + 1);
    if (children)
        XFree(children);
    return found;
}

// The same queries on any connection: the session's own, or a watcher's.
static bool ViewableOn(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a))
        return false;
    // Viewable needs all ancestors mapped too, so a client whose frame is hidden does not count.
    return a.map_state == IsViewable;
}

// Returns at most one client per child of the root, in stacking order from the bottom up, so a
// caller that takes the first match gets the lowest one. Windows the window manager does not
// manage carry no WM_STATE and drop out.
static std::vector<Window> ClientWindowsOn(Display* d, bool onlyViewable) {
    XSync(d, False);
    Atom wmState = XInternAtom(d, "WM_STATE", False);
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n))
        return out;
    for (unsigned int i = 0; i < n; ++i) {
        auto c = FindClient(d, children[i], wmState, 0);
        if (!c)
            continue;
        if (onlyViewable && !ViewableOn(d, *c))
            continue;
        out.push_back(*c);
    }
    if (children)
        XFree(children);
    return out;
}

// Prefers the UTF-8 name and falls back on the older WM_NAME. When the property has another type,
// the call still succeeds but hands over no text, hence the test of the type. 1024 units of 32
// bits allow a name of 4096 bytes.
static std::string NameOn(Display* d, Window w) {
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data && type == utf8) {
        std::string name(reinterpret_cast<char*>(data), count);
        XFree(data);
        return name;
    }
    if (data)
        XFree(data);
    char* name = nullptr;
    std::string result;
    if (XFetchName(d, w, &name) && name) {
        result = name;
        XFree(name);
    }
    return result;
}

std::vector<Window> XSession::ClientWindows(bool onlyViewable) { return ClientWindowsOn(m_display, onlyViewable); }

std::string XSession::WindowName(Window w) { return NameOn(m_display, w); }

bool XSession::Viewable(Window w) { return ViewableOn(m_display, w); }

std::optional<Window> XSession::TransientFor(Window w) {
    Window owner = 0;
    if (!XGetTransientForHint(m_display, w, &owner) || owner == 0)
        return std::nullopt;
    return owner;
}

bool XSession::Exists(Window w) {
    XWindowAttributes a;
    XSync(m_display, False);
    return XGetWindowAttributes(m_display, w, &a) != 0;
}

// Looks before it tests the deadline, so a timeout of zero is a single look; Player::WaitForPrompt
// uses it that way. The match function sees viewable clients and is called again for each of them
// on each round.
std::optional<Window> XSession::WaitForWindow(const std::function<bool(Window)>& match, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        for (Window w : ClientWindows(true))
            if (match(w))
                return w;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

std::optional<Window> XSession::WaitForName(const std::string& name, milliseconds timeout) {
    return WaitForWindow([&](Window w) { return WindowName(w) == name; }, timeout);
}

// A window that is merely hidden counts as gone, since a toolkit may unmap a dialog and keep it.
// One that vanishes between the two questions gives the same answer.
bool XSession::WaitGone(Window w, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!Exists(w) || !Viewable(w))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

WindowWatch::WindowWatch(const XSession& session, const std::string& name) {
    // The watcher has a connection of its own because it runs beside the test, and the two would
    // otherwise use one Xlib connection from two threads. It is opened here so that a failure
    // throws to the caller; the thread closes it.
    Display* d = XOpenDisplay(session.DisplayName().c_str());
    if (!d)
        throw std::runtime_error("cannot open " + session.DisplayName());
    m_thread = std::thread([this, d, name] {
        // Once the name has been seen the flag stays set, even after the window has gone. The look
        // repeats about every 20 ms.
        while (!m_stop.load()) {
            for (Window w : ClientWindowsOn(d, true))
                if (NameOn(d, w) == name)
                    m_seen = true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        XCloseDisplay(d);
    });
}

WindowWatch::~WindowWatch() {
    m_stop = true;
    m_thread.join();
}

WindowGeometry XSession::Geometry(Window w) {
    XSync(m_display, False);
    WindowGeometry g;
    XWindowAttributes a;
    if (!XGetWindowAttributes(m_display, w, &a))
        return g;
    // The attributes give a position relative to the parent, often the window manager's frame, so
    // the window's corner is translated to root coordinates.
    Window child;
    XTranslateCoordinates(m_display, w, DefaultRootWindow(m_display), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    return g;
}

Image XSession::Screenshot(Window w) {
    // What the screen shows in the window's rectangle: read from the root window,
    // so another window in front would show up as a difference.
    WindowGeometry g = Geometry(w);
    Image img;
    if (g.width <= 0 || g.height <= 0)
        return img;
    Window rootWin = DefaultRootWindow(m_display);
    XWindowAttributes ra;
    XGetWindowAttributes(m_display, rootWin, &ra);
    // XGetImage fails for a rectangle that leaves the screen, so it is cut to it. A window 100
    // wide at x = -10 is read from 0 to 90, and its image columns 0 to 9 stay magenta.
    int x0 = std::max(0, g.x), y0 = std::max(0, g.y);
    int x1 = std::min(ra.width, g.x + g.width), y1 = std::min(ra.height, g.y + g.height);
    img.width = g.width;
    img.height = g.height;
    img.pixels.assign(static_cast<size_t>(g.width) * g.height, 0xFF00FF);  // off-screen: magenta
    if (x1 <= x0 || y1 <= y0)
        return img;
    XImage* xi = XGetImage(m_display, rootWin, x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
    if (!xi)
        return img;
    // Counts the zero bits below a colour mask: 0xFF0000 gives 16. The channels are then packed as
    // 0xRRGGBB whatever the order in the visual.
    auto shiftOf = [](unsigned long mask) {
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    int rs = shiftOf(xi->red_mask), gs = shiftOf(xi->green_mask), bs = shiftOf(xi->blue_mask);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            unsigned long p = XGetPixel(xi, x - x0, y - y0);
            std::uint32_t r = (p & xi->red_mask) >> rs, gr = (p & xi->green_mask) >> gs, b = (p & xi->blue_mask) >> bs;
            img.At(x - g.x, y - g.y) = (r << 16) | (gr << 8) | b;
        }
    XDestroyImage(xi);
    return img;
}

// Settled means two pictures 100 ms apart that agree in size and in each pixel. An empty picture
// does not count, as the window may not be there yet. A window that keeps changing until the
// ceiling yields its latest picture, not an error.
Image XSession::SettledScreenshot(Window w) {
    Image last = Screenshot(w);
    const auto deadline = Clock::now() + WaitCeiling();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(100));
        Image now = Screenshot(w);
        if (!now.pixels.empty() && now.width == last.width && now.height == last.height && now.pixels == last.pixels)
            return now;
        last = std::move(now);
    }
    return last;
}

Image XSession::ScreenshotAll() { return Screenshot(DefaultRootWindow(m_display)); }

std::string XSession::DescribeWindows() {
    std::ostringstream out;
    for (Window w : ClientWindows(false)) {
        WindowGeometry g = Geometry(w);
        out << "0x" << std::hex << w << std::dec << " \"" << WindowName(w) << "\" " << g.width << "x" << g.height
            << " at " << g.x << "," << g.y << (Viewable(w) ? " viewable" : " not viewable") << "\n";
    }
    return out.str();
}

// The first command asks the window manager to bring the window forward, which fails in a session
// without one; the second sets the input focus directly. Neither outcome is reported to the
// caller.
void XSession::Activate(Window w) {
    auto r = Run({"xdotool", "windowactivate", "--sync", std::to_string(w)}, WaitCeiling(), m_baseEnv);
    if (r.timedOut || !r.status.CleanZero())
        Run({"xdotool", "windowfocus", "--sync", std::to_string(w)}, WaitCeiling(), m_baseEnv);
}

void XSession::Key(Window w, const std::string& keys) {
    // The keys are sent to whichever window has the focus, so the window has to be activated
    // first.
    Activate(w);
    Run({"xdotool", "key", "--delay", "20", keys}, WaitCeiling(), m_baseEnv);
}

// Code points of UTF-8 text (well-formed input assumed: it is the test's own).
static std::vector<std::uint32_t> CodePoints(const std::string& text) {
    std::vector<std::uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes follow, and the mask keeps its payload. E2 82 AC: two
        // follow, E2 & 0F is 2, and with six bits from each of the others the result is 0x20AC.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < text.size(); ++k)
            cp = (cp << 6) | (text[i + k] & 0x3F);
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

void XSession::Type(Window w, const std::string& text) {
    Activate(w);
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        Run({"xdotool", "type", "--delay", "2", "--", text}, WaitCeiling(), m_baseEnv);
        return;
    }
    // Letters the keyboard map lacks: xdotool maps one to a spare key, presses it
    // and restores the map at once, and the program, which reads the map again
    // only when it handles the key (late, on a busy machine), finds the key empty
    // and loses the letter. Here every such letter gets a spare key of its own,
    // all mapped before the first press and left so for the rest of the session
    // (its X server is the test's own).
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(m_display, &minCode, &maxCode);
    // A flat table of perCode symbols for each key code, starting at minCode; symAt does the
    // indexing. It is a snapshot, so the keys added below do not appear in it and are looked up in
    // `added`.
    KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    auto symAt = [&](int code, int index) { return map[(code - minCode) * perCode + index]; };
    std::vector<int> spares;  // empty key codes, highest first
    for (int code = maxCode; code >= minCode; --code) {
        bool empty = true;
        for (int k = 0; k < perCode && empty; ++k)
            empty = symAt(code, k) == NoSymbol;
        if (empty)
            spares.push_back(code);
    }
    struct Press {
        int code = 0;
        bool shifted = false;
    };
    std::vector<Press> presses;
    std::unordered_map<KeySym, int> added;
    for (std::uint32_t cp : CodePoints(text)) {
        // The euro sign becomes 0x010020AC, while an e with an acute accent stays 0xE9.
        KeySym sym = cp < 0x100 ? cp : (0x01000000 | cp);  // Latin-1 keysyms are their code points
        Press p;
        // Takes the lowest key code that bears the symbol, plain or with Shift; a code of 0 means
        // none yet, as X key codes start at 8. Symbols on further levels are not considered, so
        // such a letter is given a spare key.
        for (int c = minCode; c <= maxCode && !p.code; ++c) {
            if (perCode > 0 && symAt(c, 0) == sym)
                p.code = c;
            else if (perCode > 1 && symAt(c, 1) == sym)
                p.code = c, p.shifted = true;
        }
        if (!p.code) {
            // A letter that occurs again reuses the key it was given, so a text needs one spare
            // key per different letter.
            auto it = added.find(sym);
            if (it != added.end()) {
                p.code = it->second;
            } else if (!spares.empty()) {
                p.code = spares.back();
                spares.pop_back();
                // The symbol is put on both levels, so the state of Shift does not matter for
                // these keys.
                KeySym syms[2] = {sym, sym};
                XChangeKeyboardMapping(m_display, p.code, 2, syms, 1);
                added[sym] = p.code;
            }
        }
        if (p.code)
            presses.push_back(p);
    }
    XFree(map);
    // The new mapping has to be with the server before the first press; otherwise a press would
    // refer to a key that is still empty.
    XSync(m_display, False);
    KeyCode shift = XKeysymToKeycode(m_display, XK_Shift_L);
    for (const Press& p : presses) {
        if (p.shifted)
            XTestFakeKeyEvent(m_display, shift, True, CurrentTime);
        XTestFakeKeyEvent(m_display, static_cast<KeyCode>(p.code), True, CurrentTime);
        XTestFakeKeyEvent(m_display, static_cast<KeyCode>(p.code), False, CurrentTime);
        if (p.shifted)
            XTestFakeKeyEvent(m_display, shift, False, CurrentTime);
        // Sends each press on its own and leaves a short gap, so that the keys do not arrive as
        // one burst.
        XSync(m_display, False);
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// Asks the window manager to close the window, as a taskbar would, so the program gets the usual
// polite request and may refuse it. The request goes to the root window with the masks a window
// manager listens on. It returns at once; WaitGone tells whether the window went.
void XSession::Close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(m_display, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager: a direct user action
    XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(m_display);
}

void XSession::Maximize(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(m_display, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    // Both directions travel in one message, so the window manager handles them as one change.
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(m_display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    e.xclient.data.l[2] = static_cast<long>(XInternAtom(m_display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    e.xclient.data.l[3] = 2;
    XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(m_display);
}

void XSession::Resize(Window w, int width, int height) {
    // _NET_MOVERESIZE_WINDOW from a pager: width and height only.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(m_display, "_NET_MOVERESIZE_WINDOW", False);
    e.xclient.format = 32;
    // Bits 10 and 11 say that width and height are given, and the 2 from bit 12 on names a pager
    // as the source, 0x2C00 in all. The position in l[1] and l[2] is not flagged as given, so the
    // window stays where it is.
    e.xclient.data.l[0] = (1 << 10) | (1 << 11) | (2 << 12);
    e.xclient.data.l[3] = width;
    e.xclient.data.l[4] = height;
    XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(m_display);
}

std::vector<std::string> XSession::AllowedActions(Window w) {
    std::vector<std::string> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, w, XInternAtom(m_display, "_NET_WM_ALLOWED_ACTIONS", False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
        // Xlib hands 32-bit items over as C longs, which is the size of Atom, so the data can be
        // read as an array of atoms.
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(m_display, atoms[i]);
            if (name) {
                out.emplace_back(name);
                XFree(name);
            }
        }
    }
    if (data)
        XFree(data);
    return out;
}

std::vector<XSession::IconImage> XSession::Icons(Window w) {
    std::vector<IconImage> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Up to 16 MB of 32-bit items: far above any icon set.
    if (XGetWindowProperty(m_display, w, XInternAtom(m_display, "_NET_WM_ICON", False), 0, 1L << 22, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        // Xlib hands 32-bit items as longs: width, height, then the pixels, image after image.
        auto* v = reinterpret_cast<unsigned long*>(data);
        unsigned long i = 0;
        // Needs at least a width and a height to go on. A 16x16 icon takes 2 + 256 = 258 items,
        // which is how far the index moves.
        while (i + 2 <= count) {
            IconImage image;
            image.width = static_cast<int>(v[i]);
            image.height = static_cast<int>(v[i + 1]);
            const unsigned long pixels = static_cast<unsigned long>(image.width) * image.height;
            // A size that is not positive, or more pixels than are left, ends the reading; the
            // images read before it are still returned.
            if (image.width <= 0 || image.height <= 0 || i + 2 + pixels > count)
                break;
            for (unsigned long p = 0; p < pixels; ++p)
                image.argb.push_back(static_cast<std::uint32_t>(v[i + 2 + p]));
            out.push_back(std::move(image));
            i += 2 + pixels;
        }
    }
    if (data)
        XFree(data);
    return out;
}

std::string XSession::Role(Window w) {
    std::string out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, w, XInternAtom(m_display, "WM_WINDOW_ROLE", False), 0, 256, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data && format == 8)
        out.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    return out;
}

std::vector<long> XSession::MotifHints(Window w) {
    std::vector<long> out;
    // The same atom serves as the property's name and as its type, so it is passed twice to the
    // query below.
    Atom hints = XInternAtom(m_display, "_MOTIF_WM_HINTS", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, w, hints, 0, 5, False, hints, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        auto* v = reinterpret_cast<long*>(data);
        out.assign(v, v + count);
    }
    if (data)
        XFree(data);
    return out;
}

XSession::SizeLimits XSession::SizeHints(Window w) {
    SizeLimits out;
    XSizeHints h{};
    long supplied = 0;
    if (!XGetWMNormalHints(m_display, w, &h, &supplied))
        return out;
    // The flags tell which sizes the program really set. The minimum and maximum below mean
    // something when the matching flag is true.
    out.hasMin = h.flags & PMinSize;
    out.hasMax = h.flags & PMaxSize;
    out.minWidth = h.min_width;
    out.minHeight = h.min_height;
    out.maxWidth = h.max_width;
    out.maxHeight = h.max_height;
    return out;
}

// ---- Wine --------------------------------------------------------------------

std::string WinePrefix() { return EnvOr("QUAVERN_E2E_WINEPREFIX", QUAVERN_E2E_DEFAULT_WINEPREFIX); }

namespace {

// A command of the script that sets Wine up for every test (scripts/wine.sh),
// for this run's prefix; throws when it fails.
RunResult WineScript(const std::vector<std::string>& args, milliseconds timeout, Environment env) {
    // The environment is passed by value because it is changed here. The first element of args is
    // the script's command and is read again for the error text, so args must not be empty.
    SetVar(env, "WINEPREFIX", WinePrefix());
    std::vector<std::string> argv = {QUAVERN_E2E_WINE_SCRIPT, WineLoader()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = Run(argv, timeout, env);
    if (r.timedOut || !r.status.CleanZero())
        throw std::runtime_error("wine.sh " + args.front() + " failed (" +
                                 (r.timedOut ? std::string("timed out") : r.status.Describe()) + "): " + r.err);
    return r;
}

// The script's environment, NAME=value a line, read once.
const Environment& WineEnv() {
    // A throw from the script leaves the static unset, so the next caller runs the script again.
    static const Environment vars = [] {
        Environment out;
        std::istringstream lines(WineScript({"env"}, WaitCeiling(), CurrentEnvironment()).out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                out.push_back(line);
        return out;
    }();
    return vars;
}

// The test's environment without its display: the prefix is made, and its
// server ended, outside any test's X session.
Environment NoDisplay() {
    Environment env = CurrentEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"})
        UnsetVar(env, v);
    return env;
}

}  // namespace

void SetWineVars(Environment& env) {
    for (const std::string& v : WineEnv()) {
        // Split at the first '=', since the value may hold more of them. Each variable replaces
        // one of the same name that the caller had set.
        const auto eq = v.find('=');
        SetVar(env, v.substr(0, eq), v.substr(eq + 1));
    }
    // The libraries' DLLs, for a program that is not beside them (the message
    // probe, a copy of the program); a DLL beside the program still comes first.
    SetVar(env, "WINEPATH", ProgramPath(WindowsBuildDir() + "/bin"));
}

// The prefix has to exist before it can be reset, so the order of the two commands matters. At a
// time scale of 1 the first may take five minutes and the second one.
WineSession::WineSession() {
    // Wine's first start in a prefix takes far longer than any later start.
    WineScript({"prefix"}, 5 * WaitCeiling(), NoDisplay());
    // What an earlier test left running (one killed by a time limit) goes
    // first, and the registry is put back as the prefix was made: what one
    // test's programs leave there (the file dialog's last folder, for one)
    // does not reach the next.
    WineScript({"reset"}, WaitCeiling(), NoDisplay());
}

WineSession::~WineSession() {
    // An exception that leaves a destructor would end the whole test program, so a failure to stop
    // Wine is just reported.
    try {
        WineScript({"end"}, WaitCeiling(), NoDisplay());
    } catch (const std::exception& e) {
        std::cerr << "harness: " << e.what() << std::endl;
    }
}

// In X the clipboard's text is served by the program that owns it, so the text can be pasted as
// long as this object lives. The -quiet option keeps xclip in the foreground; in the background it
// would leave the process that is watched here.
ClipboardText::ClipboardText(XSession& session, const std::string& text) {
    WriteFile(m_dir.File("text"), text);
    Process::Options o;
    o.argv = {"xclip", "-selection", "clipboard", "-quiet", "-i", m_dir.File("text")};
    o.env = session.ClientEnv();
    o.stderrPath = m_dir.File("err");
    m_proc.emplace(o);
    Display* d = session.X();
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const auto deadline = Clock::now() + WaitCeiling();
    // A paste sent before xclip owns the clipboard would find nothing there.
    while (XGetSelectionOwner(d, clipboard) == None) {
        if (!m_proc->Running() || Clock::now() >= deadline)
            throw std::runtime_error("xclip does not offer the text: " + ReadFile(m_dir.File("err")));
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// ---- Wayland ------------------------------------------------------------------

WestonSession::WestonSession(XSession& session, const TempDir& dir) : m_session(session) {
    const std::string runtime = dir.File("weston-runtime");
    fs::create_directories(runtime);
    // The Wayland socket goes into this folder, which Weston expects to be open to its owner
    // alone.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    m_socket = runtime + "/wayland-quavern";
    // A plain desktop of one colour and no panel, so that a window's pixels
    // stand out from it; no animations, no screen blanking or locking.
    const std::string ini = dir.File("weston.ini");
    WriteFile(ini,
              "[core]\nidle-time=0\n[shell]\nbackground-color=0xff204060\npanel-position=none\nlocking=false\n"
              "startup-animation=none\nclose-animation=none\n");
    Process::Options o;
    // The pixman renderer: no GPU needed, and the output's pixels are the clients' own.
    o.argv = {"weston",
              "--backend=x11-backend.so",
              "--use-pixman",
              "--socket=wayland-quavern",
              "--config=" + ini,
              "--width=" + std::to_string(kWidth),
              "--height=" + std::to_string(kHeight)};
    o.env = session.ClientEnv();
    SetVar(o.env, "XDG_RUNTIME_DIR", runtime);
    o.stderrPath = dir.File("weston.log");
    m_proc.emplace(o);
    // Weston names its output's X window in its log ("x11 output 1024x768,
    // window id 6291461"); the socket comes first.
    const auto deadline = Clock::now() + WaitCeiling();
    const std::string said = "window id ";
    for (;;) {
        const std::string log = ReadFile(dir.File("weston.log"));
        const auto at = log.find(said);
        // The number counts once the newline after it has been written; a log read halfway through
        // the line would give a shortened id. The socket is checked as well, because clients need
        // it to connect.
        if (at != std::string::npos && log.find('\n', at) != std::string::npos && FileExists(m_socket)) {
            m_window = std::stoul(log.substr(at + said.size()));
            break;
        }
        if (!m_proc->Running() || Clock::now() >= deadline)
            throw std::runtime_error("weston did not start: " + log);
        std::this_thread::sleep_for(milliseconds(20));
    }
    // The desktop is drawn once the shell is up; until then clients are not placed.
    const auto shown = Clock::now() + WaitCeiling();
    for (;;) {
        Image img = Screenshot();
        // kBackground has to match the background-color written to the ini above, or this loop
        // runs into its deadline.
        if (!img.pixels.empty() && img.At(kWidth / 2, kHeight / 2) == kBackground)
            break;
        if (Clock::now() >= shown)
            throw std::runtime_error("weston shows no desktop; windows:\n" + session.DescribeWindows() +
                                     ReadFile(dir.File("weston.log")));
        std::this_thread::sleep_for(milliseconds(50));
    }
}

Environment WestonSession::ClientVars() const {
    // The socket is named by its full path, which the Wayland library takes as it stands, so the
    // client's XDG_RUNTIME_DIR may differ from Weston's.
    return {"WAYLAND_DISPLAY=" + m_socket, "QT_QPA_PLATFORM=wayland", "DISPLAY="};
}

Image WestonSession::Screenshot() { return m_session.Screenshot(m_window); }

// x and y count from the top left of Weston's output. The window's place on the X screen is read
// once, so it must not move during the click.
void WestonSession::Click(int x, int y, int count) {
    m_session.Activate(m_window);
    Display* d = m_session.X();
    const WindowGeometry g = m_session.Geometry(m_window);
    const auto moveTo = [&](int px, int py) {
        XTestFakeMotionEvent(d, -1, g.x + px, g.y + py, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(milliseconds(30));
    };
    // A move to where the pointer already stands produces no event. The way through two opposite
    // corners makes sure that real motion reaches Weston, also when the same spot is clicked twice
    // in a row.
    moveTo(kWidth - 1, kHeight - 1);
    moveTo(0, 0);
    moveTo(x, y);
    for (int i = 0; i < count; ++i) {
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XSync(d, False);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(milliseconds(60));  // a double click's clicks come well within its interval
    }
}

void WestonSession::Key(const std::string& keys) { m_session.Key(m_window, keys); }

void WestonSession::Type(const std::string& text) { m_session.Type(m_window, text); }

// ---- The player ------------------------------------------------------------

Environment ProgramEnv(const XSession& session, const TempDir& dir) {
    Environment env = session.ClientEnv();
    // A home of its own, apart from the session's, so that the program starts without settings
    // left there by others.
    std::string home = dir.File("program-home");
    fs::create_directories(home + "/runtime");
    fs::permissions(home + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    SetVar(env, "HOME", home);
    SetVar(env, "XDG_CONFIG_HOME", home + "/.config");
    SetVar(env, "XDG_CACHE_HOME", home + "/.cache");
    SetVar(env, "XDG_DATA_HOME", home + "/.local/share");
    SetVar(env, "XDG_RUNTIME_DIR", home + "/runtime");
    SetVar(env, "QT_QPA_PLATFORM", "xcb");
    // Settings of the person running the tests that would change the size or look of the window or
    // send the sound elsewhere. A test that wants one of them sets it afterwards through the
    // Player's options.
    for (const char* v : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                          "QT_ENABLE_HIGHDPI_SCALING", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "SDL_AUDIODRIVER",
                          "SDL_DISKAUDIOFILE", "AUDIODEV", "PULSE_SERVER"})
        UnsetVar(env, v);
    // A sanitizer build reports leaks of system libraries at exit; those are not
    // the program's (see lsan.supp). The caller's own LSAN_OPTIONS win.
    if (!std::getenv("LSAN_OPTIONS"))
        SetVar(env, "LSAN_OPTIONS",
               std::string("suppressions=") + QUAVERN_E2E_LSAN_SUPPRESSIONS + ":print_suppressions=0");
    // Under ThreadSanitizer the exit status stays the program's own; the reports
    // are read from standard error instead (see Player::ErrorReports).
    if (!std::getenv("TSAN_OPTIONS"))
        SetVar(env, "TSAN_OPTIONS", "exitcode=0");
    // Comes last, so what the Wine script prescribes replaces any of the values set above.
    if (ProgramSystem() == System::Windows)
        SetWineVars(env);
    return env;
}

// Builds the environment in layers, each replacing the one before: ProgramEnv, the sound driver
// and its file, the test's extraEnv and last the scale. It returns as soon as the process is
// started; the Wait functions find its windows.
Player::Player(XSession& session, const TempDir& dir, const Options& options) : m_session(session) {
    m_capturePath = options.captureFile.empty() ? dir.File("capture.raw") : options.captureFile;
    m_stderrPath = dir.File("player.err");
    Environment env = ProgramEnv(session, dir);
    SetVar(env, "SDL_AUDIODRIVER", options.audioDriver);
    // SDL's disk driver writes the samples it would play to this file. The program opens it
    // itself, so under Wine the name has to be in Windows form.
    SetVar(env, "SDL_DISKAUDIOFILE", ProgramPath(m_capturePath));
    for (const auto& e : options.extraEnv) {
        auto eq = e.find('=');
        SetVar(env, e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
    }
    if (options.scale != 1.0) {
        std::ostringstream scale;
        scale << options.scale;
        if (ProgramSystem() == System::Linux) {
            SetVar(env, "QT_SCALE_FACTOR", scale.str());
        } else {
            // The dpi the user chose, in this test's registry (put back as the
            // prefix was made before the next test).
            const std::string dpi = std::to_string(static_cast<int>(96 * options.scale + 0.5));
            // The dpi is rounded to a whole number: a scale of 1.1 gives 105.6, written as 106. It
            // has to be in the registry before the program starts below.
            RunResult r = Run({WineLoader(), "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t",
                               "REG_DWORD", "/d", dpi, "/f"},
                              WaitCeiling(), env);
            if (r.timedOut || !r.status.CleanZero())
                throw std::runtime_error("cannot set Wine's dpi to " + dpi);
        }
    }
    Process::Options o;
    o.argv = ProgramCommand(options.binary.empty() ? BinaryPath() : options.binary);
    if (options.priority == Priority::Denied) {
        // Wraps the complete command, the Wine loader included, because limits and capabilities
        // pass on to child processes.
        o.argv = WithPriorityDenied(o.argv);
        CutOffDBus(env, dir);
    }
    o.env = env;
    m_stdoutPath = dir.File("player.out");
    o.stdoutPath = m_stdoutPath;
    o.stderrPath = m_stderrPath;
    // Kept so that WaitForPrompt can start the same command a second time.
    m_start = o;
    m_process.emplace(o);
}

Player::~Player() = default;

std::optional<Window> Player::WaitForPrompt(milliseconds timeout) {
    const auto isPrompt = [&](Window w) { return m_session.WindowName(w) == kPromptTitle; };
    // Looked for until it shows or the program has ended, and once after that.
    const auto wait = [&] {
        const auto deadline = Clock::now() + timeout;
        std::optional<Window> found;
        // Short looks of 100 ms instead of one long wait, so that a program which has ended is
        // noticed soon and not at the end of the timeout.
        while (!found && m_process->Running() && Clock::now() < deadline)
            found = m_session.WaitForWindow(isPrompt, milliseconds(100));
        return found ? found : m_session.WaitForWindow(isPrompt, milliseconds(0));
    };
    auto prompt = wait();
    if (!prompt && ProgramSystem() == System::Windows) {
        const std::optional<ExitStatus> status = m_process->Wait(milliseconds(0));
        // A second start needs all of it: the program has ended, uncleanly, and wrote nothing to
        // either output. One that still runs has no status and is left alone. It happens once; if
        // the second start shows no prompt either, the caller gets an empty result. Each start has
        // the full timeout.
        if (status && !status->CleanZero() && ReadFile(m_stdoutPath).empty() && Stderr().empty()) {
            const std::string said = m_start.argv.back() + " ended with " + status->Describe() +
                                     " before it wrote anything or showed a window; started again";
            // Said, noted beside the prefix, and a server that was shutting down gone.
            std::cerr << WineScript({"again", said}, WaitCeiling(), NoDisplay()).err << std::flush;
            m_process.reset();
            m_process.emplace(m_start);
            prompt = wait();
        }
    }
    // Wine shows its file dialog before the dialog takes keys: keys sent at
    // once were lost (Escape, the pasted path). It is ready once it has drawn
    // its controls and listed the folder, when its picture stops changing.
    if (prompt && ProgramSystem() == System::Windows)
        m_session.SettledScreenshot(*prompt);
    return prompt;
}

void Player::ChooseFile(Window prompt, const std::string& path) {
    // Selects what the name field already holds, so that the path replaces it and is not added to
    // it.
    m_session.Key(prompt, "ctrl+a");
    // Wine's file dialog completes a path while it is typed, and with keys
    // coming fast it loses or repeats letters; there the path is pasted, as a
    // user may paste it, all at once.
    std::optional<ClipboardText> clipboard;
    // Declared outside the branch, the clipboard's owner lives to the end of the function, and the
    // dialog can fetch the text whenever it gets round to the paste.
    if (ProgramSystem() == System::Windows) {
        clipboard.emplace(m_session, ProgramPath(path));
        m_session.Key(prompt, "ctrl+v");
    } else {
        m_session.Type(prompt, path);
    }
    // Return goes in from here, so that the moment of accepting is known exactly.
    Display* d = m_session.X();
    KeyCode ret = XKeysymToKeycode(d, XK_Return);
    XTestFakeKeyEvent(d, ret, True, CurrentTime);
    XTestFakeKeyEvent(d, ret, False, CurrentTime);
    XSync(d, False);
    // Taken after the XSync, when the server has handled both key events and before the wait for
    // the prompt to go.
    m_acceptedAt = Clock::now();
    if (!m_session.WaitGone(prompt, WaitCeiling())) {
        std::string shot = ArtifactDir() + "/prompt-" + std::to_string(Pid()) + ".ppm";
        m_session.Screenshot(prompt).SavePpm(shot);
        throw std::runtime_error("the prompt did not accept " + path + " (see " + shot + ")");
    }
}

std::optional<Window> Player::WaitForMainWindow(milliseconds timeout) {
    return m_session.WaitForWindow([&](Window w) { return m_session.WindowName(w) == kWindowTitle; }, timeout);
}

// Goes from the first prompt to the main window. A stage that fails throws with the program's
// standard error in the text, as a missing window alone says little about the cause.
Window Player::StartWith(const std::string& path) {
    auto prompt = WaitForPrompt();
    if (!prompt) {
        const std::optional<ExitStatus> status = m_process->Wait(milliseconds(0));
        throw std::runtime_error("no file prompt appeared (" +
                                 (status ? "the program ended with " + status->Describe() : "the program still runs") +
                                 "); stderr: " + Stderr());
    }
    ChooseFile(*prompt, path);
    auto w = WaitForMainWindow();
    if (!w)
        throw std::runtime_error("no window \"Quavern\" appeared; stderr: " + Stderr());
    return *w;
}

std::optional<Window> Player::WaitForMessage(milliseconds timeout) {
    return m_session.WaitForWindow(
        [&](Window w) {
            // The message's caption is the system's default, which may be the
            // program's name: tell it from the main window by its size.
            std::string n = m_session.WindowName(w);
            // Rules out the two windows that are no message: the prompt by its title, the main
            // window by title and size together.
            if (n == kPromptTitle)
                return false;
            WindowGeometry g = m_session.Geometry(w);
            return !(n == kWindowTitle && g.width == kDisplayWidth && g.height == kDisplayHeight);
        },
        timeout);
}

// Threads that Qt starts for itself. Qt and GLib are not built with
// ThreadSanitizer, so their own synchronisation is invisible to it and it reports
// races between such a thread and the main thread that are not races; a report
// whose other threads are all of these says nothing about the program.
static bool QtInternalThreadsOnly(const std::string& report) {
    static const char* const kQtThreads[] = {"'QDBusConnection'", "'Thread (pooled)'", "'QFileInfoGather'",
                                             "'QXcbEventQueue'"};
    bool anyThread = false;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        // ThreadSanitizer describes each thread it started to watch on a line of this form, with
        // its name in quotes. The main thread has no such line.
        auto t = line.find("  Thread T");
        if (t == std::string::npos)
            continue;
        anyThread = true;
        bool qt = false;
        for (const char* name : kQtThreads)
            qt = qt || line.find(name) != std::string::npos;
        if (!qt)
            return false;
    }
    // A report that names no thread gives false and is therefore kept.
    return anyThread;
}

// Goes through standard error line by line. A ThreadSanitizer report spans many lines and is
// collected from its warning to the closing row of '=' as one entry; its lines are not checked for
// the other markers. Outside such a report, a line that holds a marker is an entry by itself.
std::vector<std::string> Player::ErrorReports() const {
    static const char* const kMarkers[] = {
        "ERROR: AddressSanitizer",
        "ERROR: LeakSanitizer",
        "runtime error:",
        "terminate called",
        "QThread: Destroyed while thread",
        "Segmentation fault",
        "Aborted",
        "Unhandled exception",  // Wine's report of a crash
    };
    std::vector<std::string> found;
    std::istringstream in(Stderr());
    std::string line, tsanReport;
    bool inTsan = false;
    while (std::getline(in, line)) {
        if (line.find("WARNING: ThreadSanitizer") != std::string::npos) {
            inTsan = true;
            tsanReport = line + "\n";
            continue;
        }
        if (inTsan) {
            if (line.rfind("==================", 0) == 0) {
                inTsan = false;
                if (!QtInternalThreadsOnly(tsanReport))
                    found.push_back(tsanReport);
            } else {
                tsanReport += line + "\n";
            }
            continue;
        }
        for (const char* m : kMarkers)
            if (line.find(m) != std::string::npos)
                found.push_back(line);
    }
    // The program may end in the middle of a report; what was collected until then still counts.
    if (inTsan && !QtInternalThreadsOnly(tsanReport))
        found.push_back(tsanReport);
    return found;
}

// ---- Audio -----------------------------------------------------------------

static std::uint32_t Le32(const std::string& s, size_t at) {
    // The top byte is widened to 32 unsigned bits before the shift, because shifted by 24 as an
    // int it could reach the sign bit. The caller makes sure that four bytes are there.
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
           static_cast<std::uint8_t>(s[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}
static std::uint16_t Le16(const std::string& s, size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}

static void BytesToSamples(const std::string& bytes, size_t from, size_t count, std::vector<std::int16_t>& out) {
    // Replaces what the vector held. An odd byte at the end is dropped: 5 bytes give 2 samples.
    out.resize(count / 2);
    std::memcpy(out.data(), bytes.data() + from, out.size() * 2);  // the host is little-endian like the data
}

// Walks the chunks behind the 12-byte header, skips those it does not know and returns at the
// first "data". "fmt " has to come before it; otherwise the bit depth is still 0 and the file is
// refused.
Pcm ReadWav16(const std::string& path) {
    std::string s = ReadFile(path);
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error(path + " is not a WAV file");
    Pcm pcm;
    int bits = 0;
    for (size_t at = 12; at + 8 <= s.size();) {
        std::string id = s.substr(at, 4);
        size_t size = Le32(s, at + 4);
        size_t body = at + 8;
        if (id == "fmt ") {
            pcm.channels = Le16(s, body + 2);
            pcm.rate = static_cast<int>(Le32(s, body + 4));
            bits = Le16(s, body + 14);
        } else if (id == "data") {
            if (bits != 16)
                throw std::runtime_error(path + " is not 16-bit");
            // The size in the header may exceed what the file holds, so the copy is limited to the
            // bytes present.
            BytesToSamples(s, body, std::min(size, s.size() - body), pcm.samples);
            return pcm;
        }
        // Chunks are padded to an even length: one of 5 bytes at position 12 has its body at 20,
        // and the next chunk starts at 26.
        at = body + size + (size & 1);
    }
    throw std::runtime_error(path + " has no data");
}

// The file has no header, so the format is set here and must be the one the recorder wrote: 44100
// Hz, two channels, 16 bits.
Pcm ReadCapture(const std::string& path) {
    Pcm pcm;
    pcm.rate = 44100;
    pcm.channels = 2;
    std::string s = ReadFile(path);
    // A frame is 4 bytes, and a file still being written may end inside one. Rounding down drops
    // the rest: 4099 bytes give 4096, which is 1024 frames.
    BytesToSamples(s, 0, s.size() & ~size_t{3}, pcm.samples);
    return pcm;
}

// Sound means any sample other than exact zero. For a silent or empty recording the result is the
// number of frames, one past the last, which callers have to check before they use it as an index.
size_t FirstSoundFrame(const Pcm& pcm) {
    for (size_t f = 0; f < pcm.Frames(); ++f)
        for (int c = 0; c < pcm.channels; ++c)
            if (pcm.samples[f * pcm.channels + c] != 0)
                return f;
    return pcm.Frames();
}

namespace {

// Frames in a row that must equal the file's for the capture to be found in it:
// 32 frames of the fixtures' changing tones occur once in the file.
constexpr size_t kMatchFrames = 32;

// Mixes a frame's samples into one number for the table in FileIndex. Two different frames may
// share a key; Find compares the samples themselves, so this costs time but gives no wrong match.
std::uint64_t FrameKey(const Pcm& pcm, size_t f) {
    std::uint64_t h = 1469598103934665603ull;
    for (int c = 0; c < pcm.channels; ++c) {
        h ^= static_cast<std::uint16_t>(pcm.samples[f * pcm.channels + c]);
        h *= 1099511628211ull;
    }
    return h;
}

// Takes the length from a's channel count, so both must have the same number; FollowLoop checks
// that before it gets here.
bool SameFrame(const Pcm& a, size_t fa, const Pcm& b, size_t fb) {
    return std::equal(a.samples.begin() + static_cast<std::ptrdiff_t>(fa * a.channels),
                      a.samples.begin() + static_cast<std::ptrdiff_t>((fa + 1) * a.channels),
                      b.samples.begin() + static_cast<std::ptrdiff_t>(fb * b.channels));
}

bool Silent(const Pcm& pcm, size_t f) {
    for (int c = 0; c < pcm.channels; ++c)
        if (pcm.samples[f * pcm.channels + c] != 0)
            return false;
    return true;
}

// Where in the looped file the capture's frames [at, at + kMatchFrames) are, the
// nearest at or after file frame `expected` when there are several.
class FileIndex {
public:
    // Files each frame's position under its key, so that Find looks at the places where the first
    // frame can match and not at the whole file. The file is held by reference and has to outlive
    // the index.
    explicit FileIndex(const Pcm& file) : m_file(file) {
        for (size_t f = 0; f < file.Frames(); ++f)
            m_positions[FrameKey(file, f)].push_back(f);
    }
    // The caller guarantees that kMatchFrames frames follow `at` in the capture.
    std::optional<size_t> Find(const Pcm& capture, size_t at, size_t expected) const {
        auto it = m_positions.find(FrameKey(capture, at));
        if (it == m_positions.end())
            return std::nullopt;
        const size_t n = m_file.Frames();
        std::optional<size_t> best;
        size_t bestDistance = 0;
        for (size_t q : it->second) {
            bool match = true;
            // The file is treated as a ring, so a stretch across the loop's seam is found too.
            for (size_t i = 0; i < kMatchFrames && match; ++i)
                match = SameFrame(capture, at + i, m_file, (q + i) % n);
            if (!match)
                continue;
            // Distance going forward round the loop. With n = 1000 and expected 990, position 5 is
            // 15 away and position 980 is 990 away, so 5 is chosen.
            size_t distance = (q + n - expected % n) % n;
            if (!best || distance < bestDistance)
                best = q, bestDistance = distance;
        }
        return best;
    }

private:
    const Pcm& m_file;
    std::unordered_map<std::uint64_t, std::vector<size_t>> m_positions;
};

}  // namespace

// Walks the capture and the looped file side by side. Where they part it notes a break, looks for
// the next place where the file can be heard again and goes on from there. The result lists the
// breaks in order; with started false, no stretch of the file was found at all.
LoopFollow FollowLoop(const Pcm& capture, const Pcm& file, size_t tailFrames) {
    LoopFollow out;
    const size_t n = file.Frames();
    const size_t end = capture.Frames() > tailFrames ? capture.Frames() - tailFrames : 0;
    // Set before the early returns, so it holds even when nothing could be followed.
    out.endFrame = end;
    if (n < kMatchFrames || capture.channels != file.channels)
        return out;
    FileIndex index(file);

    // Searches frames from `from` on for the file again; the frame and its file position.
    auto resume = [&](size_t from, size_t expected) -> std::optional<std::pair<size_t, size_t>> {
        // Moves on one frame at a time and stops at the first capture position that lies anywhere
        // in the file; `expected` just chooses among several file positions.
        for (size_t at = from; at + kMatchFrames <= end; ++at)
            if (auto q = index.Find(capture, at, expected))
                return std::make_pair(at, *q);
        return std::nullopt;
    };

    auto start = resume(FirstSoundFrame(capture), 0);
    if (!start)
        return out;
    out.started = true;
    out.startFrame = start->first;
    out.startFileFrame = start->second;
    size_t f = start->first, p = start->second;
    while (f < end) {
        if (SameFrame(capture, f, file, p)) {
            ++f;
            p = (p + 1) % n;
            continue;
        }
        LoopBreak b;
        b.captureFrame = f;
        // Silence directly at the break is counted apart from sound that is not the file's, as the
        // two point to different causes.
        size_t g = f;
        while (g < end && Silent(capture, g))
            ++g;
        b.silentFrames = g - f;
        auto again = resume(g, p);
        if (!again) {
            // The file is not heard again: the rest up to the end counts as unmatched, and the
            // walk is over.
            b.resumed = false;
            b.unmatchedFrames = end - g;
            out.breaks.push_back(b);
            break;
        }
        b.unmatchedFrames = again->first - g;
        // Signed way round the loop from where the file left off to where it came back. With n =
        // 1000 and p = 100, a return at 150 gives 50 skipped; a return at 90 gives 990, more than
        // half, and so -10, ten frames played again.
        long long d = static_cast<long long>((again->second + n - p) % n);
        if (d > static_cast<long long>(n / 2))
            d -= static_cast<long long>(n);
        b.skippedFrames = d;
        out.breaks.push_back(b);
        // At least kMatchFrames frames match from here, so the walk moves forward after each break
        // and comes to an end.
        f = again->first;
        p = again->second;
    }
    return out;
}

std::string LoopFollow::Describe(int rate) const {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(3);
    // At a rate of 44100, 4410 frames are shown as 0.100 s.
    auto secs = [&](size_t frames) { return static_cast<double>(frames) / rate; };
    if (!started)
        return "no stretch of the capture is a stretch of the file";
    s << "followed from capture frame " << startFrame << " (file frame " << startFileFrame << ") to " << endFrame
      << " (" << secs(endFrame - startFrame) << " s): ";
    if (breaks.empty())
        return s.str() + "no break";
    s << breaks.size() << (breaks.size() == 1 ? " break" : " breaks");
    // The count above covers all breaks, but at most 20 are spelled out, so a badly broken capture
    // does not flood the test's log.
    for (size_t i = 0; i < breaks.size() && i < 20; ++i) {
        const LoopBreak& b = breaks[i];
        s << "\n  at capture frame " << b.captureFrame << " (" << secs(b.captureFrame) << " s): ";
        if (b.silentFrames)
            s << b.silentFrames << " frames (" << secs(b.silentFrames) * 1000 << " ms) of silence, ";
        if (b.unmatchedFrames)
            s << b.unmatchedFrames << " frames that are not the file, ";
        if (!b.resumed)
            s << "and the file does not come back before the end";
        else if (b.skippedFrames > 0)
            s << "then the file " << b.skippedFrames << " frames further on (" << b.skippedFrames << " skipped)";
        else if (b.skippedFrames < 0)
            s << "then the file " << -b.skippedFrames << " frames back (played again)";
        else
            s << "then the file where it left off";
    }
    if (breaks.size() > 20)
        s << "\n  ...";
    return s.str();
}

// ---- The sound server --------------------------------------------------------

PulseServer::PulseServer(const TempDir& dir) {
    m_socket = dir.File("pulse.sock");
    Environment env = CurrentEnvironment();
    // Home and runtime folder are the test's own, which keeps the server apart from one the user
    // may be running and from its settings.
    SetVar(env, "HOME", dir.Path());
    SetVar(env, "XDG_RUNTIME_DIR", dir.Path());
    UnsetVar(env, "DBUS_SESSION_BUS_ADDRESS");
    Process::Options o;
    // With -n the default start-up script is not read, so just the two modules named here are
    // loaded. The sink's name matters: MonitorRecorder records from "cap.monitor". The idle time
    // of -1 keeps the server up while nobody is connected.
    o.argv = {"pulseaudio",
              "--daemonize=no",
              "--exit-idle-time=-1",
              "-n",
              "--use-pid-file=no",
              "--load=module-null-sink sink_name=cap rate=44100 channels=2",
              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_socket};
    o.env = env;
    o.stderrPath = dir.File("pulse.log");
    m_proc.emplace(o);
    const auto deadline = Clock::now() + WaitCeiling();
    while (Clock::now() < deadline) {
        // An answer to pactl shows that the socket accepts clients. If the server ends first, or
        // the deadline passes, the throw below shows its log.
        auto r = Run({"pactl", "--server=unix:" + m_socket, "info"}, WaitCeiling());
        if (!r.timedOut && r.status.CleanZero())
            return;
        if (!m_proc->Running())
            break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    throw std::runtime_error("pulseaudio did not start: " + ReadFile(dir.File("pulse.log")));
}

MonitorRecorder::MonitorRecorder(const PulseServer& pulse, const std::string& path, milliseconds latency)
    : m_path(path) {
    Process::Options o;
    // Asks for the same rate, width and channels as the sink has, so nothing needs converting and
    // ReadCapture can read the file as it is.
    o.argv = {"parec",
              "--server=" + pulse.Server(),
              "-d",
              "cap.monitor",
              "--raw",
              "--format=s16le",
              "--rate=44100",
              "--channels=2",
              "--latency-msec=" + std::to_string(latency.count())};
    o.env = CurrentEnvironment();
    o.stdoutPath = path;
    o.stderrPath = path + ".err";
    m_proc.emplace(o);
    // The monitor of a null sink never pauses: once the file grows, the recorder runs.
    auto deadline = Clock::now() + WaitCeiling();
    while (Frames() == 0) {
        if (!m_proc->Running() || Clock::now() >= deadline)
            throw std::runtime_error("parec records nothing: " + ReadFile(path + ".err"));
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Takes the count from the file's size, 4 bytes a frame, which is cheap enough for polling. A file
// that is not there yet counts as 0.
size_t MonitorRecorder::Frames() const {
    std::error_code ec;
    auto size = fs::file_size(m_path, ec);
    return ec ? 0 : static_cast<size_t>(size / 4);
}

PipeWireServer::PipeWireServer(const TempDir& dir) {
    m_runtime = dir.File("pipewire");
    fs::create_directories(m_runtime);
    fs::permissions(m_runtime, fs::perms::owner_all, fs::perm_options::replace);
    // Both programs started below read their settings from this folder, so these have to be
    // written first.
    testsupport::WritePipeWireConfig(m_runtime);
    Environment env = CurrentEnvironment();
    SetVar(env, "HOME", m_runtime);
    SetVar(env, "XDG_RUNTIME_DIR", m_runtime);
    SetVar(env, "WIREPLUMBER_CONFIG_DIR", testsupport::WirePlumberConfigDir(m_runtime));
    UnsetVar(env, "DBUS_SESSION_BUS_ADDRESS");
    UnsetVar(env, "PIPEWIRE_REMOTE");
    // Runs the probe with the server's environment until its output holds the expected text.
    // Success of the probe alone would not do: the server may answer before it has what is waited
    // for. A server that ends stops the wait early.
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
    // The options are used again with the same environment; the command and the log differ.
    // WirePlumber is a client of PipeWire, so it starts once that answers.
    o.argv = {"wireplumber"};
    o.stderrPath = dir.File("wireplumber.log");
    m_wireplumber.emplace(o);
    // Ready means more than running: programs play to the default sink, so the wait lasts until
    // "cap" has been made the default.
    if (!waitFor(*m_wireplumber, {"pw-metadata", "0", "default.audio.sink"}, "\"cap\""))
        throw std::runtime_error("wireplumber did not start: " + ReadFile(dir.File("wireplumber.log")));
}

namespace {
constexpr size_t kWavHeaderBytes = 44;  // pw-record's, as made before the first sample
}  // namespace

SinkRecorder::SinkRecorder(const PipeWireServer& pw, const std::string& path) : m_path(path) {
    Process::Options o;
    // The stream property makes the recorder take what is played to the sink "cap"; without it a
    // recorder would look for an input such as a microphone.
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
    // Until the header is complete the result has no frames. The length comes from the file and
    // not from the header, which was written before the first sample. The tag at 36 plus its
    // 4-byte size ends at 44, where the samples begin.
    if (s.size() > kWavHeaderBytes && s.compare(36, 4, "data") == 0)
        BytesToSamples(s, kWavHeaderBytes, (s.size() - kWavHeaderBytes) & ~size_t{3}, pcm.samples);
    return pcm;
}

// Returns how to start another player on the same file; the caller starts it. It gets no raised
// priority and no message bus, the same terms as a Player with Priority::Denied, so the two can be
// compared under load.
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

// Records until `frames` frames were captured under load and returns the whole recording, with the
// frame at which the load began. It also stops at the timeout or when playing() turns false, so a
// caller has to check how much there is.
LoadedRecording RecordUnderLoad(const MonitorRecorder& rec, int loops, size_t frames,
                                const std::function<bool()>& playing, milliseconds timeout) {
    LoadedRecording out;
    // Declared outside the block, so it watches from before the loops start until they have ended.
    WakeLateness wake;
    {
        // The loops end by themselves after 60 s, or 10 s after a longer wait.
        auto limit = std::max(std::chrono::seconds(60),
                              std::chrono::duration_cast<std::chrono::seconds>(timeout) + std::chrono::seconds(10));
        CpuLoad load(loops, limit);
        out.loadStartFrame = rec.Frames();
        // Counted from the first sound when that comes after the loops started.
        std::optional<size_t> from;
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline && playing()) {
            // Counting starts at the later of first sound and load start. With the load at frame
            // 44100, sound from frame 1000 on counts from 44100, while sound that first comes at
            // 60000 counts from there.
            if (!from) {
                Pcm c = ReadCapture(rec.Path());
                size_t first = FirstSoundFrame(c);
                if (first < c.Frames())
                    from = std::max(first, out.loadStartFrame);
            }
            if (from && rec.Frames() >= *from + frames)
                break;
            std::this_thread::sleep_for(milliseconds(100));
        }
        // Read while the loops still run, so the end of the recording was made under load as well.
        out.capture = ReadCapture(rec.Path());
    }
    out.worstWake = wake.Worst();
    return out;
}

// ---- Sound under Wine ----------------------------------------------------------

std::string SdlControlPath() { return WindowsBuildDir() + "/tests/e2e/sdl-control/sdl_control.exe"; }

// Writes to the registry of the shared prefix. The constructor of WineSession resets that
// registry, so this call has to come after it and holds for the one test.
void UseWinePulseAudio() {
    Environment env = CurrentEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"})
        UnsetVar(env, v);
    SetWineVars(env);
    RunResult r = Run({WineLoader(), "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Audio", "/t", "REG_SZ", "/d",
                       "pulse", "/f"},
                      WaitCeiling(), env);
    if (r.timedOut || !r.status.CleanZero())
        throw std::runtime_error("cannot set Wine's audio driver to pulse");
}

// Returns the options for a sound program under Wine that plays to the given PulseAudio server.
// `name` names its output files, so two programs that use the same folder need different names.
Process::Options WineSoundProgram(const XSession& session, const PulseServer& pulse, const TempDir& dir,
                                  const std::string& exe, const std::vector<std::string>& args,
                                  const std::string& driver, const std::string& name) {
    Environment env = ProgramEnv(session, dir);
    SetVar(env, "SDL_AUDIODRIVER", driver);
    for (const auto& v : pulse.ClientVars()) {
        auto eq = v.find('=');
        SetVar(env, v.substr(0, eq), v.substr(eq + 1));
    }
    Process::Options o;
    o.argv = ProgramCommand(exe);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.stdoutPath = dir.File(name + ".out");
    o.stderrPath = dir.File(name + ".err");
    return o;
}

Process::Options SdlControl(const XSession& session, const PulseServer& pulse, const TempDir& dir,
                            const std::string& wav, const std::string& driver) {
    // The path of the sound file is turned into Windows form here because the program opens it
    // itself; WineSoundProgram passes its arguments on unchanged.
    return WineSoundProgram(session, pulse, dir, SdlControlPath(), {ProgramPath(wav)}, driver, "control");
}

// ---- The picture -------------------------------------------------------------

Image ExpectedWaveform(const Levels& levels) {
    Image img;
    img.width = kDisplayWidth;
    img.height = kDisplayHeight;
    img.pixels.assign(static_cast<size_t>(kDisplayWidth) * kDisplayHeight, kBlack);
    constexpr int kMid = 100;
    for (int i = 0; i < kDisplayWidth; ++i) {
        // Scales a 16-bit level to at most 100 rows and cuts the fraction: 16384 gives 50. The
        // left channel then fills rows 100 up to 51 and the right one rows 102 down to 151; row
        // 101 stays black between them.
        int l = static_cast<int>(levels.left[i] / 32768.0 * kMid);
        int r = static_cast<int>(levels.right[i] / 32768.0 * kMid);
        for (int k = 0; k < l; ++k)
            img.At(i, kMid - k) = kLime;
        for (int k = 0; k < r; ++k)
            img.At(i, kMid + 2 + k) = kLime;
    }
    return img;
}

std::vector<int> MarkerColumns(const Image& image) {
    std::vector<int> cols;
    for (int x = 0; x < image.width; ++x) {
        // A marker is white from top to bottom; a single pixel of another colour rules the column
        // out. Columns come in order from left to right.
        bool all = true;
        for (int y = 0; y < image.height && all; ++y)
            all = image.At(x, y) == kWhite;
        if (all)
            cols.push_back(x);
    }
    return cols;
}

Box LabelBox(int markerX) {
    // The label stands to the right of the marker until there is too little room. A marker at 580
    // gives left 582 and the box 581, 0, 627, 16; one at 581 gives left 543 and the box 542, 0,
    // 588, 16.
    int left = markerX > 580 ? markerX - 38 : markerX + 2;
    return Box{left - 1, 0, left + 45, 16};
}

}  // namespace e2e
