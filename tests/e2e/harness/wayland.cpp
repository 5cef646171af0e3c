// The end-to-end harness (harness.h): wayland.
#include "harness.h"

#include <X11/extensions/XTest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace fs = std::filesystem;

WestonSession::WestonSession(XSession& session, const TempDir& dir) : m_session(session) {
    const std::string runtime = dir.File("weston-runtime");
    fs::create_directories(runtime);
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
        if (!img.pixels.empty() && img.At(kWidth / 2, kHeight / 2) == kBackground)
            break;
        if (Clock::now() >= shown)
            throw std::runtime_error("weston shows no desktop; windows:\n" + session.DescribeWindows() +
                                     ReadFile(dir.File("weston.log")));
        std::this_thread::sleep_for(milliseconds(50));
    }
}

Environment WestonSession::ClientVars() const {
    return {"WAYLAND_DISPLAY=" + m_socket, "QT_QPA_PLATFORM=wayland", "DISPLAY="};
}

Image WestonSession::Screenshot() { return m_session.Screenshot(m_window); }

void WestonSession::Click(int x, int y, int count) {
    m_session.Activate(m_window);
    Display* d = m_session.X();
    const WindowGeometry g = m_session.Geometry(m_window);
    const auto moveTo = [&](int px, int py) {
        XTestFakeMotionEvent(d, -1, g.x + px, g.y + py, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(milliseconds(30));
    };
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

}  // namespace e2e
