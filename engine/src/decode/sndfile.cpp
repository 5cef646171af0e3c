// WAV, AIFF and the other containers libsndfile recognises by their header,
// and FLAC, read by libFLAC itself. MPEG is never taken from here: the MPEG
// decoder has its own strict probe; nor is Ogg (Vorbis and Opus have decoders
// of their own).
#include "common.h"
#include "fileio.h"

#include <FLAC/stream_decoder.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace engine {
namespace {

// What libsndfile reads: the file through a FileCursor, at our own offset, so
// nothing depends on the descriptor's file position (the descriptor itself
// stays with the decoder that owns it), and small reads (a 20 ms reading of
// PCM is a few KiB) come from a block read ahead, one system call for many
// readings. A read error counts only once a read reaches the bytes that could
// not be had: a block that comes back short before them still serves every
// byte up to there. libsndfile sees only a short read, which it takes for the
// end of the file; the decoder checks the cursor's readFailed after each call.
struct SndfileSource {
    FileCursor cursor;
    // Whether the read that meets unreadable bytes hands over those before
    // them. Yes where libsndfile decodes exactly the bytes it gets (PCM,
    // floats, A-law and mu-law, FLAC); no for its block codecs (ADPCM, GSM and
    // the like), which decode a short block whole, the bytes it lacks taken
    // from the block before: made-up audio, where ending a block early is not.
    bool shortReadsDecodeExactly = true;
};

bool decodesShortReadsExactly(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            // FLAC says its sample width here; libFLAC takes what it is given.
            return true;
        default:
            return false;
    }
}

// The work the decoders of this file do, counted for the tests: bytes read
// from files and seeks asked of libsndfile or libFLAC (the length
// measures' and playback's). The shipped engine counts nothing.
#ifdef QUAVERN_ENGINE_TESTING
std::atomic<std::uint64_t> g_bytesRead{0};
std::atomic<std::uint64_t> g_librarySeeks{0};
void countBytesRead(std::size_t bytes) { g_bytesRead.fetch_add(bytes, std::memory_order_relaxed); }
void countLibrarySeek() { g_librarySeeks.fetch_add(1, std::memory_order_relaxed); }
#else
void countBytesRead(std::size_t) {}
void countLibrarySeek() {}
#endif

// What a FLAC file's STREAMINFO says, and where its stream and frames start.
struct FlacStreamInfo {
    std::uint64_t streamStart = 0;    // the "fLaC" mark: 0, or the end of ID3v2 tags
    std::uint64_t audioStart = 0;     // the first byte after the metadata blocks
    std::uint64_t maxFrameBytes = 0;  // 0: not known
    std::uint64_t minBlockFrames = 0;
    std::uint64_t totalFrames = 0;  // 0: not known
    int rate = 0;
    int channels = 0;
    int bits = 0;
};

std::uint32_t be24(const unsigned char* p) { return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]; }

// Reads exactly `size` bytes at `at`, counted as work done.
bool readExactly(int fd, std::uint64_t at, unsigned char* out, std::size_t size, ReadStatus* status) {
    const std::size_t got = readAt(fd, at, out, size, status);
    countBytesRead(got);
    return got == size;
}

// A native FLAC stream starting at `streamStart`: its STREAMINFO and the end
// of its metadata. False for anything else, or when the blocks do not add up.
bool readFlacStreamInfo(int fd, std::uint64_t sizeBytes, std::uint64_t streamStart, FlacStreamInfo* info) {
    ReadStatus status = ReadStatus::Complete;
    unsigned char head[4];
    if (streamStart > sizeBytes || sizeBytes - streamStart < 4 || !readExactly(fd, streamStart, head, 4, &status) ||
        std::memcmp(head, "fLaC", 4) != 0)
        return false;
    info->streamStart = streamStart;
    std::uint64_t at = streamStart + 4;
    unsigned char block[4 + 34];
    if (!readExactly(fd, at, block, sizeof block, &status) || (block[0] & 0x7F) != 0 || be24(block + 1) < 34)
        return false;
    const unsigned char* si = block + 4;
    info->minBlockFrames = std::uint64_t(si[0]) << 8 | si[1];
    info->maxFrameBytes = be24(si + 7);
    info->totalFrames = std::uint64_t(si[13] & 0x0F) << 32 | std::uint64_t(si[14]) << 24 | std::uint64_t(si[15]) << 16 |
                        std::uint64_t(si[16]) << 8 | si[17];
    info->rate = int(std::uint32_t(si[10]) << 12 | std::uint32_t(si[11]) << 4 | si[12] >> 4);
    info->channels = ((si[12] >> 1) & 7) + 1;
    info->bits = ((si[12] & 1) << 4 | si[13] >> 4) + 1;
    // The metadata blocks, by their headers alone; a picture may be large.
    bool last = (block[0] & 0x80) != 0;
    at += 4 + be24(block + 1);
    for (int blocks = 1; !last; ++blocks) {
        if (blocks > 4096 || at + 4 > sizeBytes || !readExactly(fd, at, block, 4, &status))
            return false;
        last = (block[0] & 0x80) != 0;
        at += 4 + be24(block + 1);
    }
    info->audioStart = at;
    return at <= sizeBytes;
}

