/*
 * Fills read requests from a descriptor at explicit offsets, on top of the platform's single-read
 * and close calls. readAt repeats readOnceAt until the request is full, the file ends or a read
 * fails; FileCursor adds a moving offset for codec callbacks, and readWholeFile collects chunks up
 * to a cap. FileHandle owns a descriptor, while the readers only borrow one.
 */
#include "fileio.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace engine {

namespace {

// First byte offset whose read fails, for tests; UINT64_MAX: none.
std::atomic<std::uint64_t> g_failReadsFrom{UINT64_MAX};

}  // namespace

void failReadsFromForTesting(std::uint64_t offset) { g_failReadsFrom.store(offset, std::memory_order_relaxed); }

// Without the self check, assigning a handle to itself would close the descriptor and then keep
// its dead number.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            closeDescriptor(m_fd);
        m_fd = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (m_fd >= 0)
        closeDescriptor(m_fd);
}

int FileHandle::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

std::size_t readAt(int fd, std::uint64_t offset, void* buffer, std::size_t size, ReadStatus* status) {
    auto* p = static_cast<unsigned char*>(buffer);
    const std::uint64_t failFrom = g_failReadsFrom.load(std::memory_order_relaxed);
    ReadStatus result = ReadStatus::Complete;
    std::size_t done = 0;
    while (done < size) {
        std::size_t want = size - done;
        const std::uint64_t at = offset + done;
        // A request that straddles the failing offset is cut there first: with failFrom 100, 50
        // bytes at 80 give 20 bytes, then the next pass fails at 100.
        if (failFrom != UINT64_MAX && at + want > failFrom) {
            if (at >= failFrom) {
                errno = EIO;
                result = ReadStatus::Failed;
                break;
            }
            want = static_cast<std::size_t>(failFrom - at);
        }
        const std::ptrdiff_t n = readOnceAt(fd, at, p + done, want);
        if (n < 0) {
            result = ReadStatus::Failed;
            break;
        }
        if (n == 0) {
            result = ReadStatus::EndOfFile;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (status)
        *status = result;
    return done;
}

std::size_t FileCursor::read(void* buffer, std::size_t bytes, bool* failed) {
    if (failed)
        *failed = false;
    // seek accepts targets past the end, so such an offset reads as end of data here, not as an
    // error.
    if (bytes == 0 || offset >= size)
        return 0;
    ReadStatus status = ReadStatus::Complete;
    const std::size_t got = readAt(fd, static_cast<std::uint64_t>(offset), buffer, bytes, &status);
    offset += static_cast<std::int64_t>(got);
    if (status == ReadStatus::Failed) {
        // Stays set through later good reads; the Vorbis decoder clears it before seeking or
        // reopening.
        readFailed = true;
        if (failed)
            *failed = true;
    }
    return got;
}

bool FileCursor::seek(std::int64_t to, int whence) {
    const std::int64_t base = whence == SEEK_CUR ? offset : whence == SEEK_END ? size : 0;
    if (base + to < 0)
        return false;
    offset = base + to;
    return true;
}

bool readWholeFile(int fd, std::uint64_t sizeHintBytes, std::size_t capBytes, std::vector<unsigned char>* out) {
    // 1 MiB chunks: few system calls, and a file that shrinks or lies about its
    // size never makes us allocate more than one chunk beyond what it holds.
    constexpr std::size_t kChunkBytes = 1 << 20;
    out->clear();
    if (sizeHintBytes > capBytes)
        return false;
    out->reserve(static_cast<std::size_t>(sizeHintBytes) + 1);
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t old = out->size();
        std::size_t want = kChunkBytes;
        // One byte beyond the cap tells a full file from an oversized one: with a cap of 10, 11
        // bytes are asked for, and getting 10 succeeds while 11 is refused.
        if (old + want > capBytes + 1)
            want = capBytes + 1 - old;
        out->resize(old + want);
        ReadStatus status = ReadStatus::Complete;
        std::size_t got = readAt(fd, offset, out->data() + old, want, &status);
        if (status == ReadStatus::Failed)
            return false;
        out->resize(old + got);
        offset += got;
        if (out->size() > capBytes)
            return false;
        // Failure was ruled out above, so a short chunk means the end; a file of exactly 1 MiB
        // needs a second, empty read.
        if (got < want) {
            out->shrink_to_fit();
            return true;
        }
    }
}

}  // namespace engine
