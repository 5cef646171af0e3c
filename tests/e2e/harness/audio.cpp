// The end-to-end harness (harness.h): audio.
#include "harness.h"
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace e2e {

// Loads 16-bit samples and follows a capture frame by frame through a file played as a loop,
// noting where the two part. ReadWav16 and ReadCapture fill a Pcm. FollowLoop finds a starting
// match through a FileIndex, compares onward with the file position wrapping at its end, and after
// a mismatch searches the same index again. Describe turns the resulting breaks into text.
static std::uint32_t Le32(const std::string& s, size_t at) {
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
           static_cast<std::uint8_t>(s[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}
static std::uint16_t Le16(const std::string& s, size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}

// The size is in bytes, and an odd last byte is dropped: 7 bytes give 3 samples. The range must
// lie inside `bytes`, as nothing is checked here; both readers limit it first.
void BytesToSamples(const std::string& bytes, size_t from, size_t count, std::vector<std::int16_t>& out) {
    out.resize(count / 2);
    std::memcpy(out.data(), bytes.data() + from, out.size() * 2);  // the host is little-endian like the data
}

// Walks the chunks up to the first "data". The "fmt " chunk must come before it, since `bits`
// stays 0 until then and the data is refused. A file that cannot be opened reads as empty and is
// reported as not a WAV file.
Pcm ReadWav16(const std::string& path) {
    std::string s = ReadFile(path);
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error(path + " is not a WAV file");
    Pcm pcm;
    int bits = 0;
    for (size_t at = 12; at + 8 <= s.size();) {
        std::string id = s.substr(at, 4);
        size_t size = Le32(s, at + 4);
        size_t body = at + 8;
        if (id == "fmt ") {
            pcm.channels = Le16(s, body + 2);
            pcm.rate = static_cast<int>(Le32(s, body + 4));
            bits = Le16(s, body + 14);
        } else if (id == "data") {
            if (bits != 16)
                throw std::runtime_error(path + " is not 16-bit");
            // A size in the header that runs past the end of the file is cut to the bytes present.
            BytesToSamples(s, body, std::min(size, s.size() - body), pcm.samples);
            return pcm;
        }
        // Chunks are padded to an even length: a body of 5 bytes at 100 puts the next header at
        // 106.
        at = body + size + (size & 1);
    }
    throw std::runtime_error(path + " has no data");
}

Pcm ReadCapture(const std::string& path) {
    Pcm pcm;
    pcm.rate = 44100;
    pcm.channels = 2;
    std::string s = ReadFile(path);
    // Cuts to whole stereo frames of 4 bytes, so 1003 bytes are read as 1000.
    BytesToSamples(s, 0, s.size() & ~size_t{3}, pcm.samples);
    return pcm;
}

// Returns the frame count when there is no sound, which leaves a search from there nothing to look
// at.
size_t FirstSoundFrame(const Pcm& pcm) {
    for (size_t f = 0; f < pcm.Frames(); ++f)
        for (int c = 0; c < pcm.channels; ++c)
            if (pcm.samples[f * pcm.channels + c] != 0)
                return f;
    return pcm.Frames();
}

namespace {

// Frames in a row that must equal the file's for the capture to be found in it:
// 32 frames of the fixtures' changing tones occur once in the file.
constexpr size_t kMatchFrames = 32;

// Equal frames give equal keys, but different frames may share one, so Find still compares the
// samples.
std::uint64_t FrameKey(const Pcm& pcm, size_t f) {
    std::uint64_t h = 1469598103934665603ull;
    for (int c = 0; c < pcm.channels; ++c) {
        h ^= static_cast<std::uint16_t>(pcm.samples[f * pcm.channels + c]);
        h *= 1099511628211ull;
    }
    return h;
}

// Takes a's channel count for the length of both ranges, so the two must agree; FollowLoop checks
// that first.
bool SameFrame(const Pcm& a, size_t fa, const Pcm& b, size_t fb) {
    return std::equal(a.samples.begin() + static_cast<std::ptrdiff_t>(fa * a.channels),
                      a.samples.begin() + static_cast<std::ptrdiff_t>((fa + 1) * a.channels),
                      b.samples.begin() + static_cast<std::ptrdiff_t>(fb * b.channels));
}

bool Silent(const Pcm& pcm, size_t f) {
    for (int c = 0; c < pcm.channels; ++c)
        if (pcm.samples[f * pcm.channels + c] != 0)
            return false;
    return true;
}

// Where in the looped file the capture's frames [at, at + kMatchFrames) are, the
// nearest at or after file frame `expected` when there are several.
class FileIndex {
public:
    // Keeps a reference, so `file` must outlive the index.
    explicit FileIndex(const Pcm& file) : m_file(file) {
        for (size_t f = 0; f < file.Frames(); ++f)
            m_positions[FrameKey(file, f)].push_back(f);
    }
    // The caller must leave kMatchFrames frames of the capture from `at` on; the bound in
    // FollowLoop's search sees to it.
    std::optional<size_t> Find(const Pcm& capture, size_t at, size_t expected) const {
        auto it = m_positions.find(FrameKey(capture, at));
        if (it == m_positions.end())
            return std::nullopt;
        const size_t n = m_file.Frames();
        std::optional<size_t> best;
        size_t bestDistance = 0;
        for (size_t q : it->second) {
            bool match = true;
            for (size_t i = 0; i < kMatchFrames && match; ++i)
                match = SameFrame(capture, at + i, m_file, (q + i) % n);
            if (!match)
                continue;
            // Distance forward around the loop: with n = 1000 and 990 expected, position 10 is 20
            // away and position 980 is 990 away, so 10 wins. Adding n first keeps the unsigned
            // difference from going below zero.
            size_t distance = (q + n - expected % n) % n;
            if (!best || distance < bestDistance)
                best = q, bestDistance = distance;
        }
        return best;
    }

private:
    const Pcm& m_file;
    std::unordered_map<std::uint64_t, std::vector<size_t>> m_positions;
};

}  // namespace

LoopFollow FollowLoop(const Pcm& capture, const Pcm& file, size_t tailFrames) {
    LoopFollow out;
    const size_t n = file.Frames();
    // The tail is left out of the comparison; a capture no longer than the tail leaves nothing to
    // follow.
    const size_t end = capture.Frames() > tailFrames ? capture.Frames() - tailFrames : 0;
    out.endFrame = end;
    if (n < kMatchFrames || capture.channels != file.channels)
        return out;
    FileIndex index(file);

    // Searches frames from `from` on for the file again; the frame and its file position.
    auto resume = [&](size_t from, size_t expected) -> std::optional<std::pair<size_t, size_t>> {
        // A match must fit wholly before `end`, so a return of the file in the last 31 frames is
        // not found.
        for (size_t at = from; at + kMatchFrames <= end; ++at)
            if (auto q = index.Find(capture, at, expected))
                return std::make_pair(at, *q);
        return std::nullopt;
    };

    auto start = resume(FirstSoundFrame(capture), 0);
    if (!start)
        return out;
    out.started = true;
    out.startFrame = start->first;
    out.startFileFrame = start->second;
    size_t f = start->first, p = start->second;
    // `p` is the file frame due at capture frame `f`. After a break both jump to a place where
    // kMatchFrames frames are known to match, so the loop moves on even when the break itself has
    // no length.
    while (f < end) {
        if (SameFrame(capture, f, file, p)) {
            ++f;
            p = (p + 1) % n;
            continue;
        }
        LoopBreak b;
        b.captureFrame = f;
        size_t g = f;
        while (g < end && Silent(capture, g))
            ++g;
        b.silentFrames = g - f;
        auto again = resume(g, p);
        if (!again) {
            b.resumed = false;
            b.unmatchedFrames = end - g;
            out.breaks.push_back(b);
            break;
        }
        b.unmatchedFrames = again->first - g;
        // The jump is taken the shorter way round. With n = 1000 and p = 900, resuming at 100
        // gives 200 skipped; resuming at 700 gives 800, which becomes -200, played again.
        long long d = static_cast<long long>((again->second + n - p) % n);
        if (d > static_cast<long long>(n / 2))
            d -= static_cast<long long>(n);
        b.skippedFrames = d;
        out.breaks.push_back(b);
        f = again->first;
        p = again->second;
    }
    return out;
}

std::string LoopFollow::Describe(int rate) const {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(3);
    auto secs = [&](size_t frames) { return static_cast<double>(frames) / rate; };
    if (!started)
        return "no stretch of the capture is a stretch of the file";
    // The end printed is that of the compared range, even when the file was lost before it.
    s << "followed from capture frame " << startFrame << " (file frame " << startFileFrame << ") to " << endFrame
      << " (" << secs(endFrame - startFrame) << " s): ";
    if (breaks.empty())
        return s.str() + "no break";
    s << breaks.size() << (breaks.size() == 1 ? " break" : " breaks");
    // Only the first 20 breaks are listed; the count above still covers them all.
    for (size_t i = 0; i < breaks.size() && i < 20; ++i) {
        const LoopBreak& b = breaks[i];
        s << "\n  at capture frame " << b.captureFrame << " (" << secs(b.captureFrame) << " s): ";
        if (b.silentFrames)
            s << b.silentFrames << " frames (" << secs(b.silentFrames) * 1000 << " ms) of silence, ";
        if (b.unmatchedFrames)
            s << b.unmatchedFrames << " frames that are not the file, ";
        if (!b.resumed)
            s << "and the file does not come back before the end";
        else if (b.skippedFrames > 0)
            s << "then the file " << b.skippedFrames << " frames further on (" << b.skippedFrames << " skipped)";
        else if (b.skippedFrames < 0)
            s << "then the file " << -b.skippedFrames << " frames back (played again)";
        else
            s << "then the file where it left off";
    }
    if (breaks.size() > 20)
        s << "\n  ...";
    return s.str();
}

}  // namespace e2e
