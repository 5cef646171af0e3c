// Temporary folders and the shared audio fixtures.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes, unless Keep() was called. Throws
// std::runtime_error when no folder can be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quavern-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    // Leaves the folder in place at the end, to look at afterwards.
    void Keep() { m_keep = true; }

private:
    std::string m_path;
    bool m_keep = false;
};

// One line of the fixture list (fixtures.txt in the fixture folder: `name family`).
struct Fixture {
    std::string name;
    std::string family;  // wav aiff flac vorbis opus mp3 mp2 mp1 mod xm it s3m mtm umx mo3
    std::string path;
    // Tracker modules: rendered by the music decoder, not streamed.
    bool Music() const;
};

// The folder the build generates the fixtures into.
std::string FixtureDir();
std::string FixturePath(const std::string& name);
// Every fixture in the list's order; read once. Empty when the list is missing.
const std::vector<Fixture>& Fixtures();
// The fixture of that name, or nullptr.
const Fixture* FindFixture(const std::string& name);

// Long files for the read-ahead workers (31 s of pink noise in the
// fixtures' `ahead/` folder, outside the fixture list): MPEG of every layer
// and version, mono and stereo, 8 to 48 kHz, constant and variable bitrate;
// Opus by CELT alone (20, 10 and 60 ms packets, a chain of two), by SILK and
// in the hybrid mode. `exact`: a second decoder entered mid-stream gives the
// very samples of a decode from 0, so workers may decode it ahead.
struct AheadFile {
    const char* name;
    bool exact;
    std::string Path() const { return FixturePath(std::string("ahead/") + name); }
};
const std::vector<AheadFile>& AheadFiles();

}  // namespace testsupport
