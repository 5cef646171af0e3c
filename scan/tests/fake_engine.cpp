/*
 * Plays one script from file-wide state: a level reading moves ReadingsTaken on, and the activity
 * and position calls answer for the reading last taken. Load a script before each scan, or the
 * counts and the released mark carry over. Nothing here locks, so load a script or read the record
 * only while no scan runs.
 */
#include "fake_engine.h"

#include <utility>

namespace {

constexpr std::uint32_t Failed32 = 0xFFFFFFFFu;
constexpr std::uint64_t Failed64 = ~std::uint64_t{0};

TFakeChannel Script;
TFakeRecord Record;
std::size_t ReadingsTaken = 0;
bool Released = false;

bool Known(HCHANNEL Handle) { return Handle != 0 && Handle == Script.Handle && !Released; }

// The state after the latest reading; the last one again while repeating.
const TFakeReading& Current() {
    // Callers rule out 0 readings taken, which would wrap. With 3 readings and 5 taken, index 4
    // falls back to 2.
    const std::size_t Index = ReadingsTaken - 1;
    return Script.Readings[Index < Script.Readings.size() ? Index : Script.Readings.size() - 1];
}

}  // namespace

void FakeEngineLoad(TFakeChannel Channel) {
    Script = std::move(Channel);
    Record = TFakeRecord{};
    ReadingsTaken = 0;
    Released = false;
}

const TFakeRecord& FakeEngineRecord() { return Record; }

extern "C" {

uint32_t BASS_ChannelGetLevel(HCHANNEL Handle) {
    ++Record.LevelCalls;
    if (!Known(Handle))
        return Failed32;
    const bool Repeating = Script.RepeatLast && !Script.Readings.empty() && ReadingsTaken >= Script.Readings.size();
    if (ReadingsTaken >= Script.Readings.size() && !Repeating) {
        // With 2 readings, the third call sets 3 and later calls keep it there.
        ReadingsTaken = Script.Readings.size() + 1;  // past the end: inactive from now on
        return Failed32;
    }
    ++ReadingsTaken;
    if (Script.OnReading)
        Script.OnReading(ReadingsTaken);
    return Current().Level;
}

uint32_t BASS_ChannelIsActive(HCHANNEL Handle) {
    if (!Known(Handle))
        return BASS_ACTIVE_STOPPED;
    if (ReadingsTaken == 0)
        return Script.Readings.empty() ? BASS_ACTIVE_STOPPED : BASS_ACTIVE_PLAYING;
    if (ReadingsTaken > Script.Readings.size() && !Script.RepeatLast)
        return BASS_ACTIVE_STOPPED;
    return Current().Active;
}

uint64_t BASS_ChannelGetPosition(HCHANNEL Handle, uint32_t Mode) {
    ++Record.PositionCalls;
    if (!Known(Handle) || Mode != BASS_POS_BYTE)
        return Failed64;
    if (ReadingsTaken == 0)
        return 0;
    if (ReadingsTaken > Script.Readings.size() && !Script.RepeatLast)
        return Failed64;
    return Current().Position;
}

int BASS_StreamFree(HSTREAM Handle) {
    // Recorded before the check, so a repeated free or one of handle 0 shows too.
    Record.Freed.push_back(Handle);
    if (!Known(Handle))
        return 0;
    Released = true;
    return 1;
}

}  // extern "C"
