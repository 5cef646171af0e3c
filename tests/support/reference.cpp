/*
 * Produces expected audio data with ffmpeg, ffprobe and sox, and computes the level curve that a
 * scan of such data should give. Each decoder passes a command split around the file's path to
 * ToolOutput, then turns the raw bytes into 16-bit samples. On Linux ToolOutput runs the command
 * and can save what it printed; on Windows it only reads saved output back. Both sides derive the
 * saved name from the same command pieces and file, so rewording a command makes older saved
 * outputs unreachable until the Linux tests run again with the folder set. ExpectedLevels needs no
 * tool and works on PCM already in memory.
 */
#include "reference.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers that care must
// check for it first.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 64-bit FNV-1a.
std::uint64_t Fnv1a(const std::string& bytes, std::uint64_t hash = 0xcbf29ce484222325ull) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the high bits; without it
    // the hash, and so the saved name, would depend on whether the platform's char is signed.
    for (const char c : bytes)
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return hash;
}

std::string Hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Where the output of `before <path> after` is kept: named by the command and
// the file's bytes, so that a file a test makes under another temporary name
// finds the same output, and a changed file finds none.
std::string SavedName(const std::string& before, const std::string& path, const std::string& after) {
    // The line break marks where the path stood, so moving text from one side to the other changes
    // the hash. Only the last component of the path enters the name: the folder may differ between
    // runs, the file's own name may not.
    return Hex(Fnv1a(before + "\n" + after)) + "-" + Hex(Fnv1a(ReadFile(path))) + "-" +
           std::filesystem::path(path).filename().string() + ".out";
}

#ifdef _WIN32

// Windows has neither ffmpeg nor sox: the Linux build's tests keep what they
// printed in the reference folder (set by the build), and this reads it back.
std::string ToolOutput(const std::string& before, const std::string& path, const std::string& after) {
    const std::string kept = std::string(QUAVERN_REFERENCE_DIR) + "/" + SavedName(before, path, after);
    if (!std::filesystem::exists(kept))
        throw std::runtime_error("no saved output " + kept + " of `" + before + path + after +
                                 "`: the Linux build's tests make them");
    return ReadFile(kept);
}

#else

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s', which closes the string, adds an escaped quote and opens it again.
std::string ShellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Standard output of a shell command; nothing when it fails.
bool RunCapture(const std::string& command, std::string* out) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    out->clear();
    char buffer[1 << 16];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out->append(buffer, got);
    // The status is known only once the command has ended. On failure, what was read before stays
    // in *out, so callers must go by the return value.
    const int status = ::pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `before <path> after`; throws when the program fails. With
// $QUAVERN_REFERENCE_DIR set, also keeps the output there for the Windows tests,
// written under a temporary name first so that a reader never sees half of it.
std::string ToolOutput(const std::string& before, const std::string& path, const std::string& after) {
    std::string out;
    // Only the path is quoted; the other two pieces reach the shell as they are and must bring
    // their own spaces next to it.
    if (!RunCapture(before + ShellQuoted(path) + after, &out))
        throw std::runtime_error("`" + before + path + after + "` failed");
    if (const char* dir = std::getenv("QUAVERN_REFERENCE_DIR")) {
        std::filesystem::create_directories(dir);
        const std::string kept = std::string(dir) + "/" + SavedName(before, path, after);
        // The process id keeps test processes running at the same time from writing into one
        // another's partial file.
        const std::string partial = kept + ".partial-" + std::to_string(::getpid());
        {
            std::ofstream file(partial, std::ios::binary | std::ios::trunc);
            file.write(out.data(), static_cast<std::streamsize>(out.size()));
            // Flushing here brings out a write error while it can still be reported; the enclosing
            // block then closes the file before it is renamed.
            if (!file.flush())
                throw std::runtime_error("cannot write " + partial);
        }
        std::filesystem::rename(partial, kept);
    }
    return out;
}

#endif

// 16-bit little-endian samples, and the host is little-endian too.
std::vector<std::int16_t> Samples(const std::string& bytes) {
    // An odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::copy_n(bytes.data(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
    return samples;
}

}  // namespace

// A rate or channel count of 0 means the file's own, asked of ffprobe; a value given by the caller
// is kept, and ffmpeg converts to it.
Pcm DecodeWithFfmpeg(const std::string& path, int rate, int channels) {
    if (rate == 0 || channels == 0) {
        const std::string info = ToolOutput(
            "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of default=nw=1 ", path,
            "");
        std::istringstream lines(info);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("sample_rate=", 0) == 0 && rate == 0)
                rate = std::atoi(line.c_str() + 12);
            if (line.rfind("channels=", 0) == 0 && channels == 0)
                channels = std::atoi(line.c_str() + 9);
        }
        if (rate == 0 || channels == 0)
            throw std::runtime_error("ffprobe cannot read " + path);
    }
    Pcm pcm;
    pcm.rate = rate;
    pcm.channels = channels;
    pcm.samples = Samples(ToolOutput(
        "ffmpeg -nostdin -v error -i ", path,
        " -f s16le -acodec pcm_s16le -ac " + std::to_string(channels) + " -ar " + std::to_string(rate) + " -"));
    return pcm;
}

