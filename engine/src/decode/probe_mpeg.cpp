#include "probe.h"
#include "fileio.h"

#include <libopenmpt/libopenmpt.h>

#include <cstring>
#include <vector>

namespace engine {
namespace {

// kbit/s by [version is MPEG-1 ? 0 : 1][layer - 1][index].
constexpr int kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
constexpr int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// Consecutive frames the chain must hold: four chained headers by chance in
// noise or in a module's sample data are far too unlikely to matter.
constexpr int kChainFrames = 4;
// How far past the ID3v2 tags the first frame may start (junk some encoders leave).
constexpr std::size_t kSyncSearchBytes = 4096;
// Largest frame a header parsed here describes: layer II at 160 kbit/s and
// 8 kHz (MPEG-2.5), with padding, 2881 bytes.
constexpr std::size_t kMaxFrameBytes = 2900;

// A frame's length is factor * bitrate / rate bytes, the factor being its
// samples / 8: layer I 384 samples, MPEG-2 and 2.5 layer III 576, otherwise 1152.
int frameLengthFactor(int version, int layer) { return layer == 1 ? 48 : (layer == 3 && version != 0) ? 72 : 144; }
// ID3v2 tags are skipped, but never more than this many in a row.
constexpr int kMaxId3Tags = 8;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The Xing/Info tag sits after the side information of the first frame.
void readXingTag(const unsigned char* frame, std::size_t available, const MpegHeader& h, MpegProbe* probe) {
    if (h.layer != 3)
        return;
    std::size_t side = h.version == 0 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    std::size_t at = 4 + side;
    if (!(frame[1] & 1))
        at += 2;  // CRC present
    if (at + 16 > available || at + 16 > h.frameBytes)
        return;
    const unsigned char* t = frame + at;
    if (std::memcmp(t, "Xing", 4) != 0 && std::memcmp(t, "Info", 4) != 0)
        return;
    probe->hasTag = true;
    std::uint32_t flags = be32(t + 4);
    std::size_t field = 8;
    if (flags & 1) {
        probe->hasTagFrames = true;
        probe->tagFrames = be32(t + field);
        field += 4;
    }
    if (flags & 2) {
        probe->hasTagBytes = true;
        probe->tagBytes = be32(t + field);
    }
}

}  // namespace

bool parseMpegHeader(const unsigned char* p, MpegHeader* h) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    int versionBits = (p[1] >> 3) & 3;
    int layerBits = (p[1] >> 1) & 3;
    int bitrateIndex = (p[2] >> 4) & 15;
    int rateIndex = (p[2] >> 2) & 3;
    int padding = (p[2] >> 1) & 1;
    int emphasis = p[3] & 3;
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 ||
        emphasis == 2)
        return false;
    h->version = versionBits == 3 ? 0 : versionBits == 2 ? 1 : 2;
    h->layer = 4 - layerBits;
    h->bitrateIndex = bitrateIndex;
    h->rate = kRates[h->version][rateIndex];
    h->channels = ((p[3] >> 6) & 3) == 3 ? 1 : 2;
    long bitrate = kBitrates[h->version == 0 ? 0 : 1][h->layer - 1][bitrateIndex] * 1000L;
    // Layer I counts in 4-byte slots, padding included; the others in bytes.
    const long slot = h->layer == 1 ? 4 : 1;
    h->frameBytes =
        static_cast<std::size_t>((frameLengthFactor(h->version, h->layer) / slot * bitrate / h->rate + padding) * slot);
    return h->frameBytes >= 4;
}

bool id3v2TagsEnd(int fd, std::uint64_t* end) {
    std::uint64_t at = 0;
    for (int i = 0; i < kMaxId3Tags; ++i) {
        unsigned char id3[10];
        if (readAt(fd, at, id3, sizeof id3) != sizeof id3 || std::memcmp(id3, "ID3", 3) != 0)
            break;
        if ((id3[6] | id3[7] | id3[8] | id3[9]) & 0x80)
            return false;  // not a syncsafe size
        std::uint64_t body =
            (std::uint64_t(id3[6]) << 21) | (std::uint64_t(id3[7]) << 14) | (std::uint64_t(id3[8]) << 7) | id3[9];
        at += 10 + body + ((id3[5] & 0x10) ? 10 : 0);  // footer flag
    }
    *end = at;
    return true;
}

