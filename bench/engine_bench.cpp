// Measures the engine's level scan against the fastest straight decode-and-peak
// loop over the library that decodes each family, on the same long file, in
// the same run.
//
//   engine_bench [levels|memory|scan_to_curve|ahead|all] [--minutes M] [--repeat N]
//                [--keep] [--check]
//
// levels         for mp3, ogg vorbis, wav, flac, opus and a module of about M minutes
//                (default 5): (a) open with BASS_StreamCreateFile/BASS_MusicLoad
//                (decode) and read BASS_ChannelGetLevel until the channel is no
//                longer active, (b) the native loop. Prints both as times
//                realtime and the ratio (a)/(b); goal: at most 1.1.
// memory         peak RSS growth of opening and level-scanning a 5-minute and a
//                60-minute MP3, each in a fresh process; must not grow with length.
// scan_to_curve  open to the whole 600-column curve, the way the player's scan
//                thread computes it, against the native loop, for a 5-minute and
//                a 60-minute MP3; goal: at most 1.15.
// ahead          the level scan of a decoding channel by wall-clock time, as the
//                player's scan thread waits for it, against the native loop on
//                one thread: with the engine's read-ahead workers, goal at
//                most 0.80 for the M-minute MP3 and Ogg Vorbis files and 0.65 for
//                60-minute ones (on two or more cores; the core count is printed).
// cores          whole processes of `file F engine` and `file F native` (below),
//                each pinned with `taskset -c` to the first N processors this
//                process may use (0..N-1 on an unrestricted machine), for N = 1,
//                2, 4 and 8 as far as there are processors, pair by pair (which
//                of the two runs first alternating), on MP3, Ogg Vorbis, FLAC
//                and Opus files of M minutes and of 60: the medians of the
//                engine/native ratios of wall time and of processor time (the
//                child's own, from wait4: every thread, user and system). The
//                engine decodes ahead on what the pinning leaves it; the native
//                loop is one thread whatever N is. Not part of `all`.
// all            (default) levels, memory, scan_to_curve and ahead.
// file F engine|alone|native
//                one level scan of the file F, through the engine (no output
//                opened; `alone`: without its read-ahead workers) or through
//                its family's native loop (by F's extension),
//                once, printing audio, processor and wall seconds and the peaks:
//                for timing whole processes one against the other, or profiling.
//
// --repeat N     measure each N times (default 5), alternating engine and
//                native, and keep the best of each by processor time (times
//                realtime and the ratio are in processor time; the wall-time
//                ratio is printed beside it); for `cores`, the pairs run for
//                each file and processor count.
// --check        exit with 1 when the engine's peaks differ from the native
//                loop's (beyond lossy-decoder tolerance); no timing is judged.
// --keep         leave the generated files in the temporary folder.
//
// The files are generated at run time in a temporary folder ($TMPDIR or /tmp):
// a synthetic WAV written here, encoded with lame, oggenc, flac and opusenc; the module
// repeats the order list of the MOD fixture. Output goes to SDL's dummy driver
// unless SDL_AUDIODRIVER says otherwise; the engine is only asked to decode.

#include "core/test_hooks.h"
#include "engine.h"
#include "reference.h"
#include "test_files.h"

#include <libopenmpt/libopenmpt.h>
#include <mpg123.h>
#include <opusfile.h>
#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef QUAVERN_FIXTURE_DIR
#error "QUAVERN_FIXTURE_DIR must name the folder of the test fixtures"
#endif
#ifndef QUAVERN_LAME
#define QUAVERN_LAME "lame"
#endif
#ifndef QUAVERN_OGGENC
#define QUAVERN_OGGENC "oggenc"
#endif
#ifndef QUAVERN_FLAC
#define QUAVERN_FLAC "flac"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPi = 3.14159265358979323846;
using testsupport::kDisplayWidth;

// Peaks of a whole file, full scale 32768.
struct Peaks {
    uint32_t left = 0;
    uint32_t right = 0;
};

