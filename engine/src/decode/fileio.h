// Safe file access for the decoders: open by descriptor, regular files only.
#pragma once

#include "decoder.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

// Owns one file descriptor; closes it once.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : m_fd(fd) {}
    FileHandle(FileHandle&& other) noexcept : m_fd(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int fd() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();

private:
    int m_fd = -1;
};

// Opens `path` (NUL-terminated; any bytes on POSIX, UTF-8 on Windows, where a
// name that is not UTF-8 is not found) read-only, and only a regular file: a
// FIFO or device is refused without being opened where the system can tell
// first (POSIX), and never read anywhere; the open itself never blocks. On
// success the descriptor is blocking again and positioned at 0; `sizeBytes`
// receives the file's size at open time.
FileHandle openRegularFile(const char* path, std::uint64_t* sizeBytes, OpenError* error);

// Why a read returned fewer bytes than asked for. A decoder must tell the two
// apart: the end of the file ends the audio, an I/O error (a bad sector, a
// vanished network share) means the bytes exist but could not be had.
enum class ReadStatus {
    Complete,   // every byte asked for was read
    EndOfFile,  // short: the file ends there
    Failed,     // short: the system refused a read (EIO and the like)
};

// While one lives, every read through readAt on the thread that made it fails
// as an I/O error does once `*stop` is set. A thread that only reads ahead is
// then stopped in the middle of a library's long operation (libmpg123 reading
// every frame header of an hour of audio, or reading up to a seek's target)
// instead of being waited for until it ends.
class CancelReadsWhen {
public:
    explicit CancelReadsWhen(const std::atomic<bool>* stop);
    ~CancelReadsWhen();
    CancelReadsWhen(const CancelReadsWhen&) = delete;
    CancelReadsWhen& operator=(const CancelReadsWhen&) = delete;

private:
    const std::atomic<bool>* m_previous;
};

// A second descriptor of the same open file (not a new open of its name), or
// an invalid handle when the system refuses one. Reads name their offset, so
// the file position the two share does not matter.
FileHandle duplicateFile(const FileHandle& file);

// Reads up to `size` bytes at `offset` without moving the file position.
// Returns the bytes read, short only at the end of the file or on an error;
// `status`, when given, says which.
std::size_t readAt(int fd, std::uint64_t offset, void* buffer, std::size_t size, ReadStatus* status = nullptr);

// A read position in one open file, for the decoding libraries' read and seek
// callbacks: reads go through readAt at our own offset (never the descriptor's
// position), and a failed read is remembered, so that an I/O error is never
// taken for the end of the file.
//
// The libraries read in small pieces (libmpg123 a frame header, then its body;
// libvorbisfile and libopusfile 2 KiB at a time), so small reads are served
// from a block read ahead: a system call per block, not two per frame. The
// block holds only bytes that were read; a read that failed part of the way is
// remembered by the caller only when it reaches the bytes that could not be
// had, and is tried again then, so the data still ends exactly there.
struct FileCursor {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t offset = 0;
    bool readFailed = false;  // a read failed (I/O error); cleared by the decoder when it starts over

    // Reads up to `bytes` at the offset and moves it on by what was read: 0 at
    // the end of the file. `failed`, when given, says whether this read failed.
    std::size_t read(void* buffer, std::size_t bytes, bool* failed = nullptr);
    // Moves the offset as fseek does (SEEK_SET, SEEK_CUR, SEEK_END); false, and
    // nothing moved, for a place before the start.
    bool seek(std::int64_t to, int whence);

private:
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    // Bytes of the file from m_blockAt on; allocated once, at the first small
    // read, and only ever overwritten by reads.
    std::unique_ptr<unsigned char[]> m_block;
    std::size_t m_blockBytes = 0;
    std::int64_t m_blockAt = 0;
#ifdef QUAVERN_ENGINE_TESTING
    std::uint32_t m_faultGeneration = 0;  // see failReadsFromForTesting
#endif
};

// Reads the whole file from offset 0, in chunks, growing the buffer only by what
// was actually read; stops at `capBytes`. Returns false on a read error or when
// the file is larger than the cap.
bool readWholeFile(int fd, std::uint64_t sizeHintBytes, std::size_t capBytes, std::vector<unsigned char>* out);

// What differs between systems (fileio_posix.cpp, fileio_win32.cpp). The
// system's side of openRegularFile, for a path that is not empty: the open
// descriptor, or -1 with `why` left as NotFound or set to NotRegularFile.
int openRegularDescriptor(const char* path, std::uint64_t* sizeBytes, OpenError* why);
// One read of up to `size` bytes at `offset`, retried when a
// signal interrupts it: the bytes read, 0 at the end of the file, -1 on an
// error. Nothing in the engine reads from the descriptor's own position.
std::ptrdiff_t readOnceAt(int fd, std::uint64_t offset, void* buffer, std::size_t size);
void closeDescriptor(int fd);
// A new descriptor of the same open file, or -1.
int duplicateDescriptor(int fd);

#ifdef QUAVERN_ENGINE_TESTING
// Tests only: from now on every read through readAt that reaches the byte at
// `offset` or past it fails there with EIO, as a bad sector would, whatever the
// descriptor. UINT64_MAX turns it off again. Process-wide; set it while no
// other thread reads.
void failReadsFromForTesting(std::uint64_t offset);

// Tests only: called by every open of a path after the opener has looked at
// what the name leads to and before it opens it (null: nothing).
void setBeforeOpenHookForTesting(void (*hook)());
void runBeforeOpenHookForTesting();
#endif

}  // namespace engine
