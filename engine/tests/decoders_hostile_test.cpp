// Hostile input: each case is refused, or plays exactly what the file holds,
// quickly, with no crash.
#include "decoders_support.h"
#include "decode/fileio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <filesystem>
#include <malloc.h>
#include <windows.h>
// Left over from 16-bit pointers, defined as nothing; "far" names a place here.
#undef far
#undef near
#else
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

using Bytes = std::vector<unsigned char>;

Bytes fixtureBytes(const std::string& name) {
    const testsupport::Fixture* f = testsupport::FindFixture(name);
    return f ? testsupport::readBytes(f->path) : Bytes{};
}

Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

Bytes head(Bytes b, std::size_t n) {
    b.resize(std::min(n, b.size()));
    return b;
}

void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// A canonical 16-bit WAV whose header claims `claimedDataBytes` but which
// holds `frames` frames (of 4 bytes, whatever the channels).
Bytes wavClaiming(std::uint32_t claimedDataBytes, std::size_t frames, std::uint32_t rate = 44100,
                  std::uint16_t channels = 2) {
    Bytes b(44, 0);
    std::memcpy(&b[0], "RIFF", 4);
    putLe32(b, 4, claimedDataBytes + 36);
    std::memcpy(&b[8], "WAVEfmt ", 8);
    putLe32(b, 16, 16);
    b[20] = 1;
    b[22] = static_cast<unsigned char>(channels);
    b[23] = static_cast<unsigned char>(channels >> 8);
    putLe32(b, 24, rate);
    putLe32(b, 28, rate * 2u * channels);
    b[32] = static_cast<unsigned char>(2 * channels);
    b[33] = static_cast<unsigned char>((2 * channels) >> 8);
    b[34] = 16;
    std::memcpy(&b[36], "data", 4);
    putLe32(b, 40, claimedDataBytes);
    for (std::size_t i = 0; i < frames * 4; ++i)
        b.push_back(static_cast<unsigned char>(i * 7));
    return b;
}

// Sets an Ogg page's checksum after its bytes were changed.
void fixOggChecksum(Bytes& b, std::size_t page) {
    std::size_t end = page + 27 + b[page + 26];
    for (std::size_t i = 0; i < b[page + 26]; ++i)
        end += b[page + 27 + i];
    putLe32(b, page + 22, 0);
    std::uint32_t crc = 0;
    for (std::size_t i = page; i < end; ++i) {
        crc ^= std::uint32_t(b[i]) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    putLe32(b, page + 22, crc);
}

// An Ogg stream with every page given the serial number `serial`.
Bytes withSerial(Bytes b, std::uint32_t serial) {
    for (std::size_t page = 0; page + 27 <= b.size();) {
        putLe32(b, page + 14, serial);
        fixOggChecksum(b, page);
        std::size_t next = page + 27 + b[page + 26];
        for (std::size_t i = 0; i < b[page + 26]; ++i)
            next += b[page + 27 + i];
        page = next;
    }
    return b;
}

// Where each page of an Ogg stream starts.
std::vector<std::size_t> oggPages(const Bytes& b) {
    std::vector<std::size_t> pages;
    for (std::size_t page = 0; page + 27 <= b.size();) {
        pages.push_back(page);
        std::size_t next = page + 27 + b[page + 26];
        for (std::size_t i = 0; i < b[page + 26]; ++i)
            next += b[page + 27 + i];
        page = next;
    }
    return pages;
}

std::uint64_t oggGranule(const Bytes& b, std::size_t page) {
    std::uint64_t granule = 0;
    for (int i = 7; i >= 0; --i)
        granule = granule << 8 | b[page + 6 + std::size_t(i)];
    return granule;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A damaged file that fuzzing found, committed in tests/fixtures/hostile/
// (where each came from is in tests/fixtures/README.md).
Bytes hostileBytes(const std::string& name) {
    Bytes b = testsupport::readBytes(std::string(QUAVERN_HOSTILE_DIR) + "/" + name);
    EXPECT_FALSE(b.empty()) << name << " missing";
    return b;
}

// An Ogg Vorbis or Opus stream whose identification header claims `rate`
// (Vorbis: the rate; Opus: the encoder's input rate). Both keep it 12 bytes
// into the first packet.
Bytes oggClaimingRate(Bytes b, std::uint32_t rate) {
    putLe32(b, 27 + b[26] + 12, rate);
    fixOggChecksum(b, 0);
    return b;
}

// A FLAC file whose STREAMINFO claims the highest rate it can say, 1,048,575 Hz.
Bytes flacClaimingTopRate(Bytes b) {
    b[18] = 0xFF;
    b[19] = 0xFF;
    b[20] = static_cast<unsigned char>(b[20] | 0xF0);
    return b;
}

// An AIFF file whose COMM chunk claims `rate` (an 80-bit float there).
Bytes aiffClaimingRate(Bytes b, double rate) {
    static const char kComm[] = "COMM";
    const std::size_t at = std::search(b.begin(), b.end(), kComm, kComm + 4) - b.begin() + 16;
    int exponent = 0;
    const double mantissa = std::frexp(rate, &exponent);  // rate = mantissa * 2^exponent, mantissa in [0.5, 1)
    const std::uint64_t bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 64));
    const unsigned biased = static_cast<unsigned>(16383 + exponent - 1);
    b[at] = static_cast<unsigned char>(biased >> 8);
    b[at + 1] = static_cast<unsigned char>(biased);
    for (int i = 0; i < 8; ++i)
        b[at + 2 + std::size_t(i)] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    return b;
}

// `audio` behind an ID3v2.4 tag whose body is `bodyBytes` of padding.
Bytes withId3(const Bytes& audio, std::size_t bodyBytes) {
    Bytes b = {'I', 'D', '3', 4, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7)
        b.push_back(static_cast<unsigned char>((bodyBytes >> shift) & 0x7F));
    b.resize(b.size() + bodyBytes, 0);
    b.insert(b.end(), audio.begin(), audio.end());
    return b;
}

// An XM header claiming the most channels, patterns and instruments, with no
// pattern or instrument data behind it.
Bytes absurdXm() {
    const char magic[] = "Extended Module: ";
    Bytes b(magic, magic + 17);
    b.resize(17 + 20, ' ');
    b.push_back(0x1A);
    b.resize(38 + 20, ' ');
    b.push_back(0x04);
    b.push_back(0x01);
    Bytes header(276, 0);
    putLe32(header, 0, 276);
    header[4] = 0xFF;
    header[5] = 0x00;  // song length 255
    header[8] = 0xFF;
    header[9] = 0xFF;  // channels 65535
    header[10] = 0xFF;
    header[11] = 0xFF;  // patterns 65535
    header[12] = 0xFF;
    header[13] = 0xFF;  // instruments 65535
    header[16] = 1;     // tempo
    header[18] = 1;     // BPM
    for (std::size_t i = 20; i < 276; ++i)
        header[i] = 0xFE;
    b.insert(b.end(), header.begin(), header.end());
    return b;
}

// A module whose orders point at 127 patterns that the file does not hold.
Bytes absurdMod() {
    Bytes m = testsupport::makeMod(1);
    m[950] = 128;
    for (int i = 0; i < 128; ++i)
        m[952 + std::size_t(i)] = 127;
    return m;
}

