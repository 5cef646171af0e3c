// Ogg Opus through libopusfile. Opus always decodes at 48,000 Hz: the "input
// sample rate" in its header only records what the encoder was fed, and is not
// a playback rate. libopusfile trims the pre-skip at the start and the end by
// the last granule position, so the length is exact. It also replaced
// libsndfile here, whose failed open of a damaged Opus stream leaked its Vorbis
// state.
//
// A last granule position that cannot be right (unset, past what the bytes
// could hold, below the previous page's) leaves libopusfile's length and its
// seeks going by wrong positions, while its sequential read, as opusdec's,
// plays the last page's packets too (or drops them, for one running back). Such a file, and one with pages missing, is never timed by
// its granule positions (ogg_walk.h's decode-counted view): the length is
// counted by decoding, the pre-skip still trimmed at the start, and a seek
// decodes from the start, so the frames are where a decode from 0 (and
// opusdec) puts them, with no silence made up at the end and none cut off.
//
// libopusfile (0.12) leaks a link's tags when its open fails on a later link
// of a chain whose headers it has read but whose first audio page it cannot
// use (op_bisect_forward_serialno parses the tags, op_find_initial_pcm_offset
// fails, and the link is never counted, so op_free never frees them). So it
// is shown the file only as the engine's page walk finds it (ogg_walk.h): only
// links whose headers and first audio page are those it opens, damaged
// stretches after the headers left out (where pages are missing, a decode
// from 0 yields less than the granule positions count: decode-counted too).
//
// A second decoder entered mid-stream (libopusfile's seek resets the decoder
// and decodes a little before its target) gives the very samples of a decode
// from 0 only once its state has become the sequential decoder's. CELT's does:
// each band's energy is predicted from the frame before by a factor below one
// (a half for 20 ms frames, more for shorter ones), so a difference shrinks
// frame by frame until the float rounding absorbs it, and the overlap, the
// post-filter and the de-emphasis forget sooner still. SILK's does not: its
// long-term predictor is fed from the decoded, rounded samples, and through
// voiced sound two decoders entered at different places may go on differing
// by a few steps with no end. So only a stream coded by CELT alone, in every
// packet of every link, is entered so, with a second of warm-up; the rest,
// and the decode-counted files, are read by one thread.
#include "common.h"
#include "ogg_walk.h"

#include <opusfile.h>

#include <algorithm>
#include <climits>

namespace engine {
namespace {

constexpr int kOpusRate = 48000;
// The longest an Opus packet lasts: 120 ms at 48 kHz.
constexpr int kMaxPacketFrames = 5760;
// What an entered CELT stream decodes and drops (above): a second, many times
// the frames after which its energies are the sequential decode's.
constexpr std::uint64_t kCeltWarmUpFrames = kOpusRate;

// A packet's first byte names its configuration; 16 and up are CELT alone,
// below that SILK alone or the hybrid of both.
bool usesSilk(const unsigned char* packet, long bytes) { return bytes > 0 && (packet[0] >> 3) < 16; }

// Whether a packet that begins on `page` uses SILK. Its segment table gives
// where each packet begins: at a segment after one shorter than 255 bytes,
// and at the first, unless that continues a packet of the page before.
bool pageBeginsSilkPacket(const ogg_page& page) {
    const unsigned char* header = page.header;
    const int segments = header[26];
    const unsigned char* lacing = header + 27;
    bool begins = (header[5] & 0x01) == 0;
    long offset = 0;
    for (int i = 0; i < segments && offset < page.body_len; ++i) {
        if (begins && usesSilk(page.body + offset, lacing[i]))
            return true;
        begins = lacing[i] < 255;
        offset += lacing[i];
    }
    return false;
}

// What libopusfile needs of a link before it opens it, as it reads it: an
// identification header it parses on a first page, a comment header it
// parses alone on its page(s), then a page completing at least one audio
// packet whose granule position is set and holds the packets on that page
// (or, on the stream's last page, at least the pre-skip).
class OpusLinkCheck final : public OggLinkCheck {
public:
    OpusLinkCheck() { ogg_stream_init(&m_stream, 0); }
    ~OpusLinkCheck() override { ogg_stream_clear(&m_stream); }
    OpusLinkCheck(const OpusLinkCheck&) = delete;
    OpusLinkCheck& operator=(const OpusLinkCheck&) = delete;

    void reset() override { m_state = State::Head; }

