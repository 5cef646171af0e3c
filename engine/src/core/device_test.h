// The tests' own output device, in the engine's test build alone: the test
// pulls the output's frames itself, on a thread of its own, as a device's
// callback would, so that what the output hands over and the position heard
// can be judged frame for frame, with no sound server and no device timing.
#pragma once

#include "engine.h"

#include <cstddef>
#include <cstdint>

#ifdef QUAVERN_ENGINE_TESTING

namespace engine {

// Whether BASS_Init opens the test device from now on, in place of every
// other output (off by default).
QUAVERN_ENGINE_API void setTestOutputForTesting(bool use);

// The calling thread acts as the device's: fills `frames` stereo s16 frames
// of `out` with what the output hands over, and returns how many of them
// were the ring's (sound), the rest being silence. What is pulled counts as
// heard at once. 0, and nothing filled, while no test device is open. One
// thread at a time, and not while BASS_Init or BASS_Free runs.
QUAVERN_ENGINE_API std::size_t pullTestOutputForTesting(std::int16_t* out, std::size_t frames);

// As a sound server that goes away: the frames pulled from the test device's
// frame `heardFrames` on (counted over every pull) were never heard, and the
// next pull hands them over again from the ring's history. On the pulling
// thread.
QUAVERN_ENGINE_API void loseTestOutputForTesting(std::uint64_t heardFrames);

}  // namespace engine

#endif
