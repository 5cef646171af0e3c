// Ogg Vorbis through libvorbisfile: its own float-to-16-bit conversion (rounded,
// clamped) straight into the caller's buffer. Measured at least as fast as the
// same stream through libsndfile, which converts through an extra float pass.
#include "decode_common.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>

namespace engine {
namespace {

size_t oggRead(void* ptr, size_t size, size_t count, void* user) {
    if (size == 0)
        return 0;
    bool failed = false;
    const std::size_t got = static_cast<FileCursor*>(user)->read(ptr, size * count, &failed);
    // libvorbisfile tells an error from the end by errno after a short read.
    if (failed)
        errno = EIO;
    return got / size;
}

int oggSeek(void* user, ogg_int64_t offset, int whence) {
    return static_cast<FileCursor*>(user)->seek(offset, whence) ? 0 : -1;
}

long oggTell(void* user) { return static_cast<long>(static_cast<FileCursor*>(user)->offset); }

class VorbisDecoder final : public BoundedDecoder {
public:
    ~VorbisDecoder() override {
        if (m_opened)
            ov_clear(&m_vf);
    }
    bool open(FileHandle& file, std::uint64_t sizeBytes, OpenError* error);
    // libvorbisfile overlaps the packet before the entry as a sequential decode does.
    bool entersMidStreamExactly() const override { return true; }

protected:
    std::size_t decode(std::int16_t* out, std::size_t frames) override;
    bool seekSource(std::uint64_t frame) override;

private:
    std::size_t decodeLink(std::int16_t* out, std::size_t frames);
    bool reopen();

    FileHandle m_handle;  // declared first: closed after libvorbisfile is done with it
    FileCursor m_source;
    OggVorbis_File m_vf{};
    bool m_opened = false;
};

bool VorbisDecoder::open(FileHandle& file, std::uint64_t sizeBytes, OpenError* error) {
    m_source.fd = file.fd();
    m_source.size = static_cast<std::int64_t>(sizeBytes);
    ov_callbacks callbacks{oggRead, oggSeek, nullptr, oggTell};
    // A header's rate is refused before libvorbisfile decodes anything at it.
    if (ov_test_callbacks(&m_source, &m_vf, nullptr, 0, callbacks) != 0) {
        *error = m_source.readFailed ? OpenError::ReadFailed : OpenError::NotAudio;
        return false;
    }
    m_opened = true;
    vorbis_info* info = ov_info(&m_vf, 0);
    if (!info || !plausibleFormat(info->rate, info->channels) || ov_test_open(&m_vf) != 0 || m_source.readFailed ||
        ov_seekable(&m_vf) == 0) {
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
    std::vector<std::int16_t> scratch(1024 * static_cast<std::size_t>(info->channels));
    m_lengthFrames = probeLength(claimed, scratch.data(), 1024);
    if (m_lengthFrames == 0) {
        *error = m_sourceFailed ? OpenError::ReadFailed : OpenError::NoFrames;
        return false;
    }
    m_handle = std::move(file);
    return true;
}

std::size_t VorbisDecoder::decode(std::int16_t* out, std::size_t frames) {
    std::size_t got = decodeLink(out, frames);
    if (m_source.readFailed)
        m_sourceFailed = true;
    return got;
}

std::size_t VorbisDecoder::decodeLink(std::int16_t* out, std::size_t frames) {
    // After a failed read libvorbisfile would go on past the hole: not here.
    if (m_source.readFailed || !m_opened)
        return 0;
    const std::size_t frameBytes = static_cast<std::size_t>(m_format.bytesPerFrame());
    // A hole (a lost page) is skipped; a few in a row with no audio end the data.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int link = 0;
        long n = ov_read(&m_vf, reinterpret_cast<char*>(out),
                         static_cast<int>(std::min<std::size_t>(frames * frameBytes, 1 << 30)), 0, 2, 1, &link);
        if (n > 0) {
            vorbis_info* li = ov_info(&m_vf, link);
            if (!li || li->channels != m_format.channels)
                return 0;
            return static_cast<std::size_t>(n) / frameBytes;
        }
        if (n != OV_HOLE)
            return 0;
    }
    return 0;
}

bool VorbisDecoder::seekSource(std::uint64_t frame) {
    auto seekTo = [this, frame] {
        m_source.readFailed = false;
        const bool ok = m_opened && ov_pcm_seek(&m_vf, static_cast<ogg_int64_t>(frame)) == 0 && !m_source.readFailed;
        if (m_source.readFailed)
            m_sourceFailed = true;
        return ok;
    };
    if (seekTo())
        return true;
    // A read error inside a seek leaves libvorbisfile unable to seek again;
    // a fresh open of the same file can.
    return reopen() && seekTo();
}

bool VorbisDecoder::reopen() {
    if (m_opened)
        ov_clear(&m_vf);
    m_opened = false;
    m_source.offset = 0;
    m_source.readFailed = false;
    ov_callbacks callbacks{oggRead, oggSeek, nullptr, oggTell};
    if (ov_open_callbacks(&m_source, &m_vf, nullptr, 0, callbacks) != 0) {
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
    auto decoder = std::make_unique<VorbisDecoder>();
    if (!decoder->open(file, sizeBytes, error))
        return nullptr;
    return decoder;
}

}  // namespace engine
