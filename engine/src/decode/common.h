// Shared machinery of the decoders: the exact-length contract and sample conversion.
#pragma once

#include "decoder.h"
#include "probe.h"
#include "fileio.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace engine {

struct OggWalk;

// A decoder whose length is fixed at open. Reading from 0 yields exactly
// lengthFrames() frames: reads stop there, and a library that ends early is
// padded with silence up to it. Subclasses make the length honest at open
// (probeLength) so any padding is a few frames, not a made-up tail. A subclass
// whose length is only an upper bound clears m_padToLength: reads then end
// where the library ends, never past the length. A source that reports an I/O
// error (m_sourceFailed) ends there, unpadded, whatever the length says.
class BoundedDecoder : public Decoder {
public:
    AudioFormat format() const final { return m_format; }
    std::uint64_t lengthFrames() const final { return m_lengthFrames; }
    std::size_t read(std::int16_t* out, std::size_t frames) final;
    bool seek(std::uint64_t frame) final;

protected:
    // Decodes up to `frames` frames into `out`; may return fewer, 0 only when the
    // library has no more data. On an I/O error it sets m_sourceFailed and
    // returns what was decoded before it (then 0).
    virtual std::size_t decode(std::int16_t* out, std::size_t frames) = 0;
    // Positions the library so that the next decode starts at `frame`; sets
    // m_sourceFailed when a read of the file failed on the way. After a
    // failure the source may be anywhere: BoundedDecoder puts it back where it
    // was.
    virtual bool seekSource(std::uint64_t frame) = 0;

    // Finds how many frames decoding from 0 really yields when the container
    // claims `claimedFrames`: reads the tail after a seek, and if that fails
    // bisects with seek-and-read probes. Cheap for seekable formats. Leaves the
    // source at frame 0. `scratch` holds at least scratchFrames frames. Both
    // measures return 0, m_sourceFailed set, when a read of the file failed.
    std::uint64_t probeLength(std::uint64_t claimedFrames, std::int16_t* scratch, std::size_t scratchFrames);

    // Decodes from 0 to the end to count the frames; leaves the source at 0.
    std::uint64_t countFrames(std::int16_t* scratch, std::size_t scratchFrames);

    AudioFormat m_format;
    std::uint64_t m_lengthFrames = 0;
    bool m_padToLength = true;
    // A read of the file failed (I/O error) since the last successful seek,
    // or while measuring the length. Set by decode() and seekSource(),
    // cleared here.
    bool m_sourceFailed = false;

private:
    bool probeAt(std::uint64_t frame, std::int16_t* scratch);
    std::uint64_t countToEnd(std::uint64_t limit, std::int16_t* scratch, std::size_t scratchFrames);
    // The end of both measures: the source back at frame 0, a read failure met
    // on the way (or in that seek) kept. Returns `frames`, or 0 when one failed.
    std::uint64_t rewindAfterMeasure(std::uint64_t frames);

    std::uint64_t m_positionFrames = 0;
    bool m_sourceEnded = false;
};

// A decoder whose library reads the file through a FileCursor. The library
// takes a failed read for the end of the data; this class hands the cursor's
// failure over as the source's after every library call, and asks the library
// for nothing more once a read has failed (it would go on past the hole).
class CursorDecoder : public BoundedDecoder {
protected:
    // The library's own decode and seek, as decode() and seekSource() above;
    // a failed read shows in m_source.readFailed, which seekLibrary starts
    // with cleared.
    virtual std::size_t decodeLibrary(std::int16_t* out, std::size_t frames) = 0;
    virtual bool seekLibrary(std::uint64_t frame) = 0;
    // Some libraries cannot seek again after a read error inside a seek; a
    // fresh open of the same file can. Returns true when the library is open
    // again at frame 0 (the failed seek is then tried once more).
    virtual bool reopenLibrary() { return false; }
    // For a seekLibrary whose library stands at frame 0: decodes `frames`
    // frames and drops them, so the next decode starts where a decode from 0
    // puts that frame. False if the data ends or a read fails first.
    bool decodeAndDrop(std::uint64_t frames);

    std::size_t decode(std::int16_t* out, std::size_t frames) final;
    bool seekSource(std::uint64_t frame) final;

