// Ogg Vorbis through libvorbisfile: its float output packed to 16 bits here,
// exactly as its own ov_read packs it (rounded to nearest, ties to even, and
// clipped), but several samples an instruction: ov_read's one sample at a time
// was a tenth of a scan. Measured faster than the same stream through
// libsndfile, which converts through an extra float pass.
//
// libvorbisfile (1.3.7) is not safe on a damaged stream. When the bisection of
// ov_pcm_seek finds no page before its target (granule positions out of
// order, pages lost or garbled), it hands libogg the last page it saw, whose
// bytes its own later reads have moved: libogg then copies a negative size
// (a crash in every build, in the seek or in the next ov_read) or reads
// another page's bytes. Plain stdio callbacks fault in the same way; oggdec
// never seeks, so it plays such files. Its open also fails, leaking a list of
// serial numbers, when a later link of a chain cannot be opened. So:
//  - libvorbisfile sees a file only up to its first break: from byte 0,
//    whole pages one after another, each with a valid checksum, each logical
//    stream's pages numbered in order from its first page and its granule
//    positions never running back, each link (one file of a chain) only once
//    its Vorbis headers have been read. A damaged file plays up to the
//    damage, a chain up to its last whole link; a file broken before its
//    first audio page is refused.
//  - Whatever a stream makes the library do, each of its calls, and the open
//    as a whole, may read only a few times the file: past that a read fails,
//    as an I/O error would, and every open and seek ends.
#include "common.h"

#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUAVERN_VORBIS_SSE2 1
#endif

namespace engine {
namespace {

// One sample as ov_read packs it: f * 32768 rounded to nearest (ties to even),
// clipped to 16 bits. Past the 32-bit range (and for NaN) the processor's
// conversion that libvorbisfile uses yields the most negative integer, so
// such a sample is -32768 there too, whatever its sign.
inline std::int16_t packVorbisSample(float f) {
    const float x = f * 32768.0f;
#ifdef QUAVERN_VORBIS_SSE2
    const int v = _mm_cvtss_si32(_mm_set_ss(x));
#else
    const int v = x >= -2147483648.0f && x < 2147483648.0f ? static_cast<int>(std::lrintf(x)) : INT_MIN;
#endif
    return static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
}

// Interleaves `frames` frames of `channels` planes into `out`, packed as above.
void packVorbisFrames(float* const* pcm, int channels, std::size_t frames, std::int16_t* out) {
    std::size_t i = 0;
#ifdef QUAVERN_VORBIS_SSE2
    // The same conversion four samples at a time; the pack saturates as the
    // clip does (the most negative integer becomes -32768).
    const __m128 scale = _mm_set1_ps(32768.0f);
    if (channels == 2) {
        const float* left = pcm[0];
        const float* right = pcm[1];
        for (; i + 4 <= frames; i += 4) {
            const __m128i l = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(left + i), scale));
            const __m128i r = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(right + i), scale));
            const __m128i l16 = _mm_packs_epi32(l, l);
            const __m128i r16 = _mm_packs_epi32(r, r);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(l16, r16));
        }
    } else if (channels == 1) {
        const float* mono = pcm[0];
        for (; i + 8 <= frames; i += 8) {
            const __m128i a = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(mono + i), scale));
            const __m128i b = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(mono + i + 4), scale));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
        }
    }
#endif
    const auto stride = static_cast<std::size_t>(channels);
    for (int c = 0; c < channels; ++c) {
        const float* src = pcm[c];
        for (std::size_t j = i; j < frames; ++j)
            out[j * stride + static_cast<std::size_t>(c)] = packVorbisSample(src[j]);
    }
}

// Follows an Ogg file page by page to where libvorbisfile may safely read it.
// A link (one file of a chain) is a group of first pages, one per logical
// stream, then their pages; it counts only once its Vorbis stream's three
// headers have been read as libvorbisfile reads them, so that a link it
// could not open is never shown to it (it would refuse the whole file, and
// leak its list of the link's serial numbers doing so).
class OggScan {
public:
    OggScan() {
        ogg_stream_init(&m_headers, 0);
        vorbis_info_init(&m_info);
        vorbis_comment_init(&m_comment);
    }
    ~OggScan() {
        ogg_stream_clear(&m_headers);
        vorbis_comment_clear(&m_comment);
        vorbis_info_clear(&m_info);
    }
    OggScan(const OggScan&) = delete;
    OggScan& operator=(const OggScan&) = delete;

