// The engine's decoders: one file in, 16-bit interleaved frames out.
// Internal to the engine; the engine core owns every Decoder it opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace engine {

struct AudioFormat {
    int rate = 0;      // frames per second
    int channels = 0;  // interleaved channels per frame, >= 1
    int bytesPerFrame() const { return channels * 2; }
};

enum class OpenError {
    None,
    NotFound,        // open() failed: missing, unreadable, path too long
    NotRegularFile,  // directory, FIFO, device
    NotAudio,        // content is not a format this opener reads
    NoFrames,        // a valid header but nothing to decode
    ReadFailed,      // an I/O error while reading the file
};

// A decoder is used by one thread at a time (the engine serialises calls per channel).
class Decoder {
public:
    virtual ~Decoder() = default;

    virtual AudioFormat format() const = 0;

    // Frames that decoding from 0 to the end yields; > 0 for every opened decoder.
    // Reading from frame 0 to the end returns exactly this many frames: where a
    // file holds less than its header claims, the count is what it really holds.
    // The one exception is music opened without an exact count (below): there
    // the length is an upper bound, and decoding may end slightly before it.
    // Where it comes from, fixed at open:
    //  - libsndfile formats (WAV, AIFF, ...): the header's count,
    //    confirmed by seeking near its end and reading; a cut file is measured
    //    by bisecting with seek-and-read probes; a file with no count at all
    //    by decoding it once. An MS ADPCM WAV counts its short last block.
    //  - FLAC: STREAMINFO's count, or less where the last frame found in the
    //    file's tail ends before it (a cut file, or one filled up with zeros),
    //    confirmed by seeking near there and reading. Damaged frames keep
    //    their places as silence, so the count holds through them; a file
    //    with no count is decoded once.
    //  - Ogg Vorbis: the last granule position, confirmed the same way.
    //  - Ogg Opus: the last granule position less the pre-skip, at 48 kHz,
    //    confirmed the same way.
    //  - Ogg, where damaged pages were left out or pages are missing (and, for
    //    Vorbis, where the granule positions cannot be right): a decode from 0
    //    to the end, as the family's own decoder plays the file; a seek then
    //    decodes from 0 to its frame.
    //  - MPEG: the LAME/Xing frame count less encoder delay and padding when
    //    the tag's byte count matches the file; for an untagged constant
    //    bitrate stream whose frames sit where that bitrate puts them, its
    //    size; otherwise a scan of every frame header (the slowest of the
    //    three: it reads the whole file).
    //  - Music with MusicOptions::prescan: the frames the renderer yields until
    //    the song ends, from libopenmpt's timing of the song at the output
    //    rate on a copy that loads no samples (no rendering). Without prescan,
    //    or where that timing fails: libopenmpt's duration estimate plus 1% and
    //    a second, an upper bound (ten times the estimate's misses on real
    //    songs, either way); reads end where the song really ends, with no
    //    silence added.
    // A library that yields a few frames more is cut there; one that ends a few
    // frames early is padded with silence (except music without an exact count).
    virtual std::uint64_t lengthFrames() const = 0;

    // Decodes up to `frames` frames into `out` (frames * channels samples).
    // Returns the frames written; 0 only at the end of data. An I/O error while
    // decoding ends the data where it struck: nothing after it is made up.
    virtual std::size_t read(std::int16_t* out, std::size_t frames) = 0;

    // Moves the decode position; the next read starts at `frame`. For music,
    // seeking to 0 restarts the song in its initial state. False if impossible;
    // a failed seek leaves the position, and what the next read returns, as
    // they were.
    virtual bool seek(std::uint64_t frame) = 0;

    // True when a second decoder of the same file, seeked into the middle and
    // warmed up (below), goes on with the very samples this one yields there
    // when read from 0 (so read-ahead workers may decode it ahead). Each entry is
    // still checked against this decoder's own samples before use. A seek that
    // cannot enter so (an MPEG seek after a failed read) makes it false from
    // then on.
    virtual bool entersMidStreamExactly() const { return false; }
    // Frames such a decoder decodes and throws away after a seek before its
    // samples are those of a decode from 0: none where the library's seek
    // rebuilds all of its state itself.
    virtual std::uint64_t entryWarmUpFrames() const { return 0; }
};

struct MusicOptions {
    bool ramps = false;     // volume ramping
    bool posReset = false;  // stop all notes on a position change
    bool prescan = false;   // the exact length at open (under a millisecond for most songs)
};

// Both openers take a byte path and open it safely: by descriptor, regular files
// only, never blocking on a FIFO, allocating by what was read, not by what a
// header declares. Streams are recognised by content only; music likewise.
std::unique_ptr<Decoder> openStreamDecoder(const char* path, OpenError* error = nullptr);
// Opens one more decoder of a file already opened; may be called on any thread.
using DecoderOpener = std::function<std::unique_ptr<Decoder>()>;
// As above; on success `sameFile` receives an opener of further decoders of
// the very file opened here. It holds a descriptor of its own over that file,
// not its name: a file renamed over the name since is never read.
std::unique_ptr<Decoder> openStreamDecoder(const char* path, OpenError* error, DecoderOpener* sameFile);
std::unique_ptr<Decoder> openMusicDecoder(const char* path, const MusicOptions& options, OpenError* error = nullptr);
// Does the module library's one-time set-up (its tables, made on the first
// load of a process) on a silent song of its own, so that the first song a
// user opens does not wait for it. Safe on any thread, at any time, more than once.
void warmUpMusicDecoder();

}  // namespace engine
