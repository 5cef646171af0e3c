// MPEG audio layers I-III through libmpg123, after the strict probe has accepted
// the file. Gapless: the LAME/Xing encoder delay and padding are trimmed.
#include "common.h"

#include <mpg123.h>

#include <mutex>
#include <vector>

namespace engine {
namespace {

struct Mpg123Deleter {
    void operator()(mpg123_handle* h) const {
        mpg123_close(h);
        mpg123_delete(h);
    }
};

// libmpg123 reads through these, at our own offset with pread, so that a
// read error is told from the end of the file (libmpg123 itself would take
// both for the end of the stream, and the data would be padded).
mpg123_ssize_t mpegRead(void* user, void* buffer, size_t bytes) {
    bool failed = false;
    const std::size_t got = static_cast<FileCursor*>(user)->read(buffer, bytes, &failed);
    if (failed && got == 0)
        return -1;
    return static_cast<mpg123_ssize_t>(got);
}

off_t mpegSeek(void* user, off_t offset, int whence) {
    auto* s = static_cast<FileCursor*>(user);
    return s->seek(offset, whence) ? static_cast<off_t>(s->offset) : -1;
}

// A tag's byte count may differ from the file by a trailing tag or a few bytes
// of junk; more than this and the file was cut or extended after encoding.
constexpr std::uint64_t kTagSlackBytes = 4096;

class MpegDecoder final : public CursorDecoder {
public:
    bool open(FileHandle& file, std::uint64_t sizeBytes, const MpegProbe& probe, OpenError* error);
    // After half a second of warm-up the bit reservoir and the transform
    // overlap are rebuilt. libmpg123's synthesis rounds by its phase, which an
    // entry does not always share with a decode from 0; the check before use
    // sees it, and the reader then decodes on by itself. (Without the warm-up
    // MPEG-2 entries at 22,050 Hz differ.)
    bool entersMidStreamExactly() const override { return true; }
    std::uint64_t entryWarmUpFrames() const override { return static_cast<std::uint64_t>(m_format.rate) / 2; }

protected:
    std::size_t decodeLibrary(std::int16_t* out, std::size_t frames) override;
    bool seekLibrary(std::uint64_t frame) override;

private:
    bool tagMatchesFile(std::uint64_t sizeBytes, const MpegProbe& probe) const;

    bool restart();

    std::unique_ptr<mpg123_handle, Mpg123Deleter> m_mpg;
};

bool MpegDecoder::tagMatchesFile(std::uint64_t sizeBytes, const MpegProbe& probe) const {
    if (!probe.hasTagFrames || !probe.hasTagBytes || probe.tagFrames == 0)
        return false;
    // Both counts must describe frames this stream can have.
    if (!plausibleMeanFrameBytes(probe, double(probe.tagBytes) / probe.tagFrames))
        return false;
    std::uint64_t data = sizeBytes - probe.firstFrameOffset;
    return data >= probe.tagBytes && data - probe.tagBytes <= kTagSlackBytes;
}

bool MpegDecoder::open(FileHandle& file, std::uint64_t sizeBytes, const MpegProbe& probe, OpenError* error) {
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { mpg123_init(); });

    m_mpg.reset(mpg123_new(nullptr, nullptr));
    mpg123_handle* mh = m_mpg.get();
    if (!mh) {
        *error = OpenError::NotAudio;
        return false;
    }
    mpg123_param(mh, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET | MPG123_SKIP_ID3V2, 0.0);
    // 16-bit at the first frame's channel count: a later frame in another mode
    // is mixed to it by the library. Every rate is allowed so that a corrupt
    // frame claiming another rate costs that frame, not the rest of the file.
    mpg123_param(mh, MPG123_VERBOSE, 0, 0.0);
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (std::size_t i = 0; i < rateCount; ++i)
        mpg123_format(mh, rates[i], probe.channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16);
    m_source.fd = file.fd();
    m_source.size = static_cast<std::int64_t>(sizeBytes);
    if (mpg123_replace_reader_handle(mh, mpegRead, mpegSeek, nullptr) != MPG123_OK ||
        mpg123_open_handle(mh, &m_source) != MPG123_OK) {
        *error = m_source.readFailed ? OpenError::ReadFailed : OpenError::NotAudio;
        return false;
    }
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK || rate != probe.rate ||
        channels != probe.channels || encoding != MPG123_ENC_SIGNED_16) {
        *error = OpenError::NotAudio;
        return false;
    }
    m_format.rate = static_cast<int>(rate);
    m_format.channels = channels;

