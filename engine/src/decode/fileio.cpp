/*
 * Turns a path into an owned descriptor and serves the reads made through it. openRegularFile
 * leaves the system's part to openRegularDescriptor and wraps the result in a FileHandle, which
 * closes it. FileCursor::read and readWholeFile both get their bytes from readAt, which repeats
 * readOnceAt until the request is met, the file ends or a read fails. A thread-local stop flag,
 * set by CancelReadsWhen, can break that loop between two system calls. Test builds add a
 * process-wide fault offset and a hook run during opening.
 */
#include "fileio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace engine {

#ifdef QUAVERN_ENGINE_TESTING
namespace {

// First byte offset whose read fails, for tests; UINT64_MAX: none.
std::atomic<std::uint64_t> g_failReadsFrom{UINT64_MAX};
// Bumped with it: a cursor drops bytes it read ahead before a fault was set,
// so that a test's fault is met where a read of the disk would meet it.
std::atomic<std::uint32_t> g_faultGeneration{0};

}  // namespace
#endif

namespace {
// Null means that reads on this thread cannot be cancelled. The flag is borrowed, so it must
// outlive the CancelReadsWhen that put it here.
thread_local const std::atomic<bool>* t_cancelReads = nullptr;
#ifdef _WIN32
// Made as the library loads, not by a read-ahead thread (MakeThreadStateAtLoad
// in core/lifetime.cpp says why).
[[maybe_unused]] const bool g_cancelReadsMadeAtLoad = (t_cancelReads = nullptr, true);
#endif
}  // namespace

// The flag in force before is kept and put back by the destructor, so these objects may nest,
// provided they end in reverse order on the thread that made them. Only the innermost flag is
// looked at.
CancelReadsWhen::CancelReadsWhen(const std::atomic<bool>* stop) : m_previous(t_cancelReads) { t_cancelReads = stop; }

CancelReadsWhen::~CancelReadsWhen() { t_cancelReads = m_previous; }

#ifdef QUAVERN_ENGINE_TESTING
namespace {
std::atomic<void (*)()> g_beforeOpenHook{nullptr};
}  // namespace

// Release here pairs with the acquire in runBeforeOpenHookForTesting: what the test wrote before
// setting the hook is visible to the thread that runs it.
void setBeforeOpenHookForTesting(void (*hook)()) { g_beforeOpenHook.store(hook, std::memory_order_release); }

void runBeforeOpenHookForTesting() {
    if (const auto hook = g_beforeOpenHook.load(std::memory_order_acquire))
        hook();
}

void failReadsFromForTesting(std::uint64_t offset) {
    g_failReadsFrom.store(offset, std::memory_order_relaxed);
    g_faultGeneration.fetch_add(1, std::memory_order_relaxed);
}
#endif

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this test, a move to itself would close the descriptor and then keep its number,
    // which the system may since have given to another file.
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

// The caller must close what it gets; the destructor then finds -1 and does nothing.
int FileHandle::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

FileHandle openRegularFile(const char* path, std::uint64_t* sizeBytes, OpenError* error) {
    std::uint64_t size = 0;
    // Stands for a null or empty path too, and for each failure where the opener returns -1
    // without setting a reason.
    OpenError why = OpenError::NotFound;
    FileHandle file;
    if (path && *path)
        file = FileHandle(openRegularDescriptor(path, &size, &why));
    if (error)
        *error = file.valid() ? OpenError::None : why;
    if (file.valid() && sizeBytes)
        *sizeBytes = size;
    return file;
}

FileHandle duplicateFile(const FileHandle& file) {
    return FileHandle(file.valid() ? duplicateDescriptor(file.fd()) : -1);
}

std::size_t readAt(int fd, std::uint64_t offset, void* buffer, std::size_t size, ReadStatus* status) {
    auto* p = static_cast<unsigned char*>(buffer);
#ifdef QUAVERN_ENGINE_TESTING
    const std::uint64_t failFrom = g_failReadsFrom.load(std::memory_order_relaxed);
#endif
    ReadStatus result = ReadStatus::Complete;
    std::size_t done = 0;
    const std::atomic<bool>* cancel = t_cancelReads;
    while (done < size) {
        // Looked at before each system call, so one already under way is finished first. The bytes
        // read until then are still returned, with Failed as the status.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            result = ReadStatus::Failed;
            break;
        }
        std::size_t want = size - done;
        const std::uint64_t at = offset + done;
#ifdef QUAVERN_ENGINE_TESTING
        // Shortens the read to end just before the fault. With the fault at 100, a read of 20
        // bytes at 90 first gets 10; the next turn starts at 100 and fails, so the caller sees 10
        // bytes and Failed.
        if (failFrom != UINT64_MAX && at + want > failFrom) {
            if (at >= failFrom) {
                errno = EIO;
                result = ReadStatus::Failed;
                break;
            }
            want = static_cast<std::size_t>(failFrom - at);
        }
#endif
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
    if (bytes == 0 || offset >= size)
        return 0;
#ifdef QUAVERN_ENGINE_TESTING
    if (const std::uint32_t generation = g_faultGeneration.load(std::memory_order_relaxed);
        generation != m_faultGeneration) {
        m_faultGeneration = generation;
        // Emptying the block is enough to force a new read; its memory is kept.
        m_blockBytes = 0;
    }
#endif
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    ReadStatus status = ReadStatus::Complete;
    while (got < bytes) {
        // A request may straddle blocks. With 65536 bytes held from 0, a read of 1000 at 65000
        // copies 536, then loads a block at 65536 and copies the other 464.
        const std::int64_t blockEnd = m_blockAt + static_cast<std::int64_t>(m_blockBytes);
        if (offset >= m_blockAt && offset < blockEnd) {
            const std::size_t n = std::min(bytes - got, static_cast<std::size_t>(blockEnd - offset));
            std::memcpy(out + got, m_block.get() + (offset - m_blockAt), n);
            got += n;
            offset += static_cast<std::int64_t>(n);
            continue;
        }
        const std::size_t want = bytes - got;
        if (want >= kBlockBytes) {
            // Large reads go straight to the caller's buffer.
            const std::size_t n = readAt(fd, static_cast<std::uint64_t>(offset), out + got, want, &status);
            got += n;
            offset += static_cast<std::int64_t>(n);
            // readAt has already tried for everything, so a short count is final and `status`
            // tells why. The block still matches its own offset and stays usable.
            break;
        }
        if (!m_block)
            m_block = std::make_unique_for_overwrite<unsigned char[]>(kBlockBytes);
        m_blockAt = offset;
        m_blockBytes = readAt(fd, static_cast<std::uint64_t>(offset), m_block.get(), kBlockBytes, &status);
        if (m_blockBytes == 0)
            break;
        // Bytes short of a failure are kept; the failure itself shows when a
        // read reaches it and the block is read again from there.
        status = ReadStatus::Complete;
    }
    if (status == ReadStatus::Failed) {
        readFailed = true;
        if (failed)
            *failed = true;
    }
    return got;
}

// A place past the end is accepted, and reads there return 0. The block is left alone, so going
// back a little within it needs no system call.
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
        // Asks for one byte beyond the cap to tell a file that just fits from a larger one. With a
        // cap of 10, 11 bytes are wanted: a 10-byte file comes back short and succeeds, an 11-byte
        // one exceeds the cap and is refused.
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
        // Failure was ruled out above, so a short read means the end. A file that exactly fills a
        // chunk takes one more turn, which reads 0 bytes.
        if (got < want) {
            out->shrink_to_fit();
            return true;
        }
    }
}

}  // namespace engine
