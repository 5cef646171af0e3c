// WAV, AIFF, FLAC, Opus and the other containers libsndfile recognises by their
// header. MPEG is never taken from here: the MPEG decoder has its own strict probe.
#include "decode_common.h"
#include "fileio.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace engine {
namespace {

// Reads through pread at our own offset, so nothing depends on the descriptor's
// file position; the descriptor itself stays with the decoder that owns it.
// Small reads (a 20 ms reading of PCM is a few KiB) come from a 64 KiB block
// read ahead, one system call for many readings.
struct VirtualFile {
    static constexpr std::size_t cacheBytes = 64 * 1024;

    int fd = -1;
    sf_count_t size = 0;
    sf_count_t offset = 0;
    std::vector<unsigned char> cache = std::vector<unsigned char>(cacheBytes);
    sf_count_t cacheStart = 0;   // file offset of cache[0]
    std::size_t cacheFill = 0;  // valid bytes in cache
};

sf_count_t vfLength(void* user) { return static_cast<VirtualFile*>(user)->size; }

sf_count_t vfSeek(sf_count_t offset, int whence, void* user)
{
    auto* f = static_cast<VirtualFile*>(user);
    sf_count_t base = whence == SEEK_CUR ? f->offset : whence == SEEK_END ? f->size : 0;
    sf_count_t target = base + offset;
    if (target < 0) return -1;
    f->offset = target;
    return target;
}

sf_count_t vfRead(void* ptr, sf_count_t count, void* user)
{
    auto* f = static_cast<VirtualFile*>(user);
    if (count <= 0 || f->offset >= f->size) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min(count, f->size - f->offset));
    if (want >= VirtualFile::cacheBytes / 2) {
        std::size_t got = readAt(f->fd, static_cast<std::uint64_t>(f->offset), ptr, want);
        f->offset += static_cast<sf_count_t>(got);
        return static_cast<sf_count_t>(got);
    }
    auto* out = static_cast<unsigned char*>(ptr);
    std::size_t done = 0;
    while (done < want) {
        const sf_count_t at = f->offset;
        if (at < f->cacheStart || at >= f->cacheStart + static_cast<sf_count_t>(f->cacheFill)) {
            f->cacheStart = at;
            f->cacheFill = readAt(f->fd, static_cast<std::uint64_t>(at), f->cache.data(), f->cache.size());
            if (f->cacheFill == 0) break;
        }
        const std::size_t from = static_cast<std::size_t>(at - f->cacheStart);
        const std::size_t n = std::min(want - done, f->cacheFill - from);
        std::memcpy(out + done, f->cache.data() + from, n);
        done += n;
        f->offset += static_cast<sf_count_t>(n);
    }
    return static_cast<sf_count_t>(done);
}

sf_count_t vfWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t vfTell(void* user) { return static_cast<VirtualFile*>(user)->offset; }

// How samples leave libsndfile: 16-bit formats straight into the caller's
// buffer; wider integers as 32 bits, rounded; floating point and lossy codecs
// as float, rounded.
enum class SamplePath { Short, Int, Float };

SamplePath samplePathFor(int format)
{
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

protected:
    std::size_t decode(std::int16_t* out, std::size_t frames) override;
    bool seekSource(std::uint64_t frame) override;

private:
    bool reopen();

    // Frames converted per library call on the Int and Float paths.
    static constexpr std::size_t chunkFrames = 1024;

    FileHandle m_handle;  // declared first: closed after libsndfile is done with it
    VirtualFile m_file;
    std::unique_ptr<SNDFILE, SndfileCloser> m_sndfile;
    SamplePath m_path = SamplePath::Short;
    std::vector<std::int32_t> m_intBuffer;
    std::vector<float> m_floatBuffer;
};