std::uint8_t crc8(const unsigned char* p, std::size_t n) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Whether a FLAC frame header of this stream starts at `p` (`avail` bytes on):
// the sync code, no reserved value, the stream's channels, sample size and
// rate, and the header's CRC-8 right. Random bytes pass about once in 10^7
// positions. `end`, when given, receives the frames up to the end of this one.
bool isFlacFrameHeader(const unsigned char* p, std::size_t avail, const FlacStreamInfo& info,
                       std::uint64_t* end = nullptr) {
    if (avail < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8)
        return false;
    const int blockCode = p[2] >> 4, rateCode = p[2] & 0x0F;
    const int channelCode = p[3] >> 4, sizeCode = (p[3] >> 1) & 7;
    if (blockCode == 0 || rateCode == 15 || (p[3] & 1) != 0 || channelCode > 10)
        return false;
    if ((channelCode < 8 ? channelCode + 1 : 2) != info.channels)
        return false;
    static const int sizeBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    if (sizeCode != 0 && sizeBits[sizeCode] != info.bits)
        return false;
    static const int rates[12] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    if (rateCode >= 1 && rateCode <= 11 && rates[rateCode] != info.rate)
        return false;
    // The frame or sample number, UTF-8 coded: 1 to 7 bytes.
    std::size_t n = 4;
    int more = 0;
    if (p[n] < 0x80)
        more = 0;
    else if ((p[n] & 0xE0) == 0xC0)
        more = 1;
    else if ((p[n] & 0xF0) == 0xE0)
        more = 2;
    else if ((p[n] & 0xF8) == 0xF0)
        more = 3;
    else if ((p[n] & 0xFC) == 0xF8)
        more = 4;
    else if ((p[n] & 0xFE) == 0xFC)
        more = 5;
    else if (p[n] == 0xFE)
        more = 6;
    else
        return false;
    std::uint64_t number = p[n] & (0x7F >> more);
    ++n;
    for (int i = 0; i < more; ++i, ++n) {
        if (n >= avail || (p[n] & 0xC0) != 0x80)
            return false;
        number = number << 6 | (p[n] & 0x3F);
    }
    const std::size_t blockAt = n;
    n += blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
    n += rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0;
    if (n >= avail || crc8(p, n) != p[n])
        return false;
    if (end) {
        std::uint64_t block = 0;
        if (blockCode == 1)
            block = 192;
        else if (blockCode <= 5)
            block = std::uint64_t(576) << (blockCode - 2);
        else if (blockCode == 6)
            block = std::uint64_t(p[blockAt]) + 1;
        else if (blockCode == 7)
            block = (std::uint64_t(p[blockAt]) << 8 | p[blockAt + 1]) + 1;
        else
            block = std::uint64_t(256) << (blockCode - 8);
        // A fixed-block stream numbers its frames, a variable one its samples.
        *end = ((p[1] & 1) ? number : number * info.minBlockFrames) + block;
    }
    return true;
}

// The longest FLAC frame header: 4 fixed bytes, 7 of number, 2 + 2 optional, 1 of CRC.
constexpr std::size_t kFlacMaxHeaderBytes = 16;

// Where the frames of a FLAC file end, judged by what its tail holds: a file
// cut short and filled up with zeros (an unfinished download) or with other
// bytes that hold no frame of this stream. libFLAC, asked to seek into such a
// tail, scans all of it for a frame at every try; showing it only the file up
// to here makes it an ordinary cut file. Looks at windows of the file
// (each larger than any frame): the last one first, then stepping back by
// doubling distances and halving between the last window with a frame header
// and the first without, a few dozen windows at most. Bytes that could not be
// read are taken for frames: the read error shows where libFLAC meets it.
// `lastFrameEnd` receives the frames up to the end of the last frame found
// there (0 where the tail holds frames).
std::uint64_t flacFramesEnd(int fd, std::uint64_t sizeBytes, const FlacStreamInfo& info, std::uint64_t* lastFrameEnd) {
    const std::uint64_t window =
        std::max<std::uint64_t>(64 * 1024, std::min<std::uint64_t>(2 * info.maxFrameBytes, std::uint64_t(16) << 20));
    std::vector<unsigned char> bytes;
    // The last frame header that starts in the `length` bytes from `at`
    // (UINT64_MAX: none); `at` itself when a read there failed. `end` keeps the
    // furthest end of their frames within the stream's count: a header that
    // random bytes imitate says a random number, and it is only ever a claim.
    auto lastFrameHeader = [&](std::uint64_t at, std::uint64_t length, std::uint64_t* end = nullptr) -> std::uint64_t {
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length + kFlacMaxHeaderBytes, sizeBytes - at)));
        ReadStatus status = ReadStatus::Complete;
        const std::size_t got = readAt(fd, at, bytes.data(), bytes.size(), &status);
        countBytesRead(got);
        if (status == ReadStatus::Failed)
            return at;
        std::uint64_t found = UINT64_MAX;
        const std::size_t starts = static_cast<std::size_t>(std::min<std::uint64_t>(got, length));
        for (const unsigned char* p = bytes.data(); p < bytes.data() + starts; ++p) {
            p = static_cast<const unsigned char*>(std::memchr(p, 0xFF, std::size_t(bytes.data() + starts - p)));
            if (!p)
                break;
            std::uint64_t frameEnd = 0;
            if (isFlacFrameHeader(p, std::size_t(bytes.data() + got - p), info, &frameEnd)) {
                found = at + std::uint64_t(p - bytes.data());
                if (end && (info.totalFrames == 0 || frameEnd <= info.totalFrames))
                    *end = std::max(*end, frameEnd);
            }
        }
        return found;
    };
    auto holdsFrameHeader = [&](std::uint64_t at) { return lastFrameHeader(at, window) != UINT64_MAX; };
    if (sizeBytes <= info.audioStart + 2 * window) {
        lastFrameHeader(info.audioStart, sizeBytes - info.audioStart, lastFrameEnd);
        return sizeBytes;
    }
    std::uint64_t without = sizeBytes - window;  // a window with no frame header starts here
    if (lastFrameHeader(without, window, lastFrameEnd) != UINT64_MAX)
        return sizeBytes;
    *lastFrameEnd = 0;
    std::uint64_t with = info.audioStart;  // and one with a frame header here, unless none has
    for (std::uint64_t distance = 2 * window; distance < sizeBytes - info.audioStart; distance *= 2) {
        if (holdsFrameHeader(sizeBytes - distance)) {
            with = sizeBytes - distance;
            break;
        }
        without = sizeBytes - distance;
    }
    if (with == info.audioStart && !holdsFrameHeader(with))
        return std::min(sizeBytes, info.audioStart + window);
    while (without - with > window) {
        const std::uint64_t mid = with + (without - with) / 2;
        (holdsFrameHeader(mid) ? with : without) = mid;
    }
    // The last frame starts before `without` plus a window; it is no longer
    // than STREAMINFO says, or than a window. What follows it is not shown.
    const std::uint64_t last = lastFrameHeader(with, std::min(sizeBytes, without + window) - with, lastFrameEnd);
    const std::uint64_t frameBytes = info.maxFrameBytes > 0 ? std::min(info.maxFrameBytes, window) : window;
    return last == UINT64_MAX ? std::min(sizeBytes, without + window) : std::min(sizeBytes, last + frameBytes);
}

