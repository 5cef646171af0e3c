// The two openers: choose a decoder by the file's content.
#include "common.h"
#include "probe.h"
#include "fileio.h"
#include "ogg_walk.h"

#include <cstring>

namespace engine {
namespace {

// Bytes of the file's start that the content checks look at.
constexpr std::size_t kHeadBytes = 64 * 1024;
// Largest module read into memory: real modules are far smaller.
constexpr std::size_t kMaxModuleBytes = 256u * 1024 * 1024;

void setError(OpenError* error, OpenError value) {
    if (error)
        *error = value;
}

bool startsWith(const unsigned char* head, std::size_t size, const char* magic) {
    std::size_t n = std::strlen(magic);
    return size >= n && std::memcmp(head, magic, n) == 0;
}

// Containers libsndfile recognises by a strong magic at byte 0; these go to it
// before the MPEG probe ever looks at their data.
bool hasContainerMagic(const unsigned char* head, std::size_t size) {
    static const char* const magics[] = {"RIFF", "RIFX", "RF64", "BW64", "FORM", "fLaC", "caff", ".snd", "wvpk"};
    for (const char* m : magics)
        if (startsWith(head, size, m))
            return true;
    return false;
}

// The first packet of an Ogg stream starts at `packet` and begins with `magic`.
bool oggFirstPacketStartsWith(const unsigned char* head, std::size_t size, const char* magic) {
    if (!startsWith(head, size, "OggS") || size < 27)
        return false;
    std::size_t segments = head[26];
    std::size_t packet = 27 + segments;
    std::size_t n = std::strlen(magic);
    return packet + n <= size && std::memcmp(head + packet, magic, n) == 0;
}

// An Ogg stream whose first packet is a Vorbis identification header.
bool isOggVorbis(const unsigned char* head, std::size_t size) {
    return oggFirstPacketStartsWith(head, size, "\x01vorbis");
}

// An Ogg stream whose first packet is an Opus identification header. No Ogg
// stream goes to libsndfile: a failed libsndfile open of one leaks its Vorbis
// state.
bool isOggOpus(const unsigned char* head, std::size_t size) { return oggFirstPacketStartsWith(head, size, "OpusHead"); }

// An ID3v2 tag or an MPEG frame sync at byte 0.
bool looksLikeMpegStart(const unsigned char* head, std::size_t size) {
    return startsWith(head, size, "ID3") || (size >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0);
}

// Where a native FLAC stream starts behind the ID3v2 tags at the file's start
// (some taggers put one before the "fLaC" mark); 0 when none does.
std::uint64_t flacStartAfterId3v2(int fd, std::uint64_t size) {
    std::uint64_t end = 0;
    unsigned char mark[4];
    if (!id3v2TagsEnd(fd, &end) || end == 0 || end >= size || size - end < sizeof mark)
        return 0;
    ReadStatus status = ReadStatus::Complete;
    if (readAt(fd, end, mark, sizeof mark, &status) != sizeof mark || std::memcmp(mark, "fLaC", 4) != 0)
        return 0;
    return end;
}

// A regular file with at least one byte; an empty one holds no frames.
FileHandle openNonEmptyFile(const char* path, std::uint64_t* size, OpenError* error) {
    OpenError openError = OpenError::None;
    FileHandle file = openRegularFile(path, size, &openError);
    if (!file.valid()) {
        setError(error, openError);
        return file;
    }
    if (*size == 0) {
        setError(error, OpenError::NoFrames);
        return FileHandle();
    }
    return file;
}

// The stream decoder for the file open as `file` (of `size` bytes, at least
// one), which it takes over on success. `walk`: as for the Ogg openers.
std::unique_ptr<Decoder> openStreamOf(FileHandle& file, std::uint64_t size, std::shared_ptr<const OggWalk>* walk,
                                      OpenError* error) {
    OpenError localError = OpenError::None;
    std::vector<unsigned char> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes)));
    ReadStatus status = ReadStatus::Complete;
    head.resize(readAt(file.fd(), 0, head.data(), head.size(), &status));
    if (status == ReadStatus::Failed) {
        setError(error, OpenError::ReadFailed);
        return nullptr;
    }

    std::unique_ptr<Decoder> decoder;
    localError = OpenError::NotAudio;
    if (looksLikeModule(head.data(), head.size(), size)) {
        // Music: opened as such by the music opener, never as a stream.
    } else if (isOggVorbis(head.data(), head.size())) {
        decoder = openVorbisDecoder(file, size, walk, &localError);
    } else if (isOggOpus(head.data(), head.size())) {
        decoder = openOpusDecoder(file, size, walk, &localError);
    } else if (startsWith(head.data(), head.size(), "OggS")) {
        // Ogg FLAC, Speex, Theora...: none of them is read here.
    } else if (hasContainerMagic(head.data(), head.size())) {
        decoder = openSndfileDecoder(file, size, &localError);
    } else if (const std::uint64_t flacStart =
                   startsWith(head.data(), head.size(), "ID3") ? flacStartAfterId3v2(file.fd(), size) : 0) {
        decoder = openFlacDecoder(file, size, flacStart, &localError);
    } else {
        MpegProbe probe;
        if (probeMpeg(file.fd(), size, &probe)) {
            decoder = openMpegDecoder(file, size, probe, &localError);
        } else if (!looksLikeMpegStart(head.data(), head.size())) {
            // The other formats libsndfile knows by weaker marks. What looks
            // like MPEG it would only take as MPEG, which the probe refused
            // (and its own MPEG probing prints to stderr).
            decoder = openSndfileDecoder(file, size, &localError);
        }
    }
    setError(error, decoder ? OpenError::None : localError);
    return decoder;
}

}  // namespace

