#include "reference.h"

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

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
    const int status = ::pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Pcm RunDecoder(const std::string& command, const std::string& path, int rate, int channels) {
    Pcm pcm;
    pcm.rate = rate;
    pcm.channels = channels;
    std::string bytes;
    if (!RunCapture(command, &bytes))
        throw std::runtime_error("ffmpeg cannot decode " + path);
    pcm.samples.resize(bytes.size() / 2);
    // s16le, and the host is little-endian too.
    std::copy_n(bytes.data(), pcm.samples.size() * 2, reinterpret_cast<char*>(pcm.samples.data()));
    return pcm;
}

}  // namespace

Pcm DecodeWithFfmpeg(const std::string& path, int rate, int channels) {
    if (rate == 0 || channels == 0) {
        std::string info;
        RunCapture("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of default=nw=1 " +
                       ShellQuoted(path),
                   &info);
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
    return RunDecoder("ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -f s16le -acodec pcm_s16le -ac " +
                          std::to_string(channels) + " -ar " + std::to_string(rate) + " -",
                      path, rate, channels);
}

Pcm DecodeModuleWithFfmpeg(const std::string& path) {
    return RunDecoder("ffmpeg -nostdin -v error -f libopenmpt -sample_rate 44100 -i " + ShellQuoted(path) +
                          " -f s16le -acodec pcm_s16le -ac 2 -ar 44100 -",
                      path, 44100, 2);
}

std::uint32_t PeakReading(const std::int16_t* samples, std::size_t frames, int channels) {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            const auto magnitude =
                static_cast<std::uint32_t>(std::abs(int{samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)]}));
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
    out.bytesPerColumn = bytesPerColumn != 0
                             ? bytesPerColumn
                             : static_cast<std::uint32_t>(std::max<std::uint64_t>(out.lengthBytes / kWidth, readingFrames * frameBytes));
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
            const std::uint32_t reading = PeakReading(pcm.samples.data() + pos * static_cast<std::size_t>(pcm.channels), end - pos, pcm.channels);
            peakLeft = std::max(peakLeft, reading & 0xFFFFu);
            peakRight = std::max(peakRight, reading >> 16);
            pos = end;
        }
        const std::uint32_t column =
            pos < frames ? static_cast<std::uint32_t>(pos * frameBytes / out.bytesPerColumn) : 0xFFFFFFFFu;
        if (column > lastColumn) {
            ++count;
            if (count < kWidth) {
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
