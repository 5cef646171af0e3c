// Changing the environment from a test, on POSIX and Windows alike (SDL takes
// its audio driver and the disk driver's file from there).
#pragma once

#include <cstdlib>
#include <string>

namespace testsupport {

inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
    _putenv((std::string(name) + "=" + value).c_str());  // copied; also sets the process's own
#else
    setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
    _putenv((std::string(name) + "=").c_str());
#else
    unsetenv(name);
#endif
}

}  // namespace testsupport
