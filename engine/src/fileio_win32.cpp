// Opening and positioned reads on Windows (fileio_posix.cpp elsewhere). The
// engine's paths are UTF-8; Windows names are UTF-16, opened through the wide
// API so that every name opens, long ones included. The descriptor handed out
// is a C run-time one over the file's handle, so the rest of the engine keeps
// its int descriptors.
#include "fileio.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace engine {

namespace {

// The longest path Windows takes, in UTF-16 units; each unit needs at most three
// bytes of UTF-8.
constexpr std::size_t kMaxPathUnits = 32767;

// UTF-8 to UTF-16. A Windows name may hold a lone surrogate, which no valid
// UTF-8 can carry; its three-byte encoding (as in WTF-8) is taken too, so that
// such a name still opens. Anything else that is not UTF-8 is refused rather
// than guessed at: a replacement character would open some other file.
bool utf8ToWide(const char* s, std::wstring* out) {
    out->clear();
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        std::uint32_t c = *p;
        int extra = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            c &= 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            c &= 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            c &= 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (*p & 0x3F);
        }
        if (c < min || c > 0x10FFFF)
            return false;
        // A lone surrogate is kept; an encoded pair would be two code points
        // for one, which UTF-8 never writes.
        if (c >= 0xD800 && c <= 0xDBFF && p[0] == 0xED && (p[1] & 0xF0) == 0xB0)
            return false;
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out->push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(static_cast<wchar_t>(c));
        }
    }
    return true;
}

// The form of `path` that CreateFileW takes at any length: a full path behind
// \\?\ (\\?\UNC\ for a share). Paths already in the device or extended form
// stay as they are. Empty on failure.
std::wstring extendedPath(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0)
        return path;
    // GetFullPathNameW resolves . and .., the current folder and drive, and
    // turns slashes into backslashes, none of which \\?\ does.
    DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (need == 0)
        return {};
    std::wstring full(need, L'\0');
    DWORD got = GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need)
        return {};
    full.resize(got);
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0)
        return full;  // a device name
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace

int openRegularDescriptor(const char* path, std::uint64_t* sizeBytes, OpenError* why) {
    if (::strnlen(path, 3 * kMaxPathUnits + 1) > 3 * kMaxPathUnits)
        return -1;
    std::wstring wide;
    if (!utf8ToWide(path, &wide))
        return -1;
    const std::wstring full = extendedPath(wide);
    if (full.empty() || full.size() > kMaxPathUnits)
        return -1;

    // Backup semantics let a folder open, so that it is told apart from a file
    // we may not read. Opening a pipe or a device never waits: a busy pipe
    // fails at once, and what opens is refused by its type below.
    HANDLE h = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    auto refuse = [h, why](OpenError e) {
        CloseHandle(h);
        *why = e;
        return -1;
    };
    if (GetFileType(h) != FILE_TYPE_DISK)
        return refuse(OpenError::NotRegularFile);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return refuse(OpenError::NotFound);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return refuse(OpenError::NotRegularFile);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart < 0)
        return refuse(OpenError::NotFound);

    // From here the descriptor owns the handle: closing it closes both.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0)
        return refuse(OpenError::NotFound);
    *sizeBytes = static_cast<std::uint64_t>(size.QuadPart);
    return fd;
}

std::ptrdiff_t readOnceAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    // The offset goes with the read, as with pread; the handle's own position
    // moves too, but nothing in the engine reads from it.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h, buffer, want, &got, &where))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<std::ptrdiff_t>(got);
}

void closeDescriptor(int fd) { _close(fd); }

int duplicateDescriptor(int fd) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    // A second handle of the same file object: the file this one opened,
    // whatever has been renamed over its name since.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return -1;
    const int copyFd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
    if (copyFd < 0)
        CloseHandle(copy);
    return copyFd;
}

}  // namespace engine
