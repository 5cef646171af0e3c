// Quavern's audio engine: a small C API over libmpg123, libsndfile, libvorbisfile,
// libopenmpt, libsoxr, SDL2 and PulseAudio. The player reaches audio only
// through this header.
//
// Sample format of every channel: 16-bit signed, interleaved. A stream keeps its
// file's rate and channel count; music renders at 44,100 Hz stereo. Every byte
// position and length is in that format and always a whole number of frames.
//
// Threads: any function may be called from any thread at the same time, the
// end-sync callback included, except where a call says otherwise. BASS_Free may
// run while another thread is inside a call on a channel; afterwards every call
// on a released handle fails harmlessly. Handles are never reused within a
// process.
//
// Failures: a call that fails returns 0, false, a negative number or all bits
// set, as each call says, and nothing else: no reason is kept or reported.
//
// Inside the end-sync callback (on the mixing thread, with no engine lock held)
// every call is allowed; the ones that matter there: BASS_ChannelSetPosition
// continues the channel from the new position in the same mix buffer, with no
// gap; BASS_Init returns 0; BASS_Free works (the output stops once the callback
// returns). A callback should return quickly: the output waits for it.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#if defined(QUAVERN_ENGINE_BUILD)
#define QUAVERN_ENGINE_API __declspec(dllexport)
#else
#define QUAVERN_ENGINE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define QUAVERN_ENGINE_API __attribute__((visibility("default")))
#else
#define QUAVERN_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HCHANNEL;  // a stream or a music; 0 means failure
typedef uint32_t HSTREAM;
typedef uint32_t HMUSIC;
typedef uint32_t HSYNC;  // 0 means failure

// End-sync callback: runs on the engine's mixing thread. Four 32-bit arguments.
typedef void SYNCPROC(HSYNC handle, HCHANNEL channel, uint32_t data, uint32_t user);

// Position and length mode: bytes of decoded audio.
#define BASS_POS_BYTE 0u

// Open flags.
#define BASS_STREAM_DECODE 0x200000u  // decode only: read with BASS_ChannelGetLevel, never played
#define BASS_MUSIC_DECODE BASS_STREAM_DECODE
#define BASS_MUSIC_RAMPS 0x400u      // volume ramping against clicks
#define BASS_MUSIC_POSRESET 0x8000u  // a position change stops every playing note
#define BASS_MUSIC_PRESCAN 0x20000u  // compute the exact length at load

// Sync types.
#define BASS_SYNC_END 2u               // the end of the channel's data
#define BASS_SYNC_MIXTIME 0x40000000u  // call at mix time, not when heard

// Channel activity.
#define BASS_ACTIVE_STOPPED 0u
#define BASS_ACTIVE_PLAYING 1u

// Version: high 16 bits 0x0204. Never fails.
QUAVERN_ENGINE_API uint32_t BASS_GetVersion(void);

// Opens the output: device -1 (or 1) is the default device; the output always
// runs at 44,100 Hz stereo, whatever `freq` says. `win` and `clsid` are not
// used. Any thread; Init and Free take turns. Returns 0 when no output can be
// opened, when the engine is already initialised, or in a sync callback.
// A PulseAudio server (PipeWire's included) that goes away later, or restarts,
// is reached again by the output itself: while none answers nothing is heard
// and the playing channels stand where the sound stopped, still playing; about
// a quarter of a second after a server answers again, the sound goes on from
// there (what the old server had been given but not played is played again).
QUAVERN_ENGINE_API int BASS_Init(int device, uint32_t freq, uint32_t flags, void* win, const void* clsid);

// Stops output and releases every channel, including any being opened
// meanwhile; returns once no engine thread runs user code any more (from a
// sync callback: once the callback has returned). Any thread, the sync callback
// included. Returns 0 when not initialised, and in a sync callback while a Free
// on another thread is already stopping the output (that Free waits for the
// callback to return).
QUAVERN_ENGINE_API int BASS_Free(void);

// Opens a file as a stream, by content (WAV, AIFF, FLAC, Ogg Vorbis, Opus, MPEG
// layers I-III). `mem` must be 0; `file` is a NUL-terminated byte path (UTF-8
// on Windows, opened by its UTF-16 name: any name, any length); offset and
// length 0 mean the whole file. Any thread; reads the file, so better not from
// a sync callback. Returns 0 for anything that is not such audio, and for
// a file that cannot be read.
QUAVERN_ENGINE_API HSTREAM BASS_StreamCreateFile(int mem, const void* file, uint64_t offset, uint64_t length,
                                                 uint32_t flags);