sf_count_t vfLength(void* user) { return static_cast<SndfileSource*>(user)->cursor.size; }

sf_count_t vfSeek(sf_count_t offset, int whence, void* user) {
    FileCursor& f = static_cast<SndfileSource*>(user)->cursor;
    return f.seek(offset, whence) ? f.offset : -1;
}

sf_count_t vfRead(void* ptr, sf_count_t count, void* user) {
    auto* source = static_cast<SndfileSource*>(user);
    FileCursor& f = source->cursor;
    if (count <= 0 || f.offset >= f.size)
        return 0;
    // Never past the length libsndfile was told, should the file grow.
    const std::size_t want = static_cast<std::size_t>(std::min(count, f.size - f.offset));
    bool failed = false;
    const std::size_t got = f.read(ptr, want, &failed);
    countBytesRead(got);
    if (failed && !source->shortReadsDecodeExactly) {
        f.offset -= static_cast<std::int64_t>(got);
        return 0;
    }
    return static_cast<sf_count_t>(got);
}

// libsndfile decodes MS ADPCM in whole blocks and drops a last block that the
// encoder wrote short, as encoders that stop at the last sample do: up to a
// block of audio (2,036 frames) lost at the end. The file's fact chunk counts
// those frames, and other decoders play them. Here the short block is decoded
// once at open, by the format's own arithmetic, and served after libsndfile's
// frames. Bytes are little-endian throughout.
struct MsAdpcmTail {
    std::vector<std::int16_t> samples;  // interleaved
    std::size_t frames = 0;
};

std::uint32_t le16(const unsigned char* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

// The chunks of a RIFF file that its short MS ADPCM block needs.
struct MsAdpcmChunks {
    std::vector<unsigned char> fmt;  // the fmt chunk's body: block size, coefficients
    std::uint64_t factFrames = 0;    // the fact chunk's count of frames
    std::uint64_t dataOffset = 0, dataBytes = 0;
    bool hasFact = false, hasData = false;
};

// Walks the chunks after the RIFF header, at most 64 of them. Returns false on
// a read error; a chunk that the file's end cuts short leaves `chunks` empty.
bool readMsAdpcmChunks(int fd, std::uint64_t sizeBytes, MsAdpcmChunks* chunks) {
    ReadStatus status = ReadStatus::Complete;
    auto cutShort = [&] {
        *chunks = MsAdpcmChunks{};
        return status != ReadStatus::Failed;
    };
    std::uint64_t at = 12;
    for (int chunk = 0; chunk < 64 && at + 8 <= sizeBytes; ++chunk) {
        unsigned char head[8];
        if (readAt(fd, at, head, 8, &status) != 8)
            return cutShort();
        const std::uint64_t size = le32(head + 4), body = at + 8;
        if (std::memcmp(head, "fmt ", 4) == 0 && size >= 22 && size <= 4096) {
            chunks->fmt.resize(static_cast<std::size_t>(size));
            if (readAt(fd, body, chunks->fmt.data(), chunks->fmt.size(), &status) != chunks->fmt.size())
                return cutShort();
        } else if (std::memcmp(head, "fact", 4) == 0 && size >= 4) {
            unsigned char count[4];
            if (readAt(fd, body, count, 4, &status) != 4)
                return cutShort();
            chunks->factFrames = le32(count);
            chunks->hasFact = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            chunks->dataOffset = body;
            chunks->dataBytes = std::min<std::uint64_t>(size, sizeBytes - body);
            chunks->hasData = true;
        }
        at = body + size + (size & 1);
    }
    return true;
}

// Where the short block lies in the file, and the frames it holds.
struct MsAdpcmShortBlock {
    std::uint64_t offset = 0;
    std::size_t bytes = 0;
    std::size_t frames = 0;
};

// False when there is no short block, or anything about it does not add up:
// only when libsndfile reads exactly the whole blocks, and the short one holds
// at least its header.
bool findMsAdpcmShortBlock(const MsAdpcmChunks& chunks, int channels, std::uint64_t wholeBlockFrames,
                           MsAdpcmShortBlock* shortBlock) {
    const std::vector<unsigned char>& fmt = chunks.fmt;
    if (fmt.size() < 22 || !chunks.hasData || le16(&fmt[0]) != 2 || int(le16(&fmt[2])) != channels)
        return false;
    const std::size_t ch = static_cast<std::size_t>(channels);
    const std::uint64_t blockBytes = le16(&fmt[12]);
    const std::uint64_t blockFrames = le16(&fmt[18]);
    const std::size_t coefCount = le16(&fmt[20]);
    if (blockBytes <= 7 * ch || fmt.size() < 22 + 4 * coefCount)
        return false;
    const std::uint64_t wholeBlocks = chunks.dataBytes / blockBytes;
    const std::size_t shortBytes = static_cast<std::size_t>(chunks.dataBytes % blockBytes);
    if (wholeBlocks * blockFrames != wholeBlockFrames || shortBytes < 7 * ch)
        return false;
    std::size_t frames = 2 + (shortBytes - 7 * ch) * 2 / ch;
    if (chunks.hasFact) {
        if (chunks.factFrames <= wholeBlockFrames)
            return false;
        frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, chunks.factFrames - wholeBlockFrames));
    }
    shortBlock->offset = chunks.dataOffset + wholeBlocks * blockBytes;
    shortBlock->bytes = shortBytes;
    shortBlock->frames = frames;
    return true;
}

