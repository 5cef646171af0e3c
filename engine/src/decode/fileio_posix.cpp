// Opening and positioned reads on POSIX systems (fileio_win32.cpp on Windows).
#include "fileio.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

int openRegularDescriptor(const char* path, std::uint64_t* sizeBytes, OpenError* why) {
    // The kernel refuses longer paths with ENAMETOOLONG anyway; checking first
    // keeps the behaviour explicit and avoids scanning an unterminated buffer.
    if (::strnlen(path, PATH_MAX) >= PATH_MAX)
        return -1;

    // Look before opening: opening some devices does something of itself (a
    // tape rewinds, a serial line hangs up), so nothing but a regular file is
    // ever opened. stat follows links: a link to a regular file opens as the
    // file does.
    struct stat looked {};
    if (::stat(path, &looked) != 0)
        return -1;
    if (!S_ISREG(looked.st_mode)) {
        *why = OpenError::NotRegularFile;
        return -1;
    }
#ifdef QUAVERN_ENGINE_TESTING
    runBeforeOpenHookForTesting();
#endif

    // The name may lead elsewhere by now. O_NONBLOCK: should it be a FIFO
    // with no writer, the open still returns at once. O_NOCTTY: a terminal
    // device must never become our controlling terminal.
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    FileHandle file(fd);

    // Only the very file looked at is read.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        *why = OpenError::NotRegularFile;
        return -1;
    }
    if (st.st_dev != looked.st_dev || st.st_ino != looked.st_ino)
        return -1;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    *sizeBytes = static_cast<std::uint64_t>(st.st_size);
    return file.release();
}

std::ptrdiff_t readOnceAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

void closeDescriptor(int fd) { ::close(fd); }

int duplicateDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace engine
