// A scripted stand-in for the engine's decoding-channel calls, so the scan's
// loop runs in-process with every reading, position and end state chosen by
// the test. Only the calls the scan makes are defined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine.h"

struct TFakeReading {
    std::uint32_t Level;     // what this reading returns
    std::uint32_t Active;    // BASS_ChannelIsActive after this reading
    std::uint64_t Position;  // BASS_ChannelGetPosition after this reading
};

struct TFakeChannel {
    HCHANNEL Handle = 1;
    std::vector<TFakeReading> Readings;
    // When the readings run out: repeat the last one for ever (a scan that
    // only ends when stopped) instead of failing as at the end of data.
    bool RepeatLast = false;
    // Called inside the n-th reading (1-based), before it returns: lets a test
    // act at an exact point of the scan, as another thread would.
    std::function<void(std::size_t Reading)> OnReading;
};

// Replaces the scripted channel and clears the call records.
void FakeEngineLoad(TFakeChannel Channel);

struct TFakeRecord {
    std::size_t LevelCalls = 0;
    std::size_t PositionCalls = 0;
    std::vector<HCHANNEL> Freed;  // every handle passed to BASS_StreamFree
};
const TFakeRecord& FakeEngineRecord();
