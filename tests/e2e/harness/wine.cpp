// The end-to-end harness (harness.h): Wine.
#include "harness.h"
#include "internal.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

std::string WinePrefix() { return EnvOr("QUAVERN_E2E_WINEPREFIX", QUAVERN_E2E_DEFAULT_WINEPREFIX); }

RunResult WineScript(const std::vector<std::string>& args, milliseconds timeout, Environment env) {
    SetVar(env, "WINEPREFIX", WinePrefix());
    std::vector<std::string> argv = {QUAVERN_E2E_WINE_SCRIPT, WineLoader()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = Run(argv, timeout, env);
    if (r.timedOut || !r.status.CleanZero())
        throw std::runtime_error("wine.sh " + args.front() + " failed (" +
                                 (r.timedOut ? std::string("timed out") : r.status.Describe()) + "): " + r.err);
    return r;
}

namespace {

// The script's environment, NAME=value a line, read once.
const Environment& WineEnv() {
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

}  // namespace

Environment NoDisplay() {
    Environment env = CurrentEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"})
        UnsetVar(env, v);
    return env;
}

void SetWineVars(Environment& env) {
    for (const std::string& v : WineEnv()) {
        const auto eq = v.find('=');
        SetVar(env, v.substr(0, eq), v.substr(eq + 1));
    }
    // The libraries' DLLs, for a program that is not beside them (the message
    // probe, a copy of the program); a DLL beside the program still comes first.
    SetVar(env, "WINEPATH", ProgramPath(WindowsBuildDir() + "/bin"));
}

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
    try {
        WineScript({"end"}, WaitCeiling(), NoDisplay());
    } catch (const std::exception& e) {
        std::cerr << "harness: " << e.what() << std::endl;
    }
}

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
    while (XGetSelectionOwner(d, clipboard) == None) {
        if (!m_proc->Running() || Clock::now() >= deadline)
            throw std::runtime_error("xclip does not offer the text: " + ReadFile(m_dir.File("err")));
        std::this_thread::sleep_for(milliseconds(10));
    }
}

}  // namespace e2e