struct Run {
    double seconds = 0;     // wall time of the run
    double cpuSeconds = 0;  // processor time of the whole process during the run
    double audioSeconds = 0;
    Peaks peaks;
    bool ok = false;
};

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Wall and processor time of one run. The machine may be shared: processor
// time is what other loads disturb least, so runs are compared by it; the
// wall-time ratio is printed beside it.
class Stopwatch {
public:
    void stop(Run& run) const {
        run.seconds = std::chrono::duration<double>(Clock::now() - m_wall).count();
        run.cpuSeconds = processCpuSeconds() - m_cpu;
    }

private:
    Clock::time_point m_wall = Clock::now();
    double m_cpu = processCpuSeconds();
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool runCommand(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    if (rc != 0)
        std::fprintf(stderr, "engine_bench: command failed (%d): %s\n", rc, cmd.c_str());
    return rc == 0;
}

// ---------------------------------------------------------------------------
// Source material: 44,100 Hz 16-bit stereo, a few tones with slow tremolo and
// some noise, different on each side, so the encoders have real work to do.

bool writeSourceWav(const fs::path& path, double seconds) {
    constexpr int rate = 44100;
    const uint64_t frames = uint64_t(seconds * rate);
    const uint64_t dataBytes = frames * 4;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto put32 = [&](uint32_t v) {
        const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        out.write(b, 4);
    };
    auto put16 = [&](uint16_t v) {
        const char b[2] = {char(v), char(v >> 8)};
        out.write(b, 2);
    };
    out.write("RIFF", 4);
    put32(uint32_t(36 + dataBytes));
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(2);
    put32(rate);
    put32(rate * 4);
    put16(4);
    put16(16);
    out.write("data", 4);
    put32(uint32_t(dataBytes));

    uint32_t noise = 12345;
    std::vector<int16_t> block;
    block.reserve(2 * 4096);
    for (uint64_t i = 0; i < frames;) {
        block.clear();
        for (int k = 0; k < 4096 && i < frames; ++k, ++i) {
            const double t = double(i) / rate;
            noise = noise * 1664525u + 1013904223u;
            const double n = (double(noise >> 8) / double(1u << 24) - 0.5) * 0.1;
            const double tremL = 0.55 + 0.45 * std::sin(2 * kPi * 0.23 * t);
            const double tremR = 0.55 + 0.45 * std::cos(2 * kPi * 0.17 * t);
            const double l = tremL * (0.35 * std::sin(2 * kPi * 220 * t) + 0.2 * std::sin(2 * kPi * 1375 * t)) + n;
            const double r = tremR * (0.35 * std::sin(2 * kPi * 330 * t) + 0.2 * std::sin(2 * kPi * 2750 * t)) - n;
            block.push_back(int16_t(std::lround(std::clamp(l, -1.0, 1.0) * 32767)));
            block.push_back(int16_t(std::lround(std::clamp(r, -1.0, 1.0) * 32767)));
        }
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 2));
    }
    return bool(out);
}

// The MOD fixture with its order list played `times` times over.
bool writeLongMod(const fs::path& path, int times) {
    std::ifstream in(fs::path(QUAVERN_FIXTURE_DIR) / "mod.mod", std::ios::binary);
    std::vector<char> mod{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (mod.size() < 1084 || std::memcmp(&mod[1080], "M.K.", 4) != 0) {
        std::fprintf(stderr, "engine_bench: the MOD fixture is missing or not a 4-channel MOD\n");
        return false;
    }
    const int length = static_cast<unsigned char>(mod[950]);
    if (length <= 0 || length * times > 128)
        return false;
    for (int k = 1; k < times; ++k)
        for (int i = 0; i < length; ++i)
            mod[size_t(952 + k * length + i)] = mod[size_t(952 + i)];
    mod[950] = char(length * times);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(mod.data(), std::streamsize(mod.size()));
    return bool(out);
}

// ---------------------------------------------------------------------------
// Native decode-and-peak loops: each the fastest plain use of its library.

void peak16(const int16_t* s, size_t frames, int channels, Peaks& p) {
    uint32_t l = p.left, r = p.right;
    for (size_t i = 0; i < frames; ++i) {
        const int16_t* f = s + i * size_t(channels);
        l = std::max<uint32_t>(l, uint32_t(std::abs(int(f[0]))));
        r = std::max<uint32_t>(r, uint32_t(std::abs(int(f[channels > 1 ? 1 : 0]))));
    }
    p.left = l;
    p.right = r;
}

Run nativeMpg123(const fs::path& path) {
    Run run;
    const Stopwatch watch;
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (!mh)
        return run;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_open(mh, path.c_str()) == MPG123_OK && mpg123_getformat(mh, &rate, &channels, &encoding) == MPG123_OK) {
        mpg123_format_none(mh);
        mpg123_format(mh, rate, channels, MPG123_ENC_SIGNED_16);
        uint64_t frames = 0;
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        int rc;
        while ((rc = mpg123_decode_frame(mh, &num, &audio, &bytes)) == MPG123_OK || rc == MPG123_NEW_FORMAT) {
            const size_t n = bytes / (2 * size_t(channels));
            peak16(reinterpret_cast<const int16_t*>(audio), n, channels, run.peaks);
            frames += n;
        }
        run.ok = rc == MPG123_DONE && frames > 0;
        run.audioSeconds = double(frames) / double(rate);
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    watch.stop(run);
    return run;
}

Run nativeVorbis(const fs::path& path) {
    Run run;
    const Stopwatch watch;
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0)
        return run;
    const vorbis_info* info = ov_info(&vf, -1);
    const int channels = info->channels;
    const long rate = info->rate;
    float left = 0, right = 0;
    uint64_t frames = 0;
    int section = 0;
    float** pcm = nullptr;
    long n;
    while ((n = ov_read_float(&vf, &pcm, 4096, &section)) > 0) {
        const float* a = pcm[0];
        const float* b = pcm[channels > 1 ? 1 : 0];
        for (long i = 0; i < n; ++i) {
            left = std::max(left, std::fabs(a[i]));
            right = std::max(right, std::fabs(b[i]));
        }
        frames += uint64_t(n);
    }
    ov_clear(&vf);
    run.ok = n == 0 && frames > 0;
    run.audioSeconds = double(frames) / double(rate);
    run.peaks.left = uint32_t(std::lround(std::min(left, 1.0f) * 32768));
    run.peaks.right = uint32_t(std::lround(std::min(right, 1.0f) * 32768));
    watch.stop(run);
    return run;
}

