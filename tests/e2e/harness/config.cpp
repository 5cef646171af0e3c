// The end-to-end harness (harness.h): configuration.
#include "harness.h"
#include "internal.h"

#include <cstdlib>
#include <filesystem>

namespace e2e {
namespace fs = std::filesystem;

// Supplies the harness's paths and time limits, with environment variables taking precedence over
// built-in defaults. Variables are read anew on each call, so a change made during the run takes
// effect.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string BinaryPath() {
    if (ProgramSystem() == System::Windows)
        return EnvOr("QUAVERN_E2E_BINARY", WindowsBuildDir() + "/bin/quavern.exe");
    return EnvOr("QUAVERN_E2E_BINARY", QUAVERN_E2E_DEFAULT_BINARY);
}

std::string FixturePath(const std::string& name) {
    return EnvOr("QUAVERN_E2E_FIXTURE_DIR", testsupport::FixtureDir()) + "/" + name;
}

std::string ArtifactDir() {
    std::string dir = EnvOr("QUAVERN_E2E_ARTIFACTS", QUAVERN_E2E_DEFAULT_ARTIFACT_DIR);
    fs::create_directories(dir);
    return dir;
}

double TimeScale() {
    const char* v = std::getenv("QUAVERN_E2E_TIME_SCALE");
    // atof gives 0 for text that is no number, so such a value, like zero or a negative one, falls
    // back to 1.
    double s = v ? std::atof(v) : 1.0;
    return s > 0 ? s : 1.0;
}

milliseconds Scaled(milliseconds base) {
    return milliseconds(static_cast<long long>(static_cast<double>(base.count()) * TimeScale()));
}

// A scale of 1.5 makes this 90 seconds.
milliseconds WaitCeiling() { return Scaled(milliseconds(60000)); }

}  // namespace e2e
