// The control for the program's sound: SDL2 alone, no engine. It opens the
// default output as the engine does (44,100 Hz, stereo, 16-bit, 2048 frames
// asked, the device's own buffer size taken) and loops a 16-bit stereo WAV
// from memory, its callback only copying. Where its sound breaks as the
// program's does, the break is the system's sound path, not the program's.
//
//   sdl_control WAV [FRAMES]   FRAMES: the buffer asked for, 2048 by default
//
// It prints the driver and the buffer it got, then plays until it is killed.
#include <SDL.h>
// SDL's compile flags rename main for its entry library, which this program does without.
#undef main

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<char> g_data;  // the WAV's samples; read by the callback only once playing
std::size_t g_at = 0;      // callback only

void SDLCALL Fill(void*, Uint8* out, int len) {
    for (std::size_t done = 0; done < static_cast<std::size_t>(len);) {
        const std::size_t n = std::min(static_cast<std::size_t>(len) - done, g_data.size() - g_at);
        std::memcpy(out + done, g_data.data() + g_at, n);
        done += n;
        g_at = (g_at + n) % g_data.size();
    }
}

std::uint32_t Le(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool formatOk = false;
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::string id = wav.substr(at, 4);
        const std::size_t size = Le(wav, at + 4, 4);
        if (id == "fmt " && size >= 16)
            formatOk = Le(wav, at + 8, 2) == 1 && Le(wav, at + 10, 2) == 2 && Le(wav, at + 12, 4) == 44100 &&
                       Le(wav, at + 22, 2) == 16;
        if (id == "data")
            g_data.assign(wav.begin() + static_cast<long>(at + 8),
                          wav.begin() + static_cast<long>(std::min(wav.size(), at + 8 + size)));
        at += 8 + size + (size & 1);
    }
    g_data.resize(g_data.size() / 4 * 4);
    if (!formatOk || g_data.empty()) {
        std::printf("not a 44,100 Hz 16-bit stereo WAV: %s\n", argv[1]);
        return 1;
    }

    SDL_SetMainReady();
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        std::printf("SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    SDL_AudioSpec want{};
    want.freq = 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(argc > 2 ? std::atoi(argv[2]) : 2048);
    want.callback = Fill;
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (device == 0) {
        std::printf("SDL_OpenAudioDevice: %s\n", SDL_GetError());
        return 1;
    }
    std::printf("driver %s, buffer %d frames (asked %d)\n", SDL_GetCurrentAudioDriver(), have.samples, want.samples);
    std::fflush(stdout);
    SDL_PauseAudioDevice(device, 0);
    for (;;)
        SDL_Delay(1000);
}
