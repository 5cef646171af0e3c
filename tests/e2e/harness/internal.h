// What the harness's own files share and the tests do not see.
#pragma once

#include "harness.h"

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// The variable `name`, or `fallback` when it is unset or empty.
std::string EnvOr(const char* name, const std::string& fallback);

// A command of the script that sets Wine up for every test (scripts/wine.sh),
// for this run's prefix; throws when it fails.
RunResult WineScript(const std::vector<std::string>& args, milliseconds timeout, Environment env);

// The test's environment without its display: the prefix is made, and its
// server ended, outside any test's X session.
Environment NoDisplay();

// `count` bytes of little-endian 16-bit samples from `bytes` at `from`.
void BytesToSamples(const std::string& bytes, size_t from, size_t count, std::vector<std::int16_t>& out);

}  // namespace e2e
