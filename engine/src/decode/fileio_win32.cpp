// Opening and positioned reads on Windows (fileio_posix.cpp elsewhere). The
// engine's paths are UTF-8; Windows names are UTF-16, opened through the wide
// API so that every name opens, long ones included. The descriptor handed out
// is a C run-time one over the file's handle, so the rest of the engine keeps
// its int descriptors.
#include "fileio.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

// A full path, with its root, made of `rest`'s components: empty ones and "."
// dropped, ".." taking away the one before (never the root), every other
// name kept exactly as it is.
std::wstring joinComponents(const std::wstring& root, const std::wstring& rest) {
    std::vector<std::wstring> names;
    std::size_t at = 0;
    while (at <= rest.size()) {
        const std::size_t end = std::min(rest.find(L'\\', at), rest.size());
        const std::wstring name = rest.substr(at, end - at);
        if (name == L"..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != L".") {
            names.push_back(name);
        }
        at = end + 1;
    }
    std::wstring out = root;
    for (const std::wstring& name : names)
        out += L"\\" + name;
    if (names.empty())
        out += L"\\";
    return out;
}

// The system's full form of a path that names no file of the user's (a
// drive, the root, the current folder), for resolving relative paths.
std::wstring systemFullPath(const wchar_t* path) {
    const DWORD need = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (need == 0)
        return {};
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(path, need, full.data(), nullptr);
    if (got == 0 || got >= need)
        return {};
    full.resize(got);
    return full;
}

// The form of `path` that CreateFileW takes at any length: a full path behind
// \\?\ (\\?\UNC\ for a share), which the system takes as it is. Paths already
// in the device or extended form stay as they are. Empty on failure.
//
// Not GetFullPathNameW on the path itself: besides resolving it, that drops
// trailing dots and spaces from names and takes the old device names (con,
// nul.mp3, com1.wav) for devices, so files of such names, which NTFS holds,
// could not be opened, and a name could open another file. Here slashes
// become backslashes and "." and ".." are resolved, as the system does,
// and every name is kept; a relative path is joined to the folder it is
// relative to, which only that folder's part is asked of the system.
std::wstring extendedPath(std::wstring path) {
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0)
        return path;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0)
        return path;
    const auto isLetter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    if (path.rfind(L"\\\\", 0) == 0) {
        // \\server\share\...: the share is the root, which ".." does not leave.
        const std::size_t server = path.find(L'\\', 2);
        if (server == std::wstring::npos || server == 2)
            return {};
        std::size_t share = path.find(L'\\', server + 1);
        if (share == std::wstring::npos)
            share = path.size();
        if (share == server + 1)
            return {};
        return joinComponents(L"\\\\?\\UNC\\" + path.substr(2, share - 2), path.substr(std::min(share + 1, path.size())));
    }
    if (path.size() >= 3 && isLetter(path[0]) && path[1] == L':' && path[2] == L'\\')
        return joinComponents(L"\\\\?\\" + path.substr(0, 2), path.substr(3));
    // Relative: to the current folder ("song.mp3"), to the current folder of
    // a drive ("D:song.mp3") or to the current drive's root ("\Music\a.mp3").
    std::wstring base;
    std::wstring rest;
    if (path.size() >= 2 && isLetter(path[0]) && path[1] == L':') {
        base = systemFullPath(path.substr(0, 2).c_str());
        rest = path.substr(2);
    } else if (!path.empty() && path[0] == L'\\') {
        base = systemFullPath(L"\\");
        rest = path.substr(1);
    } else {
        base = systemFullPath(L".");
        rest = path;
    }
    // The folder is in the system's full form, absolute: it is not resolved again.
    if (base.rfind(L"\\\\?\\", 0) == 0) {
        while (base.back() == L'\\')
            base.pop_back();
        return joinComponents(base, rest);
    }
    const bool absolute = (base.size() >= 3 && isLetter(base[0]) && base[1] == L':' && base[2] == L'\\') ||
                          base.rfind(L"\\\\", 0) == 0;
    if (!absolute)
        return {};
    return extendedPath(base + L"\\" + rest);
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