// The same through ov_read's 16-bit output; which of the two is faster
// depends on the machine, so both are measured and the faster one counts.
Run nativeVorbis16(const fs::path& path) {
    Run run;
    const Stopwatch watch;
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0)
        return run;
    const vorbis_info* info = ov_info(&vf, -1);
    const int channels = info->channels;
    const long rate = info->rate;
    std::vector<int16_t> buf(size_t(4096) * size_t(channels));
    uint64_t frames = 0;
    int section = 0;
    long n;
    while ((n = ov_read(&vf, reinterpret_cast<char*>(buf.data()), int(buf.size() * 2), 0, 2, 1, &section)) > 0) {
        const size_t got = size_t(n) / (2 * size_t(channels));
        peak16(buf.data(), got, channels, run.peaks);
        frames += got;
    }
    ov_clear(&vf);
    run.ok = n == 0 && frames > 0;
    run.audioSeconds = double(frames) / double(rate);
    watch.stop(run);
    return run;
}

Run nativeSndfile(const fs::path& path) {
    Run run;
    const Stopwatch watch;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return run;
    std::vector<int16_t> buf(size_t(8192) * size_t(info.channels));
    uint64_t frames = 0;
    sf_count_t n;
    while ((n = sf_readf_short(f, buf.data(), 8192)) > 0) {
        peak16(buf.data(), size_t(n), info.channels, run.peaks);
        frames += uint64_t(n);
    }
    sf_close(f);
    run.ok = frames > 0;
    run.audioSeconds = double(frames) / info.samplerate;
    watch.stop(run);
    return run;
}

// libopusfile at 48 kHz, floats rounded as the engine rounds them.
Run nativeOpusfile(const fs::path& path) {
    Run run;
    const Stopwatch watch;
    int err = 0;
    OggOpusFile* of = op_open_file(path.c_str(), &err);
    if (!of)
        return run;
    const int channels = op_channel_count(of, -1);
    std::vector<float> buf(size_t(5760) * size_t(channels));
    std::vector<int16_t> pcm(buf.size());
    uint64_t frames = 0;
    int n;
    while ((n = op_read_float(of, buf.data(), int(buf.size()), nullptr)) > 0) {
        for (size_t i = 0; i < size_t(n) * size_t(channels); ++i)
            pcm[i] = int16_t(std::clamp(std::lrintf(buf[i] * 32768.0f), -32768L, 32767L));
        peak16(pcm.data(), size_t(n), channels, run.peaks);
        frames += uint64_t(n);
    }
    op_free(of);
    run.ok = n == 0 && frames > 0;
    run.audioSeconds = double(frames) / 48000.0;
    watch.stop(run);
    return run;
}

Run nativeOpenmpt(const fs::path& path) {
    Run run;
    const Stopwatch watch;
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    openmpt_module* mod = openmpt_module_create_from_memory2(data.data(), data.size(), nullptr, nullptr, nullptr,
                                                             nullptr, nullptr, nullptr, nullptr);
    if (!mod)
        return run;
    // As the engine renders music: no random dither, no fade-out tail at the end.
    openmpt_module_ctl_set_integer(mod, "dither", 0);
    openmpt_module_ctl_set_text(mod, "play.at_end", "stop");
    std::vector<int16_t> buf(2 * 4096);
    uint64_t frames = 0;
    size_t n;
    while ((n = openmpt_module_read_interleaved_stereo(mod, 44100, 4096, buf.data())) > 0) {
        peak16(buf.data(), n, 2, run.peaks);
        frames += n;
    }
    openmpt_module_destroy(mod);
    run.ok = frames > 0;
    run.audioSeconds = double(frames) / 44100.0;
    watch.stop(run);
    return run;
}

