// The end-to-end harness (harness.h): the player.
#include "harness.h"
#include "internal.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace e2e {
namespace fs = std::filesystem;

Environment ProgramEnv(const XSession& session, const TempDir& dir) {
    Environment env = session.ClientEnv();
    std::string home = dir.File("program-home");
    fs::create_directories(home + "/runtime");
    fs::permissions(home + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    SetVar(env, "HOME", home);
    SetVar(env, "XDG_CONFIG_HOME", home + "/.config");
    SetVar(env, "XDG_CACHE_HOME", home + "/.cache");
    SetVar(env, "XDG_DATA_HOME", home + "/.local/share");
    SetVar(env, "XDG_RUNTIME_DIR", home + "/runtime");
    SetVar(env, "QT_QPA_PLATFORM", "xcb");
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
    if (ProgramSystem() == System::Windows)
        SetWineVars(env);
    return env;
}

Player::Player(XSession& session, const TempDir& dir, const Options& options) : m_session(session) {
    m_capturePath = options.captureFile.empty() ? dir.File("capture.raw") : options.captureFile;
    m_stderrPath = dir.File("player.err");
    Environment env = ProgramEnv(session, dir);
    SetVar(env, "SDL_AUDIODRIVER", options.audioDriver);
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
        o.argv = WithPriorityDenied(o.argv);
        CutOffDBus(env, dir);
    }
    o.env = env;
    m_stdoutPath = dir.File("player.out");
    o.stdoutPath = m_stdoutPath;
    o.stderrPath = m_stderrPath;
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
        while (!found && m_process->Running() && Clock::now() < deadline)
            found = m_session.WaitForWindow(isPrompt, milliseconds(100));
        return found ? found : m_session.WaitForWindow(isPrompt, milliseconds(0));
    };
    auto prompt = wait();
    if (!prompt && ProgramSystem() == System::Windows) {
        const std::optional<ExitStatus> status = m_process->Wait(milliseconds(0));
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
    m_session.Key(prompt, "ctrl+a");
    // Wine's file dialog completes a path while it is typed, and with keys
    // coming fast it loses or repeats letters; there the path is pasted, as a
    // user may paste it, all at once.
    std::optional<ClipboardText> clipboard;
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
    return anyThread;
}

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
    if (inTsan && !QtInternalThreadsOnly(tsanReport))
        found.push_back(tsanReport);
    return found;
}

}  // namespace e2e