// Decodes up to `frames` frames of one block by the coefficients of `fmt` (as
// findMsAdpcmShortBlock checked it); `tail` stays as it was when the block
// names a predictor that `fmt` does not have.
void decodeMsAdpcmBlock(const std::vector<unsigned char>& fmt, const std::vector<unsigned char>& block, std::size_t ch,
                        std::size_t frames, MsAdpcmTail* tail) {
    static const int adaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
    const std::size_t coefCount = le16(&fmt[20]);
    std::vector<int> coef1(ch), coef2(ch), delta(ch), s1(ch), s2(ch);
    for (std::size_t c = 0; c < ch; ++c) {
        const std::size_t predictor = block[c];
        if (predictor >= coefCount)
            return;
        coef1[c] = std::int16_t(le16(&fmt[22 + 4 * predictor]));
        coef2[c] = std::int16_t(le16(&fmt[24 + 4 * predictor]));
        delta[c] = std::int16_t(le16(&block[ch + 2 * c]));
        s1[c] = std::int16_t(le16(&block[3 * ch + 2 * c]));
        s2[c] = std::int16_t(le16(&block[5 * ch + 2 * c]));
    }
    std::vector<std::int16_t>& out = tail->samples;
    out.clear();
    for (std::size_t c = 0; c < ch; ++c)
        out.push_back(static_cast<std::int16_t>(s2[c]));
    for (std::size_t c = 0; c < ch; ++c)
        out.push_back(static_cast<std::int16_t>(s1[c]));
    // Nibbles, high one first, channels interleaved.
    for (std::size_t i = 7 * ch; i < block.size() && out.size() < frames * ch; ++i) {
        for (int shift : {4, 0}) {
            const std::size_t c = (out.size()) % ch;
            const int nibble = (block[i] >> shift) & 0x0F;
            const int predicted =
                ((s1[c] * coef1[c] + s2[c] * coef2[c]) >> 8) + (nibble >= 8 ? nibble - 16 : nibble) * delta[c];
            const int sample = std::clamp(predicted, -32768, 32767);
            s2[c] = s1[c];
            s1[c] = sample;
            // At least 16, as the format says; at most what the next step
            // can multiply without overflow (a hostile block grows it 3x a step).
            delta[c] = std::clamp((adaptation[nibble] * delta[c]) >> 8, 16, INT_MAX / 768);
            out.push_back(static_cast<std::int16_t>(sample));
        }
    }
    out.resize(std::min(out.size(), frames * ch) / ch * ch);
    tail->frames = out.size() / ch;
}

// Returns false on a read error; `tail` stays empty when there is no short
// block, or anything about it does not add up.
bool readMsAdpcmTail(int fd, std::uint64_t sizeBytes, int channels, std::uint64_t wholeBlockFrames, MsAdpcmTail* tail) {
    MsAdpcmChunks chunks;
    if (!readMsAdpcmChunks(fd, sizeBytes, &chunks))
        return false;
    MsAdpcmShortBlock shortBlock;
    if (!findMsAdpcmShortBlock(chunks, channels, wholeBlockFrames, &shortBlock))
        return true;
    std::vector<unsigned char> block(shortBlock.bytes);
    ReadStatus status = ReadStatus::Complete;
    if (readAt(fd, shortBlock.offset, block.data(), block.size(), &status) != block.size())
        return status != ReadStatus::Failed;
    decodeMsAdpcmBlock(chunks.fmt, block, static_cast<std::size_t>(channels), shortBlock.frames, tail);
    return true;
}

sf_count_t vfWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t vfTell(void* user) { return static_cast<SndfileSource*>(user)->cursor.offset; }

// How samples leave libsndfile: 16-bit formats straight into the caller's
// buffer; wider integers as 32 bits, rounded; floating point and lossy codecs
// as float, rounded.
enum class SamplePath { Short, Int, Float };

SamplePath samplePathFor(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_DWVW_N:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24:
        case SF_FORMAT_ALAC_32:
            return SamplePath::Int;
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
            return SamplePath::Float;
        default:
            return SamplePath::Short;
    }
}

struct SndfileCloser {
    void operator()(SNDFILE* s) const { sf_close(s); }
};

class SndfileDecoder final : public BoundedDecoder {
public:
    bool open(FileHandle& file, std::uint64_t sizeBytes, OpenError* error);
    // PCM is read where it lies; FLAC frames and ADPCM blocks decode alone.
    bool entersMidStreamExactly() const override { return true; }

protected:
    std::size_t decode(std::int16_t* out, std::size_t frames) override;
    bool seekSource(std::uint64_t frame) override;

private:
    std::size_t decodeLibrary(std::int16_t* out, std::size_t frames);
    bool reopen();
    // After a library call: a failed read of the file makes the source failed.
    void noteReadFailure() {
        if (m_io.cursor.readFailed)
            m_sourceFailed = true;
    }

    // Frames converted per library call on the Int and Float paths.
    static constexpr std::size_t kChunkFrames = 1024;

    FileHandle m_handle;  // declared first: closed after libsndfile is done with it
    SndfileSource m_io;
    std::unique_ptr<SNDFILE, SndfileCloser> m_sndfile;
    SamplePath m_path = SamplePath::Short;
    std::vector<std::int32_t> m_intBuffer;
    std::vector<float> m_floatBuffer;
    // MS ADPCM's short last block, served after libsndfile's frames.
    MsAdpcmTail m_tail;
    std::uint64_t m_libraryFrames = 0;  // frames libsndfile claims
    std::uint64_t m_sourceFrame = 0;    // where the next decode starts
};

