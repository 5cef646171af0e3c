// What Windows shows of the program and its engine, read back as Explorer
// reads it: the version resource of each (its Details page), and the
// program's icon with every size Windows asks for at 100 % to 200 % scale.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#ifndef QUAVERN_VERSION
#error "QUAVERN_VERSION must be the project's version"
#endif

namespace {

// The folder this test program runs from, which also holds quavern.exe and
// the engine's DLL (the build puts them all in one folder, as they ship).
std::wstring BesideMe(const wchar_t* name) {
    wchar_t self[MAX_PATH * 4] = L"";
    const DWORD n = GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

std::string Narrow(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s)
        out += c < 128 ? char(c) : '?';
    return out;
}

struct VersionCase {
    const wchar_t* file;
    DWORD fileType;
    const char* description;
};

// The project's version in both forms: the numbers Windows compares
// (major.minor.patch.0) and the strings it shows.
TEST(Resources, ProgramAndEngineCarryTheProjectsVersionAndTheirNames) {
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(QUAVERN_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
    const std::wstring version = [] {
        std::wstring w;
        for (const char* c = QUAVERN_VERSION; *c != 0; ++c)
            w += wchar_t(*c);
        return w;
    }();
    for (const VersionCase& c : {VersionCase{L"quavern.exe", VFT_APP, "Quavern audio player"},
                                 VersionCase{L"libengine-quavern.dll", VFT_DLL, "Quavern audio engine"}}) {
        SCOPED_TRACE(Narrow(c.file));
        const std::wstring path = BesideMe(c.file);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version resource (error " << GetLastError() << ")";
        std::vector<BYTE> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
        EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
        EXPECT_EQ(fixed->dwProductVersionMS, (major << 16) | minor);
        EXPECT_EQ(fixed->dwProductVersionLS, patch << 16);
        EXPECT_EQ(fixed->dwFileType, c.fileType);

        // The strings of the file's first language, as Explorer takes them.
        struct Translation {
            WORD language, codePage;
        }* translations = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                                   &length));
        ASSERT_GE(length, sizeof(Translation));
        EXPECT_EQ(translations[0].language, 0x0409) << "U.S. English";
        EXPECT_EQ(translations[0].codePage, 1200) << "Unicode";
        auto field = [&](const wchar_t* name) {
            wchar_t key[96];
            swprintf(key, std::size(key), L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
                     translations[0].codePage, name);
            wchar_t* value = nullptr;
            UINT chars = 0;
            if (!VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &chars) || value == nullptr)
                return std::wstring(L"<missing>");
            return std::wstring(value);
        };
        EXPECT_EQ(field(L"FileVersion"), version);
        EXPECT_EQ(field(L"ProductVersion"), version);
        EXPECT_EQ(field(L"ProductName"), L"Quavern");
        EXPECT_EQ(Narrow(field(L"FileDescription")), c.description);
        EXPECT_EQ(field(L"OriginalFilename"), c.file);
        EXPECT_EQ(field(L"CompanyName"), L"The Quavern developers");
        EXPECT_NE(field(L"LegalCopyright").find(L"Copyright (C) "), std::wstring::npos)
            << Narrow(field(L"LegalCopyright"));
    }
}

// An icon group resource as it is stored: a header, then one entry per image.
#pragma pack(push, 2)
struct GroupIconEntry {
    BYTE width, height;  // 0 stands for 256
    BYTE colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;  // of the image's RT_ICON resource
};
struct GroupIconHeader {
    WORD reserved, type, count;
};
#pragma pack(pop)

BOOL CALLBACK FirstName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) {
    *reinterpret_cast<ULONG_PTR*>(found) = IS_INTRESOURCE(name) ? ULONG_PTR(name) : ~ULONG_PTR(0);
    return FALSE;  // the first is enough
}

// Explorer, shortcuts and the taskbar take a program's first icon group; the
// window class takes the group numbered 1. It must hold each size, in full
// colour with transparency, each image one the system can load.
TEST(Resources, ProgramsFirstIconHasEverySizeWindowsAsksFor) {
    const std::wstring path = BesideMe(L"quavern.exe");
    HMODULE program = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr) << "error " << GetLastError();

    ULONG_PTR first = 0;
    EnumResourceNamesW(program, RT_GROUP_ICON, FirstName, LONG_PTR(&first));
    EXPECT_EQ(first, 1u) << "the program's first icon group is not number 1";

    HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_NE(found, nullptr) << "no icon group 1";
    const auto* group = static_cast<const BYTE*>(LockResource(LoadResource(program, found)));
    ASSERT_NE(group, nullptr);
    const auto* header = reinterpret_cast<const GroupIconHeader*>(group);
    ASSERT_EQ(header->type, 1) << "an icon, not a cursor";
    const auto* entries = reinterpret_cast<const GroupIconEntry*>(group + sizeof(GroupIconHeader));
    std::vector<int> sizes;
    for (WORD i = 0; i < header->count; ++i) {
        const GroupIconEntry& e = entries[i];
        const int size = e.width == 0 ? 256 : e.width;
        SCOPED_TRACE(size);
        sizes.push_back(size);
        EXPECT_EQ(e.width, e.height) << "square";
        EXPECT_EQ(e.bitCount, 32) << "full colour with an alpha channel";
        // The image itself, as the system makes an icon of it.
        HRSRC image = FindResourceW(program, MAKEINTRESOURCEW(e.id), RT_ICON);
        ASSERT_NE(image, nullptr);
        const DWORD bytes = SizeofResource(program, image);
        EXPECT_EQ(bytes, e.bytes);
        auto* data = static_cast<BYTE*>(LockResource(LoadResource(program, image)));
        HICON icon = CreateIconFromResourceEx(data, bytes, TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
        ASSERT_NE(icon, nullptr) << "the system cannot load the " << size << " px image";
        ICONINFO parts{};
        ASSERT_TRUE(GetIconInfo(icon, &parts));
        BITMAP bitmap{};
        GetObjectW(parts.hbmColor != nullptr ? parts.hbmColor : parts.hbmMask, sizeof(bitmap), &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        if (parts.hbmColor != nullptr)
            DeleteObject(parts.hbmColor);
        DeleteObject(parts.hbmMask);
        DestroyIcon(icon);
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 256}));

    // The large and small icons at this system's scale come from the group.
    for (int metric : {SM_CXICON, SM_CXSMICON}) {
        const int size = GetSystemMetrics(metric);
        HANDLE icon = LoadImageW(program, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR);
        EXPECT_NE(icon, nullptr) << size << " px";
        if (icon != nullptr)
            DestroyIcon(static_cast<HICON>(icon));
    }
    FreeLibrary(program);
}

}  // namespace
