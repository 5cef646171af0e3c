/*
 * Builds and measures test material for decoders: module files assembled byte by byte in memory,
 * byte-level file access, and the reduction of decoded audio to peaks. A module image from one of
 * the two builders can be written to disk with the byte writer for a decoder to open. Decoding to
 * the end then gives interleaved 16-bit samples, the layout the peak measurement expects. The
 * functions share no state; the only thing changed between calls is the decoder's own position.
 */
#include "decoders_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testsupport {

std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, just as an empty file does.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::int16_t> decodeAll(engine::Decoder& decoder, std::size_t block) {
    const std::size_t channels = static_cast<std::size_t>(decoder.format().channels);
    std::vector<std::int16_t> out;
    // Reads are counted in frames but stored as samples: 1000 stereo frames need 2000 elements.
    std::vector<std::int16_t> buffer(block * channels);
    for (;;) {
        std::size_t n = decoder.read(buffer.data(), block);
        if (n == 0)
            break;
        // Only the first n * channels values are fresh; after a short read the rest still holds
        // the previous block.
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n * channels));
    }
    return out;
}

std::vector<int> peaks(const std::vector<std::int16_t>& samples, int channels, std::size_t frames) {
    std::vector<int> result;
    const std::size_t total = samples.size() / static_cast<std::size_t>(channels);
    // frames must be above 0 or start never advances. With 2500 frames in stretches of 1000, the
    // last covers 500.
    for (std::size_t start = 0; start < total; start += frames) {
        std::size_t end = std::min(total, start + frames);
        for (int c = 0; c < channels; ++c) {
            int peak = 0;
            // Widening to int before abs lets -32768 count as 32768.
            for (std::size_t i = start; i < end; ++i)
                peak = std::max(
                    peak, std::abs(int(samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)])));
            result.push_back(peak);
        }
    }
    return result;
}

std::vector<unsigned char> makeMod(int orders, int bpm) {
    // With a single order only pattern 0 exists, so the speed change of pattern 1 is absent.
    const int patterns = std::min(orders, 2);
    // 20 bytes of title, 31 sample headers of 30, the order count, one more byte, 128 orders and
    // the 4-byte tag make 1084.
    std::vector<unsigned char> m(1084, 0);
    const char title[] = "decoder test";
    std::copy(title, title + sizeof title - 1, m.begin());
    // Sample 1: 256 words of a square wave, looped whole, full volume.
    const int sampleWords = 256;
    unsigned char* s1 = &m[20];
    const char name[] = "square";
    std::copy(name, name + sizeof name - 1, s1);
    // Lengths are big-endian and in words: 256 is stored as 01 00 and means 512 bytes.
    s1[22] = sampleWords >> 8;
    s1[23] = sampleWords & 0xFF;
    s1[25] = 64;
    s1[28] = sampleWords >> 8;
    s1[29] = sampleWords & 0xFF;
    for (int i = 1; i < 31; ++i)
        m[20 + i * 30 + 29] = 1;  // empty samples loop 1 word
    m[950] = static_cast<unsigned char>(orders);
    m[951] = 127;
    for (int i = 0; i < orders; ++i)
        m[952 + i] = static_cast<unsigned char>(i % patterns);
    m[1080] = 'M';
    m[1081] = '.';
    m[1082] = 'K';
    m[1083] = '.';

    auto cell = [](unsigned char* c, int sample, int period, int effect, int param) {
        // The sample number is split across bytes 0 and 2, around a 12-bit period. Sample 1 at
        // period 428 (0x1AC) without an effect gives 01 AC 10 00.
        c[0] = static_cast<unsigned char>((sample & 0xF0) | (period >> 8));
        c[1] = static_cast<unsigned char>(period & 0xFF);
        c[2] = static_cast<unsigned char>(((sample & 0x0F) << 4) | effect);
        c[3] = static_cast<unsigned char>(param);
    };
    const int periods[] = {428, 381, 339, 320, 285, 254, 226, 214};
    for (int p = 0; p < patterns; ++p) {
        std::vector<unsigned char> pat(64 * 4 * 4, 0);
        for (int row = 0; row < 64; row += 4) {
            cell(&pat[(row * 4 + 0) * 4], 1, periods[(row / 4) % 8], 0, 0);
            // Doubling the period sounds an octave lower. The volume climbs from 16 at row 0 to 46
            // at row 60, within the maximum of 64.
            cell(&pat[(row * 4 + 1) * 4], 1, periods[(row / 4 + 3) % 8] * 2, 0xC, 16 + row / 2);
        }
        if (p == 0)
            cell(&pat[(0 * 4 + 2) * 4], 0, 0, 0xF, bpm);  // F20 and up: tempo in BPM
        // Pattern 0 sets a tempo but no speed, so speed 3 carries on into its later repeats.
        if (p == 1) {
            cell(&pat[(0 * 4 + 2) * 4], 0, 0, 0xF, 3);  // speed 3: faster
            cell(&pat[(0 * 4 + 3) * 4], 0, 0, 0xC, 0);  // silence channel 3's volume
        }
        m.insert(m.end(), pat.begin(), pat.end());
    }
    // Signed 8-bit values of +96 and -96; 512 bytes hold 16 whole cycles, so the loop joins
    // without a break.
    for (int i = 0; i < sampleWords * 2; ++i)
        m.push_back(i % 32 < 16 ? 0x60 : 0xA0);
    return m;
}