std::unique_ptr<Decoder> openStreamDecoder(const char* path, OpenError* error) {
    return openStreamDecoder(path, error, nullptr);
}

std::unique_ptr<Decoder> openStreamDecoder(const char* path, OpenError* error, DecoderOpener* sameFile) {
    std::uint64_t size = 0;
    FileHandle file = openNonEmptyFile(path, &size, error);
    if (!file.valid())
        return nullptr;
    // Duplicated before the decoder takes the descriptor over.
    FileHandle spare = sameFile ? duplicateFile(file) : FileHandle();
    // The further decoders are of the same open file: an Ogg one goes by the
    // pages this open found rather than walking the whole file again.
    std::shared_ptr<const OggWalk> walk;
    std::unique_ptr<Decoder> decoder = openStreamOf(file, size, spare.valid() ? &walk : nullptr, error);
    if (decoder && spare.valid()) {
        auto kept = std::make_shared<FileHandle>(std::move(spare));
        *sameFile = [kept, size, walk]() -> std::unique_ptr<Decoder> {
            FileHandle again = duplicateFile(*kept);
            std::shared_ptr<const OggWalk> known = walk;
            return again.valid() ? openStreamOf(again, size, &known, nullptr) : nullptr;
        };
    }
    return decoder;
}

std::unique_ptr<Decoder> openMusicDecoder(const char* path, const MusicOptions& options, OpenError* error) {
    std::uint64_t size = 0;
    OpenError localError = OpenError::None;
    FileHandle file = openNonEmptyFile(path, &size, error);
    if (!file.valid())
        return nullptr;
    std::vector<unsigned char> data;
    if (!readWholeFile(file.fd(), size, kMaxModuleBytes, &data) || data.empty()) {
        // A read error or a file past the cap: either way not loaded.
        setError(error, OpenError::NotAudio);
        return nullptr;
    }
    auto decoder = openModuleDecoder(std::move(data), options, &localError);
    setError(error, decoder ? OpenError::None : localError);
    return decoder;
}

}  // namespace engine