// One Ogg page, the first of a stream, holding `packet` (under 255 bytes), its
// checksum right.
Bytes oggFirstPage(const Bytes& packet) {
    Bytes b = {'O', 'g', 'g', 'S', 0, 0x02};
    b.resize(b.size() + 8 + 4 + 4 + 4, 0);  // granule, serial, sequence, checksum
    b[14] = 0x5A;                           // serial
    b.push_back(1);
    b.push_back(static_cast<unsigned char>(packet.size()));
    b.insert(b.end(), packet.begin(), packet.end());
    std::uint32_t crc = 0;
    for (unsigned char byte : b) {
        crc ^= std::uint32_t(byte) << 24;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    putLe32(b, 22, crc);
    return b;
}

// An Ogg FLAC identification packet for 44,100 Hz stereo 16-bit.
Bytes oggFlacPacket() {
    Bytes p = {0x7F, 'F', 'L', 'A', 'C', 1, 0, 0, 1, 'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    const unsigned char info[34] = {0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x0A, 0xC4, 0x42, 0xF0, 0, 0, 0xAC, 0x44};
    p.insert(p.end(), info, info + 34);
    return p;
}

enum class Expect {
    Refused,      // both openers refuse
    StreamPlays,  // the stream opener plays it, at most maxFrames frames
    MusicMayPlay  // refused as a stream; as music refused or plays within bounds
};

struct Expected {
    Expect open;
    std::uint64_t maxFrames = 0;  // StreamPlays: the frames the file really holds
    std::uint64_t minFrames = 1;
    int rate = 0;  // StreamPlays: the rate it must open at, when given
};

struct Case {
    std::string name;  // file name, extension included
    std::function<Bytes()> bytes;
    Expected expected;
};

// Both openers refuse `path` as something other than a regular file.
void expectNotRegularFile(const std::string& path) {
    SCOPED_TRACE(path);
    engine::OpenError error = engine::OpenError::None;
    EXPECT_FALSE(engine::openStreamDecoder(path.c_str(), &error));
    EXPECT_EQ(error, engine::OpenError::NotRegularFile);
    error = engine::OpenError::None;
    EXPECT_FALSE(engine::openMusicDecoder(path.c_str(), {}, &error));
    EXPECT_EQ(error, engine::OpenError::NotRegularFile);
}

// Nothing here may hang or grind: an open that blocks, or work that grows with
// what a header claims, takes minutes. The bound is far above what a busy
// machine or a sanitizer build adds to the milliseconds these take; how fast
// they are is measured by the benchmarks, not here.
void checkNoHang(const char* what, std::chrono::steady_clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 20000) << what << " took " << ms << " ms";
}

// Heap bytes in use now (glibc's count; sanitizer builds report 0; on Windows
// the C runtime's heap, which the libraries' DLLs share with us).
std::size_t heapInUse() {
#ifdef _WIN32
    std::size_t used = 0;
    _HEAPINFO entry{};
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY)
            used += entry._size;
    return used;
#else
    return ::mallinfo2().uordblks;
#endif
}

// What opening one of these small files may cost: a module is held in memory,
// a stream keeps a few codec buffers. Far below what any header here claims.
constexpr std::size_t kMaxOpenHeapBytes = 32u << 20;

void runOpeners(const std::string& path, const Case& c) {
    auto start = std::chrono::steady_clock::now();
    engine::OpenError error = engine::OpenError::None;
    const std::size_t heapBefore = heapInUse();
    auto stream = engine::openStreamDecoder(path.c_str(), &error);
    EXPECT_LT(heapInUse() - std::min(heapInUse(), heapBefore), kMaxOpenHeapBytes);
    if (c.expected.open == Expect::StreamPlays) {
        ASSERT_TRUE(stream) << "open error " << int(error);
        if (c.expected.rate) {
            EXPECT_EQ(stream->format().rate, c.expected.rate);
        }
        EXPECT_GE(stream->lengthFrames(), c.expected.minFrames);
        EXPECT_LE(stream->lengthFrames(), c.expected.maxFrames);
        auto all = testsupport::decodeAll(*stream, 4096);
        EXPECT_EQ(all.size(), stream->lengthFrames() * std::size_t(stream->format().channels));
        ASSERT_TRUE(stream->seek(0));
        EXPECT_TRUE(testsupport::decodeAll(*stream, 4096) == all);
    } else {
        EXPECT_FALSE(stream);
        EXPECT_NE(error, engine::OpenError::None);
    }
    checkNoHang("stream", start);

    // A module may be long (empty patterns are silence, not errors): the open
    // and the first seconds must be quick.
    start = std::chrono::steady_clock::now();
    const std::size_t heapBeforeMusic = heapInUse();
    auto music = engine::openMusicDecoder(path.c_str(), engine::MusicOptions{true, true}, &error);
    EXPECT_LT(heapInUse() - std::min(heapInUse(), heapBeforeMusic), kMaxOpenHeapBytes);
    if (c.expected.open == Expect::Refused) {
        EXPECT_FALSE(music);
    } else if (music) {
        EXPECT_GT(music->lengthFrames(), 0u);
        std::vector<std::int16_t> buffer(2 * 44100 * 2);
        std::size_t n = music->read(buffer.data(), 2 * 44100);
        EXPECT_EQ(n, std::min<std::uint64_t>(2 * 44100, music->lengthFrames()));
    }
    checkNoHang("music", start);
}