    // The page of `bytes` bytes that comes next; false if it breaks the
    // stream, which then ends before it (before its link, if that link never
    // became whole).
    bool add(ogg_page* page, long bytes) {
        const long serial = ogg_page_serialno(page);
        const long number = ogg_page_pageno(page);
        const ogg_int64_t granule = ogg_page_granulepos(page);
        auto it =
            std::find_if(m_streams.begin(), m_streams.end(), [serial](const Stream& s) { return s.serial == serial; });
        if (ogg_page_bos(page)) {
            if (!m_inFirstPages && !m_streams.empty()) {
                // A new link: only after a whole one, and with serial numbers
                // of its own (libvorbisfile finds links by their change).
                if (!m_linkReady)
                    return false;
                m_previousSerials.clear();
                for (const Stream& s : m_streams)
                    m_previousSerials.push_back(s.serial);
                m_streams.clear();
                it = m_streams.end();
                m_linkStart = m_intactBytes;
                m_linkReady = false;
                m_haveVorbis = false;
            }
            if (number != 0 || it != m_streams.end() ||
                std::find(m_previousSerials.begin(), m_previousSerials.end(), serial) != m_previousSerials.end())
                return false;
            m_inFirstPages = true;
            it = m_streams.insert(m_streams.end(), Stream{serial, 0, -1, false});
            if (!m_haveVorbis && page->body_len >= 7 && std::memcmp(page->body, "\x01vorbis", 7) == 0)
                startHeaders(serial);
        } else {
            m_inFirstPages = false;
            if (it == m_streams.end() || it->ended || number != it->nextPage ||
                (granule != -1 && granule < it->granule))
                return false;
        }
        if (m_haveVorbis && serial == m_vorbisSerial && !m_linkReady && !readHeaders(page))
            return false;
        it->nextPage = number + 1;
        if (granule != -1)
            it->granule = granule;
        it->ended = ogg_page_eos(page) != 0;
        m_intactBytes += bytes;
        return true;
    }

    // Where the intact stream ends: after its last whole link's last good page.
    std::int64_t intactBytes() const { return m_linkReady ? m_intactBytes : m_linkStart; }
    // The whole links before that.
    std::int64_t wholeLinks() const { return m_wholeLinks; }

private:
    struct Stream {
        long serial;
        long nextPage;
        ogg_int64_t granule;
        bool ended;
    };

    void startHeaders(long serial) {
        m_haveVorbis = true;
        m_vorbisSerial = serial;
        m_headerPackets = 0;
        ogg_stream_reset_serialno(&m_headers, static_cast<int>(serial));
        vorbis_comment_clear(&m_comment);
        vorbis_info_clear(&m_info);
        vorbis_info_init(&m_info);
        vorbis_comment_init(&m_comment);
    }

    bool readHeaders(ogg_page* page) {
        if (ogg_stream_pagein(&m_headers, page) != 0)
            return false;
        ogg_packet packet;
        while (m_headerPackets < 3) {
            const int got = ogg_stream_packetout(&m_headers, &packet);
            if (got == 0)
                return true;
            if (got < 0 || vorbis_synthesis_headerin(&m_info, &m_comment, &packet) != 0)
                return false;
            ++m_headerPackets;
        }
        m_linkReady = true;
        ++m_wholeLinks;
        return true;
    }

    std::vector<Stream> m_streams;  // the current link's logical streams
    std::vector<long> m_previousSerials;
    bool m_inFirstPages = false;  // the pages so far of this link are all first pages
    std::int64_t m_intactBytes = 0;
    std::int64_t m_linkStart = 0;
    bool m_linkReady = false;
    std::int64_t m_wholeLinks = 0;
    bool m_haveVorbis = false;  // the link's Vorbis stream has begun
    long m_vorbisSerial = 0;
    int m_headerPackets = 0;
    ogg_stream_state m_headers;
    vorbis_info m_info;
    vorbis_comment m_comment;
};

struct IntactOgg {
    std::int64_t bytes = 0;  // where the intact stream ends (see above)
    std::int64_t links = 0;  // the whole links before that
};

