// The engine's heard position against the clock: plays a WAV in a loop through
// the engine, as the program does, and reads the channel's position every 2 ms.
//
//   position_probe WAV SECONDS
//
// Prints "clock TICKS_PER_SECOND" and "start TICKS" at once, then, after
// SECONDS, one line "TICKS BYTES" per reading: the clock just before and after
// the reading (its middle), and the position. The clock is Linux's monotonic
// raw clock, which under Wine is what the performance counter reads, so that
// the test can set the readings against when the sound reached the sink.
#include "engine.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

void LoopToStart(HSYNC, HCHANNEL channel, uint32_t, uint32_t) { BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE); }

#ifdef _WIN32
long long Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}
long long TicksPerSecond() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}
#else
long long Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}
long long TicksPerSecond() { return 10000000LL; }
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const long long perSecond = TicksPerSecond();
    std::printf("clock %lld\nstart %lld\n", perSecond, Now());
    std::fflush(stdout);
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr)) {
        std::printf("no output\n");
        return 1;
    }
    const HSTREAM stream = BASS_StreamCreateFile(0, argv[1], 0, 0, 0);
    if (stream == 0 || BASS_ChannelSetSync(stream, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, LoopToStart, 0) == 0 ||
        !BASS_ChannelPlay(stream, 0)) {
        std::printf("cannot play %s\n", argv[1]);
        return 1;
    }
    struct Reading {
        long long ticks;
        unsigned long long bytes;
    };
    std::vector<Reading> readings;
    readings.reserve(100000);
    const long long until = Now() + static_cast<long long>(std::atof(argv[2]) * static_cast<double>(perSecond));
    for (long long now = Now(); now < until; now = Now()) {
        const unsigned long long bytes = BASS_ChannelGetPosition(stream, BASS_POS_BYTE);
        // A reading the thread was kept from finishing says nothing exact.
        const long long after = Now();
        if (after - now < perSecond / 2000)
            readings.push_back({now + (after - now) / 2, bytes});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    BASS_Free();
    for (const Reading& r : readings)
        std::printf("%lld %llu\n", r.ticks, r.bytes);
    return 0;
}
