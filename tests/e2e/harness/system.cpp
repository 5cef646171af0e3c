// The end-to-end harness (harness.h): the system.
#include "harness.h"
#include "internal.h"

#include <filesystem>
#include <stdexcept>

namespace e2e {
namespace fs = std::filesystem;

std::string WindowsBuildDir() { return EnvOr("QUAVERN_E2E_WINDOWS_BUILD_DIR", ""); }

WindowsWidth WindowsBuildWidth() {
    // The file is read once per process. If the lambda throws, the static stays uninitialised and
    // the next call tries again.
    static const WindowsWidth width = [] {
        // The DOS header's e_lfanew (at 0x3c) points at "PE\0\0" and the
        // COFF header, whose first field is the machine.
        const std::string exe = WindowsBuildDir() + "/bin/quavern.exe";
        const std::string bytes = ReadFile(exe);
        // Little-endian: bytes 64 86 give 0x8664. The unsigned char casts keep bytes from 0x80 up
        // from being sign-extended. It checks no bounds, so callers must check the size first.
        auto u16 = [&](std::size_t at) {
            return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        };
        if (bytes.size() >= 0x40) {
            const std::size_t pe = u16(0x3c) | std::size_t(u16(0x3e)) << 16;
            // Room is needed for the 4 signature bytes and the 2 of the machine field. The
            // explicit length 4 keeps the two NULs in the compared string.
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

std::string WineLoader() {
    // Throws if the build's width cannot be read, so ask only when there is a Windows build.
    return WindowsBuildWidth() == WindowsWidth::Bits32 ? "/usr/lib/wine/wine" : "/usr/lib/wine/wine64";
}

std::string WindowsObjdump() {
    return WindowsBuildWidth() == WindowsWidth::Bits32 ? "i686-w64-mingw32-objdump" : "x86_64-w64-mingw32-objdump";
}

System ProgramSystem() { return WindowsBuildDir().empty() ? System::Linux : System::Windows; }

std::string ProgramPath(const std::string& path) {
    if (ProgramSystem() == System::Linux)
        return path;
    // Wine maps drive Z: to the root directory, so /tmp/a.wav becomes Z:\tmp\a.wav; a relative
    // path is first resolved against the current directory.
    std::string windows = "Z:" + fs::absolute(path).string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

std::vector<std::string> ProgramCommand(const std::string& program) {
    if (ProgramSystem() == System::Linux)
        return {program};
    return {WineLoader(), program};
}

}  // namespace e2e