    bool begins(ogg_page* page) override {
        ogg_stream_reset_serialno(&m_stream, ogg_page_serialno(page));
        ogg_packet packet;
        OpusHead head;
        if (ogg_stream_pagein(&m_stream, page) != 0 || ogg_stream_packetout(&m_stream, &packet) != 1 ||
            opus_head_parse(&head, packet.packet, static_cast<std::size_t>(packet.bytes)) != 0)
            return false;
        m_preSkip = head.pre_skip;
        // More than one Opus stream a packet (more than two channels): the
        // others' configurations are not looked at.
        if (head.stream_count != 1)
            m_celtOnly = false;
        m_state = State::Tags;
        return true;
    }

    Verdict page(ogg_page* page) override {
        if (ogg_page_bos(page))
            return Verdict::More;  // its packet was read by begins()
        if (ogg_stream_pagein(&m_stream, page) != 0)
            return Verdict::Broken;
        ogg_packet packet;
        if (m_state == State::Tags) {
            const int got = ogg_stream_packetout(&m_stream, &packet);
            if (got == 0)
                return Verdict::More;
            if (got < 0 || opus_tags_parse(nullptr, packet.packet, static_cast<std::size_t>(packet.bytes)) != 0)
                return Verdict::Broken;
            // The comment header ends its page, alone.
            if (ogg_stream_packetout(&m_stream, &packet) != 0 || page->header[page->header_len - 1] == 255)
                return Verdict::Broken;
            m_state = State::Audio;
            return Verdict::More;
        }
        std::int64_t frames = 0;
        int packets = 0;
        bool eos = false;
        for (int got; (got = ogg_stream_packetout(&m_stream, &packet)) != 0;) {
            if (got < 0)
                continue;  // a hole: skipped, as libopusfile skips it
            const int count = opus_packet_get_nb_frames(packet.packet, static_cast<opus_int32>(packet.bytes));
            const int each = count > 0 ? opus_packet_get_samples_per_frame(packet.packet, kOpusRate) : 0;
            if (usesSilk(packet.packet, packet.bytes))
                m_celtOnly = false;
            if (count <= 0 || count * each > kMaxPacketFrames)
                continue;  // libopusfile ignores a packet it cannot time
            frames += count * each;
            ++packets;
            eos = packet.e_o_s != 0;
        }
        if (packets == 0)
            return Verdict::More;
        const ogg_int64_t granule = ogg_page_granulepos(page);
        if (granule == -1)
            return Verdict::Broken;
        if (granule < frames && (!eos || granule < m_preSkip))
            return Verdict::Broken;
        return Verdict::Ready;
    }

    void laterPage(const ogg_page& page) override {
        if (m_celtOnly && pageBeginsSilkPacket(page))
            m_celtOnly = false;
    }

    bool headersRead() const override { return m_state == State::Audio; }
    std::int64_t maxFramesPerByte() const override { return kMaxPacketFrames; }
    // Every audio packet walked, in every link, and each link's one stream,
    // coded by CELT alone.
    bool celtOnly() const { return m_celtOnly; }

private:
    enum class State { Head, Tags, Audio };
    State m_state = State::Head;
    ogg_int64_t m_preSkip = 0;
    bool m_celtOnly = true;  // over every link: reset() leaves it
    ogg_stream_state m_stream;
};

int opusRead(void* user, unsigned char* ptr, int bytes) {
    if (bytes <= 0)
        return 0;
    bool failed = false;
    const std::size_t got = static_cast<OggViewReader*>(user)->read(ptr, static_cast<std::size_t>(bytes), &failed);
    if (failed && got == 0)
        return -1;  // libopusfile: OP_EREAD
    return static_cast<int>(got);
}

int opusSeek(void* user, opus_int64 offset, int whence) {
    return static_cast<OggViewReader*>(user)->seek(offset, whence) ? 0 : -1;
}

opus_int64 opusTell(void* user) { return static_cast<OggViewReader*>(user)->offset; }

struct OpusFileDeleter {
    void operator()(OggOpusFile* f) const { op_free(f); }
};

class OpusDecoder final : public CursorDecoder {
public:
    bool open(FileHandle& file, std::uint64_t sizeBytes, std::shared_ptr<const OggWalk>* walk, OpenError* error);
    // CELT alone, positions by the granules: see the top of this file.
    bool entersMidStreamExactly() const override { return m_celtOnly && !m_decodeOnly; }
    std::uint64_t entryWarmUpFrames() const override { return kCeltWarmUpFrames; }

protected:
    std::size_t decodeLibrary(std::int16_t* out, std::size_t frames) override;
    bool seekLibrary(std::uint64_t frame) override;

private:
    // Frames converted per library call.
    static constexpr std::size_t kChunkFrames = 1024;