// Opens a tracker module as music, rendered at 44,100 Hz stereo.
// Both openers: a decoding channel (BASS_STREAM_DECODE) needs no BASS_Init; a
// channel to play needs the output and is refused without it.
QUAVERN_ENGINE_API HMUSIC BASS_MusicLoad(int mem, const void* file, uint64_t offset, uint32_t length, uint32_t flags,
                                         uint32_t freq);

// Releases a stream or a music: later calls on the handle fail; a call in
// flight on it finishes first. A playing channel stops (what is already mixed,
// up to the output's ring, still plays out). Any thread. Returns 0 for an
// unknown handle.
QUAVERN_ENGINE_API int BASS_StreamFree(HSTREAM handle);

// Length in bytes, fixed at open: exactly what decoding from 0 yields, except
// for music opened without BASS_MUSIC_PRESCAN, where it is an upper bound (the
// data ends where the song really ends). Any thread; all bits set for a bad
// handle or mode.
QUAVERN_ENGINE_API uint64_t BASS_ChannelGetLength(HCHANNEL handle, uint32_t mode);

// Byte count of `seconds` of the channel's audio, whole frames, truncated. Any
// thread; negative for a bad handle or a negative or non-finite `seconds`.
QUAVERN_ENGINE_API int64_t BASS_ChannelSeconds2Bytes(HCHANNEL handle, double seconds);

// Seconds of a byte position. Any thread; negative for a bad handle.
QUAVERN_ENGINE_API double BASS_ChannelBytes2Seconds(HCHANNEL handle, uint64_t position);

// Sets a sync: `proc` is called with `user` each time the channel's data ends
// while it plays, on the mixing thread (see the top of this header). Only
// BASS_SYNC_END exists (with or without BASS_SYNC_MIXTIME); it always runs at
// mix time, up to some 0.7 s before the end is heard; `param` is not used. Any
// thread. Returns 0 for a bad handle, a null `proc`, another type, or past 8
// syncs on one channel.
QUAVERN_ENGINE_API HSYNC BASS_ChannelSetSync(HCHANNEL handle, uint32_t type, uint64_t param, SYNCPROC* proc,
                                             uint32_t user);

// Moves the channel's decode position to `position` (rounded down to a frame;
// past the end, to the end). Music goes to the song position at that time; at
// 0 the song restarts in its initial state. Inside the end sync the channel
// continues from there in the same mix buffer, with no gap; from any other
// thread, a playing channel continues from there after what is already mixed.
// Any thread. Returns 0 for a bad handle or mode, or when the decoder cannot
// get there; the channel then stays where it was.
QUAVERN_ENGINE_API int BASS_ChannelSetPosition(HCHANNEL handle, uint64_t position, uint32_t mode);

// Starts a channel opened to play, from its decode position (from 0 when
// `restart` is non-zero); a channel already playing plays on, unless its data
// has ended (its end sync has run and moved nothing), even if its last frames
// are still being heard: it then starts again. The output starts within a few
// milliseconds, after an idle spell too. Any thread. Returns 0 for a bad
// handle, a decoding channel, or no output.
QUAVERN_ENGINE_API int BASS_ChannelPlay(HCHANNEL handle, int restart);

// A playing channel: the position being heard now (as the sound server
// reports it where it can). It goes back only where the channel was moved
// (a loop's seam, a restart), never runs ahead of the sound, and stands still
// while nothing of the channel is heard: a gap while the decoder is late, a
// sound server that went away. Otherwise the decode position. Any thread; all
// bits set for a bad handle or mode.
QUAVERN_ENGINE_API uint64_t BASS_ChannelGetPosition(HCHANNEL handle, uint32_t mode);

// Decoding channel: decodes the next 20 ms and returns its peaks, left in the
// low 16 bits, right in the high 16 bits, full scale 32768; the decode position
// moves on by what was read. Any thread; calls on one channel take turns. All
// bits set when nothing is left, the handle is bad or the channel is not a
// decoding one. A decoding channel of a file of 20 s or more may decode later
// stretches of it ahead on a thread of its own (PCM, FLAC, MPEG, Ogg Vorbis):
// each reading is still exactly the one a single sequential decode gives, and
// the thread ends when the channel is freed or the engine is.
QUAVERN_ENGINE_API uint32_t BASS_ChannelGetLevel(HCHANNEL handle);

// BASS_ACTIVE_PLAYING while data remains (decoding; may decode the next reading
// to know) or while playing, which lasts until the last frame is heard;
// otherwise, and for a bad handle, BASS_ACTIVE_STOPPED. Any thread.
QUAVERN_ENGINE_API uint32_t BASS_ChannelIsActive(HCHANNEL handle);

#ifdef __cplusplus
}
#endif