TEST(DecoderHostile, FilesAreRefusedOrPlayWhatTheyHold) {
    const Bytes wav = fixtureBytes("wav_s16_44k_stereo.wav");
    const Bytes flac = fixtureBytes("flac_s16_44k_stereo.flac");
    const Bytes mp3 = fixtureBytes("mp3_cbr128_44k_stereo.mp3");
    const Bytes ogg = fixtureBytes("ogg_vorbis_44k_stereo.ogg");
    const Bytes opus = fixtureBytes("opus_48k_stereo.opus");
    const Bytes aiff = fixtureBytes("aiff_s16_44k_stereo.aif");
    ASSERT_FALSE(wav.empty() || flac.empty() || mp3.empty() || ogg.empty() || opus.empty() || aiff.empty())
        << "fixtures missing";
    const std::uint64_t wavFrames = (wav.size() - 44) / 4;
    const std::uint64_t mp3Frames = 3 * 44100;  // the fixture is shorter than 3 s

    std::vector<Case> cases;
    for (const char* ext : {"mp3", "mp2", "mp1", "ogg", "wav", "aif", "mo3", "it", "xm", "s3m", "mtm", "mod", "umx"})
        cases.push_back({std::string("empty.") + ext, [] { return Bytes{}; }, {.open = Expect::Refused}});
    cases.push_back({"noise.mp3", [] { return randomBytes(256 * 1024, 1); }, {.open = Expect::Refused}});
    cases.push_back({"noise.wav", [] { return randomBytes(3000, 2); }, {.open = Expect::Refused}});
    // MPEG sync words everywhere, but no chain of frames.
    cases.push_back({"syncs.mp3",
                     [] {
                         Bytes b(64 * 1024);
                         for (std::size_t i = 0; i < b.size(); i += 2) {
                             b[i] = 0xFF;
                             b[i + 1] = 0xFB;
                         }
                         return b;
                     },
                     {.open = Expect::Refused}});
    cases.push_back({"header-only.wav", [&] { return head(wav, 20); }, {.open = Expect::Refused}});
    cases.push_back({"header-only.flac", [&] { return head(flac, 60); }, {.open = Expect::Refused}});
    cases.push_back({"header-only.mp3", [&] { return head(mp3, 3); }, {.open = Expect::Refused}});
    cases.push_back({"header-only.ogg", [&] { return head(ogg, 100); }, {.open = Expect::Refused}});
    cases.push_back({"no-data.wav", [] { return wavClaiming(0, 0); }, {.open = Expect::Refused}});
    cases.push_back(
        {"half.wav",
         [&] { return head(wav, 44 + (wav.size() - 44) / 2 + 1); },
         {.open = Expect::StreamPlays, .maxFrames = (wav.size() - 44) / 8, .minFrames = (wav.size() - 44) / 8}});
    cases.push_back({"claims-4gib.wav",
                     [] { return wavClaiming(0xFFFFFFF0u, 22050); },
                     {.open = Expect::StreamPlays, .maxFrames = 22050, .minFrames = 22050}});
    cases.push_back({"half.flac",
                     [&] { return head(flac, flac.size() / 2); },
                     {.open = Expect::StreamPlays, .maxFrames = wavFrames}});
    cases.push_back({"half.mp3",
                     [&] { return head(mp3, mp3.size() / 2); },
                     {.open = Expect::StreamPlays, .maxFrames = mp3Frames / 2 + 4608}});
    cases.push_back({"corrupt-frame.mp3",
                     [&] {
                         Bytes b = mp3;
                         for (std::size_t i = 0; i < 600; ++i)
                             b[b.size() / 2 + i] = static_cast<unsigned char>(i * 31);
                         return b;
                     },
                     {.open = Expect::StreamPlays, .maxFrames = mp3Frames}});
    cases.push_back({"cut.ogg",
                     [&] { return head(ogg, ogg.size() * 3 / 4); },
                     {.open = Expect::StreamPlays, .maxFrames = wavFrames}});
    cases.push_back({"cut.opus",
                     [&] { return head(opus, opus.size() * 3 / 4); },
                     {.open = Expect::StreamPlays, .maxFrames = 3 * 48000}});
    // Ogg is read only as Vorbis or Opus (libsndfile leaks on failing others).
    cases.push_back({"flac-in-ogg.ogg", [] { return oggFirstPage(oggFlacPacket()); }, {.open = Expect::Refused}});
    cases.push_back({"unknown-in-ogg.ogg",
                     [&] {
                         Bytes p(ogg.begin() + 28, ogg.begin() + 28 + ogg[27]);  // the fixture's first packet
                         p[1] = 'x';                                             // no longer "\x01vorbis"
                         return oggFirstPage(p);
                     },
                     {.open = Expect::Refused}});
    // A broken page header, then an Ogg Vorbis stream: libsndfile resyncs past
    // the junk and, on the cut stream, leaks what vorbis_info_init allocated.
    cases.push_back({"junk-then-vorbis.ogg",
                     [&] {
                         Bytes b = {'O', 'g', 'g', 'S', 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
                         b.insert(b.end(), ogg.begin(),
                                  ogg.begin() + std::ptrdiff_t(std::min<std::size_t>(ogg.size(), 4096)));
                         return b;
                     },
                     {.open = Expect::Refused}});
    // A header claiming 2,000,000,000 Hz (FLAC: the most it can say) in a
    // small file is refused in every family, as are 1,000 channels. Opus is
    // the exception that proves it: its header's rate is only what the encoder
    // was fed, and it plays at 48,000 Hz whatever that says.
    const std::uint64_t opusFrames = 5 * 48000 / 2;  // the fixture: 2.5 s at 48 kHz
    cases.push_back({"huge-rate.ogg", [&] { return oggClaimingRate(ogg, 2000000000u); }, {.open = Expect::Refused}});
    cases.push_back({"huge-rate.opus",
                     [&] { return oggClaimingRate(opus, 2000000000u); },
                     {.open = Expect::StreamPlays, .maxFrames = opusFrames, .minFrames = opusFrames, .rate = 48000}});
    cases.push_back({"huge-rate.flac", [&] { return flacClaimingTopRate(flac); }, {.open = Expect::Refused}});
    cases.push_back(
        {"huge-rate.wav", [] { return wavClaiming(44100 * 4, 44100, 2000000000u); }, {.open = Expect::Refused}});
    cases.push_back({"huge-rate.aif", [&] { return aiffClaimingRate(aiff, 2e9); }, {.open = Expect::Refused}});
    cases.push_back(
        {"many-channels.wav", [] { return wavClaiming(2000 * 1000, 1000, 44100, 1000); }, {.open = Expect::Refused}});
    // The same files at rates real recordings use still play.
    cases.push_back({"high-rate.wav",
                     [] { return wavClaiming(44100 * 4, 44100, 768000); },
                     {.open = Expect::StreamPlays, .maxFrames = 44100, .minFrames = 44100, .rate = 768000}});
    cases.push_back({"high-rate.aif",
                     [&] { return aiffClaimingRate(aiff, 384000); },
                     {.open = Expect::StreamPlays, .maxFrames = wavFrames, .minFrames = wavFrames, .rate = 384000}});
    // An Opus stream damaged after its first page is refused, whole: the kind
    // of input on which libsndfile's failed open leaked its Vorbis state (the
    // sanitizer builds check that nothing leaks now).
    cases.push_back({"damaged-after-first-page.opus",
                     [&] {
                         Bytes b = head(opus, 3800);
                         const std::size_t firstPage = 27 + b[26] + std::size_t(b[27]);
                         const Bytes junk = randomBytes(b.size() - firstPage, 5);
                         std::copy(junk.begin(), junk.end(), b.begin() + std::ptrdiff_t(firstPage));
                         return b;
                     },
                     {.open = Expect::Refused}});
    // Chained Vorbis links play one after the other while each is whole. A
    // link libvorbisfile could not open (another codec's, or one reusing the
    // serial number of the link before it) ends the data before it, where
    // libvorbisfile would refuse the whole file (and leak doing so).
    const std::uint64_t oggFrames = wavFrames;
    const Bytes opusFirstPage = withSerial(head(opus, 27 + opus[26] + std::size_t(opus[27])), 77);
    cases.push_back({"chained.ogg",
                     [&] { return ogg + withSerial(ogg, 2); },
                     {.open = Expect::StreamPlays, .maxFrames = 2 * oggFrames, .minFrames = 2 * oggFrames}});
    cases.push_back({"then-opus-link.ogg",
                     [&] { return ogg + opusFirstPage; },
                     {.open = Expect::StreamPlays, .maxFrames = oggFrames, .minFrames = oggFrames}});
    cases.push_back({"then-cut-link.ogg",
                     [&] { return ogg + head(withSerial(ogg, 2), 3000); },
                     {.open = Expect::StreamPlays, .maxFrames = oggFrames, .minFrames = oggFrames}});
    // A link of headers alone in a chain (what damage right after a link's
    // headers leaves): libvorbisfile refused the whole chain, leaking every
    // link's headers. The chain plays without it, as does one with another
    // codec's link in its middle.
    cases.push_back({"headers-only-link-in-chain.ogg",
                     [&] { return ogg + withSerial(head(ogg, oggPages(ogg)[2]), 2) + withSerial(ogg, 3); },
                     {.open = Expect::StreamPlays, .maxFrames = 2 * oggFrames, .minFrames = 2 * oggFrames}});
    cases.push_back({"headers-only-link-first.ogg",
                     [&] { return withSerial(head(ogg, oggPages(ogg)[2]), 2) + ogg; },
                     {.open = Expect::StreamPlays, .maxFrames = oggFrames, .minFrames = oggFrames}});
    cases.push_back({"opus-link-in-vorbis-chain.ogg",
                     [&] { return ogg + opusFirstPage + withSerial(ogg, 3); },
                     {.open = Expect::StreamPlays, .maxFrames = 2 * oggFrames, .minFrames = 2 * oggFrames}});
    cases.push_back({"same-serial-twice.ogg",
                     [&] { return ogg + ogg; },
                     {.open = Expect::StreamPlays, .maxFrames = oggFrames, .minFrames = oggFrames}});
    // A damaged page costs its own frames, not the rest of the file, as in
    // oggdec: here the second audio page is lost, the pages around it play.
    const std::vector<std::size_t> oggPageStarts = oggPages(ogg);
    ASSERT_GE(oggPageStarts.size(), 5u);
    const std::uint64_t lostPageFrames = oggGranule(ogg, oggPageStarts[3]) - oggGranule(ogg, oggPageStarts[2]);
    const std::uint64_t longBlock = 2048;  // the most one Vorbis packet of these files yields
    cases.push_back({"damaged-second-audio-page.ogg",
                     [&] {
                         Bytes b = ogg;
                         b[oggPageStarts[3] + 200] ^= 0x55;
                         return b;
                     },
                     {.open = Expect::StreamPlays,
                      .maxFrames = oggFrames - lostPageFrames + longBlock,
                      .minFrames = oggFrames - lostPageFrames - longBlock}});
    // A last page whose granule position cannot be right (unset, far beyond
    // what the file could hold, before the page before it) says nothing of
    // the end: the file plays whole, its length counted by decoding, with the
    // end of the last packet that a right granule position would have cut.
    const std::size_t lastPage = oggPageStarts.back();
    const std::uint64_t previousGranule = oggGranule(ogg, oggPageStarts[oggPageStarts.size() - 2]);
    const struct {
        const char* name;
        std::uint64_t granule;
        std::uint64_t minFrames;
    } lastGranules[] = {
        {"last-granule-unset.ogg", ~std::uint64_t(0), oggFrames},
        {"last-granule-2-to-62.ogg", std::uint64_t(1) << 62, oggFrames},
        {"last-granule-before-previous.ogg", previousGranule - 1000, previousGranule},
    };
    for (const auto& row : lastGranules)
        cases.push_back(
            {row.name,
             [&, granule = row.granule] {
                 Bytes b = ogg;
                 for (int i = 0; i < 8; ++i)
                     b[lastPage + 6 + std::size_t(i)] = static_cast<unsigned char>(granule >> (8 * i));
                 fixOggChecksum(b, lastPage);
                 return b;
             },
             {.open = Expect::StreamPlays, .maxFrames = oggFrames + longBlock, .minFrames = row.minFrames}});
    // Found by fuzzing. libvorbisfile's seek gave libogg a page its own reads
    // had moved: a negative memmove, every build crashed opening it, in the
    // seek itself or in the read after it. Two of them play past their
    // damage now, the frames oggdec decodes of them (mono); the third breaks
    // in its second link's first pages and holds nothing to play.
    const struct {
        const char* name;
        std::uint64_t frames;
    } foundByFuzzing[] = {
        {"vorbis-read-after-seek.ogg", 9536},
        {"vorbis-read-after-seek-chained.ogg", 5632},
    };
    for (const auto& row : foundByFuzzing)
        cases.push_back({row.name,
                         [name = row.name] { return hostileBytes(name); },
                         {.open = Expect::StreamPlays, .maxFrames = row.frames, .minFrames = row.frames}});
    cases.push_back({"vorbis-seek-stale-page.ogg",
                     [] { return hostileBytes("vorbis-seek-stale-page.ogg"); },
                     {.open = Expect::Refused}});
    // An Opus chain whose second link has its headers, then only a damaged
    // audio page: libopusfile's open failed on it (opusdec refuses it too),
    // leaking the link's tags. The first link plays; the second is never
    // shown to the library.
    cases.push_back({"opus-chain-broken-second-link.opus",
                     [] { return hostileBytes("opus-chain-broken-second-link.opus"); },
                     {.open = Expect::StreamPlays, .maxFrames = 14400, .minFrames = 14400, .rate = 48000}});
    cases.push_back({"absurd.xm", absurdXm, {.open = Expect::MusicMayPlay}});
    cases.push_back({"absurd.mod", absurdMod, {.open = Expect::MusicMayPlay}});
    // Content decides, not the name.
    cases.push_back({"wave-named.mp3",
                     [&] { return wav; },
                     {.open = Expect::StreamPlays, .maxFrames = wavFrames, .minFrames = wavFrames}});
    cases.push_back({"mpeg-named.wav",
                     [&] { return mp3; },
                     {.open = Expect::StreamPlays, .maxFrames = mp3Frames, .minFrames = 44100}});
    // MPEG behind a large ID3v2 tag, and behind a little junk, still opens.
    cases.push_back({"big-id3.mp3",
                     [&] { return withId3(mp3, 300000); },
                     {.open = Expect::StreamPlays, .maxFrames = mp3Frames, .minFrames = 44100}});
    cases.push_back({"junk-first.mp3",
                     [&] {
                         Bytes b = randomBytes(700, 3);
                         b.insert(b.end(), mp3.begin(), mp3.end());
                         return b;
                     },
                     {.open = Expect::StreamPlays, .maxFrames = mp3Frames, .minFrames = 44100}});
    // A tag and nothing after it; MPEG frames far into noise; MPEG frames in a module.
    cases.push_back({"tag-only.mp3", [] { return withId3({}, 1000); }, {.open = Expect::Refused}});
    cases.push_back({"late-frames.mp3",
                     [&] {
                         Bytes b = randomBytes(20000, 4);
                         b.insert(b.end(), mp3.begin(), mp3.end());
                         return b;
                     },
                     {.open = Expect::Refused}});
    cases.push_back({"mpeg-inside.mod",
                     [&] {
                         Bytes b = testsupport::makeMod(2);
                         b.insert(b.end(), mp3.begin(), mp3.end());
                         return b;
                     },
                     {.open = Expect::MusicMayPlay}});

    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        testsupport::writeBytes(path, c.bytes());
        runOpeners(path, c);
    }
}