// ---------------------------------------------------------------------------
// Through the engine.

HCHANNEL openDecoding(const fs::path& path) {
    HCHANNEL h = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (!h)
        h = BASS_MusicLoad(0, path.c_str(), 0, 0, BASS_MUSIC_DECODE, 0);
    return h;
}

// Level readings until the channel is no longer active.
Run engineLevels(const fs::path& path) {
    Run run;
    const Stopwatch watch;
    const HCHANNEL h = openDecoding(path);
    if (!h)
        return run;
    while (BASS_ChannelIsActive(h) == BASS_ACTIVE_PLAYING) {
        const uint32_t level = BASS_ChannelGetLevel(h);
        if (level == 0xFFFFFFFFu)
            break;
        run.peaks.left = std::max(run.peaks.left, level & 0xFFFF);
        run.peaks.right = std::max(run.peaks.right, level >> 16);
    }
    const uint64_t position = BASS_ChannelGetPosition(h, BASS_POS_BYTE);
    run.audioSeconds = BASS_ChannelBytes2Seconds(h, position);
    BASS_StreamFree(h);
    run.ok = run.audioSeconds > 0;
    watch.stop(run);
    return run;
}

// The player's scan: length / 600 bytes a column (at least 20 ms), one stored
// peak per column advance, until the column reaches the display's width.
Run engineCurve(const fs::path& path) {
    Run run;
    const Stopwatch watch;
    const HCHANNEL h = openDecoding(path);
    if (!h)
        return run;
    const uint64_t length = BASS_ChannelGetLength(h, BASS_POS_BYTE);
    int64_t perColumn = int64_t(length) / kDisplayWidth;
    const int64_t floor = BASS_ChannelSeconds2Bytes(h, 0.02);
    if (floor > 0 && perColumn < floor)
        perColumn = floor;
    const uint32_t bytesPerColumn = uint32_t(perColumn);
    std::vector<uint16_t> levelsLeft(kDisplayWidth), levelsRight(kDisplayWidth);
    uint32_t lastColumn = 0, peakLeft = 0, peakRight = 0;
    int count = 0;
    while (bytesPerColumn != 0) {
        const uint32_t level = BASS_ChannelGetLevel(h);
        peakLeft = std::max(peakLeft, level & 0xFFFF);
        peakRight = std::max(peakRight, level >> 16);
        uint32_t column = 0xFFFFFFFFu;
        if (BASS_ChannelIsActive(h) == BASS_ACTIVE_PLAYING)
            column = uint32_t(BASS_ChannelGetPosition(h, BASS_POS_BYTE) / bytesPerColumn);
        if (column > lastColumn) {
            ++count;
            if (count <= kDisplayWidth - 1) {
                levelsLeft[size_t(count)] = uint16_t(peakLeft);
                levelsRight[size_t(count)] = uint16_t(peakRight);
                run.peaks.left = std::max(run.peaks.left, peakLeft);
                run.peaks.right = std::max(run.peaks.right, peakRight);
            }
            if (column >= kDisplayWidth)
                break;
            lastColumn = column;
            peakLeft = peakRight = 0;
        }
    }
    run.audioSeconds = BASS_ChannelBytes2Seconds(h, length);
    BASS_StreamFree(h);
    run.ok = count > 0;
    watch.stop(run);
    return run;
}

// ---------------------------------------------------------------------------

struct Options {
    double minutes = 5;
    int repeat = 5;
    bool keep = false;
    bool check = false;
};

struct Best {
    Run engine;
    Run native;
};

using Measured = std::function<Run(const fs::path&)>;

// Best of `repeat` runs of the engine and of every native variant, alternating,
// by processor time (`byWall`: by wall-clock time, what a reader waiting for the
// whole scan sees).
Best measure(const fs::path& file, const Measured& engine, const std::vector<Measured>& natives, int repeat,
             bool byWall = false) {
    auto better = [byWall](const Run& r, const Run& best) {
        return r.ok && (!best.ok || (byWall ? r.seconds < best.seconds : r.cpuSeconds < best.cpuSeconds));
    };
    Best best;
    for (int i = 0; i < repeat; ++i) {
        const Run e = engine(file);
        if (better(e, best.engine))
            best.engine = e;
        for (const Measured& native : natives) {
            const Run n = native(file);
            if (better(n, best.native))
                best.native = n;
        }
    }
    return best;
}

