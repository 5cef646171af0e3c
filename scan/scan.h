// The level scan: reads a decoding channel once, from start to end, and stores
// one peak per channel for every display column the decode position advances.
//
// Runs on the scan thread. The arrays it fills are read meanwhile by the main
// thread's ticks; every element is one whole atomic 16-bit value, so a tick sees
// an element either before or after its store. The arrays must stay valid, and
// keep their length, until ScanLevels has returned.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine.h"

struct TScanTarget {
    // Element 0 is never written; elements 1 .. Length - 1 take one peak per
    // column advance, in the order of the advances. 0 .. 32767, full scale 32767.
    std::atomic<std::int16_t>* LevelsLeft = nullptr;
    std::atomic<std::int16_t>* LevelsRight = nullptr;
    std::uint32_t Length = 0;  // elements in each array: the display's width in columns

    // Bytes of decoded audio per display column, read once per pass. Cleared
    // by the main thread at closing; 0 ends the scan.
    const std::atomic<std::uint32_t>* BytesPerColumn = nullptr;
    // Set by the main thread to end the scan before its next pass.
    const std::atomic<bool>* StopScan = nullptr;
};

// Scans `Channel`, a decoding channel (0 is allowed: it stores one element of
// silence and ends), until its data ends, the last column is reached, StopScan
// is set or BytesPerColumn is cleared. Frees `Channel` before returning, on
// every way out.
void ScanLevels(HCHANNEL Channel, const TScanTarget& Target);
