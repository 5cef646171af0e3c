// The end-to-end harness (harness.h): sound under Wine.
#include "harness.h"

#include <stdexcept>

namespace e2e {

std::string SdlControlPath() { return WindowsBuildDir() + "/tests/e2e/sdl-control/sdl_control.exe"; }

// Stores the driver choice in Wine's registry through its own reg tool; /f replaces an existing
// value without asking, since a prompt would wait for an answer until the time limit.
void UseWinePulseAudio() {
    Environment env = CurrentEnvironment();
    // Editing the registry needs no window, so Wine is kept from picking up the display the
    // harness was started from.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"})
        UnsetVar(env, v);
    SetWineVars(env);
    RunResult r = Run({WineLoader(), "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Audio", "/t", "REG_SZ", "/d",
                       "pulse", "/f"},
                      WaitCeiling(), env);
    if (r.timedOut || !r.status.CleanZero())
        throw std::runtime_error("cannot set Wine's audio driver to pulse");
}

Process::Options WineSoundProgram(const XSession& session, const PulseServer& pulse, const TempDir& dir,
                                  const std::string& exe, const std::vector<std::string>& args,
                                  const std::string& driver, const std::string& name) {
    Environment env = ProgramEnv(session, dir);
    SetVar(env, "SDL_AUDIODRIVER", driver);
    for (const auto& v : pulse.ClientVars()) {
        // Cut at the first '=', so A=b=c becomes A with the value b=c; an entry has to contain
        // one.
        auto eq = v.find('=');
        SetVar(env, v.substr(0, eq), v.substr(eq + 1));
    }
    Process::Options o;
    o.argv = ProgramCommand(exe);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    // The name keeps the output of several programs in one directory apart, so two that run
    // together there need different names.
    o.stdoutPath = dir.File(name + ".out");
    o.stderrPath = dir.File(name + ".err");
    return o;
}

Process::Options SdlControl(const XSession& session, const PulseServer& pulse, const TempDir& dir,
                            const std::string& wav, const std::string& driver) {
    return WineSoundProgram(session, pulse, dir, SdlControlPath(), {ProgramPath(wav)}, driver, "control");
}

}  // namespace e2e