bool SndfileDecoder::open(FileHandle& file, std::uint64_t sizeBytes, OpenError* error) {
    m_io.cursor.fd = file.fd();
    m_io.cursor.size = static_cast<std::int64_t>(sizeBytes);

    SF_VIRTUAL_IO io{vfLength, vfSeek, vfRead, vfWrite, vfTell};
    SF_INFO info{};
    m_sndfile.reset(sf_open_virtual(&io, SFM_READ, &info, &m_io));
    if (!m_sndfile || m_io.cursor.readFailed) {
        *error = m_io.cursor.readFailed ? OpenError::ReadFailed : OpenError::NotAudio;
        return false;
    }
    // MPEG found by libsndfile is MPEG our own probe refused: not trusted here.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG || !plausibleFormat(info.samplerate, info.channels)) {
        *error = OpenError::NotAudio;
        return false;
    }
    m_format.rate = info.samplerate;
    m_format.channels = info.channels;
    m_path = samplePathFor(info.format);
    m_io.shortReadsDecodeExactly = decodesShortReadsExactly(info.format);
    const std::size_t samples = kChunkFrames * static_cast<std::size_t>(info.channels);
    if (m_path == SamplePath::Int)
        m_intBuffer.resize(samples);
    if (m_path == SamplePath::Float) {
        m_floatBuffer.resize(samples);
        // Floats in [-1, 1) (float files as stored, even beyond): rounded and
        // clamped by us, not by libsndfile's own conversion.
        sf_command(m_sndfile.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    }

    if ((info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK)) == (SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM) &&
        info.frames > 0 && info.frames != SF_COUNT_MAX) {
        if (!readMsAdpcmTail(m_io.cursor.fd, sizeBytes, info.channels, static_cast<std::uint64_t>(info.frames),
                             &m_tail)) {
            *error = OpenError::ReadFailed;
            return false;
        }
        m_libraryFrames = static_cast<std::uint64_t>(info.frames);
    }

    // The header's frame count is a claim; a truncated file holds less.
    std::vector<std::int16_t> scratch(kChunkFrames * static_cast<std::size_t>(info.channels));
    if (info.frames == SF_COUNT_MAX || info.frames < 0) {
        // No count in the file (a cut Ogg stream): the only honest length is
        // what decoding yields. Costs one decode pass, for damaged files only.
        m_lengthFrames = countFrames(scratch.data(), kChunkFrames);
    } else {
        m_lengthFrames =
            probeLength(static_cast<std::uint64_t>(info.frames) + m_tail.frames, scratch.data(), kChunkFrames);
    }
    if (m_lengthFrames == 0) {
        *error = m_sourceFailed ? OpenError::ReadFailed : OpenError::NoFrames;
        return false;
    }
    m_handle = std::move(file);
    return true;
}

std::size_t SndfileDecoder::decode(std::int16_t* out, std::size_t frames) {
    std::size_t got = 0;
    if (m_tail.frames == 0) {
        got = decodeLibrary(out, frames);
    } else if (m_sourceFrame < m_libraryFrames) {
        got = decodeLibrary(out,
                            static_cast<std::size_t>(std::min<std::uint64_t>(frames, m_libraryFrames - m_sourceFrame)));
    } else {
        const std::size_t from = static_cast<std::size_t>(m_sourceFrame - m_libraryFrames);
        got = std::min(frames, m_tail.frames - std::min(from, m_tail.frames));
        const std::size_t ch = static_cast<std::size_t>(m_format.channels);
        std::copy_n(m_tail.samples.data() + from * ch, got * ch, out);
    }
    m_sourceFrame += got;
    return got;
}

std::size_t SndfileDecoder::decodeLibrary(std::int16_t* out, std::size_t frames) {
    SNDFILE* s = m_sndfile.get();
    // After a failed read libsndfile's block codecs serve the last block's
    // samples again (MS ADPCM does): nothing more from them.
    if (!s || (m_io.cursor.readFailed && !m_io.shortReadsDecodeExactly)) {
        m_sourceFailed = true;
        return 0;
    }
    const std::size_t channels = static_cast<std::size_t>(m_format.channels);
    std::size_t got = 0;
    switch (m_path) {
        case SamplePath::Short: {
            sf_count_t n = sf_readf_short(s, out, static_cast<sf_count_t>(frames));
            got = n > 0 ? static_cast<std::size_t>(n) : 0;
            break;
        }
        case SamplePath::Int: {
            sf_count_t n = sf_readf_int(s, m_intBuffer.data(), static_cast<sf_count_t>(std::min(frames, kChunkFrames)));
            got = n > 0 ? static_cast<std::size_t>(n) : 0;
            const std::size_t count = got * channels;
            for (std::size_t i = 0; i < count; ++i)
                out[i] = roundInt32ToInt16(m_intBuffer[i]);
            break;
        }
        case SamplePath::Float: {
            sf_count_t n =
                sf_readf_float(s, m_floatBuffer.data(), static_cast<sf_count_t>(std::min(frames, kChunkFrames)));
            got = n > 0 ? static_cast<std::size_t>(n) : 0;
            const std::size_t count = got * channels;
            for (std::size_t i = 0; i < count; ++i)
                out[i] = roundFloatToInt16(m_floatBuffer[i]);
            break;
        }
    }
    // A read that reached unreadable bytes was answered short, and the library
    // takes that for the end; it may still hold frames read before the error
    // (libFLAC buffers well ahead of what it decodes). Those play: the data
    // ends, failed, once the library has nothing more to give.
    if (got == 0 || !m_io.shortReadsDecodeExactly)
        noteReadFailure();
    return got;
}