// `readFailed` is set on an I/O error.
IntactOgg intactOgg(int fd, std::int64_t size, bool* readFailed) {
    constexpr long kChunkBytes = 64 * 1024;
    OggScan scan;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    std::int64_t readTo = 0;
    for (;;) {
        ogg_page page;
        const long n = ogg_sync_pageseek(&sync, &page);
        if (n > 0) {
            // A page where the last one ended (bytes skipped show as n < 0).
            if (!scan.add(&page, n))
                break;
            continue;
        }
        if (n < 0 || readTo >= size)
            break;  // not a page (damaged, or not Ogg), or the file ends inside one
        char* buffer = ogg_sync_buffer(&sync, kChunkBytes);
        ReadStatus status = ReadStatus::Complete;
        const std::size_t got =
            readAt(fd, static_cast<std::uint64_t>(readTo), buffer,
                   static_cast<std::size_t>(std::min<std::int64_t>(kChunkBytes, size - readTo)), &status);
        if (status == ReadStatus::Failed)
            *readFailed = true;
        if (got == 0 || status == ReadStatus::Failed)
            break;
        ogg_sync_wrote(&sync, static_cast<long>(got));
        readTo += static_cast<std::int64_t>(got);
    }
    ogg_sync_clear(&sync);
    return IntactOgg{scan.intactBytes(), scan.wholeLinks()};
}

// The file as libvorbisfile reads it: the intact stream, and how much more
// the library may read.
struct VorbisSource {
    FileCursor* cursor = nullptr;  // the decoder's
    std::int64_t links = 1;
    // What the call under way may still read. An honest seek or open reads a
    // few chunks per step of its bisection, and the open also reads back from
    // each link's end in 64 KiB steps: four times the file and 4 MiB a link
    // leave room for the longest. A seek counts as a read of 4 KiB: a
    // bisection gone wrong may also seek and seek without reading.
    std::int64_t callLeftBytes = 0;
    // While the decoder opens: what the open as a whole (the library's open,
    // then the seeks and reads that measure the length) may still read.
    std::int64_t openLeftBytes = INT64_MAX;
    bool overBudget = false;  // a call stopped on its budget

    static constexpr std::int64_t kSeekCostBytes = 4096;

    void startCall() {
        callLeftBytes = 4 * cursor->size + links * (4 << 20);
        overBudget = false;
    }
    std::int64_t leftBytes() const { return std::min(callLeftBytes, openLeftBytes); }
    void spend(std::int64_t bytes) {
        callLeftBytes -= bytes;
        openLeftBytes -= bytes;
    }
};

size_t oggRead(void* ptr, size_t size, size_t count, void* user) {
    if (size == 0 || count == 0)
        return 0;
    auto* source = static_cast<VorbisSource*>(user);
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(size * count), std::max<std::int64_t>(source->leftBytes(), 0)));
    if (want == 0) {
        source->overBudget = true;
        errno = EIO;
        return 0;
    }
    bool failed = false;
    const std::size_t got = source->cursor->read(ptr, want, &failed);
    source->spend(static_cast<std::int64_t>(got));
    // libvorbisfile tells an error from the end by errno after a short read.
    if (failed)
        errno = EIO;
    return got / size;
}

int oggSeek(void* user, ogg_int64_t offset, int whence) {
    auto* source = static_cast<VorbisSource*>(user);
    source->spend(VorbisSource::kSeekCostBytes);
    if (source->leftBytes() < 0) {
        source->overBudget = true;
        return -1;
    }
    return source->cursor->seek(offset, whence) ? 0 : -1;
}

long oggTell(void* user) { return static_cast<long>(static_cast<VorbisSource*>(user)->cursor->offset); }

class VorbisDecoder final : public CursorDecoder {
public:
    VorbisDecoder() { m_io.cursor = &m_source; }
    ~VorbisDecoder() override {
        if (m_opened)
            ov_clear(&m_vf);
    }
    bool open(FileHandle& file, std::uint64_t sizeBytes, OpenError* error);
    // libvorbisfile overlaps the packet before the entry as a sequential decode does.
    bool entersMidStreamExactly() const override { return true; }

protected:
    std::size_t decodeLibrary(std::int16_t* out, std::size_t frames) override;
    bool seekLibrary(std::uint64_t frame) override;
    // A read error inside a seek leaves libvorbisfile unable to seek again;
    // a fresh open of the same file can.
    bool reopenLibrary() override;

private:
    bool openLibrary(OpenError* error);

    VorbisSource m_io;
    OggVorbis_File m_vf{};
    bool m_opened = false;
};

bool VorbisDecoder::open(FileHandle& file, std::uint64_t sizeBytes, OpenError* error) {
    bool readFailed = false;
    const IntactOgg intact = intactOgg(file.fd(), static_cast<std::int64_t>(sizeBytes), &readFailed);
    if (readFailed) {
        *error = OpenError::ReadFailed;
        return false;
    }
    m_source.fd = file.fd();
    m_source.size = intact.bytes;
    m_io.links = std::max<std::int64_t>(intact.links, 1);
    // Every open ends: all of it may read four times what one call may, far
    // more than an honest one reads.
    m_io.openLeftBytes = 4 * (4 * m_source.size + m_io.links * (4 << 20));
    const bool opened = openLibrary(error);
    m_io.openLeftBytes = INT64_MAX;
    if (opened)
        m_handle = std::move(file);
    return opened;
}

