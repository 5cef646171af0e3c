// Safe file access for the decoders: open by descriptor, regular files only.
#pragma once

#include "decoder.h"

#include <cstddef>
#include <cstdint>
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

// Opens `path` (any bytes, NUL-terminated) read-only without following it into a
// FIFO or device: the open itself never blocks, and anything but a regular file
// is refused. On success the descriptor is blocking again and positioned at 0;
// `sizeBytes` receives the file's size at open time.
FileHandle openRegularFile(const char* path, std::uint64_t* sizeBytes, OpenError* error);

// Reads up to `size` bytes at `offset` without moving the file position.
// Returns the bytes read (short only at the end of the file or on error).
std::size_t readAt(int fd, std::uint64_t offset, void* buffer, std::size_t size);

// Reads the whole file from offset 0, in chunks, growing the buffer only by what
// was actually read; stops at `capBytes`. Returns false on a read error or when
// the file is larger than the cap.
bool readWholeFile(int fd, std::uint64_t sizeHintBytes, std::size_t capBytes,
                   std::vector<unsigned char>* out);

}  // namespace engine
