// Opening and positioned reads on POSIX systems (fileio_win32.cpp on Windows).
#include "fileio.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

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

std::ptrdiff_t readOnceAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

void closeDescriptor(int fd) { ::close(fd); }

}  // namespace engine