#ifdef _WIN32
// Writes a file by its UTF-16 name.
void writeWide(const std::wstring& name, const Bytes& bytes) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr));
    CloseHandle(h);
}

// Windows allows a lone surrogate in a name; UTF-8 carries it only in its
// WTF-8 form, which the engine takes for exactly that.
TEST(DecoderHostile, LoneSurrogateName) {
    const Bytes bytes = fixtureBytes("wav_s16_44k_stereo.wav");
    ASSERT_FALSE(bytes.empty());
    testsupport::TempDir dir;
    const std::wstring wide = std::filesystem::path(dir.Path()).wstring() + L"\\lone " + wchar_t(0xD83C) + L".wav";
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "this file system cannot hold a lone surrogate in a name (Wine keeps names as UTF-8 on Linux)";
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr));
    CloseHandle(h);
    engine::OpenError error = engine::OpenError::None;
    auto decoder = engine::openStreamDecoder(dir.File("lone \xed\xa0\xbc.wav").c_str(), &error);
    ASSERT_TRUE(decoder) << "open error " << int(error);
    EXPECT_EQ(decoder->lengthFrames(), (bytes.size() - 44) / 4);
}

// Paths that are not regular files, and names of awkward letters and length.
TEST(DecoderHostile, PathsAndFileKinds) {
    const testsupport::Fixture* wav = testsupport::FindFixture("wav_s16_44k_stereo.wav");
    ASSERT_TRUE(wav);
    const Bytes bytes = testsupport::readBytes(wav->path);
    testsupport::TempDir dir;
    const std::filesystem::path folder = std::filesystem::path(dir.Path());

    engine::OpenError error = engine::OpenError::None;
    expectNotRegularFile(dir.Path());

    // A named pipe waiting for a client, which nothing will ever write to: a
    // fresh instance for each opener, as the first open takes the one there is
    // (a busy pipe fails at once, as a missing file).
    const std::string pipeName = "\\\\.\\pipe\\quavern-test-" + std::to_string(GetCurrentProcessId());
    auto start = std::chrono::steady_clock::now();
    for (bool music : {false, true}) {
        HANDLE pipe = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        if (music)
            EXPECT_FALSE(engine::openMusicDecoder(pipeName.c_str(), {}, &error));
        else
            EXPECT_FALSE(engine::openStreamDecoder(pipeName.c_str(), &error));
        EXPECT_EQ(error, engine::OpenError::NotRegularFile);
        CloseHandle(pipe);
    }
    checkNoHang("pipe", start);

    // A device named in the device namespace. (Its DOS name is a file's name
    // like any other: see NamesAreNotNormalised.)
    expectNotRegularFile("\\\\.\\NUL");

    EXPECT_FALSE(engine::openStreamDecoder(dir.File("missing.wav").c_str(), &error));
    EXPECT_EQ(error, engine::OpenError::NotFound);
    // A file another program holds without sharing cannot be read.
    {
        const std::string held = dir.File("held.wav");
        testsupport::writeBytes(held, bytes);
        HANDLE h = CreateFileA(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(engine::openStreamDecoder(held.c_str(), &error));
        EXPECT_EQ(error, engine::OpenError::NotFound);
        CloseHandle(h);
        EXPECT_TRUE(engine::openStreamDecoder(held.c_str()));
    }
    EXPECT_FALSE(engine::openStreamDecoder("", &error));

    // A name in UTF-8 with letters outside every ANSI code page, one outside
    // the Basic Multilingual Plane, spaces and an apostrophe.
    {
        const std::wstring wide =
            std::filesystem::path(dir.Path()).wstring() + L"\\\u00e9t\u00e9 \u0436 \u4e2d \U0001F3B5 l'chanson.wav";
        writeWide(wide, bytes);
        auto decoder = engine::openStreamDecoder(
            dir.File("\xc3\xa9t\xc3\xa9 \xd0\xb6 \xe4\xb8\xad \xf0\x9f\x8e\xb5 l'chanson.wav").c_str(), &error);
        ASSERT_TRUE(decoder) << "open error " << int(error);
        EXPECT_EQ(decoder->lengthFrames(), (bytes.size() - 44) / 4);
    }
    // Bytes that are not UTF-8 name no file: refused, not guessed at.
    for (const char* bad : {"\xff\xfe.wav", "\xc0\xae.wav", "\xed\xa0\xbc\xed\xb2\xb5.wav"}) {
        EXPECT_FALSE(engine::openStreamDecoder(dir.File(bad).c_str(), &error));
        EXPECT_EQ(error, engine::OpenError::NotFound);
    }

    // Past the old 260-letter limit, with . and .. in it: nested folders, made
    // through the \\?\ form as the engine opens them.
    std::wstring deep = L"\\\\?\\" + std::filesystem::absolute(folder).wstring();
    std::replace(deep.begin(), deep.end(), L'/', L'\\');
    std::string deepUtf8 = dir.Path();
    for (int i = 0; i < 6; ++i) {
        deep += L"\\" + std::wstring(150, L'd');
        deepUtf8 += "/" + std::string(150, 'd');
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
    }
    writeWide(deep + L"\\x.wav", bytes);
    const std::string longPath = deepUtf8 + "/./" + std::string(150, 'd') + "/../x.wav";
    ASSERT_GT(longPath.size(), 1000u);
    auto decoder = engine::openStreamDecoder(longPath.c_str(), &error);
    ASSERT_TRUE(decoder) << "open error " << int(error);
    EXPECT_EQ(decoder->lengthFrames(), (bytes.size() - 44) / 4);
    // The same file by a relative path of its own, from the test's folder.
    std::vector<wchar_t> saved(GetCurrentDirectoryW(0, nullptr));
    GetCurrentDirectoryW(DWORD(saved.size()), saved.data());
    ASSERT_TRUE(SetCurrentDirectoryW(folder.wstring().c_str()));
    const std::string relativePath = deepUtf8.substr(dir.Path().size() + 1) + "/x.wav";
    EXPECT_TRUE(engine::openStreamDecoder(relativePath.c_str()));
    SetCurrentDirectoryW(saved.data());
    // Longer than any path Windows takes.
    EXPECT_FALSE(engine::openStreamDecoder((dir.Path() + "/" + std::string(40000, 'x')).c_str(), &error));
    EXPECT_EQ(error, engine::OpenError::NotFound);
}

// Names that NTFS holds and \\?\ reaches, which the path normalisation of
// Windows' other forms would change: trailing dots and spaces (dropped) and
// the old device names, bare or with an extension (taken for the devices).
// Each opens as the file of that very name, given whole or relative to the
// current folder, beside a file of the name normalisation would make of it
// (of another length, so that the file opened shows).
TEST(DecoderHostile, NamesAreNotNormalised) {
    const Bytes bytes = fixtureBytes("wav_s16_44k_stereo.wav");
    ASSERT_GT(bytes.size(), 44u + 4 * 100);
    testsupport::TempDir dir;
    std::wstring folder = L"\\\\?\\" + std::filesystem::absolute(dir.Path()).wstring();
    std::replace(folder.begin(), folder.end(), L'/', L'\\');
    // The same WAV cut to `frames` frames.
    auto cut = [&](std::size_t frames) {
        Bytes b(bytes.begin(), bytes.begin() + 44 + 4 * frames);
        const std::uint32_t data = std::uint32_t(4 * frames), riff = data + 36;
        std::memcpy(b.data() + 4, &riff, 4);
        std::memcpy(b.data() + 40, &data, 4);
        return b;
    };
    writeWide(folder + L"\\song.wav", cut(10));
    const char* const names[] = {"song.wav.", "song.wav ", "song.wav. .", "con",
                                 "nul.wav",   "aux.mp3",   "COM1.wav",    "lpt1"};
    // Removed through \\?\ too: the folder's removal by its plain names would
    // take them for devices, or for the names without their dots.
    struct RemoveByExtendedName {
        std::vector<std::wstring> names;
        ~RemoveByExtendedName() {
            for (const std::wstring& name : names)
                DeleteFileW(name.c_str());
        }
    } made;
    std::size_t frames = 20;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::wstring wide(name, name + std::strlen(name));
        made.names.push_back(folder + L"\\" + wide);
        const HANDLE h =
            CreateFileW((folder + L"\\" + wide).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "the file cannot be made through \\\\?\\: error " << GetLastError();
            continue;
        }
        const Bytes content = cut(frames);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(h, content.data(), DWORD(content.size()), &written, nullptr));
        CloseHandle(h);

        engine::OpenError error = engine::OpenError::None;
        for (const std::string& path : {dir.File(name), dir.Path() + "\\.\\x\\..\\" + name}) {
            auto decoder = engine::openStreamDecoder(path.c_str(), &error);
            EXPECT_TRUE(decoder) << path << ": open error " << int(error);
            if (decoder) {
                EXPECT_EQ(decoder->lengthFrames(), frames) << path;
            }
        }
        std::vector<wchar_t> saved(GetCurrentDirectoryW(0, nullptr));
        GetCurrentDirectoryW(DWORD(saved.size()), saved.data());
        ASSERT_TRUE(SetCurrentDirectoryW(std::filesystem::path(dir.Path()).wstring().c_str()));
        auto relative = engine::openStreamDecoder(name, &error);
        SetCurrentDirectoryW(saved.data());
        EXPECT_TRUE(relative) << "relative: open error " << int(error);
        if (relative) {
            EXPECT_EQ(relative->lengthFrames(), frames);
        }
        ++frames;
    }
}

