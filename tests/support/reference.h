// Independent references for what the program computes: decodes by ffmpeg and
// sox, and the level readings and stored column levels that follow from decoded
// samples.
//
// On Linux the decodes run the programs; with $QUAVERN_REFERENCE_DIR set they
// are also kept there, named by the command and the file's bytes. The Windows
// build has neither program and reads them from the folder the Linux build's
// tests filled (a file no Linux test decoded has no reference there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The program's one window shows one column per pixel of its 600 x 201 inside.
inline constexpr int kDisplayWidth = 600;
inline constexpr int kDisplayHeight = 201;

// 16-bit interleaved samples.
struct Pcm {
    int rate = 0;
    int channels = 0;
    std::vector<std::int16_t> samples;
    std::size_t Frames() const { return channels ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// The file decoded by ffmpeg to 16-bit, at its own rate and channel count or at
// those given (when non-zero). Throws std::runtime_error when ffmpeg fails, or
// on Windows when no decode was kept.
Pcm DecodeWithFfmpeg(const std::string& path, int rate = 0, int channels = 0);
// A tracker module rendered by ffmpeg's libopenmpt input at 44,100 Hz stereo.
Pcm DecodeModuleWithFfmpeg(const std::string& path);
// The file decoded by sox to 16-bit at its own rate and channel count, rounded
// to nearest with no dither. Throws as DecodeWithFfmpeg does.
std::vector<std::int16_t> DecodeWithSox(const std::string& path);

// The engine's level reading of `frames` interleaved frames: the left peak in
// the low 16 bits, the right in the high 16, full scale 32768. Mono counts on
// both sides; with more channels, channels 0, 2, 4, ... are left and 1, 3, 5,
// ... right.
std::uint32_t PeakReading(const std::int16_t* samples, std::size_t frames, int channels);

// What the scan stores for this audio: readings of 20 ms, one element per
// column advance holding the maxima since the previous one, the end of data
// storing one last element, full scale kept as 32767. Element 0 is never written.
struct Levels {
    std::vector<std::int16_t> left, right;  // kDisplayWidth each
    std::uint32_t bytesPerColumn = 0;
    std::uint64_t lengthBytes = 0;
};
// `bytesPerColumn` 0: as the program sets it, the length over the width but at
// least 20 ms.
Levels ExpectedLevels(const Pcm& pcm, std::uint32_t bytesPerColumn = 0);

}  // namespace testsupport