bool SndfileDecoder::seekSource(std::uint64_t frame) {
    if (m_tail.frames > 0 && frame >= m_libraryFrames) {
        if (frame > m_libraryFrames + m_tail.frames)
            return false;
        m_sourceFrame = frame;
        return true;
    }
    m_sourceFrame = frame;
    auto seekTo = [this, frame] {
        m_io.cursor.readFailed = false;
        countLibrarySeek();
        return m_sndfile &&
               sf_seek(m_sndfile.get(), static_cast<sf_count_t>(frame), SEEK_SET) == static_cast<sf_count_t>(frame) &&
               !m_io.cursor.readFailed;
    };
    if (seekTo())
        return true;
    // A failed read or seek can leave a codec (FLAC) stuck in its error state;
    // a fresh handle on the same file seeks again. If that fails too, the
    // handle is left at 0: the caller puts it back where reading was.
    noteReadFailure();
    if (reopen() && seekTo())
        return true;
    noteReadFailure();
    if (!m_sndfile)
        reopen();
    return false;
}

bool SndfileDecoder::reopen() {
    m_sndfile.reset();
    m_io.cursor.offset = 0;
    SF_VIRTUAL_IO io{vfLength, vfSeek, vfRead, vfWrite, vfTell};
    SF_INFO info{};
    m_sndfile.reset(sf_open_virtual(&io, SFM_READ, &info, &m_io));
    if (m_sndfile && (m_io.cursor.readFailed || info.channels != m_format.channels || info.samplerate != m_format.rate))
        m_sndfile.reset();
    if (!m_sndfile)
        return false;
    if (m_path == SamplePath::Float)
        sf_command(m_sndfile.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return true;
}

// FLAC, by libFLAC's own stream decoder rather than through libsndfile, which
// ends the data at the first damaged frame and then seeks no more. libFLAC
// goes on: a frame with a wrong CRC is given as decoded, and past a frame it
// cannot read it finds the next one. Each frame is played at the place its
// header gives, the frames lost before it as silence: a damaged stretch costs
// its own length, and every frame keeps its place (as the flac tool's decode
// through errors does).
class FlacDecoder final : public BoundedDecoder {
public:
    ~FlacDecoder() override;
    bool open(FileHandle& file, std::uint64_t sizeBytes, const FlacStreamInfo& info, OpenError* error);
    // A FLAC frame decodes alone, and libFLAC's seek starts at the very sample.
    bool entersMidStreamExactly() const override { return true; }

protected:
    // A read error ends the data once libFLAC has given every frame it
    // decoded before it (it reads well ahead of what it decodes): the frames
    // before the unreadable bytes play.
    std::size_t decode(std::int16_t* out, std::size_t frames) override;
    bool seekSource(std::uint64_t frame) override;

private:
    std::size_t decodeLibrary(std::int16_t* out, std::size_t frames);
    bool seekLibrary(std::uint64_t frame);
    // After a failed read or seek: libFLAC on the file again, at frame 0.
    bool reopenLibrary();
    bool start();
    std::uint64_t measureLength(std::uint64_t claimedFrames, std::int16_t* scratch, std::size_t scratchFrames);
    void dropFrame() { m_frame.clear(); }
    std::size_t frameFrames() const { return m_frame.size() / static_cast<std::size_t>(m_format.channels); }

    static FLAC__StreamDecoderReadStatus onRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                void* user);
    static FLAC__StreamDecoderSeekStatus onSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* user);
    static FLAC__StreamDecoderTellStatus onTell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* user);
    static FLAC__StreamDecoderLengthStatus onLength(const FLAC__StreamDecoder*, FLAC__uint64* length, void* user);
    static FLAC__bool onEof(const FLAC__StreamDecoder*, void* user);
    static FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[], void* user);
    static void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* user);
    static void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user);

    FileHandle m_handle;  // declared first: closed after libFLAC is done with it
    // The file, in its own offsets; libFLAC is shown only the bytes from
    // m_streamStart on (what follows any ID3v2 tags), as a file of its own.
    FileCursor m_source;
    std::uint64_t m_streamStart = 0;
    FLAC__StreamDecoder* m_flac = nullptr;
    bool m_streamInfoSeen = false;
    std::uint64_t m_totalFrames = 0;  // STREAMINFO's count; 0: not known. Nothing is played past it.
    // STREAMINFO's smallest and largest blocks: where and how far before its
    // target a seek lands.
    std::uint64_t m_minBlockFrames = 0;
    std::uint64_t m_maxBlockFrames = 0;
    bool m_crcFailed = false;      // the frame libFLAC is about to give failed its CRC
    std::uint64_t m_streamAt = 0;  // where the last frame libFLAC gave ends (or its seek's target)
    // The last frame libFLAC gave, as 16-bit samples, and the place of its
    // first frame; m_position is where the next decodeLibrary call starts.
    std::vector<std::int16_t> m_frame;
    std::uint64_t m_frameStart = 0;
    std::uint64_t m_position = 0;
    bool m_ended = false;
};

FlacDecoder::~FlacDecoder() {
    if (m_flac)
        FLAC__stream_decoder_delete(m_flac);
}

bool FlacDecoder::open(FileHandle& file, std::uint64_t sizeBytes, const FlacStreamInfo& info, OpenError* error) {
    m_source.fd = file.fd();
    m_streamStart = info.streamStart;
    std::uint64_t lastFrameEnd = 0;
    m_source.size = static_cast<std::int64_t>(flacFramesEnd(file.fd(), sizeBytes, info, &lastFrameEnd));
    m_flac = FLAC__stream_decoder_new();
    if (!m_flac) {
        *error = OpenError::NotAudio;
        return false;
    }
    if (!start() || m_source.readFailed) {
        *error = m_source.readFailed ? OpenError::ReadFailed : OpenError::NotAudio;
        return false;
    }
    std::vector<std::int16_t> scratch(4096 * static_cast<std::size_t>(m_format.channels));
    if (m_totalFrames == 0) {
        m_lengthFrames = countFrames(scratch.data(), 4096);
    } else {
        m_lengthFrames = measureLength(lastFrameEnd > 0 ? std::min(m_totalFrames, lastFrameEnd) : m_totalFrames,
                                       scratch.data(), 4096);
    }
    if (m_lengthFrames == 0) {
        *error = m_sourceFailed ? OpenError::ReadFailed : OpenError::NoFrames;
        return false;
    }
    m_handle = std::move(file);
    return true;
}