bool SndfileDecoder::open(FileHandle& file, std::uint64_t sizeBytes, OpenError* error)
{
    m_file.fd = file.fd();
    m_file.size = static_cast<sf_count_t>(sizeBytes);

    SF_VIRTUAL_IO io{vfLength, vfSeek, vfRead, vfWrite, vfTell};
    SF_INFO info{};
    m_sndfile.reset(sf_open_virtual(&io, SFM_READ, &info, &m_file));
    if (!m_sndfile) {
        *error = OpenError::NotAudio;
        return false;
    }
    // MPEG found by libsndfile is MPEG our own probe refused: not trusted here.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG || info.channels < 1 || info.channels > 1024 ||
        info.samplerate < 1 || info.samplerate > 1000000) {
        *error = OpenError::NotAudio;
        return false;
    }
    m_format.rate = info.samplerate;
    m_format.channels = info.channels;
    m_path = samplePathFor(info.format);
    const std::size_t samples = chunkFrames * static_cast<std::size_t>(info.channels);
    if (m_path == SamplePath::Int) m_intBuffer.resize(samples);
    if (m_path == SamplePath::Float) {
        m_floatBuffer.resize(samples);
        // Floats in [-1, 1) (float files as stored, even beyond): rounded and
        // clamped by us, not by libsndfile's own conversion.
        sf_command(m_sndfile.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    }

    // The header's frame count is a claim; a truncated file holds less.
    std::vector<std::int16_t> scratch(chunkFrames * static_cast<std::size_t>(info.channels));
    if (info.frames == SF_COUNT_MAX || info.frames < 0) {
        // No count in the file (a cut Ogg stream): the only honest length is
        // what decoding yields. Costs one decode pass, for damaged files only.
        m_lengthFrames = countFrames(scratch.data(), chunkFrames);
    } else {
        m_lengthFrames = probeLength(static_cast<std::uint64_t>(info.frames), scratch.data(), chunkFrames);
    }
    if (m_lengthFrames == 0) {
        *error = OpenError::NoFrames;
        return false;
    }
    m_handle = std::move(file);
    return true;
}

std::size_t SndfileDecoder::decode(std::int16_t* out, std::size_t frames)
{
    SNDFILE* s = m_sndfile.get();
    const std::size_t channels = static_cast<std::size_t>(m_format.channels);
    switch (m_path) {
    case SamplePath::Short: {
        sf_count_t n = sf_readf_short(s, out, static_cast<sf_count_t>(frames));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    case SamplePath::Int: {
        sf_count_t n = sf_readf_int(s, m_intBuffer.data(), static_cast<sf_count_t>(std::min(frames, chunkFrames)));
        if (n <= 0) return 0;
        const std::size_t count = static_cast<std::size_t>(n) * channels;
        for (std::size_t i = 0; i < count; ++i) out[i] = roundInt32ToInt16(m_intBuffer[i]);
        return static_cast<std::size_t>(n);
    }
    case SamplePath::Float: {
        sf_count_t n = sf_readf_float(s, m_floatBuffer.data(), static_cast<sf_count_t>(std::min(frames, chunkFrames)));
        if (n <= 0) return 0;
        const std::size_t count = static_cast<std::size_t>(n) * channels;
        for (std::size_t i = 0; i < count; ++i) out[i] = roundFloatToInt16(m_floatBuffer[i]);
        return static_cast<std::size_t>(n);
    }
    }
    return 0;
}

bool SndfileDecoder::seekSource(std::uint64_t frame)
{
    if (sf_seek(m_sndfile.get(), static_cast<sf_count_t>(frame), SEEK_SET) == static_cast<sf_count_t>(frame))
        return true;
    // A failed seek can leave a codec (FLAC) stuck in its error state; a fresh
    // handle on the same file makes later seeks work again.
    reopen();
    return false;
}

bool SndfileDecoder::reopen()
{
    m_sndfile.reset();
    m_file.offset = 0;
    SF_VIRTUAL_IO io{vfLength, vfSeek, vfRead, vfWrite, vfTell};
    SF_INFO info{};
    m_sndfile.reset(sf_open_virtual(&io, SFM_READ, &info, &m_file));
    if (!m_sndfile) return false;
    if (m_path == SamplePath::Float) sf_command(m_sndfile.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return info.channels == m_format.channels && info.samplerate == m_format.rate;
}

}  // namespace

std::unique_ptr<Decoder> openSndfileDecoder(FileHandle& file, std::uint64_t sizeBytes, OpenError* error)
{
    auto decoder = std::make_unique<SndfileDecoder>();
    if (!decoder->open(file, sizeBytes, error)) return nullptr;
    return decoder;
}

}  // namespace engine
