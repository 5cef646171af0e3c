// libFuzzer target over the engine's file path: open as a stream and, failing
// that, as music (decode only), read a bounded number of levels, query length
// and position, rewind to 0, read a few more, free.
//
// The input goes to an anonymous in-memory file opened by its /proc path, so
// the engine sees an ordinary regular file and nothing touches the disk.

#include "engine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// 20 ms a reading: at most 10 s of audio per input, so that long modules and
// streams keep each run short.
constexpr int kMaxReadings = 500;
constexpr int kReadingsAfterRewind = 16;

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

void exercise(HCHANNEL h) {
    for (int i = 0; i < kMaxReadings && BASS_ChannelIsActive(h) == BASS_ACTIVE_PLAYING; ++i)
        BASS_ChannelGetLevel(h);
    BASS_ChannelGetLevel(h);  // one past the end: must fail harmlessly
    const uint64_t length = BASS_ChannelGetLength(h, BASS_POS_BYTE);
    const int64_t perReading = BASS_ChannelSeconds2Bytes(h, 0.02);
    const uint64_t position = BASS_ChannelGetPosition(h, BASS_POS_BYTE);
    if (length != ~uint64_t(0) && position != ~uint64_t(0) && position > length) {
        std::fprintf(stderr, "engine_fuzz: position %llu past length %llu\n", (unsigned long long)position,
                     (unsigned long long)length);
        std::abort();
    }
    if (perReading < 0 && length != ~uint64_t(0) && length > 0) {
        std::fprintf(stderr, "engine_fuzz: 20 ms converts to %lld bytes\n", (long long)perReading);
        std::abort();
    }
    BASS_ChannelBytes2Seconds(h, position);
    if (BASS_ChannelSetPosition(h, 0, BASS_POS_BYTE)) {
        for (int i = 0; i < kReadingsAfterRewind && BASS_ChannelIsActive(h) == BASS_ACTIVE_PLAYING; ++i)
            BASS_ChannelGetLevel(h);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    BASS_Init(-1, 44100, 0, nullptr, nullptr);  // decoding does not need it to succeed
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("engine-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (writeAll(fd, data, size)) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        HCHANNEL h = BASS_StreamCreateFile(0, path, 0, 0, BASS_STREAM_DECODE);
        if (!h)
            h = BASS_MusicLoad(0, path, 0, 0, BASS_MUSIC_DECODE, 0);
        if (h) {
            exercise(h);
            BASS_StreamFree(h);
        }
    }
    close(fd);
    return 0;
}
