// Tracker modules through libopenmpt's C API (which reports errors by code and
// never throws), rendered at 44,100 Hz stereo 16-bit.
#include "common.h"

#include <libopenmpt/libopenmpt.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace engine {
namespace {

constexpr int kMusicRate = 44100;

struct ModuleDeleter {
    void operator()(openmpt_module* m) const { openmpt_module_destroy(m); }
};

class ModuleDecoder final : public BoundedDecoder {
public:
    bool open(const std::vector<unsigned char>& data, const MusicOptions& options, OpenError* error);

protected:
    std::size_t decode(std::int16_t* out, std::size_t frames) override;
    bool seekSource(std::uint64_t frame) override;

private:
    // libopenmpt's rounding depends on how a render is split into calls (by one
    // step, here and there). Rendering always in whole blocks counted from the
    // last seek makes the output independent of the callers' read sizes.
    static constexpr std::size_t kBlockFrames = 1024;
    // Longest length reported (a day): keeps an absurd duration a valid count.
    static constexpr double kMaxSongSeconds = 24 * 3600;
    // How far the uncounted length may exceed libopenmpt's duration estimate:
    // a fraction of it, plus a fixed second.
    static constexpr double kEstimateMargin = 0.01;
    static constexpr double kEstimateSlackSeconds = 1.0;

    // Frames the renderer yields at 44,100 Hz until the song ends, found
    // without rendering; 0 if unknown.
    static std::uint64_t exactFrames(const std::vector<unsigned char>& data);

    std::unique_ptr<openmpt_module, ModuleDeleter> m_module;
    std::vector<std::int16_t> m_block = std::vector<std::int16_t>(kBlockFrames * 2);
    std::size_t m_blockFilled = 0;  // frames rendered into m_block
    std::size_t m_blockOffset = 0;  // frames of m_block already handed out
};

bool ModuleDecoder::open(const std::vector<unsigned char>& data, const MusicOptions& options, OpenError* error) {
    // Dither off: the 16-bit output is otherwise randomised on every render.
    // Stop at the song's end rather than fading out past it.
    // Without a position reset, notes that sound at a new position keep sounding.
    // The lengths of other sub-songs are not needed; working them out at load
    // can take longer than the rest of the load.
    const openmpt_module_initial_ctl ctls[] = {
        {"dither", "0"},
        {"play.at_end", "stop"},
        {"seek.sync_samples", options.posReset ? "0" : "1"},
        {"load.skip_subsongs_init", "1"},
        {nullptr, nullptr},
    };
    int err = 0;
    m_module.reset(openmpt_module_create_from_memory2(data.data(), data.size(), openmpt_log_func_silent, nullptr,
                                                      openmpt_error_func_ignore, nullptr, &err, nullptr, ctls));
    if (!m_module) {
        *error = OpenError::NotAudio;
        return false;
    }
    openmpt_module* mod = m_module.get();
    // Library default strength when ramping is asked for, none otherwise.
    openmpt_module_set_render_param(mod, OPENMPT_MODULE_RENDER_VOLUMERAMPING_STRENGTH, options.ramps ? -1 : 0);
    openmpt_module_set_repeat_count(mod, 0);

    m_format.rate = kMusicRate;
    m_format.channels = 2;
    double seconds = openmpt_module_get_duration_seconds(mod);
    if (!std::isfinite(seconds) || seconds <= 0.0) {
        *error = OpenError::NoFrames;
        return false;
    }
    // The duration in seconds at libopenmpt's default mixing rate is not what
    // rendering at 44,100 Hz yields: each tick renders a whole number of
    // frames, so a song at 120 BPM (918.75 frames a tick) ends some 80 ms per
    // 100 s early, and other songs render longer than their duration (tempo
    // slides and the like). Where the caller asks for the exact length,
    // libopenmpt's own timing of the song, worked out at 44,100 Hz on a copy
    // that loads no samples, gives the frames rendering yields, without
    // rendering, at a small cost beside the load. Otherwise the duration with
    // a margin bounds the length, and reads end where the song really ends.
    // The margin is ten times the misses measured on real songs
    // (docs/notes.md).
    const double bounded = std::min(seconds, kMaxSongSeconds) * (1.0 + kEstimateMargin) + kEstimateSlackSeconds;
    const double estimate = std::ceil(bounded * kMusicRate);
    const std::uint64_t counted = options.prescan ? exactFrames(data) : 0;
    if (counted > 0) {
        m_lengthFrames = counted;
    } else {
        m_lengthFrames = static_cast<std::uint64_t>(estimate);
        m_padToLength = false;
    }
    if (m_lengthFrames == 0) {
        *error = OpenError::NoFrames;
        return false;
    }
    return true;
}

std::uint64_t ModuleDecoder::exactFrames(const std::vector<unsigned char>& data) {
    // Nothing that timing depends on is skipped: samples, plugins and the
    // sub-song durations only cost time here.
    const openmpt_module_initial_ctl ctls[] = {
        {"load.skip_samples", "1"}, {"load.skip_plugins", "1"}, {"load.skip_subsongs_init", "1"},
        {"play.at_end", "stop"},    {nullptr, nullptr},
    };
    std::unique_ptr<openmpt_module, ModuleDeleter> timer(
        openmpt_module_create_from_memory2(data.data(), data.size(), openmpt_log_func_silent, nullptr,
                                           openmpt_error_func_ignore, nullptr, nullptr, nullptr, ctls));
    if (!timer)
        return 0;
    openmpt_module_set_repeat_count(timer.get(), 0);
    // The duration follows the rate last rendered at, tick by tick in whole
    // frames as the renderer makes them: one frame at 44,100 Hz sets it.
    const std::int32_t initialTempo = openmpt_module_get_current_tempo(timer.get());
    float frame = 0;
    if (openmpt_module_read_float_mono(timer.get(), kMusicRate, 1, &frame) != 1)
        return 0;
    const double seconds = openmpt_module_get_duration_seconds(timer.get());
    if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > kMaxSongSeconds)
        return 0;
    // Into the second tick: the tempo the first row set, if any, is playing.
    std::int32_t firstRowTempo = initialTempo;
    if (initialTempo > 0) {
        std::vector<float> firstTick(static_cast<std::size_t>(kMusicRate * 5 / (2 * initialTempo)));
        if (openmpt_module_read_float_mono(timer.get(), kMusicRate, firstTick.size(), firstTick.data()) ==
            firstTick.size())
            firstRowTempo = openmpt_module_get_current_tempo(timer.get());
    }
    auto frames = static_cast<std::int64_t>(std::llround(seconds * kMusicRate));
    // One difference remains: the renderer plays the song's very first tick at
    // the tempo it starts with, and a tempo set on the first row takes effect
    // from the second tick; the timing counts that first tick at the new
    // tempo. A tick lasts 2.5 s / tempo, in whole frames.
    if (initialTempo > 0 && firstRowTempo > 0 && initialTempo != firstRowTempo)
        frames += kMusicRate * 5 / (2 * initialTempo) - kMusicRate * 5 / (2 * firstRowTempo);
    return frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
}