#else
// Paths that are not regular files, and names of awkward bytes and length.
TEST(DecoderHostile, PathsAndFileKinds) {
    const testsupport::Fixture* wav = testsupport::FindFixture("wav_s16_44k_stereo.wav");
    ASSERT_TRUE(wav);
    const Bytes bytes = testsupport::readBytes(wav->path);
    testsupport::TempDir dir;

    engine::OpenError error = engine::OpenError::None;
    expectNotRegularFile(dir.Path());

    // A FIFO with no writer: a blocking open would never return.
    const std::string fifo = dir.File("pipe.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    expectNotRegularFile(fifo);
    checkNoHang("fifo", start);

    // A device that never ends; and the same through a link named like audio.
    const std::string link = dir.File("zero.wav");
    ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
    for (const std::string& device : {std::string("/dev/zero"), link})
        expectNotRegularFile(device);

    EXPECT_FALSE(engine::openStreamDecoder(dir.File("missing.wav").c_str(), &error));
    EXPECT_EQ(error, engine::OpenError::NotFound);
    if (::geteuid() != 0) {  // root reads anything
        const std::string locked = dir.File("locked.wav");
        testsupport::writeBytes(locked, bytes);
        ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
        EXPECT_FALSE(engine::openStreamDecoder(locked.c_str(), &error));
        EXPECT_EQ(error, engine::OpenError::NotFound);
    }
    EXPECT_FALSE(engine::openStreamDecoder("", &error));

    // Not UTF-8, with spaces and quotes.
    const std::string odd = dir.File("\xff\xfe la \"chanson\" d'\xe9t\xe9.wav");
    testsupport::writeBytes(odd, bytes);
    EXPECT_TRUE(engine::openStreamDecoder(odd.c_str()));

    // Nested folders up to a path of PATH_MAX - 1 bytes, the longest that exists.
    std::string deep = dir.Path();
    const std::string leaf = "/x.wav";
    while (deep.size() + 1 + 200 + leaf.size() < PATH_MAX - 1) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << deep.size();
    }
    std::string last = "/" + std::string(PATH_MAX - 1 - deep.size() - leaf.size() - 1, 'e');
    deep += last;
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    const std::string longPath = deep + leaf;
    ASSERT_EQ(longPath.size(), std::size_t(PATH_MAX - 1));
    testsupport::writeBytes(longPath, bytes);
    auto decoder = engine::openStreamDecoder(longPath.c_str());
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->lengthFrames(), (bytes.size() - 44) / 4);
    // One byte more cannot name a file.
    const std::string tooLong = deep + "/xx.wav";
    EXPECT_FALSE(engine::openStreamDecoder(tooLong.c_str(), &error));
    EXPECT_EQ(error, engine::OpenError::NotFound);
}

// The hook below renames g_swapFrom over g_swapTo: what the name leads to
// changes between the opener's look at it and its open.
std::string g_swapFrom;
std::string g_swapTo;
void SwapTheName() { ::rename(g_swapFrom.c_str(), g_swapTo.c_str()); }

