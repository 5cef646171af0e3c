// Content probes: which decoder, if any, a file is for. Never by file name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// What the strict MPEG audio probe found at the start of a file.
struct MpegProbe {
    std::uint64_t firstFrameOffset = 0;  // bytes, after any ID3v2 tags
    int layer = 0;                       // 1, 2 or 3
    int rate = 0;                        // Hz
    int channels = 0;                    // of the first frame: 1 or 2
    int version = 0;                     // 0: MPEG-1, 1: MPEG-2, 2: MPEG-2.5
    int bitrateIndex = 0;                // of the first frame
    // From a Xing/Info/LAME tag in the first frame, when present.
    bool hasTag = false;
    bool hasTagFrames = false;
    std::uint32_t tagFrames = 0;  // MPEG frames, the tag frame excluded
    bool hasTagBytes = false;
    std::uint32_t tagBytes = 0;  // bytes of MPEG data, the tag frame included
};

// Where the ID3v2 tags at the start of a file end (0 without one): each tag's
// syncsafe size, its header and its footer when the flags say so, at most a
// few tags in a row. The end may lie past the end of the file. False when a
// size is not syncsafe: no ID3v2 tag.
bool id3v2TagsEnd(int fd, std::uint64_t* end);

// Strict MPEG layer I-III recognition: after optional ID3v2 tags, a frame sync
// near the start followed by a chain of consecutive valid frame headers with the
// same version, layer and rate (or a shorter chain that ends exactly at the end
// of the file). Noise, modules and other formats fail it.
bool probeMpeg(int fd, std::uint64_t sizeBytes, MpegProbe* probe);

// Frames of a constant-bitrate stream with no tag, from the file's size, when
// frame headers at checkpoints through the whole file sit exactly where frames
// of that one bitrate put them and the last frame ends at the end of the file
// (or at an ID3v1 tag). 0 when that does not hold: the caller counts instead.
// Costs a few dozen small reads whatever the file's length.
std::uint64_t countCbrFrames(int fd, std::uint64_t sizeBytes, const MpegProbe& probe);

// Mean bytes per frame that frames of this stream's version, layer and rate
// can have: between the lowest and the highest bitrate's frame length.
bool plausibleMeanFrameBytes(const MpegProbe& probe, double meanBytes);

// Parses one 4-byte MPEG audio header; exposed for tests. Returns the frame's
// length in bytes, 0 when the header is invalid or free-format.
struct MpegHeader {
    int version = 0;  // 0: MPEG-1, 1: MPEG-2, 2: MPEG-2.5
    int layer = 0;
    int bitrateIndex = 0;
    int rate = 0;
    int channels = 0;
    std::size_t frameBytes = 0;
};
bool parseMpegHeader(const unsigned char* p, MpegHeader* header);

// True when libopenmpt recognises the file's start as a module or a module container.
bool looksLikeModule(const unsigned char* head, std::size_t headBytes, std::uint64_t sizeBytes);

}  // namespace engine
