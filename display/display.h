// The picture: the level curve of the whole file, the position marker and the
// elapsed-time label, drawn into an off-screen bitmap through the toolkit's
// canvas. Main thread (the 20 ms timer); the level arrays are written by the
// scan thread meanwhile and read here element by element.
#pragma once

#include "toolkit.h"

#include <atomic>
#include <cstdint>
#include <string>

// Draws the whole two-channel level curve into the bitmap: fill black, then per
// column i (0..count-1) a lime line from (i, Mid) to (i, Mid - L) and from
// (i, Mid + 2) to (i, Mid + 2 + R), L, R = trunc(level / 32768.0 * Mid),
// Mid = height / 2 (integer), with the line-to rule (end point not painted).
void RenderWaveform(TBitmap* backBuffer, const std::atomic<std::int16_t>* levelsLeft,
                    const std::atomic<std::int16_t>* levelsRight, int count);

// "m:ss": minutes without leading zeros, seconds two digits. Negative seconds
// read as 0.
std::string FormatElapsed(std::int64_t seconds);

// The marker: a colour line from (x, 0) to (x, height) and the bold label
// FormatElapsed(seconds) in colour at text left x + 2, or x - 38 once
// x > width - 20, top textTop, background transparent.
void DrawPositionMarker(TBitmap* backBuffer, int textTop, TColor colour, std::int32_t x, std::int64_t seconds);
