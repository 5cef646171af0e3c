// MPEG audio layers I-III through libmpg123, after the strict probe has accepted
// the file. Gapless: the LAME/Xing encoder delay and padding are trimmed.
#include "common.h"

#include <mpg123.h>

#include <algorithm>
#include <mutex>
#include <numeric>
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
    // Every seek enters in the synthesis phase of a decode from 0 (seekLibrary),
    // so after the frames libmpg123 decodes ahead of the target (the bit
    // reservoir, the transform's overlap, the synthesis window) the samples of
    // layers I and II and of MPEG-1 layer III are those of a decode from 0.
    // The half second of warm-up is a margin over those few frames. Layer III
    // of MPEG-2 and 2.5 is not: after a seek libmpg123 turns the frames whose
    // bit reservoir is not there yet into silence, and in those versions it
    // often drops such a frame before the synthesis (its side information is
    // only partly cleared), by a count that depends on the stream there. The
    // phase after an entry is then not known, its samples differ in the last
    // bit now and then for as long as it plays, and those streams are read by
    // one thread.
    bool entersMidStreamExactly() const override { return m_entersExactly; }
    std::uint64_t entryWarmUpFrames() const override { return static_cast<std::uint64_t>(m_format.rate) / 2; }

protected:
    std::size_t decodeLibrary(std::int16_t* out, std::size_t frames) override;
    bool seekLibrary(std::uint64_t frame) override;

private:
    bool tagMatchesFile(std::uint64_t sizeBytes, const MpegProbe& probe) const;

    using Handle = std::unique_ptr<mpg123_handle, Mpg123Deleter>;
    // A handle set up as every one of this decoder's is, not yet open.
    Handle newHandle() const;
    // Opens the stream afresh, as at the start; false, the handle in use as it
    // was, where that fails.
    bool restart();
    // Frames in which the synthesis comes back to the same phase, and the
    // frames libmpg123 decodes, and throws away, before the one it seeks to.
    bool phaseFrames(off_t* period, off_t* preroll) const;
    // Decodes and drops `frames` frames; false if the data ends first.
    bool discard(std::uint64_t frames);
    // libmpg123's own seek on the handle in use, where the phase cannot be
    // known; the decoder then no longer enters exactly.
    bool seekInAnyPhase(std::uint64_t frame);

    Handle m_mpg;
    // The next restart opens this one, so that a failed open leaves m_mpg as
    // it was; kept from one restart to the next.
    Handle m_spare;
    int m_probeChannels = 0;
    // Until a seek finds the phase cannot be known (entersMidStreamExactly).
    bool m_entersExactly = false;
};

MpegDecoder::Handle MpegDecoder::newHandle() const {
    Handle handle(mpg123_new(nullptr, nullptr));
    mpg123_handle* mh = handle.get();
    if (!mh)
        return nullptr;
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
        mpg123_format(mh, rates[i], m_probeChannels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_replace_reader_handle(mh, mpegRead, mpegSeek, nullptr) != MPG123_OK)
        return nullptr;
    return handle;
}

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

    m_probeChannels = probe.channels;
    m_mpg = newHandle();
    mpg123_handle* mh = m_mpg.get();
    if (!mh) {
        *error = OpenError::NotAudio;
        return false;
    }
    m_source.fd = file.fd();
    m_source.size = static_cast<std::int64_t>(sizeBytes);
    if (mpg123_open_handle(mh, &m_source) != MPG123_OK) {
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
    m_entersExactly = probe.layer != 3 || probe.version == 0;

    // A LAME/Xing frame count that agrees with the file's size gives the exact
    // gapless length at once; so does the size of a constant-bitrate stream
    // with no tag whose frames sit where that bitrate puts them (nothing is
    // trimmed without a tag). Otherwise count the frames: mpg123_scan reads
    // every frame header, the whole file, which is why it comes last.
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
    // seeking to 0 can differ in the last bit from the first one. Opening the
    // stream afresh makes every pass from 0 identical; it reads only the first
    // frames. The length is known by now, so the open does not look at the
    // file's end for it (nor for an ID3v1 tag, which the length already leaves
    // out): a file whose end cannot be read still seeks in phase. The open is
    // made on a second handle, so that where a read fails the one in use is
    // left as it was. The frame index (byte offsets of the frames seen so far) is the
    // same file's and is kept, so that a later seek need not read its way
    // there again from the start.
    if (!m_spare)
        m_spare = newHandle();
    mpg123_handle* fresh = m_spare.get();
    if (!fresh)
        return false;
    mpg123_param(fresh, MPG123_ADD_FLAGS, MPG123_NO_PEEK_END, 0.0);
    const std::int64_t offset = m_source.offset;
    m_source.offset = 0;
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_open_handle(fresh, &m_source) != MPG123_OK ||
        mpg123_getformat(fresh, &rate, &channels, &encoding) != MPG123_OK || rate != m_format.rate ||
        channels != m_format.channels) {
        mpg123_close(fresh);
        m_source.offset = offset;
        return false;
    }
    off_t* offsets = nullptr;
    off_t step = 0;
    std::size_t fill = 0;
    long indexSize = 0;
    double unused = 0;
    if (mpg123_index(m_mpg.get(), &offsets, &step, &fill) == MPG123_OK && offsets && step > 0 && fill > 0 &&
        mpg123_getparam(fresh, MPG123_INDEX_SIZE, &indexSize, &unused) == MPG123_OK) {
        std::vector<off_t> index(offsets, offsets + fill);
        // Setting an index sizes it to its entries; the size setting applied
        // again makes room for more, as a fresh handle has.
        if (mpg123_set_index(fresh, index.data(), step, index.size()) == MPG123_OK)
            mpg123_param(fresh, MPG123_INDEX_SIZE, indexSize, 0.0);
    }
    mpg123_close(m_mpg.get());
    std::swap(m_mpg, m_spare);
    return true;
}