// Opening some devices does something of itself (a tape rewinds, a serial
// line hangs up): the opener looks at what a name leads to and opens only a
// regular file. inotify reports every open of a watched file, so an open that
// should not have happened shows. A link to a regular file opens as the file
// does; a name that leads elsewhere between the look and the open is refused.
TEST(DecoderHostile, OnlyRegularFilesAreOpened) {
    const testsupport::Fixture* wav = testsupport::FindFixture("wav_s16_44k_stereo.wav");
    ASSERT_TRUE(wav);
    const Bytes bytes = testsupport::readBytes(wav->path);
    testsupport::TempDir dir;

    const std::string fifo = dir.File("pipe.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> kinds = {fifo};
    // A device of our own (/dev/null's numbers), which nothing else opens.
    const std::string device = dir.File("device.wav");
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        kinds.push_back(device);
    else
        std::printf("no device node can be made here (%s): FIFOs only\n", std::strerror(errno));
    for (const std::string& target : kinds) {
        const std::string link = target + ".link.wav";
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        for (const std::string& path : {target, link}) {
            SCOPED_TRACE(path);
            const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, target.c_str(), IN_OPEN), 0);
            expectNotRegularFile(path);
            alignas(inotify_event) char events[4096];
            EXPECT_LT(::read(watch, events, sizeof events), 0) << "opened";
            ::close(watch);
        }
    }

    const std::string regular = dir.File("regular.wav");
    testsupport::writeBytes(regular, bytes);
    const std::string link = dir.File("link.wav");
    ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
    engine::OpenError error = engine::OpenError::None;
    auto decoder = engine::openStreamDecoder(link.c_str(), &error);
    ASSERT_TRUE(decoder) << "open error " << int(error);
    EXPECT_EQ(decoder->lengthFrames(), (bytes.size() - 44) / 4);

    // Between the look and the open, a FIFO or another file takes the name.
    const std::string swapped = dir.File("swapped.wav");
    const std::string otherFifo = dir.File("other-pipe");
    const std::string otherFile = dir.File("other.wav");
    const struct {
        const std::string& from;
        engine::OpenError expected;
    } swaps[] = {{otherFifo, engine::OpenError::NotRegularFile}, {otherFile, engine::OpenError::NotFound}};
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.from);
        ::unlink(swapped.c_str());  // the FIFO an earlier row left there
        testsupport::writeBytes(swapped, bytes);
        ASSERT_EQ(::mkfifo(otherFifo.c_str(), 0600) == 0 || errno == EEXIST, true);
        testsupport::writeBytes(otherFile, bytes);
        g_swapFrom = swap.from;
        g_swapTo = swapped;
        engine::setBeforeOpenHookForTesting(&SwapTheName);
        error = engine::OpenError::None;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(engine::openStreamDecoder(swapped.c_str(), &error));
        checkNoHang("a swapped name", start);
        engine::setBeforeOpenHookForTesting(nullptr);
        EXPECT_EQ(error, swap.expected);
        struct stat st {};
        ASSERT_EQ(::stat(swap.from.c_str(), &st), -1) << "the hook did not run";
    }
}

#endif

// Every read through the engine's file access fails with EIO from `offset` on
// while this lives, as on a disk with a bad sector there.
class ReadFault {
public:
    explicit ReadFault(std::uint64_t offset) { engine::failReadsFromForTesting(offset); }
    ~ReadFault() { engine::failReadsFromForTesting(UINT64_MAX); }
    ReadFault(const ReadFault&) = delete;
    ReadFault& operator=(const ReadFault&) = delete;
};

// What libvorbisfile may read while it opens and seeks is bounded, so that
// every open ends; a chain of many short links, each of which the open
// bisects, still opens whole and seeks into its last link.
TEST(DecoderHostile, ManyChainedVorbisLinksOpen) {
    const Bytes ogg = fixtureBytes("ogg_vorbis_44k_stereo.ogg");
    ASSERT_FALSE(ogg.empty());
    constexpr std::uint32_t kLinks = 200;
    Bytes chain;
    for (std::uint32_t link = 0; link < kLinks; ++link)
        chain = chain + withSerial(ogg, 100 + link);
    testsupport::TempDir dir;
    const std::string path = dir.File("many-links.ogg");
    testsupport::writeBytes(path, chain);

    auto one = engine::openStreamDecoder(testsupport::FindFixture("ogg_vorbis_44k_stereo.ogg")->path.c_str());
    ASSERT_TRUE(one);
    const std::uint64_t linkFrames = one->lengthFrames();
    auto clean = engine::openStreamDecoder(path.c_str());
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->lengthFrames(), kLinks * linkFrames);
    std::vector<std::int16_t> first(4096 * 2), last(4096 * 2);
    ASSERT_EQ(clean->read(first.data(), 4096), 4096u);
    ASSERT_TRUE(clean->seek(clean->lengthFrames() - linkFrames));
    ASSERT_EQ(clean->read(last.data(), 4096), 4096u);
    EXPECT_TRUE(first == last) << "the last link does not start as the first";
}

// Opening a file that made libopusfile leak, again and again, keeps no heap:
// a leak of a few bytes an open would show here as kilobytes.
TEST(DecoderHostile, OpeningAnOpusChainWithABrokenLinkLeaksNothing) {
    testsupport::TempDir dir;
    const std::string path = dir.File("broken-link.opus");
    testsupport::writeBytes(path, hostileBytes("opus-chain-broken-second-link.opus"));
    // The first opens' one-time allocations (the libraries' and the C
    // runtime's) come first.
    constexpr int kOpens = 200;
    for (int i = 0; i < kOpens; ++i)
        EXPECT_TRUE(engine::openStreamDecoder(path.c_str()));
    const std::size_t before = heapInUse();
    if (before == 0)
        GTEST_SKIP() << "no heap count here (a sanitizer build, whose leak check covers this)";
    for (int i = 0; i < kOpens; ++i)
        EXPECT_TRUE(engine::openStreamDecoder(path.c_str()));
    EXPECT_LT(heapInUse() - std::min(heapInUse(), before), std::size_t(kOpens) * 8);
}

#ifndef _WIN32
// The Ogg codecs the tests below encode and decode with Debian's tools: the
// commands take {in} and {out}; the decoders write raw 16-bit stereo.
struct OggCodec {
    const char* name;
    int rate;
    std::string encode;
    std::string decode;
};
const OggCodec kVorbisCodec{"vorbis", 44100, std::string(QUAVERN_OGGENC) + " -Q -q 4 --serial 1 -o '{out}' '{in}'",
                            std::string(QUAVERN_OGGDEC) + " -Q -R -o '{out}' '{in}'"};
const OggCodec kOpusCodec{"opus", 48000, std::string(QUAVERN_OPUSENC) + " --quiet --serial 1 '{in}' '{out}'",
                          std::string(QUAVERN_OPUSDEC) + " --quiet --rate 48000 --no-dither '{in}' '{out}'"};

std::string oggCommand(std::string command, const std::string& in, const std::string& out) {
    command.replace(command.find("{in}"), 4, in);
    command.replace(command.find("{out}"), 5, out);
    return command;
}
#endif

// A three-minute Ogg file whose last page's granule position is unset, far
// past anything its bytes could hold, or below the previous page's (its
// checksum made right again), as live-stream recorders and broken muxers leave
// them: it plays whole, frame for frame as oggdec and opusdec decode it (Opus's
// pre-skip dropped at the start), its length counted by decoding at open, and
// the loop and a seek land where a decode from 0 puts the frame.
TEST(DecoderHostile, OggWithAnImpossibleEndPlaysWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "sox, the encoders and the decoders, which make and judge the files, are the Linux build's";
#else
    for (const OggCodec& row : {kVorbisCodec, kOpusCodec}) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir dir;
        const std::string source = dir.File("source.wav"), clean = dir.File("clean.ogg");
        // At half scale opusdec's soft clip of peaks past full scale, which
        // the engine does not apply, never acts.
        ASSERT_EQ(std::system((std::string(QUAVERN_SOX) + " -R -n -r " + std::to_string(row.rate) + " -c 2 -b 16 '" +
                               source + "' synth 180 sine 200-2000 sine 330 tremolo 3 60 vol 0.5")
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system(oggCommand(row.encode, source, clean).c_str()), 0);
        const Bytes bytes = testsupport::readBytes(clean);
        const std::vector<std::size_t> pages = oggPages(bytes);
        ASSERT_GT(pages.size(), 3u);
        const std::size_t lastPage = pages.back();
        const std::uint64_t before = oggGranule(bytes, pages[pages.size() - 2]) - 1;
        for (const std::uint64_t granule : {~std::uint64_t(0), std::uint64_t(1) << 62, before}) {
            SCOPED_TRACE(granule);
            Bytes b = bytes;
            for (int i = 0; i < 8; ++i)
                b[lastPage + 6 + std::size_t(i)] = static_cast<unsigned char>(granule >> (8 * i));
            fixOggChecksum(b, lastPage);
            const std::string path = dir.File("broken-end.ogg"), reference = dir.File("reference.raw");
            testsupport::writeBytes(path, b);
            ASSERT_EQ(std::system(oggCommand(row.decode, path, reference).c_str()), 0);
            const Bytes referenceBytes = testsupport::readBytes(reference);
            const std::uint64_t referenceFrames = referenceBytes.size() / 4;
            // A position running back costs the last page, a packet or so.
            EXPECT_GE(referenceFrames, 180u * static_cast<std::uint64_t>(row.rate) - 5760);

            engine::OpenError error = engine::OpenError::None;
            auto decoder = engine::openStreamDecoder(path.c_str(), &error);
            ASSERT_TRUE(decoder) << "open error " << int(error);
            const std::uint64_t lengthAtOpen = decoder->lengthFrames();
            const std::vector<std::int16_t> all = testsupport::decodeAll(*decoder, 4096);
            EXPECT_EQ(lengthAtOpen, all.size() / 2);
            EXPECT_EQ(all.size() / 2, referenceFrames);
            // The same frames from the first on: the reference's float output
            // rounded by another hand, so within a step.
            const std::size_t compared = std::min<std::size_t>(all.size(), referenceBytes.size() / 2);
            std::size_t differ = 0;
            for (std::size_t i = 0; i < compared; ++i) {
                const int theirs = static_cast<std::int16_t>(referenceBytes[2 * i] | referenceBytes[2 * i + 1] << 8);
                if (std::abs(theirs - all[i]) > 1)
                    ++differ;
            }
            EXPECT_EQ(differ, 0u) << "of " << compared << " samples";
            EXPECT_FALSE(decoder->entersMidStreamExactly())
                << "read-ahead workers would decode it ahead from where the granule positions say";
            ASSERT_TRUE(decoder->seek(0));
            std::vector<std::int16_t> again(4096 * 2);
            ASSERT_EQ(decoder->read(again.data(), 4096), 4096u);
            EXPECT_TRUE(std::equal(again.begin(), again.end(), all.begin()));
            const std::uint64_t at = lengthAtOpen - 10000;
            ASSERT_TRUE(decoder->seek(at));
            ASSERT_EQ(decoder->read(again.data(), 4096), 4096u);
            EXPECT_TRUE(std::equal(again.begin(), again.end(), all.begin() + std::ptrdiff_t(at * 2)));
        }
    }
#endif
}

