// Quavern's audio engine: a small C API over libmpg123, libsndfile, libopenmpt,
// libsoxr and SDL2. The player reaches audio only through this header.
//
// Sample format of every channel: 16-bit signed, interleaved. A stream keeps its
// file's rate and channel count; music renders at 44,100 Hz stereo. Every byte
// position and length is in that format and always a whole number of frames.
//
// Threads: any function may be called from any thread at the same time, the
// end-sync callback included. BASS_Free may run while another thread is inside a
// call on a channel; afterwards every call on a released handle fails harmlessly
// (0, false or all bits set). Handles are never reused within a process.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define QUAVERN_ENGINE_API __attribute__((visibility("default")))
#else
#define QUAVERN_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HCHANNEL; // a stream or a music; 0 means failure
typedef uint32_t HSTREAM;
typedef uint32_t HMUSIC;
typedef uint32_t HSYNC;    // 0 means failure

// End-sync callback: runs on the engine's mixing thread. Four 32-bit arguments.
typedef void SYNCPROC(HSYNC handle, HCHANNEL channel, uint32_t data, uint32_t user);

// Position and length mode: bytes of decoded audio.
#define BASS_POS_BYTE 0u

// Open flags.
#define BASS_STREAM_DECODE 0x200000u  // decode only: read with BASS_ChannelGetLevel, never played
#define BASS_MUSIC_DECODE BASS_STREAM_DECODE
#define BASS_MUSIC_RAMPS 0x400u       // volume ramping against clicks
#define BASS_MUSIC_POSRESET 0x8000u   // a position change stops every playing note
#define BASS_MUSIC_PRESCAN 0x20000u   // compute the exact length at load

// Sync types.
#define BASS_SYNC_END 2u               // the end of the channel's data
#define BASS_SYNC_MIXTIME 0x40000000u  // call at mix time, not when heard

// Channel activity.
#define BASS_ACTIVE_STOPPED 0u
#define BASS_ACTIVE_PLAYING 1u

// Version: high 16 bits 0x0204.
QUAVERN_ENGINE_API uint32_t BASS_GetVersion(void);

// Opens the output: device -1 (or 1) is the default device; the output always
// runs at 44,100 Hz stereo, whatever `freq` says. Returns 0 when no output can
// be opened, when the engine is already initialised, or when called from a
// sync callback.
QUAVERN_ENGINE_API int BASS_Init(int device, uint32_t freq, uint32_t flags, void* win, const void* clsid);

// Stops output and releases every channel, including any being opened
// meanwhile. Returns 0 when not initialised, and in a sync callback while a
// Free on another thread is already stopping the output (that Free waits for
// the callback to return).
QUAVERN_ENGINE_API int BASS_Free(void);

// Opens a file as a stream, by content (WAV, AIFF, FLAC, Ogg Vorbis, Opus, MPEG
// layers I-III). `mem` must be 0; `file` is a NUL-terminated byte path; offset
// and length 0 mean the whole file. Returns 0 for anything that is not such audio.
QUAVERN_ENGINE_API HSTREAM BASS_StreamCreateFile(int mem, const void* file, uint64_t offset, uint64_t length, uint32_t flags);

// Opens a tracker module as music, rendered at 44,100 Hz stereo.
// Both openers: a decoding channel (BASS_STREAM_DECODE) needs no BASS_Init; a
// channel to play needs the output and is refused without it.
QUAVERN_ENGINE_API HMUSIC BASS_MusicLoad(int mem, const void* file, uint64_t offset, uint32_t length, uint32_t flags, uint32_t freq);

// Releases a stream or a music. Returns 0 for an unknown handle.
QUAVERN_ENGINE_API int BASS_StreamFree(HSTREAM handle);

// Length in bytes; all bits set on failure.
QUAVERN_ENGINE_API uint64_t BASS_ChannelGetLength(HCHANNEL handle, uint32_t mode);

// Byte count of `seconds` of the channel's audio, whole frames; negative on failure.
QUAVERN_ENGINE_API int64_t BASS_ChannelSeconds2Bytes(HCHANNEL handle, double seconds);

// Seconds of a byte position; negative on failure.
QUAVERN_ENGINE_API double BASS_ChannelBytes2Seconds(HCHANNEL handle, uint64_t position);

// Sets a sync; returns 0 on failure. Only BASS_SYNC_END exists (with or
// without BASS_SYNC_MIXTIME); it always runs at mix time.
QUAVERN_ENGINE_API HSYNC BASS_ChannelSetSync(HCHANNEL handle, uint32_t type, uint64_t param, SYNCPROC* proc, uint32_t user);

QUAVERN_ENGINE_API int BASS_ChannelSetPosition(HCHANNEL handle, uint64_t position, uint32_t mode);
QUAVERN_ENGINE_API int BASS_ChannelPlay(HCHANNEL handle, int restart);

// A playing channel: the position being heard now. A decoding channel: the
// decode position. All bits set on failure.
QUAVERN_ENGINE_API uint64_t BASS_ChannelGetPosition(HCHANNEL handle, uint32_t mode);

// Decoding channel: decodes the next 20 ms and returns its peaks, left in the
// low 16 bits, right in the high 16 bits, full scale 32768. All bits set when
// nothing is left, the handle is bad or the channel is not a decoding one.
QUAVERN_ENGINE_API uint32_t BASS_ChannelGetLevel(HCHANNEL handle);

// BASS_ACTIVE_PLAYING while data remains (decoding) or while playing.
QUAVERN_ENGINE_API uint32_t BASS_ChannelIsActive(HCHANNEL handle);

#ifdef __cplusplus
}
#endif