// Lossy decoders round differently in their last bits (float vs integer
// output paths); PCM must match exactly.
bool peaksAgree(const Peaks& a, const Peaks& b, uint32_t tolerance) {
    auto near = [&](uint32_t x, uint32_t y) { return (x > y ? x - y : y - x) <= tolerance; };
    return near(a.left, b.left) && near(a.right, b.right);
}

void printHeader(const char* title) {
    std::printf("\n%s\n%-14s %-22s %9s %12s %12s %10s %10s %6s\n", title, "family", "file", "audio s", "engine x-rt",
                "native x-rt", "ratio a/b", "(wall)", "goal");
}

bool report(const char* family, const fs::path& file, const Best& b, double goal, uint32_t tolerance,
            const Options& opt) {
    if (!b.engine.ok || !b.native.ok) {
        const Run& r = b.engine.ok ? b.engine : b.native;
        std::printf("%-14s %-22s %9.1f %12s %12s  FAILED: %s\n", family, file.filename().c_str(), r.audioSeconds,
                    b.engine.ok ? "" : "-",
                    b.native.ok ? std::to_string(int(r.audioSeconds / r.cpuSeconds)).c_str() : "-",
                    b.engine.ok ? "native loop" : "engine did not open or scan it");
        return false;
    }
    const double audio = b.native.audioSeconds;
    const double engineRt = audio / b.engine.cpuSeconds;
    const double nativeRt = audio / b.native.cpuSeconds;
    const double ratio = b.engine.cpuSeconds / b.native.cpuSeconds;
    const double wallRatio = b.engine.seconds / b.native.seconds;
    std::printf("%-14s %-22s %9.1f %12.1f %12.1f %10.3f %10.3f %6s%s\n", family, file.filename().c_str(), audio,
                engineRt, nativeRt, ratio, wallRatio, ratio <= goal ? "met" : "MISSED",
                std::fabs(b.engine.audioSeconds - audio) > 0.05 ? "  (engine length differs)" : "");
    if (std::fabs(b.engine.audioSeconds - audio) > 0.05)
        std::printf("%14s engine decoded %.3f s, native %.3f s\n", "", b.engine.audioSeconds, audio);
    const bool agree = peaksAgree(b.engine.peaks, b.native.peaks, tolerance);
    if (!agree || opt.check)
        std::printf("%14s peaks engine %u/%u, native %u/%u%s\n", "", b.engine.peaks.left, b.engine.peaks.right,
                    b.native.peaks.left, b.native.peaks.right, agree ? "" : "  DIFFER");
    return agree;
}

void reportWall(const char* family, const fs::path& file, const Best& b, double goal) {
    if (!b.engine.ok || !b.native.ok) {
        std::printf("%-14s %-22s  FAILED\n", family, file.filename().c_str());
        return;
    }
    const double ratio = b.engine.seconds / b.native.seconds;
    std::printf("%-14s %-22s %9.1f %10.3f s %10.3f s %10.3f %6.2f %6s\n", family, file.filename().c_str(),
                b.native.audioSeconds, b.engine.seconds, b.native.seconds, ratio, goal,
                ratio <= goal ? "met" : "MISSED");
}

long readHighWaterKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

void initEngine() {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr))
        std::fprintf(stderr, "engine_bench: BASS_Init failed; decoding without an output\n");
}

// Child process of the memory measurement: prints the peak RSS growth (kB)
// of opening and level-scanning one file.
int rssChild(const char* path) {
    initEngine();
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // reset the high-water mark
    const long before = readHighWaterKb();
    const Run run = engineLevels(path);
    const long after = readHighWaterKb();
    BASS_Free();
    if (!run.ok || before < 0 || after < 0)
        return 1;
    std::printf("%ld %.1f\n", after - before, run.audioSeconds);
    return 0;
}

std::optional<std::pair<long, double>> rssOf(const fs::path& file) {
    const std::string cmd = quote(fs::read_symlink("/proc/self/exe").string()) + " --rss-child " + quote(file.string());
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return std::nullopt;
    long kb = -1;
    double audio = 0;
    const int got = std::fscanf(p, "%ld %lf", &kb, &audio);
    const int rc = pclose(p);
    if (got != 2 || rc != 0)
        return std::nullopt;
    return std::make_pair(kb, audio);
}

// ---------------------------------------------------------------------------
// Whole processes pinned to the first N processors.

// The processors this process may run on, in order.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    return cpus;
}

struct ChildRun {
    double seconds = 0;     // wall time, from the start to the child's end
    double cpuSeconds = 0;  // the child's processor time, all its threads
    bool ok = false;
};

double toSeconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; }