bool MpegDecoder::phaseFrames(off_t* period, off_t* preroll) const {
    mpg123_handle* mh = m_mpg.get();
    // The synthesis filter steps its window's offset (0-15) once for every 32
    // samples it makes, and sums in an order that offset sets: the same frame
    // decoded in another phase may round a sample the other way. A frame of
    // `spf` samples moves the phase by spf / 32, so it comes round again every
    // 4 frames (layers I and II, and layer III of MPEG-1) or 8 (layer III of
    // MPEG-2 and 2.5).
    const int spf = mpg123_spf(mh);
    mpg123_frameinfo info{};
    long prerollParam = 0;
    double unused = 0;
    if (spf <= 0 || spf % 32 != 0 || mpg123_info(mh, &info) != MPG123_OK ||
        mpg123_getparam(mh, MPG123_PREFRAMES, &prerollParam, &unused) != MPG123_OK)
        return false;
    const int step = (spf / 32) % 16;
    *period = step == 0 ? 1 : 16 / std::gcd(step, 16);
    // libmpg123 decodes this many frames before the one it seeks to, at least
    // one for layer III and at most two for layers I and II.
    *preroll = info.layer == 3 ? std::max(1L, prerollParam) : std::min(2L, prerollParam);
    return true;
}

bool MpegDecoder::discard(std::uint64_t frames) {
    std::int16_t scratch[4096];
    const std::size_t chunk = sizeof scratch / sizeof scratch[0] / static_cast<std::size_t>(m_format.channels);
    while (frames > 0) {
        const std::size_t n = decodeLibrary(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(frames, chunk)));
        if (n == 0)
            return false;
        frames -= n;
    }
    return true;
}

bool MpegDecoder::seekInAnyPhase(std::uint64_t frame) {
    m_entersExactly = false;
    m_source.readFailed = false;
    const off_t at = mpg123_seek(m_mpg.get(), static_cast<off_t>(frame), SEEK_SET);
    return at >= 0 && static_cast<std::uint64_t>(at) == frame;
}

bool MpegDecoder::seekLibrary(std::uint64_t frame) {
    // Every seek starts from the state of a fresh open, as the decode from 0
    // does, so that the synthesis phase at any frame is known: a decode from
    // 0 reaches frame k having synthesised every frame from `first` (where the
    // gapless start lies) on; a seek synthesises from the first frame it
    // decodes ahead of its target. When the two are a whole number of phase
    // periods apart, every sample after the seek's few frames of preroll is
    // the decode from 0's, bit for bit. The seek goes to such a frame at or
    // before the one that holds `frame`, and decodes forward from there.
    if (!restart())
        return seekInAnyPhase(frame);  // the file's start could not be read again
    if (frame == 0)
        return true;
    mpg123_handle* mh = m_mpg.get();
    off_t period = 0, preroll = 0;
    const off_t first = mpg123_tellframe(mh);
    const long spf = mpg123_spf(mh);
    if (first < 0 || spf <= 0 || !phaseFrames(&period, &preroll))
        return seekInAnyPhase(frame);
    // Frame `first` holds the first sample (the gapless start), so the frame
    // that holds `frame` is at least frame / spf frames after it.
    const off_t holding = first + static_cast<off_t>(frame / static_cast<std::uint64_t>(spf));
    const off_t periods = (holding - preroll - first) / period;
    if (holding - preroll - first >= period) {
        const off_t target = first + periods * period + preroll;
        if (mpg123_seek_frame(mh, target, SEEK_SET) != target)
            return false;
    }
    const off_t at = mpg123_tell(mh);
    if (at < 0 || static_cast<std::uint64_t>(at) > frame)
        return false;
    return discard(frame - static_cast<std::uint64_t>(at));
}

}  // namespace

std::unique_ptr<Decoder> openMpegDecoder(FileHandle& file, std::uint64_t sizeBytes, const MpegProbe& probe,
                                         OpenError* error) {
    return openDecoder<MpegDecoder>(error, file, sizeBytes, probe);
}

}  // namespace engine
