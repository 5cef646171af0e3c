// Shared machinery of the decoders: the exact-length contract and sample conversion.
#pragma once

#include "decoder.h"
#include "decode_probe.h"
#include "fileio.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

// A decoder whose length is fixed at open. Reading from 0 yields exactly
// lengthFrames() frames: reads stop there, and a library that ends early is
// padded with silence up to it. Subclasses make the length honest at open
// (probeLength) so any padding is a few frames, not a made-up tail. A subclass
// whose length is only an upper bound clears m_padToLength: reads then end
// where the library ends, never past the length.
class BoundedDecoder : public Decoder {
public:
    AudioFormat format() const final { return m_format; }
    std::uint64_t lengthFrames() const final { return m_lengthFrames; }
    std::size_t read(std::int16_t* out, std::size_t frames) final;
    bool seek(std::uint64_t frame) final;

protected:
    // Decodes up to `frames` frames into `out`; may return fewer, 0 only when the
    // library has no more data.
    virtual std::size_t decode(std::int16_t* out, std::size_t frames) = 0;
    // Positions the library so that the next decode starts at `frame`.
    virtual bool seekSource(std::uint64_t frame) = 0;

    // Finds how many frames decoding from 0 really yields when the container
    // claims `claimedFrames`: reads the tail after a seek, and if that fails
    // bisects with seek-and-read probes. Cheap for seekable formats. Leaves the
    // source at frame 0. `scratch` holds at least scratchFrames frames.
    std::uint64_t probeLength(std::uint64_t claimedFrames, std::int16_t* scratch,
                              std::size_t scratchFrames);

    // Decodes from 0 to the end to count the frames; leaves the source at 0.
    std::uint64_t countFrames(std::int16_t* scratch, std::size_t scratchFrames);

    AudioFormat m_format;
    std::uint64_t m_lengthFrames = 0;
    bool m_padToLength = true;

private:
    bool probeAt(std::uint64_t frame, std::int16_t* scratch);
    std::uint64_t countToEnd(std::uint64_t limit, std::int16_t* scratch, std::size_t scratchFrames);

    std::uint64_t m_positionFrames = 0;
    bool m_sourceEnded = false;
};

// 32-bit sample to 16 bits, rounded to nearest, clamped.
inline std::int16_t roundInt32ToInt16(std::int32_t x)
{
    std::int64_t v = (static_cast<std::int64_t>(x) + 0x8000) >> 16;
    if (v > 32767) v = 32767;
    return static_cast<std::int16_t>(v);
}

// Float in [-1, 1) to 16 bits, the same rounding libvorbisfile uses.
inline std::int16_t roundFloatToInt16(float x)
{
    long v = std::lrintf(x * 32768.0f);
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    return static_cast<std::int16_t>(v);
}

// The stream openers take the file over only when they succeed; on failure
// `file` stays open for the next opener to try.
std::unique_ptr<Decoder> openSndfileDecoder(FileHandle& file, std::uint64_t sizeBytes, OpenError* error);
std::unique_ptr<Decoder> openVorbisDecoder(FileHandle& file, std::uint64_t sizeBytes, OpenError* error);
std::unique_ptr<Decoder> openMpegDecoder(FileHandle& file, std::uint64_t sizeBytes, const MpegProbe& probe,
                                         OpenError* error);
std::unique_ptr<Decoder> openModuleDecoder(std::vector<unsigned char> data, const MusicOptions& options,
                                           OpenError* error);

}  // namespace engine
