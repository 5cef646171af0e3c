#include "scan.h"

namespace {

// The engine's error value: a reading, position or length that failed.
constexpr std::uint32_t ReadingFailed = 0xFFFFFFFFu;
// Column of a pass that found the data ended: beyond every real column.
constexpr std::uint32_t EndOfData = 0xFFFFFFFFu;

// A level half is 0 .. 32768 (full scale); the arrays hold signed 16-bit
// values, so full scale is kept as the largest one rather than wrapping to a
// negative value that would draw the wrong way.
std::int16_t StoredPeak(std::uint32_t Peak) { return static_cast<std::int16_t>(Peak > 32767u ? 32767u : Peak); }

}  // namespace

void ScanLevels(HCHANNEL Channel, const TScanTarget& Target) {
    std::uint32_t LastColumn = 0;
    std::uint32_t PeakLeft = 0;
    std::uint32_t PeakRight = 0;
    std::int64_t Count = 0;
    const std::int64_t LastElement = static_cast<std::int64_t>(Target.Length) - 1;

    while (!Target.StopScan->load(std::memory_order_relaxed)) {
        // Each reading decodes the next 20 ms; it is the only thing that moves
        // the decode position on.
        const std::uint32_t Level = BASS_ChannelGetLevel(Channel);
        // A failed reading carries no level: all bits set would count as two
        // full-scale peaks.
        if (Level != ReadingFailed) {
            const std::uint32_t Left = Level & 0xFFFFu;
            const std::uint32_t Right = Level >> 16;
            if (Left > PeakLeft)
                PeakLeft = Left;
            if (Right > PeakRight)
                PeakRight = Right;
        }

        std::uint32_t Column;
        if (BASS_ChannelIsActive(Channel) != BASS_ACTIVE_PLAYING) {
            Column = EndOfData;
        } else {
            // Read once: the main thread may clear it at any moment.
            const std::uint32_t ColumnBytes = Target.BytesPerColumn->load(std::memory_order_relaxed);
            if (ColumnBytes == 0)
                break;  // closing: nothing more to show
            Column = static_cast<std::uint32_t>(BASS_ChannelGetPosition(Channel, BASS_POS_BYTE) / ColumnBytes);
        }

        if (Column > LastColumn) {
            // One element per advance, however many columns it spans.
            ++Count;
            if (Count <= LastElement) {
                Target.LevelsLeft[Count].store(StoredPeak(PeakLeft), std::memory_order_relaxed);
                Target.LevelsRight[Count].store(StoredPeak(PeakRight), std::memory_order_relaxed);
            }
            if (Column >= Target.Length)
                break;
            LastColumn = Column;
            PeakLeft = 0;
            PeakRight = 0;
        }
    }

    BASS_StreamFree(Channel);
}
