// The end-to-end harness (harness.h): files and folders.
#include "harness.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {
namespace fs = std::filesystem;

// Reads, writes and looks up files as raw bytes. A file that cannot be opened reads as an empty
// string, so callers cannot tell it from an empty one.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    // With the error code, a failed lookup returns false instead of throwing.
    return fs::exists(path, ec);
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

}  // namespace e2e
