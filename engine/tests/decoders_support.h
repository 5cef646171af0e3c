// Helpers of the decoder tests: a decode to the end, peaks, small writers.
#pragma once

#include "decode/decoder.h"
#include "reference.h"
#include "test_files.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

std::vector<unsigned char> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Decodes everything from the current position, in reads of `block` frames.
std::vector<std::int16_t> decodeAll(engine::Decoder& decoder, std::size_t block = 1000);

// Peak of each channel over each stretch of `frames` frames (the last one may be
// shorter): result[stretch * channels + channel].
std::vector<int> peaks(const std::vector<std::int16_t>& samples, int channels, std::size_t frames);

// A small four-channel ProTracker module: `orders` plays patterns 0,1,...; each
// pattern has notes on channels 0 and 1, and pattern 1 changes speed (6 to 3)
// so that a restart from 0 is audibly different from continuing. `bpm` is set
// on the first row.
std::vector<unsigned char> makeMod(int orders, int bpm = 125);

// An Impulse Tracker module as costly to render as its format allows: 64
// channels each striking a note on every row of a 200-row pattern, at tempo
// 255 and `speed` ticks a row, played `orders` times (up to 256). Speed 1 is
// about 1.96 s an order.
std::vector<unsigned char> makeDenseIt(int orders, int speed);

}  // namespace testsupport
