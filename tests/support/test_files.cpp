/*
 * Gives tests a scratch folder that lives as long as its object, and the audio files they play.
 * The fixture list is parsed from a text file on first use and then kept for the whole run, so
 * lookups hand out pointers into that one list. The table of long files is fixed in the code and
 * shares only the path building with the list.
 */
#include "test_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
    // A random name, and a folder this call made itself: creating one that is
    // there already fails, so another process's folder is never taken over.
    // Owner only, as mkdtemp makes it (Windows keeps the folder's own ACL).
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    // A taken name and a real error, such as a base that can't be written to, both just use up one
    // attempt.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = base / (prefix + "-" + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(path, error)) {
            std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, error);
            // Forward slashes: File() joins with one, and Windows takes both.
            m_path = path.generic_string();
            return;
        }
    }
    // Thrown from the constructor, so the destructor won't run; no folder was made that would need
    // removing.
    throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

TempDir::~TempDir() {
    if (m_keep)
        return;
    std::error_code ignored;
    // The error_code form reports a failed removal instead of throwing, which in a destructor
    // would end the program.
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
            // Splits at whitespace: "a.mp3 mp3" gives name and family, a blank or one-word line is
            // skipped, and further words are ignored.
            if (fields >> f.name >> f.family) {
                f.path = FixturePath(f.name);
                all.push_back(f);
            }
        }
        return all;
    }();
    return list;
}

// Exact, case-sensitive match; the first of two equal names wins. The pointer belongs to the
// static list, so callers must not delete it.
const Fixture* FindFixture(const std::string& name) {
    for (const Fixture& f : Fixtures())
        if (f.name == name)
            return &f;
    return nullptr;
}

const std::vector<AheadFile>& AheadFiles() {
    // The mp3_lsf and mp3_25 rows are false, while every mp2 and mp1 row is true.
    static const std::vector<AheadFile> files = {
        {"mp3_lsf_16k_mono_cbr24.mp3", false},
        {"mp2_lsf_16k_mono_32k.mp2", true},
        {"mp3_44k_stereo_vbr.mp3", true},
        {"mp3_48k_stereo_cbr.mp3", true},
        {"mp3_32k_mono_cbr.mp3", true},
        {"mp3_32k_mono_delay1800.mp3", true},
        {"mp3_lsf_22k_stereo_vbr.mp3", false},
        {"mp3_lsf_24k_mono_cbr.mp3", false},
        {"mp3_25_8k_mono_cbr.mp3", false},
        {"mp3_25_11k_stereo_vbr.mp3", false},
        {"mp3_25_12k_mono_vbr.mp3", false},
        {"mp2_48k_stereo.mp2", true},
        {"mp2_32k_mono.mp2", true},
        {"mp2_lsf_22k_stereo.mp2", true},
        {"mp2_lsf_24k_mono.mp2", true},
        {"mp1_44k_stereo.mp1", true},
        {"mp1_32k_mono.mp1", true},
        {"mp1_lsf_22k_mono.mp1", true},
        {"mp1_lsf_16k_stereo.mp1", true},
        {"opus_48k_stereo_128.opus", true},
        {"opus_44k_mono_64_10ms.opus", true},
        {"opus_44k_stereo_96_60ms.opus", true},
        {"opus_chain_celt.opus", true},
        // SILK's state never becomes the sequential decoder's for sure.
        {"opus_44k_stereo_hybrid24.opus", false},
        {"opus_16k_mono_silk12.opus", false},
    };
    return files;
}

}  // namespace testsupport