// The frames a decode from 0 yields, when STREAMINFO and the last frame in the
// tail say `claimedFrames`: every frame plays at its place, the lost ones as
// silence, so the decode ends where the last frame that decodes ends. One
// seek near there and a short read find it; where no frame there decodes
// (damage at the very end), the claim stands and those frames play as
// silence. Bisecting with seeks would be misled by every damaged frame. Leaves
// the decoder at 0; 0 when a read of the file failed.
std::uint64_t FlacDecoder::measureLength(std::uint64_t claimedFrames, std::int16_t* scratch,
                                         std::size_t scratchFrames) {
    const std::uint64_t tail = 16384;
    const std::uint64_t start = claimedFrames > tail ? claimedFrames - tail : 0;
    std::uint64_t counted = 0;
    if (seekSource(start)) {
        while (start + counted < claimedFrames) {
            const std::size_t n = decode(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                      scratchFrames, claimedFrames - start - counted)));
            if (n == 0 || m_sourceFailed)
                break;
            counted += n;
        }
    }
    const bool failed = m_sourceFailed || !seekSource(0) || m_sourceFailed;
    m_sourceFailed = failed;
    if (failed)
        return 0;
    return counted > 0 ? start + counted : claimedFrames;
}

// Starts libFLAC on the file, at its first frame: false unless the STREAMINFO
// is one the engine plays, the same as at open.
bool FlacDecoder::start() {
    const AudioFormat before = m_format;
    m_streamInfoSeen = false;
    m_source.offset = static_cast<std::int64_t>(m_streamStart);
    if (FLAC__stream_decoder_init_stream(m_flac, onRead, onSeek, onTell, onLength, onEof, onWrite, onMetadata, onError,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return false;
    if (!FLAC__stream_decoder_process_until_end_of_metadata(m_flac) || !m_streamInfoSeen || m_source.readFailed)
        return false;
    if (before.channels != 0 && (before.channels != m_format.channels || before.rate != m_format.rate))
        return false;
    dropFrame();
    m_position = 0;
    m_streamAt = 0;
    m_crcFailed = false;
    m_ended = false;
    return true;
}

std::size_t FlacDecoder::decode(std::int16_t* out, std::size_t frames) {
    const std::size_t got = decodeLibrary(out, frames);
    if (got == 0 && m_source.readFailed)
        m_sourceFailed = true;
    return got;
}

bool FlacDecoder::seekSource(std::uint64_t frame) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1 && !reopenLibrary())
            break;
        m_source.readFailed = false;
        const bool ok = seekLibrary(frame);
        if (m_source.readFailed)
            m_sourceFailed = true;
        else if (ok)
            return true;
    }
    return false;
}

bool FlacDecoder::reopenLibrary() {
    FLAC__stream_decoder_finish(m_flac);
    m_source.readFailed = false;
    return start();
}

std::size_t FlacDecoder::decodeLibrary(std::int16_t* out, std::size_t frames) {
    const std::size_t channels = static_cast<std::size_t>(m_format.channels);
    std::size_t got = 0;
    while (got < frames) {
        const std::uint64_t frameEnd = m_frameStart + frameFrames();
        if (!m_frame.empty() && m_position < frameEnd) {
            std::size_t n = 0;
            if (m_position < m_frameStart) {
                // Frames lost before this one: silence in their place.
                n = static_cast<std::size_t>(std::min<std::uint64_t>(frames - got, m_frameStart - m_position));
                std::fill_n(out + got * channels, n * channels, std::int16_t(0));
            } else {
                const std::size_t from = static_cast<std::size_t>(m_position - m_frameStart);
                n = std::min(frames - got, frameFrames() - from);
                std::copy_n(m_frame.data() + from * channels, n * channels, out + got * channels);
            }
            got += n;
            m_position += n;
            continue;
        }
        dropFrame();
        if (m_ended)
            break;
        if (!FLAC__stream_decoder_process_single(m_flac) ||
            FLAC__stream_decoder_get_state(m_flac) >= FLAC__STREAM_DECODER_END_OF_STREAM) {
            // The end, or an error libFLAC cannot go on from; the last frame
            // it gave may still be there.
            m_ended = true;
            if (m_frame.empty())
                break;
        }
    }
    return got;
}

bool FlacDecoder::seekLibrary(std::uint64_t frame) {
    countLibrarySeek();
    if (FLAC__stream_decoder_get_state(m_flac) >= FLAC__STREAM_DECODER_END_OF_STREAM)
        FLAC__stream_decoder_flush(m_flac);
    dropFrame();
    m_ended = false;
    m_crcFailed = false;
    m_position = frame;
    // libFLAC's seek gives the frame it lands in otherwise than its decode
    // does where that frame is damaged (not silenced when its CRC fails), and
    // where it lands inside a frame, it places the silence it makes for a lost
    // frame after it as if the frame had been whole. So it lands two frames
    // early, at a frame's start where the blocks are all alike: the frames
    // from `frame` on are decoded as the decode from 0 decodes them, and those
    // before it are passed over.
    const std::uint64_t block = std::max<std::uint64_t>(m_maxBlockFrames, 16);
    const bool fixedBlocks = m_minBlockFrames == m_maxBlockFrames;
    for (std::uint64_t back = 1; back <= 4 && frame >= 2 * back * block; ++back) {
        if (back > 1)
            FLAC__stream_decoder_flush(m_flac);
        dropFrame();
        if (back > 1)
            countLibrarySeek();
        const std::uint64_t at = fixedBlocks ? (frame / block - 2 * back) * block : frame - 2 * back * block;
        m_streamAt = at;
        if (FLAC__stream_decoder_seek_absolute(m_flac, at))
            return !m_source.readFailed;
        if (m_source.readFailed)
            return false;
    }
    // Near the start, or nothing before it seeks (damage all around): the
    // decode from 0 comes to it, the frames before it decoded and passed over
    // at the next read.
    FLAC__stream_decoder_flush(m_flac);
    const bool restarted =
        FLAC__stream_decoder_reset(m_flac) && FLAC__stream_decoder_process_until_end_of_metadata(m_flac);
    dropFrame();
    m_streamAt = 0;
    m_crcFailed = false;
    return restarted && !m_source.readFailed;
}

