// The engine's C API: handle checks, and ownership of a channel for the
// length of each call (its lifetime and the engine's: lifetime.h). Nothing
// throws across it.
#include "engine.h"

#include "decode/decoder.h"
#include "lifetime.h"
#include "output.h"
#include "playing_voice.h"
#include "reading_channel.h"
#include "registry.h"

#include <atomic>
#include <cmath>
#include <memory>

#ifndef QUAVERN_ENGINE_VERSION
#error "QUAVERN_ENGINE_VERSION must be defined by the build"
#endif

using engine::ChannelKind;
using engine::PlayingVoice;
using engine::ReadingChannel;
using engine::registry;

namespace {

// Sync handles count up over the process, skipping 0 (failure) should they wrap.
std::atomic<std::uint32_t> g_nextSync{1};

}  // namespace

extern "C" {

uint32_t BASS_GetVersion(void) { return QUAVERN_ENGINE_VERSION; }

int BASS_Init(int device, uint32_t /*freq*/, uint32_t /*flags*/, void* /*win*/, const void* /*clsid*/) {
    // -1 is the default device, and so is 1, the first (and only) one we offer.
    // The output always runs at 44,100 Hz stereo.
    if (device != -1 && device != 1)
        return 0;
    return engine::initEngine() ? 1 : 0;
}

int BASS_Free(void) { return engine::freeEngine() ? 1 : 0; }

HSTREAM BASS_StreamCreateFile(int mem, const void* file, uint64_t offset, uint64_t length, uint32_t flags) {
    // Only whole files by path are supported.
    if (mem != 0 || file == nullptr || offset != 0 || length != 0)
        return 0;
    try {
        // A decoding channel's read-ahead workers read the file opened here,
        // never what its name may lead to by then.
        const ChannelKind kind = engine::channelKindOf(flags);
        engine::DecoderOpener sameFile;
        auto decoder = engine::openStreamDecoder(static_cast<const char*>(file), nullptr,
                                                 kind == ChannelKind::Decode ? &sameFile : nullptr);
        return engine::adoptChannel(std::move(decoder), kind, std::move(sameFile));
    } catch (...) {
        return 0;
    }
}

HMUSIC BASS_MusicLoad(int mem, const void* file, uint64_t offset, uint32_t length, uint32_t flags, uint32_t /*freq*/) {
    if (mem != 0 || file == nullptr || offset != 0 || length != 0)
        return 0;
    engine::MusicOptions options;
    options.ramps = (flags & BASS_MUSIC_RAMPS) != 0;
    options.posReset = (flags & BASS_MUSIC_POSRESET) != 0;
    options.prescan = (flags & BASS_MUSIC_PRESCAN) != 0;
    try {
        return engine::adoptChannel(engine::openMusicDecoder(static_cast<const char*>(file), options),
                                    engine::channelKindOf(flags));
    } catch (...) {
        return 0;
    }
}

int BASS_StreamFree(HSTREAM handle) { return registry().remove(handle) ? 1 : 0; }

uint64_t BASS_ChannelGetLength(HCHANNEL handle, uint32_t mode) {
    const auto channel = registry().find(handle);
    if (!channel || mode != BASS_POS_BYTE)
        return ~uint64_t{0};
    return channel->lengthFrames() * static_cast<uint64_t>(channel->format().bytesPerFrame());
}

int64_t BASS_ChannelSeconds2Bytes(HCHANNEL handle, double seconds) {
    const auto channel = registry().find(handle);
    if (!channel || !(seconds >= 0) || !std::isfinite(seconds))
        return -1;
    // Whole frames, truncated; the small allowance keeps 0.02 s * 22,050 (which
    // is 440.99999... in binary) at 441 frames.
    const double frames = std::floor(seconds * channel->format().rate + 1e-6);
    if (frames > 1e15)
        return -1;
    return static_cast<int64_t>(frames) * channel->format().bytesPerFrame();
}

double BASS_ChannelBytes2Seconds(HCHANNEL handle, uint64_t position) {
    const auto channel = registry().find(handle);
    if (!channel)
        return -1.0;
    const engine::AudioFormat& format = channel->format();
    return static_cast<double>(position) / (static_cast<double>(format.rate) * format.bytesPerFrame());
}

HSYNC BASS_ChannelSetSync(HCHANNEL handle, uint32_t type, uint64_t /*param*/, SYNCPROC* proc, uint32_t user) {
    // Only the end sync exists; it always runs at mix time on the mixing thread.
    if (proc == nullptr || (type & ~BASS_SYNC_MIXTIME) != BASS_SYNC_END)
        return 0;
    const auto channel = registry().find(handle);
    if (!channel)
        return 0;
    HSYNC sync = g_nextSync.fetch_add(1, std::memory_order_relaxed);
    if (sync == 0)
        sync = g_nextSync.fetch_add(1, std::memory_order_relaxed);
    return channel->addEndSync(proc, user, sync);
}

int BASS_ChannelSetPosition(HCHANNEL handle, uint64_t position, uint32_t mode) {
    const auto channel = registry().find(handle);
    if (!channel || mode != BASS_POS_BYTE)
        return 0;
    // Positions inside a frame round down to its start.
    try {
        return channel->seek(position / static_cast<uint64_t>(channel->format().bytesPerFrame())) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int BASS_ChannelPlay(HCHANNEL handle, int restart) {
    const auto voice = std::dynamic_pointer_cast<PlayingVoice>(registry().find(handle));
    if (!voice)
        return 0;
    const auto output = engine::currentOutput();
    if (!output)
        return 0;
    if (restart && !voice->seek(0))
        return 0;
    voice->requestPlay();
    output->play(voice);
    return 1;
}

uint64_t BASS_ChannelGetPosition(HCHANNEL handle, uint32_t mode) {
    const auto channel = registry().find(handle);
    if (!channel || mode != BASS_POS_BYTE)
        return ~uint64_t{0};
    const auto bytesPerFrame = static_cast<uint64_t>(channel->format().bytesPerFrame());
    auto* const voice = dynamic_cast<PlayingVoice*>(channel.get());
    if (voice && voice->started()) {
        if (const auto output = engine::currentOutput()) {
            const double heard = output->heardFrame();
            if (voice->playingAt(heard))
                return voice->heardPositionFrames(heard) * bytesPerFrame;
        }
    }
    return channel->decodePositionFrames() * bytesPerFrame;
}

uint32_t BASS_ChannelGetLevel(HCHANNEL handle) {
    // A playing channel has no readings.
    const auto reading = std::dynamic_pointer_cast<ReadingChannel>(registry().find(handle));
    if (!reading)
        return ~uint32_t{0};
    try {
        return reading->readLevel();
    } catch (...) {
        return ~uint32_t{0};
    }
}

uint32_t BASS_ChannelIsActive(HCHANNEL handle) {
    const auto channel = registry().find(handle);
    if (!channel)
        return BASS_ACTIVE_STOPPED;
    if (const auto* voice = dynamic_cast<const PlayingVoice*>(channel.get())) {
        if (!voice->started())
            return BASS_ACTIVE_STOPPED;
        // Playing until its end is heard.
        if (!voice->endMixed())
            return BASS_ACTIVE_PLAYING;
        const auto output = engine::currentOutput();
        return output && voice->playingAt(output->heardFrame()) ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED;
    }
    // The other kind: a decoding channel.
    return static_cast<ReadingChannel&>(*channel).hasData() ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED;
}

}  // extern "C"