Pcm DecodeModuleWithFfmpeg(const std::string& path) {
    Pcm pcm;
    pcm.rate = 44100;
    pcm.channels = 2;
    pcm.samples = Samples(ToolOutput("ffmpeg -nostdin -v error -f libopenmpt -sample_rate 44100 -i ", path,
                                     " -f s16le -acodec pcm_s16le -ac 2 -ar 44100 -"));
    return pcm;
}

// Dither is switched off (-D) so that repeated runs give the same samples. They keep the file's
// own rate and channel count, which the caller must know, as neither is returned.
std::vector<std::int16_t> DecodeWithSox(const std::string& path) {
    return Samples(ToolOutput("sox -D ", path, " -t raw -e signed -b 16 -L -"));
}

// Packs the peaks of both sides into one word, left in the low half and right in the high. Mono
// counts for both; with more channels, even ones go left and odd ones right. The magnitude of
// -32768 is 32768, which still fits 16 bits.
std::uint32_t PeakReading(const std::int16_t* samples, std::size_t frames, int channels) {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            const auto magnitude = static_cast<std::uint32_t>(
                std::abs(int{samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)]}));
            if (channels == 1 || c % 2 == 0)
                left = std::max(left, magnitude);
            if (channels == 1 || c % 2 == 1)
                right = std::max(right, magnitude);
        }
    }
    return left | (right << 16);
}

Levels ExpectedLevels(const Pcm& pcm, std::uint32_t bytesPerColumn) {
    constexpr auto kWidth = static_cast<std::uint32_t>(kDisplayWidth);
    Levels out;
    out.left.assign(kWidth, 0);
    out.right.assign(kWidth, 0);
    const std::size_t frameBytes = static_cast<std::size_t>(pcm.channels) * 2;
    const std::size_t frames = pcm.Frames();
    const std::size_t readingFrames = static_cast<std::size_t>(pcm.rate / 50);  // 20 ms
    out.lengthBytes = frames * frameBytes;
    // Without a given width, a column spans at least one reading: at 44100 Hz stereo that is 882
    // frames of 4 bytes, 3528 bytes.
    out.bytesPerColumn =
        bytesPerColumn != 0
            ? bytesPerColumn
            : static_cast<std::uint32_t>(std::max<std::uint64_t>(out.lengthBytes / kWidth, readingFrames * frameBytes));
    // A rate below 50 makes a reading 0 frames long, and the loop would never advance; a column of
    // 0 bytes would divide by zero.
    if (out.bytesPerColumn == 0 || readingFrames == 0)
        return out;

    std::uint32_t lastColumn = 0;
    std::uint32_t peakLeft = 0;
    std::uint32_t peakRight = 0;
    std::uint32_t count = 0;
    std::size_t pos = 0;
    for (;;) {
        if (pos < frames) {  // a reading past the end is an error value and adds nothing
            const std::size_t end = std::min(frames, pos + readingFrames);
            const std::uint32_t reading =
                PeakReading(pcm.samples.data() + pos * static_cast<std::size_t>(pcm.channels), end - pos, pcm.channels);
            peakLeft = std::max(peakLeft, reading & 0xFFFFu);
            peakRight = std::max(peakRight, reading >> 16);
            pos = end;
        }
        // The column is taken from the position after the reading, so a reading that crosses a
        // boundary counts wholly for the column being left. At the end of the data the huge value
        // forces a last store and ends the loop.
        const std::uint32_t column =
            pos < frames ? static_cast<std::uint32_t>(pos * frameBytes / out.bytesPerColumn) : 0xFFFFFFFFu;
        if (column > lastColumn) {
            // Slots are filled by count, not by column number, and slot 0 stays 0. With 3528-byte
            // readings and 1764-byte columns, the column goes 2, 4, 6 while slots 1, 2, 3 are
            // written.
            ++count;
            if (count < kWidth) {
                // A peak of 32768 would turn negative in 16 signed bits, hence the limit.
                out.left[count] = static_cast<std::int16_t>(std::min<std::uint32_t>(peakLeft, 32767));
                out.right[count] = static_cast<std::int16_t>(std::min<std::uint32_t>(peakRight, 32767));
            }
            if (column >= kWidth)
                break;
            lastColumn = column;
            peakLeft = 0;
            peakRight = 0;
        }
    }
    return out;
}

}  // namespace testsupport