    // A LAME/Xing frame count that agrees with the file's size gives the exact
    // gapless length at once; so does the size of a constant-bitrate stream
    // with no tag whose frames sit where that bitrate puts them (nothing is
    // trimmed without a tag). Otherwise count the frames: mpg123_scan reads
    // every frame header, about 85 ms for 60 minutes at 128 kbit/s, 8 ms for 5.
    off_t length = 0;
    if (tagMatchesFile(sizeBytes, probe)) {
        length = mpg123_length(mh);
    } else if (std::uint64_t frames = mpg123_spf(mh) > 0 ? countCbrFrames(m_source.fd, sizeBytes, probe) : 0) {
        length = static_cast<off_t>(frames) * mpg123_spf(mh);
    } else if (mpg123_scan(mh) == MPG123_OK) {
        length = mpg123_length(mh);
    }
    if (m_source.readFailed) {
        *error = OpenError::ReadFailed;
        return false;
    }
    if (length <= 0) {
        *error = OpenError::NoFrames;
        return false;
    }
    m_lengthFrames = static_cast<std::uint64_t>(length);
    if (!restart()) {
        *error = OpenError::NotAudio;
        return false;
    }
    m_handle = std::move(file);
    return true;
}

std::size_t MpegDecoder::decodeLibrary(std::int16_t* out, std::size_t frames) {
    const std::size_t frameBytes = static_cast<std::size_t>(m_format.bytesPerFrame());
    // A new-format notice or a frame that decodes to nothing is not the end;
    // a handful in a row with no output is.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::size_t done = 0;
        int rc = mpg123_read(m_mpg.get(), reinterpret_cast<unsigned char*>(out), frames * frameBytes, &done);
        if (done > 0)
            return done / frameBytes;
        if ((rc != MPG123_OK && rc != MPG123_NEW_FORMAT) || m_source.readFailed)
            return 0;
    }
    return 0;
}

bool MpegDecoder::restart() {
    // libmpg123 keeps some synthesis state across a seek, so a decode after
    // seeking to 0 can differ in the last bit from the first one. Reopening the
    // stream makes every pass from 0 identical; it reads only the first frames.
    // The length is known by now, so the reopen does not look at the file's
    // end for it (nor for an ID3v1 tag, which the length already leaves out):
    // a file whose end cannot be read still seeks where it can be.
    mpg123_handle* mh = m_mpg.get();
    mpg123_close(mh);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_NO_PEEK_END, 0.0);
    m_source.offset = 0;
    if (mpg123_open_handle(mh, &m_source) != MPG123_OK)
        return false;
    long rate = 0;
    int channels = 0, encoding = 0;
    return mpg123_getformat(mh, &rate, &channels, &encoding) == MPG123_OK && rate == m_format.rate &&
           channels == m_format.channels;
}

bool MpegDecoder::seekLibrary(std::uint64_t frame) {
    // libmpg123's synthesis rounds by its phase, one of 16 that advances every
    // 32 samples, and a seek keeps the phase it had: the same position reached
    // from elsewhere differed in the last bit (on 32-bit x86 for every MPEG
    // file, on x86-64 for MPEG-2). Reopened first, every seek starts from the
    // state of a fresh open. The frame index is kept across the reopen, so the
    // seek still jumps near its frame rather than reading from the start.
    mpg123_handle* mh = m_mpg.get();
    off_t* offsets = nullptr;
    off_t step = 0;
    std::size_t fill = 0;
    std::vector<off_t> index;
    if (frame > 0 && mpg123_index(mh, &offsets, &step, &fill) == MPG123_OK && fill > 0)
        index.assign(offsets, offsets + fill);
    if (!restart())
        return false;
    if (frame == 0)
        return true;
    if (!index.empty())
        mpg123_set_index(mh, index.data(), step, index.size());
    off_t at = mpg123_seek(mh, static_cast<off_t>(frame), SEEK_SET);
    return at >= 0 && static_cast<std::uint64_t>(at) == frame;
}

}  // namespace

std::unique_ptr<Decoder> openMpegDecoder(FileHandle& file, std::uint64_t sizeBytes, const MpegProbe& probe,
                                         OpenError* error) {
    return openDecoder<MpegDecoder>(error, file, sizeBytes, probe);
}

}  // namespace engine
