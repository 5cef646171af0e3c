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

}  // namespace engine