// `engine_bench file F how` as a child under `taskset -c cpus`, its output
// dropped. taskset becomes the scan by exec, so wait4's usage is the scan's.
ChildRun runPinned(const std::string& cpus, const fs::path& file, const char* how) {
    ChildRun run;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string path = file.string();
    const char* args[] = {"taskset", "-c", cpus.c_str(), self.c_str(), "file", path.c_str(), how, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "taskset", &actions, nullptr, const_cast<char* const*>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "engine_bench: taskset could not be started: %s\n", std::strerror(rc));
        return run;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// For each file, and each count of processors in turn, `pairs` pairs of the
// engine and the native loop pinned alike: medians of both times and of the
// ratios of each pair.
void measureCores(const std::vector<std::pair<const char*, fs::path>>& files, int pairs) {
    const std::vector<int> cpus = allowedCpus();
    std::vector<int> counts;
    for (const int n : {1, 2, 4, 8})
        if (size_t(n) <= cpus.size())
            counts.push_back(n);
    std::printf(
        "\nWhole processes pinned to the first N of %zu processors: (a) `file F engine`, (b) `file F native`;\n"
        "medians over %d pairs (wall a/b, processor a/b: of each pair's ratio)\n"
        "%-14s %-22s %3s %10s %10s %10s %10s %9s %9s\n",
        cpus.size(), pairs, "family", "file", "N", "a wall s", "b wall s", "a cpu s", "b cpu s", "wall a/b", "cpu a/b");
    for (const auto& [family, file] : files) {
        for (const int n : counts) {
            std::string list;
            for (int i = 0; i < n; ++i)
                list += (i ? "," : "") + std::to_string(cpus[size_t(i)]);
            std::vector<double> engineWall, nativeWall, engineCpu, nativeCpu, wallRatio, cpuRatio;
            bool ok = true;
            for (int p = 0; p < pairs && ok; ++p) {
                ChildRun e, b;
                if (p % 2 == 0) {
                    e = runPinned(list, file, "engine");
                    b = runPinned(list, file, "native");
                } else {
                    b = runPinned(list, file, "native");
                    e = runPinned(list, file, "engine");
                }
                ok = e.ok && b.ok && b.seconds > 0 && b.cpuSeconds > 0;
                engineWall.push_back(e.seconds);
                nativeWall.push_back(b.seconds);
                engineCpu.push_back(e.cpuSeconds);
                nativeCpu.push_back(b.cpuSeconds);
                wallRatio.push_back(e.seconds / b.seconds);
                cpuRatio.push_back(e.cpuSeconds / b.cpuSeconds);
            }
            if (!ok) {
                std::printf("%-14s %-22s %3d  FAILED\n", family, file.filename().c_str(), n);
                continue;
            }
            std::printf("%-14s %-22s %3d %10.3f %10.3f %10.3f %10.3f %9.3f %9.3f\n", family, file.filename().c_str(), n,
                        median(engineWall), median(nativeWall), median(engineCpu), median(nativeCpu), median(wallRatio),
                        median(cpuRatio));
            std::fflush(stdout);
        }
    }
}

}  // namespace

