// Ogg Vorbis through libvorbisfile: its float output packed to 16 bits here,
// exactly as its own ov_read packs it (rounded to nearest, ties to even, and
// clipped), but several samples an instruction: ov_read's one sample at a time
// was a large share of a scan. Faster than the same stream through
// libsndfile, which converts through an extra float pass (docs/notes.md).
//
// libvorbisfile (1.3.7) is not safe on a damaged stream. When the bisection of
// ov_pcm_seek finds no page before its target (granule positions out of
// order, pages lost or garbled), it hands libogg the last page it saw, whose
// bytes its own later reads have moved: libogg then copies a negative size
// (a crash in every build, in the seek or in the next ov_read) or reads
// another page's bytes. Plain stdio callbacks fault in the same way; oggdec
// never seeks, so it plays such files. Its open also fails, leaking a list of
// serial numbers, when a later link of a chain cannot be opened. So:
//  - libvorbisfile sees a file only as the engine's own page walk finds it
//    (ogg_walk.h): whole pages, each with a valid checksum, each logical
//    stream's pages in order, each link (one file of a chain) only once its
//    Vorbis headers and a page with a granule position after them have been
//    read. A damaged stretch after the headers is left out, as oggdec's
//    sequential read skips it, and so is a link that never became whole; a
//    link broken inside its headers ends the file there (a file so broken in
//    its first link is refused).
//  - Where pages are missing, or the granule positions cannot be right (the
//    last one unset, beyond what the file could hold, running back), the
//    library never seeks by them: the length is counted by decoding, and a
//    seek decodes from the start, so every frame is where a decode from 0
//    puts it and the file plays whole.
//  - Whatever a stream makes the library do, each of its calls, and the open
//    as a whole, may read only a few times the file: past that a read fails,
//    as an I/O error would, and every open and seek ends.
#include "common.h"
#include "ogg_walk.h"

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

// What libvorbisfile needs of a link before it can open it: its Vorbis
// stream's three headers, read as it reads them, then a page of that stream
// with its granule position set. A link it could not open is never shown to
// it: it would refuse the whole file, and leak doing so (its list of the
// link's serial numbers; and, for a link in the middle of a chain that holds
// only headers or no page with a granule position, every link's headers, as
// its bisection of the links returns before freeing them).
class VorbisLinkCheck final : public OggLinkCheck {
public:
    VorbisLinkCheck() {
        ogg_stream_init(&m_headers, 0);
        vorbis_info_init(&m_info);
        vorbis_comment_init(&m_comment);
    }
    ~VorbisLinkCheck() override {
        ogg_stream_clear(&m_headers);
        vorbis_comment_clear(&m_comment);
        vorbis_info_clear(&m_info);
    }
    VorbisLinkCheck(const VorbisLinkCheck&) = delete;
    VorbisLinkCheck& operator=(const VorbisLinkCheck&) = delete;

    void reset() override {}

    bool begins(ogg_page* page) override {
        if (page->body_len < 7 || std::memcmp(page->body, "\x01vorbis", 7) != 0)
            return false;
        m_packets = 0;
        m_headersRead = false;
        ogg_stream_reset_serialno(&m_headers, ogg_page_serialno(page));
        vorbis_comment_clear(&m_comment);
        vorbis_info_clear(&m_info);
        vorbis_info_init(&m_info);
        vorbis_comment_init(&m_comment);
        return true;
    }

    Verdict page(ogg_page* page) override {
        if (m_headersRead)
            return ogg_page_granulepos(page) != -1 ? Verdict::Ready : Verdict::More;
        if (ogg_stream_pagein(&m_headers, page) != 0)
            return Verdict::Broken;
        ogg_packet packet;
        while (m_packets < 3) {
            const int got = ogg_stream_packetout(&m_headers, &packet);
            if (got == 0)
                return Verdict::More;
            if (got < 0 || vorbis_synthesis_headerin(&m_info, &m_comment, &packet) != 0)
                return Verdict::Broken;
            ++m_packets;
        }
        // Audio starts on a page of its own.
        m_headersRead = true;
        return Verdict::More;
    }

    bool headersRead() const override { return m_headersRead; }

    // A packet of one byte may yield half the long block.
    std::int64_t maxFramesPerByte() const override {
        const int block = vorbis_info_blocksize(const_cast<vorbis_info*>(&m_info), 1);
        return block > 0 ? block / 2 : 4096;
    }

private:
    int m_packets = 0;
    bool m_headersRead = false;
    ogg_stream_state m_headers;
    vorbis_info m_info;
    vorbis_comment m_comment;
};

// The file as libvorbisfile reads it: the walk's view of it, and how much
// more the library may read.
struct VorbisSource {
    OggViewReader view;  // over the decoder's cursor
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
        callLeftBytes = 4 * view.size + links * (4 << 20);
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
    const std::size_t got = source->view.read(ptr, want, &failed);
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
    return source->view.seek(offset, whence) ? 0 : -1;
}

long oggTell(void* user) { return static_cast<long>(static_cast<VorbisSource*>(user)->view.offset); }