    OggViewReader m_view;  // the file as libopusfile reads it, over m_source
    std::unique_ptr<OggOpusFile, OpusFileDeleter> m_opus;
    std::vector<float> m_floatBuffer;
    // The granule positions cannot be trusted: frames are where a decode
    // from 0 puts them (above).
    bool m_decodeOnly = false;
    bool m_celtOnly = false;  // every packet of the file coded by CELT alone
};

bool OpusDecoder::open(FileHandle& file, std::uint64_t sizeBytes, std::shared_ptr<const OggWalk>* walk,
                       OpenError* error) {
    OggView view;
    bool celtOnly = false;
    if (walk && *walk) {
        view = (*walk)->view;
        celtOnly = (*walk)->celtOnly;
    } else {
        bool readFailed = false;
        OpusLinkCheck check;
        view = walkOgg(file.fd(), static_cast<std::int64_t>(sizeBytes), check, &readFailed);
        if (readFailed || view.bytes == 0) {
            *error = readFailed ? OpenError::ReadFailed : OpenError::NotAudio;
            return false;
        }
        celtOnly = check.celtOnly();
        if (walk)
            *walk = std::make_shared<const OggWalk>(OggWalk{view, celtOnly});
    }
    m_source.fd = file.fd();
    m_source.size = static_cast<std::int64_t>(sizeBytes);
    m_view.cursor = &m_source;
    m_view.spans = std::move(view.spans);
    m_view.size = view.bytes;
    m_decodeOnly = view.decodeCounted();
    m_celtOnly = celtOnly;
    const OpusFileCallbacks callbacks{opusRead, opusSeek, opusTell, nullptr};
    int err = 0;
    m_opus.reset(op_open_callbacks(&m_view, &callbacks, nullptr, 0, &err));
    if (!m_opus || m_source.readFailed || op_seekable(m_opus.get()) == 0) {
        *error = m_source.readFailed ? OpenError::ReadFailed : OpenError::NotAudio;
        return false;
    }
    OggOpusFile* of = m_opus.get();
    const int channels = op_channel_count(of, 0);
    if (!plausibleFormat(kOpusRate, channels)) {
        *error = OpenError::NotAudio;
        return false;
    }
    m_format.rate = kOpusRate;
    m_format.channels = channels;
    m_floatBuffer.resize(kChunkFrames * static_cast<std::size_t>(channels));

    // Chained streams count while their channel count stays that of the first link.
    std::uint64_t claimed = 0;
    for (int link = 0; link < op_link_count(of); ++link) {
        if (op_channel_count(of, link) != channels)
            break;
        ogg_int64_t n = op_pcm_total(of, link);
        if (n > 0)
            claimed += static_cast<std::uint64_t>(n);
    }
    std::vector<std::int16_t> scratch(kChunkFrames * static_cast<std::size_t>(channels));
    m_lengthFrames =
        m_decodeOnly ? countFrames(scratch.data(), kChunkFrames) : probeLength(claimed, scratch.data(), kChunkFrames);
    if (m_lengthFrames == 0) {
        *error = m_sourceFailed ? OpenError::ReadFailed : OpenError::NoFrames;
        return false;
    }
    m_handle = std::move(file);
    return true;
}

std::size_t OpusDecoder::decodeLibrary(std::int16_t* out, std::size_t frames) {
    const std::size_t channels = static_cast<std::size_t>(m_format.channels);
    const int want = static_cast<int>(std::min(frames, kChunkFrames) * channels);
    // A hole (a lost page) is skipped; a few in a row with no audio end the
    // data. Floats, rounded by us: libopusfile's own 16-bit output is dithered,
    // so two decodes of the same file would differ.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int link = 0;
        int n = op_read_float(m_opus.get(), m_floatBuffer.data(), want, &link);
        if (n > 0) {
            if (op_channel_count(m_opus.get(), link) != m_format.channels)
                return 0;
            const std::size_t count = static_cast<std::size_t>(n) * channels;
            for (std::size_t i = 0; i < count; ++i)
                out[i] = roundFloatToInt16(m_floatBuffer[i]);
            return static_cast<std::size_t>(n);
        }
        if (n != OP_HOLE || m_source.readFailed)
            return 0;
    }
    return 0;
}

bool OpusDecoder::seekLibrary(std::uint64_t frame) {
    if (!m_decodeOnly)
        return op_pcm_seek(m_opus.get(), static_cast<ogg_int64_t>(frame)) == 0;
    // From the start to the frame.
    if (op_pcm_seek(m_opus.get(), 0) != 0)
        return false;
    return decodeAndDrop(frame);
}

}  // namespace

std::unique_ptr<Decoder> openOpusDecoder(FileHandle& file, std::uint64_t sizeBytes,
                                         std::shared_ptr<const OggWalk>* walk, OpenError* error) {
    return openDecoder<OpusDecoder>(error, file, sizeBytes, walk);
}

}  // namespace engine
