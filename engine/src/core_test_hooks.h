// Engine internals reachable from the engine's own tests only.
#pragma once

#include "decoder.h"
#include "engine.h"

#include <cstdint>
#include <memory>

namespace engine {

// Makes a channel over a decoder the test built (a synthetic source with known
// samples), exactly as BASS_StreamCreateFile does over a file. `flags` as there.
QUAVERN_ENGINE_API std::uint32_t adoptDecoderForTesting(std::unique_ptr<Decoder> decoder, std::uint32_t flags);

// Called by every open after its checks, just before its new channel is
// registered (null: nothing). A test holds an open there to race it with Free.
QUAVERN_ENGINE_API void setBeforeRegisterHookForTesting(void (*hook)());

}  // namespace engine

namespace engine {

// Device buffers that the output could fill only partly (the ring ran dry, or
// playback ended) since the process started. Tests that capture the output
// use it to tell a starved machine from a gap the engine made.
QUAVERN_ENGINE_API std::uint64_t outputShortBuffersForTesting();

}  // namespace engine