std::vector<unsigned char> makeDenseIt(int orders, int speed) {
    const int channels = 64;
    const int rows = 200;
    const int sampleBytes = 64;
    // Impulse Tracker fields are little-endian, unlike the word lengths in the MOD header.
    auto put16 = [](std::vector<unsigned char>& b, std::size_t at, unsigned v) {
        b[at] = static_cast<unsigned char>(v);
        b[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    auto put32 = [](std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + std::size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    std::vector<unsigned char> m(0xC0, 0);
    std::copy_n("IMPM", 4, m.begin());
    put16(m, 0x20, static_cast<unsigned>(orders));
    put16(m, 0x24, 1);       // samples
    put16(m, 0x26, 1);       // patterns
    put16(m, 0x28, 0x0214);  // made by / compatible with 2.14
    put16(m, 0x2A, 0x0214);
    put16(m, 0x2C, 1);  // stereo, no instruments
    m[0x30] = 128;      // global volume
    m[0x31] = 48;       // mixing volume
    m[0x32] = static_cast<unsigned char>(speed);
    m[0x33] = 255;  // tempo: the most ticks a second
    m[0x34] = 128;
    for (int c = 0; c < 64; ++c) {
        m[0x40 + std::size_t(c)] = 32;
        m[0x80 + std::size_t(c)] = 64;
    }
    m.insert(m.end(), std::size_t(orders), 0);  // every order plays pattern 0
    // Two 32-bit file offsets, sample header then pattern, stay zero until each position is known.
    const std::size_t offsets = m.size();
    m.resize(offsets + 8, 0);

    // One looped 8-bit sample.
    const std::size_t sample = m.size();
    put32(m, offsets, static_cast<std::uint32_t>(sample));
    m.resize(sample + 0x50, 0);
    std::copy_n("IMPS", 4, m.begin() + std::ptrdiff_t(sample));
    m[sample + 0x11] = 64;
    m[sample + 0x12] = 0x01 | 0x10;  // present, looped
    m[sample + 0x13] = 64;
    m[sample + 0x2E] = 1;  // signed
    put32(m, sample + 0x30, sampleBytes);
    put32(m, sample + 0x38, sampleBytes);
    put32(m, sample + 0x3C, 8363);
    // The sample data must directly follow its 0x50-byte header, where this offset points.
    put32(m, sample + 0x48, static_cast<std::uint32_t>(sample + 0x50));
    for (int i = 0; i < sampleBytes; ++i)
        m.push_back(i % 16 < 8 ? 0x50 : 0xB0);

    // The pattern: a note on every channel on every row.
    std::vector<unsigned char> packed;
    for (int row = 0; row < rows; ++row) {
        for (int c = 0; c < channels; ++c) {
            if (row == 0) {
                // The high bit announces a mask byte; 0x03 says note and sample follow. Channel 0
                // becomes 81 03 30 01.
                packed.insert(packed.end(), {static_cast<unsigned char>(0x80 | (c + 1)), 0x03,
                                             static_cast<unsigned char>(48 + c % 24), 1});
            } else if (row == 1) {
                packed.insert(packed.end(),
                              {static_cast<unsigned char>(0x80 | (c + 1)), 0x30});  // last note, last sample
            } else {
                // Without the high bit the channel reuses its previous mask, here 0x30 from row 1,
                // so each repeated note costs one byte.
                packed.push_back(static_cast<unsigned char>(c + 1));  // same as the last row
            }
        }
        // A zero byte ends the row.
        packed.push_back(0);
    }
    const std::size_t pattern = m.size();
    put32(m, offsets + 4, static_cast<std::uint32_t>(pattern));
    m.resize(pattern + 8, 0);
    // The stored length leaves out the 8-byte pattern header: 257 + 129 + 198 * 65 = 13256 bytes,
    // which fits 16 bits.
    put16(m, pattern, static_cast<unsigned>(packed.size()));
    put16(m, pattern + 2, rows);
    m.insert(m.end(), packed.begin(), packed.end());
    return m;
}

}  // namespace testsupport
