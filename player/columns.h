// How many bytes of the playing channel one display column stands for.
// Pure arithmetic, kept apart from the window so it can be checked by itself.
#pragma once

#include <cstdint>

constexpr int DisplayWidth = 600;   // client width in pixels: one column each
constexpr int DisplayHeight = 201;  // client height in pixels

// LengthBytes: the channel's length as the engine reports it (all bits set when
// the query failed). FloorBytes: the byte count of 20 ms of the channel
// (negative when the conversion failed).
//
// The length is divided as a signed 64-bit value, truncating, and kept in 32
// bits; a column then stands for at least 20 ms of audio. A failed length reads
// as -1 and gives 0 before the floor; a failed conversion changes nothing. The
// result 0 means that there is nothing to show.
constexpr std::uint32_t BytesPerColumnFor(std::uint64_t LengthBytes, std::int64_t FloorBytes) {
    std::uint32_t Bytes = static_cast<std::uint32_t>(static_cast<std::int64_t>(LengthBytes) / DisplayWidth);
    if (static_cast<std::int64_t>(Bytes) < FloorBytes)
        Bytes = static_cast<std::uint32_t>(FloorBytes);
    return Bytes;
}
