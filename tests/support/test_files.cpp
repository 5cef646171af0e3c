#include "test_files.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder like " + pattern);
    m_path = pattern;
}

TempDir::~TempDir() {
    if (m_keep)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

bool Fixture::Music() const {
    static const char* const kMusic[] = {"mod", "xm", "it", "s3m", "mtm", "umx", "mo3"};
    return std::any_of(std::begin(kMusic), std::end(kMusic), [&](const char* m) { return family == m; });
}

std::string FixtureDir() { return QUAVERN_FIXTURE_DIR; }

std::string FixturePath(const std::string& name) { return FixtureDir() + "/" + name; }

const std::vector<Fixture>& Fixtures() {
    static const std::vector<Fixture> list = [] {
        std::vector<Fixture> all;
        std::ifstream in(FixturePath("fixtures.txt"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            Fixture f;
            if (fields >> f.name >> f.family) {
                f.path = FixturePath(f.name);
                all.push_back(f);
            }
        }
        return all;
    }();
    return list;
}

const Fixture* FindFixture(const std::string& name) {
    for (const Fixture& f : Fixtures())
        if (f.name == name)
            return &f;
    return nullptr;
}

}  // namespace testsupport
