#include "fileio.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

FileHandle::~FileHandle()
{
    if (m_fd >= 0) ::close(m_fd);
}

int FileHandle::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

FileHandle openRegularFile(const char* path, std::uint64_t* sizeBytes, OpenError* error)
{
    auto fail = [error](OpenError e) {
        if (error) *error = e;
        return FileHandle();
    };
    if (!path || !*path) return fail(OpenError::NotFound);
    // The kernel refuses longer paths with ENAMETOOLONG anyway; checking first
    // keeps the behaviour explicit and avoids scanning an unterminated buffer.
    if (::strnlen(path, PATH_MAX) >= PATH_MAX) return fail(OpenError::NotFound);

    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait forever.
    // O_NOCTTY: a terminal device must never become our controlling terminal.
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno == EISDIR ? OpenError::NotRegularFile : OpenError::NotFound);
    FileHandle file(fd);

    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(OpenError::NotFound);
    if (!S_ISREG(st.st_mode)) return fail(OpenError::NotRegularFile);

    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(OpenError::NotFound);

    if (sizeBytes) *sizeBytes = static_cast<std::uint64_t>(st.st_size);
    if (error) *error = OpenError::None;
    return file;
}

std::size_t readAt(int fd, std::uint64_t offset, void* buffer, std::size_t size)
{
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool readWholeFile(int fd, std::uint64_t sizeHintBytes, std::size_t capBytes,
                   std::vector<unsigned char>* out)
{
    // 1 MiB chunks: few system calls, and a file that shrinks or lies about its
    // size never makes us allocate more than one chunk beyond what it holds.
    constexpr std::size_t chunkBytes = 1 << 20;
    out->clear();
    if (sizeHintBytes > capBytes) return false;
    out->reserve(static_cast<std::size_t>(sizeHintBytes) + 1);
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t old = out->size();
        std::size_t want = chunkBytes;
        if (old + want > capBytes + 1) want = capBytes + 1 - old;
        out->resize(old + want);
        std::size_t got = readAt(fd, offset, out->data() + old, want);
        out->resize(old + got);
        offset += got;
        if (out->size() > capBytes) return false;
        if (got < want) {
            out->shrink_to_fit();
            return true;
        }
    }
}

}  // namespace engine