bool VorbisDecoder::openLibrary(OpenError* error) {
    ov_callbacks callbacks{oggRead, oggSeek, nullptr, oggTell};
    // A header's rate is refused before libvorbisfile decodes anything at it.
    m_io.startCall();
    if (ov_test_callbacks(&m_io, &m_vf, nullptr, 0, callbacks) != 0) {
        *error = m_source.readFailed ? OpenError::ReadFailed : OpenError::NotAudio;
        return false;
    }
    m_opened = true;
    vorbis_info* info = ov_info(&m_vf, 0);
    if (!info || !plausibleFormat(info->rate, info->channels)) {
        *error = OpenError::NotAudio;
        return false;
    }
    m_io.startCall();
    if (ov_test_open(&m_vf) != 0 || m_source.readFailed || m_io.overBudget || ov_seekable(&m_vf) == 0) {
        *error = m_source.readFailed ? OpenError::ReadFailed : OpenError::NotAudio;
        return false;
    }
    // Finishing the open reads every link's headers and may move them.
    info = ov_info(&m_vf, 0);
    if (!info || !plausibleFormat(info->rate, info->channels)) {
        *error = OpenError::NotAudio;
        return false;
    }
    m_format.rate = static_cast<int>(info->rate);
    m_format.channels = info->channels;

    // Chained streams count while their format stays that of the first link.
    std::uint64_t claimed = 0;
    for (long link = 0; link < ov_streams(&m_vf); ++link) {
        vorbis_info* li = ov_info(&m_vf, static_cast<int>(link));
        if (!li || li->channels != info->channels || li->rate != info->rate)
            break;
        ogg_int64_t n = ov_pcm_total(&m_vf, static_cast<int>(link));
        if (n > 0)
            claimed += static_cast<std::uint64_t>(n);
    }
    if (claimed == 0) {
        *error = OpenError::NoFrames;
        return false;
    }
    std::vector<std::int16_t> scratch(1024 * static_cast<std::size_t>(info->channels));
    m_lengthFrames = probeLength(claimed, scratch.data(), 1024);
    if (m_lengthFrames == 0) {
        *error = m_sourceFailed ? OpenError::ReadFailed : OpenError::NoFrames;
        return false;
    }
    return true;
}

std::size_t VorbisDecoder::decodeLibrary(std::int16_t* out, std::size_t frames) {
    if (!m_opened)
        return 0;
    // A hole (a lost page) is skipped; a few in a row with no audio end the data.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int link = 0;
        float** pcm = nullptr;
        m_io.startCall();
        long n = ov_read_float(&m_vf, &pcm, static_cast<int>(std::min<std::size_t>(frames, 1 << 26)), &link);
        if (n > 0) {
            vorbis_info* li = ov_info(&m_vf, link);
            if (!li || li->channels != m_format.channels)
                return 0;
            const auto got = std::min(static_cast<std::size_t>(n), frames);
            packVorbisFrames(pcm, m_format.channels, got, out);
            return got;
        }
        if (n != OV_HOLE)
            return 0;
    }
    return 0;
}

bool VorbisDecoder::seekLibrary(std::uint64_t frame) {
    m_io.startCall();
    return m_opened && ov_pcm_seek(&m_vf, static_cast<ogg_int64_t>(frame)) == 0 && !m_io.overBudget;
}

bool VorbisDecoder::reopenLibrary() {
    if (m_opened)
        ov_clear(&m_vf);
    m_opened = false;
    m_source.offset = 0;
    m_source.readFailed = false;
    ov_callbacks callbacks{oggRead, oggSeek, nullptr, oggTell};
    m_io.startCall();
    if (ov_open_callbacks(&m_io, &m_vf, nullptr, 0, callbacks) != 0) {
        if (m_source.readFailed)
            m_sourceFailed = true;
        return false;
    }
    m_opened = true;
    vorbis_info* info = ov_info(&m_vf, 0);
    return info && info->rate == m_format.rate && info->channels == m_format.channels && ov_seekable(&m_vf) != 0;
}

}  // namespace

std::unique_ptr<Decoder> openVorbisDecoder(FileHandle& file, std::uint64_t sizeBytes, OpenError* error) {
    return openDecoder<VorbisDecoder>(error, file, sizeBytes);
}

}  // namespace engine