    // The subclass moves the file here once its open has succeeded. A base's
    // members go after the subclass's: the file closes after the library's state.
    FileHandle m_handle;
    FileCursor m_source;

private:
    bool seekOnce(std::uint64_t frame);

    std::vector<std::int16_t> m_dropped;  // what decodeAndDrop decodes
};

// Makes a decoder of type D and opens it (D::open takes `args`, then `error`):
// the decoder, or null with `error` set.
template <class D, class... Args>
std::unique_ptr<Decoder> openDecoder(OpenError* error, Args&&... args) {
    auto decoder = std::make_unique<D>();
    if (!decoder->open(std::forward<Args>(args)..., error))
        return nullptr;
    return decoder;
}

// The widest format a header may claim and be opened. A header's rate and
// channel count size buffers all the way down (a 20 ms level reading is rate/50
// frames of every channel; the output resamples rate to 44,100 Hz), so a claim
// of 2,000,000,000 Hz in a 7 KB file must not be believed.
//  - 768,000 Hz: the highest rate real recordings use (DXD and upsampled PCM
//    at 705.6 and 768 kHz); 17:1 for the resampler, 15,360 frames a reading.
//  - 255 channels: the most an Ogg codec (Vorbis, Opus) or FLAC can carry, and
//    more than WAV, AIFF or CAF files really hold (third-order ambisonics is 16).
constexpr int kMaxRate = 768000;
constexpr int kMaxChannels = 255;
inline bool plausibleFormat(long rate, long channels) {
    return rate >= 1 && rate <= kMaxRate && channels >= 1 && channels <= kMaxChannels;
}

// 32-bit sample to 16 bits, rounded to nearest, clamped.
inline std::int16_t roundInt32ToInt16(std::int32_t x) {
    std::int64_t v = (static_cast<std::int64_t>(x) + 0x8000) >> 16;
    if (v > 32767)
        v = 32767;
    return static_cast<std::int16_t>(v);
}

// Float in [-1, 1) to 16 bits, the same rounding libvorbisfile uses.
inline std::int16_t roundFloatToInt16(float x) {
    long v = std::lrintf(x * 32768.0f);
    if (v > 32767)
        v = 32767;
    if (v < -32768)
        v = -32768;
    return static_cast<std::int16_t>(v);
}

// The stream openers take the file over only when they succeed; on failure
// `file` stays open for the next opener to try.
std::unique_ptr<Decoder> openSndfileDecoder(FileHandle& file, std::uint64_t sizeBytes, OpenError* error);
#ifdef QUAVERN_ENGINE_TESTING
// Tests only: the work of every decoder openSndfileDecoder made (libsndfile's
// and FLAC's) in this process so far.
struct SndfileWorkForTesting {
    std::uint64_t bytesRead = 0;     // bytes read from their files
    std::uint64_t librarySeeks = 0;  // seeks asked of libsndfile or libFLAC
};
SndfileWorkForTesting sndfileWorkForTesting();
#endif
// A native FLAC stream whose "fLaC" mark is at `streamStart` (after ID3v2
// tags): played as the same stream without them.
std::unique_ptr<Decoder> openFlacDecoder(FileHandle& file, std::uint64_t sizeBytes, std::uint64_t streamStart,
                                         OpenError* error);
// Ogg: `walk` null, the file is walked; else *walk, when set, is the walk of
// this very file, and is set by an open that walked it.
std::unique_ptr<Decoder> openVorbisDecoder(FileHandle& file, std::uint64_t sizeBytes,
                                           std::shared_ptr<const OggWalk>* walk, OpenError* error);
std::unique_ptr<Decoder> openOpusDecoder(FileHandle& file, std::uint64_t sizeBytes,
                                         std::shared_ptr<const OggWalk>* walk, OpenError* error);
std::unique_ptr<Decoder> openMpegDecoder(FileHandle& file, std::uint64_t sizeBytes, const MpegProbe& probe,
                                         OpenError* error);
std::unique_ptr<Decoder> openModuleDecoder(std::vector<unsigned char> data, const MusicOptions& options,
                                           OpenError* error);

}  // namespace engine