class VorbisDecoder final : public CursorDecoder {
public:
    VorbisDecoder() { m_io.view.cursor = &m_source; }
    ~VorbisDecoder() override {
        if (m_opened)
            ov_clear(&m_vf);
    }
    bool open(FileHandle& file, std::uint64_t sizeBytes, std::shared_ptr<const OggWalk>* walk, OpenError* error);
    // libvorbisfile overlaps the packet before the entry as a sequential
    // decode does; where pages are missing or the granule positions are
    // wrong, its seek does not land where a decode from 0 is.
    bool entersMidStreamExactly() const override { return !m_decodeOnly; }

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
    // Frames are where a decode from 0 puts them, not where the granule
    // positions say: the length is counted by decoding, and a seek decodes
    // from the start to its frame (libvorbisfile's own seek bisects by
    // granule positions, and is not safe where they are wrong).
    bool m_decodeOnly = false;
    // Nothing has been decoded since the library was opened.
    bool m_atStart = false;
};

bool VorbisDecoder::open(FileHandle& file, std::uint64_t sizeBytes, std::shared_ptr<const OggWalk>* walk,
                         OpenError* error) {
    OggView view;
    if (walk && *walk) {
        view = (*walk)->view;
    } else {
        bool readFailed = false;
        VorbisLinkCheck check;
        view = walkOgg(file.fd(), static_cast<std::int64_t>(sizeBytes), check, &readFailed);
        if (readFailed) {
            *error = OpenError::ReadFailed;
            return false;
        }
        if (view.bytes == 0) {
            *error = OpenError::NotAudio;
            return false;
        }
        if (walk)
            *walk = std::make_shared<const OggWalk>(OggWalk{view, false});
    }
    m_source.fd = file.fd();
    m_source.size = static_cast<std::int64_t>(sizeBytes);
    m_io.view.spans = std::move(view.spans);
    m_io.view.size = view.bytes;
    m_io.links = std::max<std::int64_t>(view.links, 1);
    m_decodeOnly = view.decodeCounted();
    // Every open ends: all of it may read four times what one call may, far
    // more than an honest one reads.
    m_io.openLeftBytes = 4 * (4 * m_io.view.size + m_io.links * (4 << 20));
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
    m_atStart = true;
    // Finishing the open reads every link's headers and may move them.
    info = ov_info(&m_vf, 0);
    if (!info || !plausibleFormat(info->rate, info->channels)) {
        *error = OpenError::NotAudio;
        return false;
    }
    m_format.rate = static_cast<int>(info->rate);
    m_format.channels = info->channels;

    std::vector<std::int16_t> scratch(1024 * static_cast<std::size_t>(info->channels));
    if (m_decodeOnly) {
        m_lengthFrames = countFrames(scratch.data(), 1024);
    } else {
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
        m_lengthFrames = probeLength(claimed, scratch.data(), 1024);
    }
    if (m_lengthFrames == 0) {
        *error = m_sourceFailed ? OpenError::ReadFailed : OpenError::NoFrames;
        return false;
    }
    return true;
}

std::size_t VorbisDecoder::decodeLibrary(std::int16_t* out, std::size_t frames) {
    if (!m_opened)
        return 0;
    m_atStart = false;
    // A hole (a lost page) is skipped; a few in a row with no audio end the data.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int link = 0;
        float** pcm = nullptr;
        m_io.startCall();
        long n = ov_read_float(&m_vf, &pcm, static_cast<int>(std::min<std::size_t>(frames, 1 << 26)), &link);
        if (n > 0) {
            // A link of another format ends the data: it would play at the wrong speed or channels.
            vorbis_info* li = ov_info(&m_vf, link);
            if (!li || li->channels != m_format.channels || li->rate != m_format.rate)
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
    if (!m_decodeOnly) {
        m_io.startCall();
        return m_opened && ov_pcm_seek(&m_vf, static_cast<ogg_int64_t>(frame)) == 0 && !m_io.overBudget;
    }
    // From the start, which a fresh open of the library is, to the frame.
    if (!m_atStart && !reopenLibrary())
        return false;
    return decodeAndDrop(frame);
}

bool VorbisDecoder::reopenLibrary() {
    if (m_opened)
        ov_clear(&m_vf);
    m_opened = false;
    m_io.view.offset = 0;
    m_source.readFailed = false;
    ov_callbacks callbacks{oggRead, oggSeek, nullptr, oggTell};
    m_io.startCall();
    if (ov_open_callbacks(&m_io, &m_vf, nullptr, 0, callbacks) != 0) {
        if (m_source.readFailed)
            m_sourceFailed = true;
        return false;
    }
    m_opened = true;
    m_atStart = true;
    vorbis_info* info = ov_info(&m_vf, 0);
    return info && info->rate == m_format.rate && info->channels == m_format.channels && ov_seekable(&m_vf) != 0;
}

}  // namespace

std::unique_ptr<Decoder> openVorbisDecoder(FileHandle& file, std::uint64_t sizeBytes,
                                           std::shared_ptr<const OggWalk>* walk, OpenError* error) {
    return openDecoder<VorbisDecoder>(error, file, sizeBytes, walk);
}

}  // namespace engine
