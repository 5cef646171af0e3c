// Ogg Opus through libopusfile. Opus always decodes at 48,000 Hz: the "input
// sample rate" in its header only records what the encoder was fed, and is not
// a playback rate. libopusfile trims the pre-skip at the start and the end by
// the last granule position, so the length is exact. It also replaced
// libsndfile here, whose failed open of a damaged Opus stream leaked its Vorbis
// state.
#include "common.h"

#include <opusfile.h>

#include <algorithm>
#include <climits>

namespace engine {
namespace {

constexpr int kOpusRate = 48000;

int opusRead(void* user, unsigned char* ptr, int bytes) {
    if (bytes <= 0)
        return 0;
    bool failed = false;
    const std::size_t got = static_cast<FileCursor*>(user)->read(ptr, static_cast<std::size_t>(bytes), &failed);
    if (failed && got == 0)
        return -1;  // libopusfile: OP_EREAD
    return static_cast<int>(got);
}

int opusSeek(void* user, opus_int64 offset, int whence) {
    return static_cast<FileCursor*>(user)->seek(offset, whence) ? 0 : -1;
}

opus_int64 opusTell(void* user) { return static_cast<FileCursor*>(user)->offset; }

struct OpusFileDeleter {
    void operator()(OggOpusFile* f) const { op_free(f); }
};

class OpusDecoder final : public CursorDecoder {
public:
    bool open(FileHandle& file, std::uint64_t sizeBytes, OpenError* error);

protected:
    std::size_t decodeLibrary(std::int16_t* out, std::size_t frames) override;
    bool seekLibrary(std::uint64_t frame) override;

private:
    // Frames converted per library call.
    static constexpr std::size_t kChunkFrames = 1024;

    std::unique_ptr<OggOpusFile, OpusFileDeleter> m_opus;
    std::vector<float> m_floatBuffer;
};

bool OpusDecoder::open(FileHandle& file, std::uint64_t sizeBytes, OpenError* error) {
    m_source.fd = file.fd();
    m_source.size = static_cast<std::int64_t>(sizeBytes);
    const OpusFileCallbacks callbacks{opusRead, opusSeek, opusTell, nullptr};
    int err = 0;
    m_opus.reset(op_open_callbacks(&m_source, &callbacks, nullptr, 0, &err));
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
    m_lengthFrames = probeLength(claimed, scratch.data(), kChunkFrames);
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
    return op_pcm_seek(m_opus.get(), static_cast<ogg_int64_t>(frame)) == 0;
}

}  // namespace

std::unique_ptr<Decoder> openOpusDecoder(FileHandle& file, std::uint64_t sizeBytes, OpenError* error) {
    return openDecoder<OpusDecoder>(error, file, sizeBytes);
}

}  // namespace engine
