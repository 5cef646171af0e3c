#include "fileio.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

// First byte offset whose read fails, for tests; UINT64_MAX: none.
std::atomic<std::uint64_t> g_failReadsFrom{UINT64_MAX};

}  // namespace

void failReadsFromForTesting(std::uint64_t offset) { g_failReadsFrom.store(offset, std::memory_order_relaxed); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (m_fd >= 0)
        ::close(m_fd);
}

int FileHandle::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

FileHandle openRegularFile(const char* path, std::uint64_t* sizeBytes, OpenError* error) {
    auto fail = [error](OpenError e) {
        if (error)
            *error = e;
        return FileHandle();
    };
    if (!path || !*path)
        return fail(OpenError::NotFound);
    // The kernel refuses longer paths with ENAMETOOLONG anyway; checking first
    // keeps the behaviour explicit and avoids scanning an unterminated buffer.
    if (::strnlen(path, PATH_MAX) >= PATH_MAX)
        return fail(OpenError::NotFound);

    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait forever.
    // O_NOCTTY: a terminal device must never become our controlling terminal.
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(errno == EISDIR ? OpenError::NotRegularFile : OpenError::NotFound);
    FileHandle file(fd);

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(OpenError::NotFound);
    if (!S_ISREG(st.st_mode))
        return fail(OpenError::NotRegularFile);

    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(OpenError::NotFound);

    if (sizeBytes)
        *sizeBytes = static_cast<std::uint64_t>(st.st_size);
    if (error)
        *error = OpenError::None;
    return file;
}

std::size_t readAt(int fd, std::uint64_t offset, void* buffer, std::size_t size, ReadStatus* status) {
    auto* p = static_cast<unsigned char*>(buffer);
    const std::uint64_t failFrom = g_failReadsFrom.load(std::memory_order_relaxed);
    ReadStatus result = ReadStatus::Complete;
    std::size_t done = 0;
    while (done < size) {
        std::size_t want = size - done;
        const std::uint64_t at = offset + done;
        if (failFrom != UINT64_MAX && at + want > failFrom) {
            if (at >= failFrom) {
                errno = EIO;
                result = ReadStatus::Failed;
                break;
            }
            want = static_cast<std::size_t>(failFrom - at);
        }
        ssize_t n = ::pread(fd, p + done, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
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
    if (bytes == 0 || offset >= size)
        return 0;
    ReadStatus status = ReadStatus::Complete;
    const std::size_t got = readAt(fd, static_cast<std::uint64_t>(offset), buffer, bytes, &status);
    offset += static_cast<std::int64_t>(got);
    if (status == ReadStatus::Failed) {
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
        if (got < want) {
            out->shrink_to_fit();
            return true;
        }
    }
}

}  // namespace engine