// One scan of one file, engine or native; no output is opened.
int scanOneFile(const fs::path& file, const std::string& how) {
    Measured scan;
    const std::string ext = file.extension().string();
    engine::setDecodeAheadForTesting(how != "alone");
    if (how == "engine" || how == "alone")
        scan = engineLevels;
    else if (how != "native")
        scan = nullptr;
    else if (ext == ".mp3")
        scan = nativeMpg123;
    else if (ext == ".ogg")
        scan = nativeVorbis;
    else if (ext == ".wav" || ext == ".flac")
        scan = nativeSndfile;
    else if (ext == ".opus")
        scan = nativeOpusfile;
    else if (ext == ".mod" || ext == ".xm" || ext == ".it" || ext == ".s3m")
        scan = nativeOpenmpt;
    if (!scan) {
        std::fprintf(
            stderr, "engine_bench: file F engine|alone|native, F ending in .mp3 .ogg .wav .flac .opus or a module's\n");
        return 2;
    }
    const Run run = scan(file);
    std::printf("%s %s: %.1f s audio, %.3f s processor, %.3f s wall, peaks %u/%u\n", file.filename().c_str(),
                how.c_str(), run.audioSeconds, run.cpuSeconds, run.seconds, run.peaks.left, run.peaks.right);
    return run.ok ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--rss-child") == 0)
        return rssChild(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "file") == 0)
        return scanOneFile(argv[2], argv[3]);

    std::string mode = "all";
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "levels" || a == "memory" || a == "scan_to_curve" || a == "ahead" || a == "cores" || a == "all")
            mode = a;
        else if (a == "scan_to_curve_bench")
            mode = "scan_to_curve";
        else if (a == "--minutes" && i + 1 < argc)
            opt.minutes = std::atof(argv[++i]);
        else if (a == "--repeat" && i + 1 < argc)
            opt.repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep")
            opt.keep = true;
        else if (a == "--check")
            opt.check = true;
        else {
            std::fprintf(stderr,
                         "usage: engine_bench [levels|memory|scan_to_curve|ahead|cores|all] [--minutes M] "
                         "[--repeat N] [--keep] [--check]\n"
                         "       engine_bench file F engine|alone|native\n");
            return 2;
        }
    }
    if (opt.minutes <= 0)
        opt.minutes = 5;

    std::optional<testsupport::TempDir> tmp;
    try {
        tmp.emplace("quavern-bench");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine_bench: %s\n", e.what());
        return 1;
    }
    if (opt.keep) {
        tmp->Keep();
        std::printf("files kept in %s\n", tmp->Path().c_str());
    }
    const fs::path dir = tmp->Path();
    const double seconds = opt.minutes * 60;
    const bool wantLevels = mode == "levels" || mode == "all";
    const bool wantMemory = mode == "memory" || mode == "all";
    const bool wantCurve = mode == "scan_to_curve" || mode == "all";
    const bool wantAhead = mode == "ahead" || mode == "all";
    const bool wantCores = mode == "cores";

    std::printf("engine_bench: engine version 0x%08x, %.1f-minute files, best of %d\n", BASS_GetVersion(), opt.minutes,
                opt.repeat);
    std::fflush(stdout);

    const fs::path wav = dir / "bench.wav";
    const fs::path mp3 = dir / "bench.mp3";
    const fs::path ogg = dir / "bench.ogg";
    const fs::path flac = dir / "bench.flac";
    const fs::path opus = dir / "bench.opus";
    const fs::path mod = dir / "bench.mod";
    const fs::path mp3Short = dir / "bench_short.mp3";  // untagged CBR, the unit of the long one
    const fs::path mp3Long = dir / "bench_60min.mp3";
    const fs::path oggLong = dir / "bench_60min.ogg";
    const fs::path flacLong = dir / "bench_60min.flac";
    const fs::path opusLong = dir / "bench_60min.opus";

    const auto genStart = Clock::now();
    if (!writeSourceWav(wav, seconds))
        return 1;
    if (wantLevels || wantAhead || wantCores) {
        if (!runCommand(std::string(QUAVERN_LAME) + " --quiet -V 2 " + quote(wav) + " " + quote(mp3)) ||
            !runCommand(std::string(QUAVERN_OGGENC) + " --quiet -q 4 -o " + quote(ogg) + " " + quote(wav)) ||
            !runCommand(std::string(QUAVERN_FLAC) + " --silent --force -o " + quote(flac) + " " + quote(wav)) ||
            !runCommand(std::string(QUAVERN_OPUSENC) + " --quiet --bitrate 128 " + quote(wav) + " " + quote(opus)))
            return 1;
        // 14 orders of about 55 s in all: six times over is about 5.5 minutes.
        const int times = std::clamp(int(std::ceil(seconds / 55.0)), 1, 9);
        if (!writeLongMod(mod, times))
            return 1;
    }
    if (wantMemory || wantCurve || wantAhead || wantCores) {
        // A 60-minute file: twelve 5-minute CBR streams without a tag, back to back.
        if (!runCommand(std::string(QUAVERN_LAME) + " --quiet -t -b 192 --cbr " + quote(wav) + " " + quote(mp3Short)))
            return 1;
        std::ofstream out(mp3Long, std::ios::binary | std::ios::trunc);
        const int copies = std::max(1, int(std::lround(3600.0 / seconds)));
        for (int i = 0; i < copies; ++i) {
            std::ifstream in(mp3Short, std::ios::binary);
            out << in.rdbuf();
        }
    }
    if (wantAhead || wantCores) {
        // One Ogg Vorbis stream of 60 minutes (a chain of shorter ones would
        // not be the same file to seek in); FLAC and Opus too for `cores`,
        // the three encoders side by side.
        const fs::path longWav = dir / "bench_60min.wav";
        std::string encode = "set -e; " + std::string(QUAVERN_OGGENC) + " --quiet -q 4 -o " + quote(oggLong) + " " +
                             quote(longWav) + " & v=$!; ";
        if (wantCores)
            encode += std::string(QUAVERN_FLAC) + " --silent --force -o " + quote(flacLong) + " " + quote(longWav) +
                      " & f=$!; " + std::string(QUAVERN_OPUSENC) + " --quiet --bitrate 128 " + quote(longWav) + " " +
                      quote(opusLong) + " & o=$!; wait $f; wait $o; ";
        encode += "wait $v";
        if (!writeSourceWav(longWav, 3600) || !runCommand("sh -c " + quote(encode)))
            return 1;
        fs::remove(longWav);
    }
    std::printf("files generated in %.1f s\n", std::chrono::duration<double>(Clock::now() - genStart).count());

    bool agree = true;
    if (wantLevels || wantCurve || wantAhead)
        initEngine();
    if (wantLevels) {
        printHeader("Level scan to the end: (a) engine, (b) native decode-and-peak; goal a/b <= 1.1");
        agree &= report("mp3 (mpg123)", mp3, measure(mp3, engineLevels, {nativeMpg123}, opt.repeat), 1.1, 2, opt);
        agree &=
            report("vorbis", ogg, measure(ogg, engineLevels, {nativeVorbis, nativeVorbis16}, opt.repeat), 1.1, 2, opt);
        agree &= report("wav (sndfile)", wav, measure(wav, engineLevels, {nativeSndfile}, opt.repeat), 1.1, 0, opt);
        agree &= report("flac (sndfile)", flac, measure(flac, engineLevels, {nativeSndfile}, opt.repeat), 1.1, 0, opt);
        agree &= report("mod (openmpt)", mod, measure(mod, engineLevels, {nativeOpenmpt}, opt.repeat), 1.1, 16, opt);
        agree &= report("opus", opus, measure(opus, engineLevels, {nativeOpusfile}, opt.repeat), 1.1, 2, opt);
        // The engine read Opus through libsndfile before libopusfile: the two
        // libraries' own decode-and-peak loops on the same file.
        printHeader("Opus decode-and-peak: (a) libopusfile, (b) libsndfile (the engine's former path)");
        report("opus", opus, measure(opus, nativeOpusfile, {nativeSndfile}, opt.repeat), 1.1, 16, opt);
        std::fflush(stdout);
    }
    if (wantCurve) {
        printHeader("Open to the whole 600-column curve: (a) engine scan, (b) native; goal a/b <= 1.15");
        report("mp3 short", mp3Short, measure(mp3Short, engineCurve, {nativeMpg123}, opt.repeat), 1.15, 2, opt);
        report("mp3 60 min", mp3Long, measure(mp3Long, engineCurve, {nativeMpg123}, std::min(opt.repeat, 3)), 1.15, 2,
               opt);
        std::fflush(stdout);
    }
    if (wantAhead) {
        std::printf(
            "\nLevel scan by wall-clock time on %u cores: (a) engine, (b) native loop on one thread\n"
            "%-14s %-22s %9s %12s %12s %10s %6s %6s\n",
            std::thread::hardware_concurrency(), "family", "file", "audio s", "engine", "native", "a/b", "goal", "");
        reportWall("mp3", mp3, measure(mp3, engineLevels, {nativeMpg123}, opt.repeat, true), 0.80);
        reportWall("vorbis", ogg, measure(ogg, engineLevels, {nativeVorbis}, opt.repeat, true), 0.80);
        reportWall("mp3 60 min", mp3Long, measure(mp3Long, engineLevels, {nativeMpg123}, std::min(opt.repeat, 3), true),
                   0.65);
        reportWall("vorbis 60 min", oggLong,
                   measure(oggLong, engineLevels, {nativeVorbis}, std::min(opt.repeat, 3), true), 0.65);
        std::fflush(stdout);
    }
    if (wantLevels || wantCurve || wantAhead)
        BASS_Free();
    if (wantCores) {
        measureCores({{"mp3", mp3},
                      {"vorbis", ogg},
                      {"flac", flac},
                      {"opus", opus},
                      {"mp3 60 min", mp3Long},
                      {"vorbis 60 min", oggLong},
                      {"flac 60 min", flacLong},
                      {"opus 60 min", opusLong}},
                     opt.repeat);
    }
    if (wantMemory) {
        std::printf("\nPeak RSS growth of opening and level-scanning one MP3 (fresh process each)\n");
        for (const fs::path& f : {mp3Short, mp3Long}) {
            const auto r = rssOf(f);
            if (r)
                std::printf("%-22s %8.1f s audio  %8ld kB\n", f.filename().c_str(), r->second, r->first);
            else
                std::printf("%-22s  FAILED\n", f.filename().c_str());
        }
    }
    if (opt.check && !agree) {
        std::fprintf(stderr, "engine_bench: the engine's peaks differ from the native decoders'\n");
        return 1;
    }
    return 0;
}
