// The engine's life in a process: the objects every call shares, the turn of
// Init and Free, the threads that outlive a call (the warm-up, a mixing thread
// stopped by its own sync callback), and the end at exit. The C entry points
// (api.cpp) reach the engine's state only through these.
#pragma once

#include "channel.h"
#include "decode/decoder.h"
#include "decode_ahead.h"
#include "engine.h"
#include "output.h"
#include "registry.h"

#include <cstdint>
#include <memory>

namespace engine {

// Handle -> channel, for the whole process: never destroyed, so that a call
// still running on another thread as the process exits finds it. Any thread.
Registry& registry();

// The output while the engine is initialised, else null. The caller's share
// keeps it alive to the end of its call, across a concurrent Free. Any thread.
std::shared_ptr<Output> currentOutput();

// BASS_Init after its device check: opens the output and starts the mixing
// thread (and, the first time, the warm-up). False when already initialised,
// when no output opens, or on the mixing thread (from a sync callback).
bool initEngine();

// BASS_Free: stops the output and releases every channel, including those
// being opened meanwhile. False when not initialised, and on the mixing thread
// while a Free on another thread is stopping it.
bool freeEngine();

inline ChannelKind channelKindOf(std::uint32_t flags) {
    return (flags & BASS_STREAM_DECODE) ? ChannelKind::Decode : ChannelKind::Play;
}

// Makes a channel over `decoder` and registers it: its handle, or 0 when the
// decoder says nothing playable, when a channel to play finds no output, or
// when a Free began since this open's checks (the channel is then dropped, as
// Free would have released it). `reopen`, where given, opens a second decoder
// of the same file for a decoding channel's read-ahead workers. Any thread.
std::uint32_t adoptChannel(std::unique_ptr<Decoder> decoder, ChannelKind kind, DecodeAhead::Opener reopen = nullptr);

}  // namespace engine
