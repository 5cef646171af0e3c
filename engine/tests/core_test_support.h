// Helpers shared by the engine core's tests: a synthetic decoder whose samples
// are computable, and a reader for SDL's disk-driver capture.
#pragma once

#include "core/test_hooks.h"
#include "decode/decoder.h"
#include "engine.h"
#include "test_env.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

// Sample of frame `frame`, channel `channel`.
using SampleFn = std::function<std::int16_t(std::uint64_t frame, int channel)>;

// Sample value of frame i: a ramp that wraps, distinct per channel.
inline std::int16_t rampSample(std::uint64_t frame, int channel) {
    return static_cast<std::int16_t>(
        static_cast<std::int64_t>((frame * 7 + static_cast<std::uint64_t>(channel) * 1000) % 60000) - 30000);
}

struct SyntheticParams {
    int rate = 44100;
    int channels = 2;
    std::uint64_t frames = 44100;     // what reading really yields
    std::uint64_t claimedFrames = 0;  // what lengthFrames() says; 0: the truth
    std::size_t maxChunk = 0;         // largest read the decoder returns; 0: no limit
    bool silentAfterSeek = false;     // every read after a seek returns 0
    SampleFn sample = rampSample;
    bool entersMidStream = false;  // what entersMidStreamExactly() says
    // What entryWarmUpFrames() says; so many frames after a seek into the
    // middle come out one step off, as from a library rebuilding its state.
    std::uint64_t warmUpFrames = 0;
    // The read that reaches this frame first waits `stallMs` (0: never), as a
    // file on a slow disk or network share does.
    std::uint64_t stallAtFrame = 0;
    int stallMs = 0;
};

class SyntheticDecoder final : public engine::Decoder {
public:
    explicit SyntheticDecoder(SyntheticParams params) : m_params(std::move(params)) {}
    engine::AudioFormat format() const override { return {m_params.rate, m_params.channels}; }
    bool entersMidStreamExactly() const override { return m_params.entersMidStream; }
    std::uint64_t entryWarmUpFrames() const override { return m_params.warmUpFrames; }
    std::uint64_t lengthFrames() const override {
        return m_params.claimedFrames ? m_params.claimedFrames : m_params.frames;
    }
    std::size_t read(std::int16_t* out, std::size_t frames) override {
        if (m_dead)
            return 0;
        std::uint64_t n = std::min<std::uint64_t>(frames, m_params.frames - std::min(m_pos, m_params.frames));
        if (m_params.maxChunk)
            n = std::min<std::uint64_t>(n, m_params.maxChunk);
        if (m_params.stallMs > 0 && !m_stalled && m_pos <= m_params.stallAtFrame && m_params.stallAtFrame < m_pos + n) {
            m_stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_params.stallMs));
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const bool warming = m_pos + i < m_warmEnd;
            for (int c = 0; c < m_params.channels; ++c)
                out[i * static_cast<std::uint64_t>(m_params.channels) + static_cast<std::uint64_t>(c)] =
                    static_cast<std::int16_t>(m_params.sample(m_pos + i, c) ^ (warming ? 1 : 0));
        }
        m_pos += n;
        return static_cast<std::size_t>(n);
    }
    bool seek(std::uint64_t frame) override {
        m_pos = frame;
        m_warmEnd = frame > 0 ? frame + m_params.warmUpFrames : 0;
        m_dead = m_params.silentAfterSeek;
        return true;
    }

private:
    SyntheticParams m_params;
    std::uint64_t m_pos = 0;
    std::uint64_t m_warmEnd = 0;  // frames before it are off (the warm-up)
    bool m_dead = false;
    bool m_stalled = false;
};

inline std::uint32_t openSynthetic(SyntheticParams params, std::uint32_t flags) {
    return engine::adoptDecoderForTesting(std::make_unique<SyntheticDecoder>(std::move(params)), flags);
}

// A pattern that never repeats within a period, so a period can be found in a capture.
inline std::int16_t noiseSample(std::uint64_t frame, int channel) {
    std::uint64_t x = frame * 2654435761u + static_cast<std::uint64_t>(channel) * 40503u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<std::int16_t>(static_cast<std::int64_t>(x % 40001) - 20000);
}

inline std::vector<std::int16_t> readRawS16(const std::string& path) {
    std::vector<std::int16_t> data;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        data.resize(static_cast<std::size_t>(size) / 2);
        const std::size_t got = std::fread(data.data(), 2, data.size(), f);
        data.resize(got);
        std::fclose(f);
    }
    return data;
}

// Writes a 16-bit PCM WAV file.
inline bool writeWav(const std::string& path, int rate, int channels, const std::vector<std::int16_t>& samples) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    auto u32 = [f](std::uint32_t v) {
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        std::fwrite(b, 1, 4, f);
    };
    auto u16 = [f](std::uint16_t v) {
        const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
        std::fwrite(b, 1, 2, f);
    };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(dataBytes);
    for (std::int16_t s : samples)
        u16(static_cast<std::uint16_t>(s));
    return std::fclose(f) == 0;
}

inline std::string tempPath(const char* name) {
    return (std::filesystem::temp_directory_path() / ("quavern_core_" + std::to_string(getpid()) + "_" + name))
        .string();
}

// Runs the engine on SDL's disk driver for the life of the object; capture()
// frees the engine and returns what reached the "device" (s16 stereo).
class DiskCapture {
public:
    DiskCapture() : m_path(tempPath("capture.raw")) {
        testsupport::SetEnv("SDL_AUDIODRIVER", "disk");
        testsupport::SetEnv("SDL_DISKAUDIOFILE", m_path.c_str());
        m_shortAtStart = engine::outputShortBuffersForTesting();
        m_ok = BASS_Init(-1, 44100, 0, nullptr, nullptr) == 1;
    }
    ~DiskCapture() {
        BASS_Free();
        testsupport::SetEnv("SDL_AUDIODRIVER", "dummy");
        testsupport::UnsetEnv("SDL_DISKAUDIOFILE");
        std::remove(m_path.c_str());
    }
    DiskCapture(const DiskCapture&) = delete;
    DiskCapture& operator=(const DiskCapture&) = delete;
    bool ok() const { return m_ok; }
    long capturedBytes() const {
        struct stat st {};
        return stat(m_path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
    }
    std::vector<std::int16_t> capture() {
        m_starved = engine::outputShortBuffersForTesting() != m_shortAtStart;
        BASS_Free();
        return readRawS16(m_path);
    }
    // The output ran dry while playing: the machine was too busy for the
    // capture to say anything about gaps. Capturing tests try again then.
    bool starved() const { return m_starved; }

private:
    std::string m_path;
    bool m_ok = false;
    bool m_starved = false;
    std::uint64_t m_shortAtStart = 0;
};

}  // namespace testsupport