bool probeMpeg(int fd, std::uint64_t sizeBytes, MpegProbe* probe) {
    *probe = MpegProbe{};
    std::uint64_t start = 0;
    if (!id3v2TagsEnd(fd, &start) || start >= sizeBytes)
        return false;

    const std::size_t window = kSyncSearchBytes + kChainFrames * kMaxFrameBytes;
    std::vector<unsigned char> buf(window);
    std::size_t got = readAt(fd, start, buf.data(), window);
    if (got < 4)
        return false;
    const std::uint64_t endOfData = sizeBytes - start;  // bytes from `start` to end of file

    for (std::size_t pos = 0; pos < kSyncSearchBytes && pos + 4 <= got; ++pos) {
        MpegHeader first;
        if (!parseMpegHeader(buf.data() + pos, &first))
            continue;
        std::size_t at = pos;
        int chained = 0;
        MpegHeader h = first;
        bool ok = true;
        while (chained < kChainFrames) {
            ++chained;
            at += h.frameBytes;
            if (at == endOfData)
                break;  // a short file: the chain ends exactly at its end
            if (chained == kChainFrames)
                break;
            if (at + 4 > got) {
                ok = false;
                break;
            }
            if (!parseMpegHeader(buf.data() + at, &h) || h.version != first.version || h.layer != first.layer ||
                h.rate != first.rate) {
                // A 128-byte ID3v1 tag right at the end also ends a short file.
                ok = at + 128 == endOfData && at + 3 <= got && std::memcmp(buf.data() + at, "TAG", 3) == 0;
                break;
            }
        }
        if (!ok)
            continue;
        probe->firstFrameOffset = start + pos;
        probe->version = first.version;
        probe->bitrateIndex = first.bitrateIndex;
        probe->layer = first.layer;
        probe->rate = first.rate;
        probe->channels = first.channels;
        readXingTag(buf.data() + pos, got - pos, first, probe);
        return true;
    }
    return false;
}

std::uint64_t countCbrFrames(int fd, std::uint64_t sizeBytes, const MpegProbe& probe) {
    // A VBRI tag (the other VBR header) sits 32 bytes into the first frame.
    unsigned char vbri[4];
    if (readAt(fd, probe.firstFrameOffset + 36, vbri, 4) == 4 && std::memcmp(vbri, "VBRI", 4) == 0)
        return 0;
    if (probe.hasTag)
        return 0;

    std::uint64_t end = sizeBytes;
    unsigned char tag[3];
    if (sizeBytes >= probe.firstFrameOffset + 128 && readAt(fd, sizeBytes - 128, tag, 3) == 3 &&
        std::memcmp(tag, "TAG", 3) == 0)
        end -= 128;
    if (end <= probe.firstFrameOffset)
        return 0;
    const std::uint64_t dataBytes = end - probe.firstFrameOffset;

    // Mean frame length in bytes as the fraction num / den; padding slots keep
    // every frame's start within a byte or two of k * num / den.
    const std::uint64_t bitrate =
        std::uint64_t(kBitrates[probe.version == 0 ? 0 : 1][probe.layer - 1][probe.bitrateIndex]) * 1000;
    const auto perSecond = static_cast<std::uint64_t>(frameLengthFactor(probe.version, probe.layer));
    const std::uint64_t num = perSecond * bitrate;
    const std::uint64_t den = static_cast<std::uint64_t>(probe.rate);
    const std::uint64_t frames = (dataBytes * den + num / 2) / num;
    if (frames < 2)
        return 0;

    // Where frame k starts, give or take the slack; true when a header of the
    // same stream is there, and (for the last frame) it ends exactly at `end`.
    auto frameAt = [&](std::uint64_t k, bool last) {
        const std::uint64_t expected = probe.firstFrameOffset + k * num / den;
        for (int delta : {0, -1, 1, -2, 2}) {
            const std::uint64_t at = expected + static_cast<std::uint64_t>(std::int64_t(delta));
            unsigned char bytes[4];
            MpegHeader h;
            if (at < probe.firstFrameOffset || readAt(fd, at, bytes, 4) != 4 || !parseMpegHeader(bytes, &h))
                continue;
            if (h.version != probe.version || h.layer != probe.layer || h.rate != probe.rate ||
                h.bitrateIndex != probe.bitrateIndex)
                continue;
            if (!last || at + h.frameBytes == end)
                return true;
        }
        return false;
    };
    constexpr std::uint64_t kCheckpoints = 32;
    for (std::uint64_t i = 1; i < kCheckpoints; ++i)
        if (!frameAt(i * (frames - 1) / kCheckpoints, false))
            return 0;
    return frameAt(frames - 1, true) ? frames : 0;
}

bool plausibleMeanFrameBytes(const MpegProbe& probe, double meanBytes) {
    if (probe.layer < 1 || probe.layer > 3 || probe.rate <= 0)
        return false;
    const int* rates = kBitrates[probe.version == 0 ? 0 : 1][probe.layer - 1];
    const double perSecond = frameLengthFactor(probe.version, probe.layer);
    const double lowest = perSecond * rates[1] * 1000 / probe.rate;
    const double highest = perSecond * rates[14] * 1000 / probe.rate + (probe.layer == 1 ? 4 : 1);
    return meanBytes >= lowest - 1 && meanBytes <= highest;
}

bool looksLikeModule(const unsigned char* head, std::size_t headBytes, std::uint64_t sizeBytes) {
    int result = openmpt_probe_file_header(OPENMPT_PROBE_FILE_HEADER_FLAGS_DEFAULT, head, headBytes, sizeBytes,
                                           openmpt_log_func_silent, nullptr, openmpt_error_func_ignore, nullptr,
                                           nullptr, nullptr);
    return result == OPENMPT_PROBE_FILE_HEADER_RESULT_SUCCESS;
}

}  // namespace engine