FLAC__StreamDecoderReadStatus FlacDecoder::onRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                  void* user) {
    FileCursor& f = static_cast<FlacDecoder*>(user)->m_source;
    if (f.offset >= f.size) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    // Never past the end shown to libFLAC, should the file grow.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(*bytes, std::uint64_t(f.size - f.offset)));
    bool failed = false;
    *bytes = f.read(buffer, want, &failed);
    countBytesRead(*bytes);
    // A read error is not the end of the file: libFLAC stops there.
    if (failed && *bytes == 0)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// Seek, tell and length in the stream's offsets: from m_streamStart.
FLAC__StreamDecoderSeekStatus FlacDecoder::onSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* user) {
    auto* self = static_cast<FlacDecoder*>(user);
    FileCursor& f = self->m_source;
    const std::uint64_t streamBytes = static_cast<std::uint64_t>(f.size) - self->m_streamStart;
    if (offset > streamBytes || !f.seek(static_cast<std::int64_t>(self->m_streamStart + offset), SEEK_SET))
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus FlacDecoder::onTell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* user) {
    auto* self = static_cast<FlacDecoder*>(user);
    *offset = static_cast<std::uint64_t>(self->m_source.offset) - self->m_streamStart;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus FlacDecoder::onLength(const FLAC__StreamDecoder*, FLAC__uint64* length, void* user) {
    auto* self = static_cast<FlacDecoder*>(user);
    *length = static_cast<std::uint64_t>(self->m_source.size) - self->m_streamStart;
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool FlacDecoder::onEof(const FLAC__StreamDecoder*, void* user) {
    const FileCursor& f = static_cast<FlacDecoder*>(user)->m_source;
    return f.offset >= f.size;
}

FLAC__StreamDecoderWriteStatus FlacDecoder::onWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                    const FLAC__int32* const buffer[], void* user) {
    auto* self = static_cast<FlacDecoder*>(user);
    const bool crcFailed = self->m_crcFailed;
    self->m_crcFailed = false;
    const FLAC__FrameHeader& h = frame->header;
    const std::size_t channels = static_cast<std::size_t>(self->m_format.channels);
    std::uint64_t start = h.number.sample_number;
    std::uint64_t blockFrames = h.blocksize;
    // A frame of another shape, or placed past the stream's end, is damage
    // that the CRC-8 let through: not played. A frame that failed its CRC is
    // played only where it follows on: its header's place is not to be trusted.
    if (h.channels != channels || h.bits_per_sample < 4 || h.bits_per_sample > 32 ||
        h.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER ||
        (self->m_totalFrames > 0 && start >= self->m_totalFrames) || (crcFailed && start != self->m_streamAt)) {
        self->dropFrame();
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    if (self->m_totalFrames > 0)
        blockFrames = std::min<std::uint64_t>(blockFrames, self->m_totalFrames - start);
    const int shift = 32 - static_cast<int>(h.bits_per_sample);
    self->m_frame.resize(static_cast<std::size_t>(blockFrames) * channels);
    for (std::size_t c = 0; c < channels; ++c) {
        const FLAC__int32* in = buffer[c];
        std::int16_t* out = self->m_frame.data() + c;
        for (std::size_t i = 0; i < blockFrames; ++i, out += channels)
            *out = roundInt32ToInt16(static_cast<std::int32_t>(static_cast<std::uint32_t>(in[i]) << shift));
    }
    self->m_frameStart = start;
    self->m_streamAt = start + blockFrames;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacDecoder::onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* user) {
    auto* self = static_cast<FlacDecoder*>(user);
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO || self->m_streamInfoSeen)
        return;
    const FLAC__StreamMetadata_StreamInfo& si = metadata->data.stream_info;
    if (!plausibleFormat(long(si.sample_rate), long(si.channels)) || si.bits_per_sample < 4 || si.bits_per_sample > 32)
        return;
    self->m_streamInfoSeen = true;
    self->m_format.rate = static_cast<int>(si.sample_rate);
    self->m_format.channels = static_cast<int>(si.channels);
    self->m_totalFrames = si.total_samples;
    self->m_minBlockFrames = si.min_blocksize;
    self->m_maxBlockFrames = si.max_blocksize;
}

void FlacDecoder::onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user) {
    // Lost sync and bad headers need nothing: libFLAC looks for the next frame.
    if (status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH)
        static_cast<FlacDecoder*>(user)->m_crcFailed = true;
}

}  // namespace

#ifdef QUAVERN_ENGINE_TESTING
SndfileWorkForTesting sndfileWorkForTesting() {
    return {g_bytesRead.load(std::memory_order_relaxed), g_librarySeeks.load(std::memory_order_relaxed)};
}
#endif

std::unique_ptr<Decoder> openSndfileDecoder(FileHandle& file, std::uint64_t sizeBytes, OpenError* error) {
    FlacStreamInfo flac;
    if (readFlacStreamInfo(file.fd(), sizeBytes, 0, &flac))
        return openDecoder<FlacDecoder>(error, file, sizeBytes, flac);
    return openDecoder<SndfileDecoder>(error, file, sizeBytes);
}

std::unique_ptr<Decoder> openFlacDecoder(FileHandle& file, std::uint64_t sizeBytes, std::uint64_t streamStart,
                                         OpenError* error) {
    FlacStreamInfo flac;
    if (!readFlacStreamInfo(file.fd(), sizeBytes, streamStart, &flac)) {
        if (error)
            *error = OpenError::NotAudio;
        return nullptr;
    }
    return openDecoder<FlacDecoder>(error, file, sizeBytes, flac);
}

}  // namespace engine
