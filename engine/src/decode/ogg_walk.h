// The engine's own walk over an Ogg file, page by page, for the decoders whose
// libraries read Ogg (libvorbisfile, libopusfile). Neither library is safe on
// every damaged file (see vorbis.cpp, opus.cpp), so each is shown the file only
// as this walk finds it: whole pages with valid checksums, each logical
// stream's pages in order from its first one, each link (one file of a chain)
// only once the library could open it. A damaged stretch after a link's
// headers is left out, as the libraries' own sequential reads skip it: it
// costs its own pages' sound, not the rest of the file. So is a link that
// never became whole; a link broken inside its headers ends the file there.
#pragma once

#include "fileio.h"

#include <ogg/ogg.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

// What a codec's library needs of a link before it can open it: its
// identification header on a first page, then the pages of that stream until
// the library would have what it reads at open.
class OggLinkCheck {
public:
    virtual ~OggLinkCheck() = default;
    enum class Verdict { More, Ready, Broken };
    // A new link begins: forget the last one.
    virtual void reset() = 0;
    // A first page of the link (its bytes checked): true if it starts this
    // codec's stream, which the link is then opened by.
    virtual bool begins(ogg_page* page) = 0;
    // The codec stream's next page, the first one included, until Ready.
    virtual Verdict page(ogg_page* page) = 0;
    // Each page of the codec stream after Ready, for a check that also
    // learns something of the whole stream.
    virtual void laterPage(const ogg_page& page) { (void)page; }
    // The codec's headers are read: damage after them may be left out, as the
    // library skips it too, while the link waits to become Ready.
    virtual bool headersRead() const = 0;
    // The most frames one byte of the codec's stream can carry (> 0): a
    // granule position further on than the bytes since the last one could
    // hold cannot be right.
    virtual std::int64_t maxFramesPerByte() const = 0;
};

// A stretch of the file as the library is shown it.
struct OggSpan {
    std::int64_t viewAt = 0;  // where it starts in what the library reads
    std::int64_t fileAt = 0;  // where it starts in the file
    std::int64_t bytes = 0;
};

struct OggView {
    std::vector<OggSpan> spans;  // the pages shown, in file order
    std::int64_t bytes = 0;      // what the library reads, all spans together
    std::int64_t links = 0;      // the whole links in it
    // Damaged bytes or pages were left out, or pages are missing: a decode
    // from the start yields less than the granule positions count, and they
    // no longer say where a frame is.
    bool gaps = false;
    // A codec stream's granule positions cannot be right (its last one unset,
    // one beyond what the bytes before it could hold, or running back): its
    // length is only found by decoding it.
    bool doubtfulEnd = false;

    // Either of the above: the decoder never goes by the granule positions.
    // The length is counted by decoding at open, a seek decodes from the
    // start, and no worker decodes the stream ahead from where they
    // say a frame is.
    bool decodeCounted() const { return gaps || doubtfulEnd; }
};

// What a walk found, kept for the decoders opened again on the very same file
// (through a duplicate of its descriptor): a decoder reading ahead on another
// thread would otherwise walk, and checksum, the whole file again before its
// first read. The pages were checked once; every decoder of the file reads
// them as the first one was shown them. Never changed once made, so shared
// between threads as it is.
struct OggWalk {
    OggView view;
    bool celtOnly = false;  // Opus: every packet of every link coded by CELT alone
};

// Walks the file of `size` bytes open as `fd`. `readFailed` is set on an I/O
// error. A file broken before its first whole link yields an empty view.
OggView walkOgg(int fd, std::int64_t size, OggLinkCheck& check, bool* readFailed);

// The file as a library reads it through a view: offsets are the view's,
// reads are served from the file's spans. `cursor` is the decoder's.
struct OggViewReader {
    FileCursor* cursor = nullptr;
    std::vector<OggSpan> spans;
    std::int64_t size = 0;    // the view's bytes
    std::int64_t offset = 0;  // in the view
    // Reads up to `bytes` at the offset and moves it on: 0 at the end of the
    // view; `failed` says whether a read of the file failed.
    std::size_t read(void* buffer, std::size_t bytes, bool* failed);
    // As fseek; false, nothing moved, for a place before the start.
    bool seek(std::int64_t to, int whence);
};

}  // namespace engine