std::size_t ModuleDecoder::decode(std::int16_t* out, std::size_t frames) {
    if (m_blockOffset == m_blockFilled) {
        m_blockFilled =
            openmpt_module_read_interleaved_stereo(m_module.get(), kMusicRate, kBlockFrames, m_block.data());
        m_blockOffset = 0;
        if (m_blockFilled == 0)
            return 0;
    }
    std::size_t n = std::min(frames, m_blockFilled - m_blockOffset);
    std::memcpy(out, m_block.data() + m_blockOffset * 2, n * 2 * sizeof(std::int16_t));
    m_blockOffset += n;
    return n;
}

bool ModuleDecoder::seekSource(std::uint64_t frame) {
    // Seeking is by song position (the row at that time), not sample-exact,
    // except at 0, which is the song's start.
    openmpt_module_set_position_seconds(m_module.get(), static_cast<double>(frame) / kMusicRate);
    m_blockFilled = 0;
    m_blockOffset = 0;
    return true;
}

}  // namespace

void warmUpMusicDecoder() {
    // The smallest four-channel MOD: no samples, one empty pattern, played once.
    constexpr std::size_t kHeaderBytes = 1084, kPatternBytes = 64 * 4 * 4;
    std::vector<unsigned char> song(kHeaderBytes + kPatternBytes, 0);
    song[950] = 1;  // orders in the song
    std::memcpy(&song[1080], "M.K.", 4);
    openmpt_module_destroy(openmpt_module_create_from_memory2(song.data(), song.size(), openmpt_log_func_silent,
                                                              nullptr, openmpt_error_func_ignore, nullptr, nullptr,
                                                              nullptr, nullptr));
}

std::unique_ptr<Decoder> openModuleDecoder(std::vector<unsigned char> data, const MusicOptions& options,
                                           OpenError* error) {
    return openDecoder<ModuleDecoder>(error, data, options);
}

}  // namespace engine