// A stretch of garbled bytes in the middle of an Ogg file costs the pages it
// hits, as in oggdec and opusdec, which skip them: the file plays on past it,
// its length is what is played (no silence made up at the end for the frames
// the granule positions count), and a seek past the hole lands where a
// decode from 0 puts the frame.
TEST(DecoderHostile, DamagedOggPlaysOnPastTheDamage) {
#ifdef _WIN32
    GTEST_SKIP() << "sox, the encoders and the decoders, which make and judge the files, are the Linux build's";
#else
    struct Row {
        OggCodec codec;
        // How far the engine's frame count may stand from the reference
        // decoder's, as a share of the damaged pages' frames.
        double share;
        // Frames beyond the damaged pages that the hole may cost: for Opus the
        // packet ending on the page after them and the decoder's new start,
        // two of the longest packets.
        std::uint64_t slack;
    };
    const Row rows[] = {{kVorbisCodec, 1.0, 2048}, {kOpusCodec, 0.5, 2 * 5760}};
    for (const Row& r : rows) {
        const OggCodec& row = r.codec;
        SCOPED_TRACE(row.name);
        testsupport::TempDir dir;
        const std::string source = dir.File("source.wav"), clean = dir.File("clean.ogg");
        const std::string damaged = dir.File("damaged.ogg"), reference = dir.File("reference.raw");
        ASSERT_EQ(std::system((std::string(QUAVERN_SOX) + " -R -n -r " + std::to_string(row.rate) + " -c 2 -b 16 '" +
                               source + "' synth 20 sine 200-2000 sine 330 tremolo 3 60")
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system(oggCommand(row.encode, source, clean).c_str()), 0);
        Bytes bytes = testsupport::readBytes(clean);
        ASSERT_GT(bytes.size(), 20000u);
        const Bytes original = bytes;
        const std::vector<std::size_t> pages = oggPages(bytes);
        // 200 bytes of noise from the middle on, from a fixed seed.
        const std::size_t from = bytes.size() / 2, to = from + 200;
        const Bytes noise = randomBytes(to - from, 26);
        std::copy(noise.begin(), noise.end(), bytes.begin() + std::ptrdiff_t(from));
        testsupport::writeBytes(damaged, bytes);
        // The frames of the pages the noise hits: the damaged stretch's length.
        std::size_t first = 0, last = 0;
        for (std::size_t i = 0; i + 1 < pages.size(); ++i) {
            if (pages[i + 1] <= from)
                first = i + 1;
            if (pages[i] < to)
                last = i;
        }
        ASSERT_GT(first, 2u);
        const std::uint64_t damagedFrames = oggGranule(original, pages[last]) - oggGranule(original, pages[first - 1]);
        ASSERT_EQ(std::system(oggCommand(row.decode, damaged, reference).c_str()), 0);
        const std::uint64_t referenceFrames = testsupport::readBytes(reference).size() / 4;

        auto decoder = engine::openStreamDecoder(damaged.c_str());
        ASSERT_TRUE(decoder);
        const std::vector<std::int16_t> all = testsupport::decodeAll(*decoder, 4096);
        const std::uint64_t played = all.size() / 2;
        EXPECT_EQ(decoder->lengthFrames(), played);
        EXPECT_LE(static_cast<double>(std::max(played, referenceFrames) - std::min(played, referenceFrames)),
                  r.share * static_cast<double>(damagedFrames))
            << "the engine plays " << played << " frames, the reference decoder " << referenceFrames << ", with "
            << damagedFrames << " frames in the damaged pages";
        EXPECT_GE(played + damagedFrames + r.slack, 20u * static_cast<std::uint64_t>(row.rate))
            << "the damage ends the file";
        EXPECT_TRUE(std::any_of(all.end() - 2 * 4800, all.end(), [](std::int16_t v) { return v != 0; }))
            << "silence stands in for the hole at the end";
        // The loop and a seek past the hole.
        ASSERT_TRUE(decoder->seek(0));
        EXPECT_TRUE(testsupport::decodeAll(*decoder, 4096) == all);
        const std::uint64_t at = played * 3 / 4;
        ASSERT_TRUE(decoder->seek(at));
        std::vector<std::int16_t> after(4096 * 2);
        ASSERT_EQ(decoder->read(after.data(), 4096), 4096u);
        EXPECT_TRUE(std::equal(after.begin(), after.end(), all.begin() + std::ptrdiff_t(at * 2)));
    }
#endif
}

// Reads made on a thread whose stop flag is set fail as an I/O error does, so
// that a thread reading ahead stops inside a long open or seek; other threads
// read as ever.
TEST(DecoderHostile, ReadsOfAStoppedThreadFail) {
    const testsupport::Fixture* f = testsupport::FindFixture("mp3_cbr128_44k_stereo.mp3");
    ASSERT_TRUE(f);
    std::atomic<bool> stop{false};
    const engine::CancelReadsWhen cancel(&stop);
    EXPECT_TRUE(engine::openStreamDecoder(f->path.c_str()));
    stop = true;
    engine::OpenError error = engine::OpenError::None;
    EXPECT_FALSE(engine::openStreamDecoder(f->path.c_str(), &error));
    EXPECT_EQ(error, engine::OpenError::ReadFailed);
    std::thread other([&] { EXPECT_TRUE(engine::openStreamDecoder(f->path.c_str())); });
    other.join();
}

// An I/O error is not the end of the file. Opening through one refuses the
// file; one while decoding ends the data there, within the length and without
// anything made up or repeated; a seek that fails on one leaves the decoder
// reading on where it was. Once the error is gone, the file reads whole again.
TEST(DecoderHostile, ReadErrorsAreNotTheEnd) {
    // Most files are larger than the 64 KiB block reads are served from, so
    // that decoding reads the file again after the open.
    // lostBeforeFault: the frames the data may end short of what a copy cut at
    // the bad byte plays. An MS ADPCM block is decoded whole or not at all (500
    // frames here). A cut MP3 plays 1,105 frames of silence at its end (its
    // encoder's delay, padded up to the length it is given); the read error
    // ends the data before them.
    // What a seek to 90% does with the bytes from 75% on unreadable: the
    // codecs read there to find the frame and fail; PCM only computes where
    // the frame is, and the read after it fails.
    // Vorbis finds a position by bisecting the whole file's pages: in a file
    // this small, putting it back after the failed seek reads the bad bytes
    // too, and then the data ends where it was.
    enum class FarSeek { Fails, FailsMayEnd, EndsData };
    struct Row {
        const char* fixture;
        FarSeek farSeek;
        std::size_t lostBeforeFault;
    };
    const Row rows[] = {
        {"wav_s16_44k_stereo.wav", FarSeek::EndsData, 0},       {"aiff_s16_44k_stereo.aif", FarSeek::EndsData, 0},
        {"flac_s16_44k_stereo.flac", FarSeek::Fails, 0},        {"wav_msadpcm_11k_mono.wav", FarSeek::Fails, 500},
        {"ogg_vorbis_44k_stereo.ogg", FarSeek::FailsMayEnd, 0}, {"opus_48k_stereo.opus", FarSeek::Fails, 0},
        {"mp3_cbr128_44k_stereo.mp3", FarSeek::Fails, 1105},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fixture);
        const testsupport::Fixture* f = testsupport::FindFixture(row.fixture);
        ASSERT_TRUE(f);
        const std::uint64_t size = testsupport::readBytes(f->path).size();
        auto clean = engine::openStreamDecoder(f->path.c_str());
        ASSERT_TRUE(clean);
        const std::vector<std::int16_t> all = testsupport::decodeAll(*clean);
        const std::uint64_t length = clean->lengthFrames();
        const std::size_t channels = std::size_t(clean->format().channels);

        engine::OpenError error = engine::OpenError::None;
        {
            ReadFault fault(size / 2);
            EXPECT_FALSE(engine::openStreamDecoder(f->path.c_str(), &error)) << "opens through a read error";
            EXPECT_EQ(error, engine::OpenError::ReadFailed);
        }

        // What a copy cut at the bad byte plays: the most the audio before it
        // can give. The bad byte lies inside a read-ahead block, not at its
        // start, so a block that comes back short must not end the data early.
        const std::uint64_t bad = size / 2;
        std::vector<std::int16_t> cut;
        {
            testsupport::TempDir dir;
            const std::string cutPath = dir.File(std::string("cut-") + row.fixture);
            testsupport::writeBytes(cutPath, head(testsupport::readBytes(f->path), bad));
            // Ogg files this small hold no whole audio page before it.
            if (auto cutDecoder = engine::openStreamDecoder(cutPath.c_str()))
                cut = testsupport::decodeAll(*cutDecoder);
        }

        auto decoder = engine::openStreamDecoder(f->path.c_str());
        ASSERT_TRUE(decoder);
        {
            ReadFault fault(bad);
            const std::vector<std::int16_t> part = testsupport::decodeAll(*decoder);
            EXPECT_GT(part.size(), 0u);
            EXPECT_LT(part.size(), all.size()) << "read through the error";
            EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin())) << "not the audio the file starts with";
            EXPECT_GE(part.size() / channels + row.lostBeforeFault, cut.size() / channels)
                << "frames lost before the bad byte: " << (cut.size() - std::min(cut.size(), part.size())) / channels;
            std::vector<std::int16_t> more(64 * channels);
            EXPECT_EQ(decoder->read(more.data(), 64), 0u) << "data after the error";
            EXPECT_EQ(decoder->lengthFrames(), length);
        }
        ASSERT_TRUE(decoder->seek(0));
        EXPECT_TRUE(testsupport::decodeAll(*decoder) == all) << "the file does not read whole again";

        // A seek past the bad bytes from a fifth of the way in.
        const std::uint64_t at = length / 5, far = length * 9 / 10, span = length / 10;
        ASSERT_TRUE(decoder->seek(at));
        auto reference = engine::openStreamDecoder(f->path.c_str());
        ASSERT_TRUE(reference && reference->seek(at));
        std::vector<std::int16_t> expected(span * channels);
        ASSERT_EQ(reference->read(expected.data(), span), span);
        std::vector<std::int16_t> buffer(span * channels);
        {
            ReadFault fault(size * 3 / 4);
            if (row.farSeek != FarSeek::EndsData) {
                EXPECT_FALSE(decoder->seek(far));
                const std::size_t n = decoder->read(buffer.data(), span);
                if (row.farSeek == FarSeek::Fails || n > 0) {
                    ASSERT_EQ(n, span);
                    EXPECT_TRUE(buffer == expected) << "a failed seek moved the audio";
                }
            } else {
                EXPECT_TRUE(decoder->seek(far));
                EXPECT_EQ(decoder->read(buffer.data(), span), 0u) << "data from unreadable bytes";
            }
        }
        // The MPEG seeks open the stream afresh to know the synthesis phase;
        // that open reads only the file's start, so an unreadable end leaves
        // its entries exact.
        if (std::string(row.fixture).find("mp3") != std::string::npos) {
            EXPECT_TRUE(decoder->entersMidStreamExactly());
        }
        ASSERT_TRUE(decoder->seek(far));
        ASSERT_EQ(decoder->read(buffer.data(), span), span);
        if (row.farSeek == FarSeek::EndsData || std::string(row.fixture).find("flac") != std::string::npos) {
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), all.begin() + std::ptrdiff_t(far * channels)));
        }
    }

    // A module is read whole at open: an error anywhere in it refuses it.
    const testsupport::Fixture* module = testsupport::FindFixture("xm.xm");
    ASSERT_TRUE(module);
    ReadFault fault(testsupport::readBytes(module->path).size() / 2);
    EXPECT_FALSE(engine::openMusicDecoder(module->path.c_str(), {}));
}

