// Engine internals reachable from the engine's own tests only. They exist in
// the test build of the engine alone (engine_testing, which defines
// QUAVERN_ENGINE_TESTING); the shipped engine has neither these calls nor the
// branches that serve them.
#pragma once

#ifndef QUAVERN_ENGINE_TESTING
#error "test_hooks.h is for code linked with the engine's test build (engine_testing)"
#endif

#include "decode/decoder.h"
#include "engine.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace engine {

// Makes a channel over a decoder the test built (a synthetic source with known
// samples), exactly as BASS_StreamCreateFile does over a file. `flags` as there.
// `reopen`, if given, makes the second decoder a decoding channel may read
// ahead with (see decode_ahead.h), as a reopening of the file does.
QUAVERN_ENGINE_API std::uint32_t adoptDecoderForTesting(std::unique_ptr<Decoder> decoder, std::uint32_t flags,
                                                        std::function<std::unique_ptr<Decoder>()> reopen = nullptr);

// Called by every open after its checks, just before its new channel is
// registered (null: nothing). A test holds an open there to race it with Free.
QUAVERN_ENGINE_API void setBeforeRegisterHookForTesting(void (*hook)());

// Whether decoding channels opened from now on may read ahead on threads of
// their own (on by default). Off, every reading is made by the reader's decoder.
QUAVERN_ENGINE_API void setDecodeAheadForTesting(bool enabled);

// Whether readers wait, a little before each stretch the read-ahead threads
// may make, until one has begun it: which readings come from which thread
// then no longer depends on scheduling (off by default).
QUAVERN_ENGINE_API void setDecodeAheadReaderWaitsForTesting(bool wait);

// Decoding channels opened from now on read ahead as if the process could run
// on `cores` cores (0: as many as its affinity allows): `cores` - 1 threads
// at most, fewer for a short file, none below two cores.
QUAVERN_ENGINE_API void setDecodeAheadFreeCoresForTesting(int cores);

// Called on each of a decoding channel's read-ahead threads just before it
// opens its decoder (null: nothing). A test replaces the file on disk there.
QUAVERN_ENGINE_API void setBeforeReadAheadOpenHookForTesting(void (*hook)());

// Readings that decoding channels took from their read-ahead threads since
// the process started.
QUAVERN_ENGINE_API std::uint64_t decodeAheadReadingsForTesting();

}  // namespace engine

namespace engine {

// Called on the mixing thread each time a playing channel's data has ended
// with no end sync moving it on, before the mixer lets the channel go (null:
// nothing). A test calls the engine from there to race the end.
QUAVERN_ENGINE_API void setChannelEndHookForTesting(void (*hook)(std::uint32_t channel));

// Device buffers that the output could fill only partly (the ring ran dry, or
// playback ended) since the process started. Tests that capture the output
// use it to tell a starved machine from a gap the engine made.
QUAVERN_ENGINE_API std::uint64_t outputShortBuffersForTesting();

// Whether SDL's output opened from now on plays its lead of silence on every
// driver, as it does on WASAPI (off by default).
QUAVERN_ENGINE_API void setOutputLeadOnEveryDriverForTesting(bool everyDriver);

}  // namespace engine