// Dense songs (64 channels, a note on each every row, the fastest tempo) of
// six and seventeen minutes: opening, with or without the exact count, gives
// a length that bounds the song, and the first seconds play.
TEST(DecoderHostile, DenseLongSongsOpenWithABoundedLength) {
    struct Song {
        const char* name;
        int orders, speed;
    };
    testsupport::TempDir dir;
    for (const Song& song : {Song{"six-minutes.it", 180, 1}, Song{"seventeen-minutes.it", 256, 2}}) {
        const std::string path = dir.File(song.name);
        testsupport::writeBytes(path, testsupport::makeDenseIt(song.orders, song.speed));
        for (bool prescan : {false, true}) {
            SCOPED_TRACE(std::string(song.name) + (prescan ? " counted" : " estimated"));
            auto start = std::chrono::steady_clock::now();
            auto music = engine::openMusicDecoder(path.c_str(), engine::MusicOptions{true, true, prescan});
            ASSERT_TRUE(music);
            // The length is what the test made, 1.96 s an order and speed
            // step: counted, or bounded a little past the estimate.
            const double seconds = double(music->lengthFrames()) / 44100;
            const double made = song.orders * song.speed * 200 * 2.5 / 255;
            if (prescan) {
                EXPECT_NEAR(seconds, made, 2.0);
            } else {
                EXPECT_GE(seconds, made - 2.0);
                EXPECT_LE(seconds, made * 1.02 + 2.0);
            }
            std::vector<std::int16_t> buffer(2 * 44100 * 2);
            EXPECT_EQ(music->read(buffer.data(), 2 * 44100), 2u * 44100);
            EXPECT_TRUE(std::any_of(buffer.begin(), buffer.end(), [](std::int16_t v) { return v != 0; }));
            checkNoHang("dense music", start);
        }
    }
}

// Further decoders of an Ogg file, opened through the first one's opener,
// go by the pages that first open walked: a decoder that reads ahead would
// otherwise walk the whole file again. Shown by damaging a page after the
// first open, in place: a walk now would find it, and such a file is only
// ever decoded from its start (no entry in the middle). (Its length, probed
// at every open, still tells a decoder ahead that the file is not the one
// its channel reads.)
TEST(DecoderHostile, FurtherOggDecodersGoByTheFirstWalk) {
    const Bytes ogg = fixtureBytes("ogg_vorbis_44k_stereo.ogg");
    const std::vector<std::size_t> pages = oggPages(ogg);
    ASSERT_GE(pages.size(), 5u);
    testsupport::TempDir dir;
    const std::string path = dir.File("rewritten.ogg");
    testsupport::writeBytes(path, ogg);
    engine::DecoderOpener again;
    auto first = engine::openStreamDecoder(path.c_str(), nullptr, &again);
    ASSERT_TRUE(first && again);
    ASSERT_TRUE(first->entersMidStreamExactly());

    Bytes damaged = ogg;
    damaged[pages[3] + 200] ^= 0x55;
    testsupport::writeBytes(path, damaged);
    auto walkedAgain = engine::openStreamDecoder(path.c_str());
    ASSERT_TRUE(walkedAgain);
    EXPECT_FALSE(walkedAgain->entersMidStreamExactly());

    auto further = again();
    ASSERT_TRUE(further);
    EXPECT_TRUE(further->entersMidStreamExactly());
}

}  // namespace
